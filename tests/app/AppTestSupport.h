#pragma once

// Helpers for driving the standalone program from outside, as a user would:
// it runs as its own process on the test's X display (Xvfb), is found and
// clicked with xdotool, photographed with ImageMagick's import, asked to
// close through the window manager's close message, and interrupted with
// signals. Every process started here is killed and reaped when its owner
// goes, whatever the test's outcome.

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <sys/types.h>

#include <functional>

namespace apptest
{
    // A fresh folder for the test, under the build tree, emptied first.
    juce::File scratchFolder (const juce::String& name);

    // Where screenshots and logs go for a person to look at.
    juce::File outputFolder();

    // Runs a helper program to its end (at most timeoutMs, killed after
    // that). True when it ended with exit code 0; its standard output goes
    // to output when that is given.
    bool runTool (const juce::StringArray& command, juce::String* output, int timeoutMs);

    // The same, returning the output; the empty string on any failure.
    juce::String runTool (const juce::StringArray& command, int timeoutMs = 10000);

    // Asks the condition again every pollMs until it holds or timeoutMs have
    // passed; whether it held.
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs = 20);

    // The same, running this process's message loop between the checks.
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 5000);

    // Runs this process's message loop until the messages posted before the
    // call have all been handled (within timeoutMs): after it, nothing they
    // would do is still to come.
    bool pumpPostedMessages (int timeoutMs = 5000);

    // True when the tools these tests drive the program with are present and
    // an X display is reachable. Also gives the display the atoms a window
    // manager would (close messages need them), before any program starts.
    bool haveDisplayAndTools();

    // The visible X windows of a process with exactly this name.
    juce::StringArray findWindows (pid_t pid, const juce::String& name);

    // Lets X errors pass, as JUCE's own applications do (call before JUCE
    // opens windows in the test process).
    void ignoreXErrors();

    // Asks the window to close as a window manager's close button does.
    bool sendCloseRequest (const juce::String& windowId);

    // The window's name and size as the X server has them.
    juce::String windowName (const juce::String& windowId);
    juce::Rectangle<int> windowGeometry (const juce::String& windowId);

    // A picture of the window's contents, also saved as name.png.
    juce::Image screenshot (const juce::String& windowId, const juce::String& name);

    // Asks the X server to move the window to the screen's top left corner
    // and resize it, as a window manager maximising it would, and waits
    // until it has that size.
    bool resizeWindow (const juce::String& windowId, int width, int height);

    // The window's normal size hints: the proportion asked for (0 : 0 when
    // none) and the smallest size (0 when none). False when they cannot be read.
    bool readSizeHints (unsigned long window, int& aspectWidth, int& aspectHeight, int& minWidth, int& minHeight);

    // Reads the window's size hints until they ask for the panel's proportion
    // (860 : 600) and its smallest size (602 x 420), for at most timeoutMs.
    // A failure names the hints read last.
    ::testing::AssertionResult waitForPanelSizeHints (unsigned long window, int timeoutMs = 5000);

    // Whether the X window is mapped (shown, or shown once its parent is).
    bool isMapped (unsigned long window);

    // Clicks the left mouse button at a point of the window.
    bool clickAt (const juce::String& windowId, int x, int y);

    // Presses a key (xdotool's key names) in the window that has the focus.
    bool pressKey (const juce::String& key);

    // Pixels in the area whose colour is within tolerance of the colour in
    // every channel.
    int countPixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance);

    // The smallest rectangle holding every pixel of a picture of the window
    // that differs from the palette's background, leaving out the editor's
    // corner grip at the bottom right.
    juce::Rectangle<int> paintedBounds (const juce::Image& image);

    // Whether a picture of the window shows the whole 860 x 600 panel at the
    // scale that fits it, min (width / 860, height / 600), in proportion and
    // centred, within the pixels that rounding and anti-aliased edges blur.
    // The panel paints from (4, 4) to (856, 592) of its own space; the rest
    // of the window is background.
    ::testing::AssertionResult showsWholePanel (const juce::Image& image);

    // The program, started with the arguments, its temporary folder (TMPDIR)
    // and home folder (HOME) set to the given folders and its output in a log
    // file; under nohup (SIGHUP ignored from the start) when asked.
    class RunningApp
    {
    public:
        RunningApp (const juce::StringArray& arguments, const juce::File& tempFolder, const juce::File& homeFolder,
                    const juce::File& logFile, bool underNohup = false);
        ~RunningApp();

        bool started() const noexcept   { return pid > 0; }
        pid_t getPid() const noexcept   { return pid; }

        // Waits for the main window ("VELDRA by QUENBY"); its id, or empty.
        juce::String waitForMainWindow (int timeoutMs = 20000);

        // Waits for a quit question ("VELDRA"); its id, or empty.
        juce::String waitForQuestion (int timeoutMs = 10000);
        juce::StringArray questions() const;

        // Waits for the process to end; true with its exit status when it did.
        bool waitForExit (int timeoutMs, int& exitCode, bool& exitedNormally);
        bool isRunning();

        void sendSignal (int signalNumber);

        // What the program does with a signal, as the kernel has it.
        enum class SignalHandling { byDefault, ignored, caught, unknown };
        SignalHandling handlingOf (int signalNumber) const;

        // The names of the program's threads.
        juce::StringArray threadNames() const;

        // The work folders in the temporary folder.
        juce::Array<juce::File> workFolders() const;

    private:
        bool reapIfEnded();

        pid_t pid = -1;
        bool reaped = false;
        bool endedNormally = false;
        int endCode = 0;
        juce::File tempFolder;
    };

    std::ostream& operator<< (std::ostream& out, RunningApp::SignalHandling handling);
}
