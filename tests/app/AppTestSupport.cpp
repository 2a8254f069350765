/*
 * Drives a separate program from a test: external command-line tools run through runTool find,
 * click, photograph and resize its windows, and direct system calls start, signal and reap the
 * process. Window ids travel as the decimal text xdotool prints, and an empty string stands for no
 * window or a failed tool. Waiting is done by polling a condition against a deadline, since the
 * other process and the X server act in their own time. RunningApp owns one child process and
 * keeps its exit status once collected, so later questions about its state are answered from the
 * stored values.
 */
#include "app/AppTestSupport.h"
#include "engine/PathText.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program; the RunningApp constructor copies the
// child's environment from it.
extern char** environ;

namespace apptest
{
    namespace
    {
        // The editor's corner grip: 18 pixels square at the bottom right.
        constexpr int cornerGripSize = 20;
    }

    // The window is passed as a plain unsigned long, so no X11 header is needed here.
    bool sendWindowManagerClose (unsigned long window);
    bool provideWindowManagerAtoms();

    juce::File outputFolder()
    {
        auto folder = juce::File (VELDRA_TEST_OUTPUT_DIR).getChildFile ("app");
        folder.createDirectory();
        return folder;
    }

    juce::File scratchFolder (const juce::String& name)
    {
        // The info is null outside a running test, so this must be called from a test body or
        // fixture. A test Close.Asks asking for "tmp" gets app/Close.Asks/tmp, which keeps tests
        // from emptying each other's folders.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto folder = outputFolder()
                                .getChildFile (juce::String (info->test_suite_name()) + "." + info->name())
                                .getChildFile (name);
        deleteTree (folder);   // names that are not UTF-8 included
        folder.createDirectory();
        return folder;
    }

    bool runTool (const juce::StringArray& command, juce::String* output, int timeoutMs)
    {
        // Reading the output blocks while the tool runs silently, and a tool
        // can hang (import on a window that goes away meanwhile): coreutils'
        // timeout ends it at the deadline, which ends the read.
        juce::StringArray limited { "timeout", "--kill-after=1", juce::String (timeoutMs / 1000.0, 3) };
        // With timeoutMs 10000 the command becomes "timeout --kill-after=1 10.000 ...": a polite
        // end at 10 s and a forced one at 11 s. The loop's own deadline at 12 s lies behind both,
        // so it matters only if timeout itself does not return.
        limited.addArray (command);
        juce::ChildProcess process;

        if (! process.start (limited, juce::ChildProcess::wantStdOut))
            return false;

        juce::MemoryOutputStream text;
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs + 2000);
        char buffer[4096];

        while (juce::Time::getMillisecondCounter() < deadline)
        {
            // Reading comes before the check for the end, so a tool that has already exited still
            // has its buffered output collected; the loop leaves early only after a read that
            // brought nothing.
            const auto n = process.readProcessOutput (buffer, sizeof (buffer));

            if (n > 0)
                text.write (buffer, static_cast<size_t> (n));
            else if (! process.isRunning())
                break;
            else
                juce::Thread::sleep (5);
        }

        // The unsigned difference turns negative as an int once the deadline has passed, and max
        // makes that a wait of 0 ms.
        if (! process.waitForProcessToFinish (std::max (0, static_cast<int> (deadline - juce::Time::getMillisecondCounter()))))
        {
            process.kill();
            return false;
        }

        // Filled even when the tool fails with an exit code, but left untouched when it could not
        // be started or had to be killed here.
        if (output != nullptr)
            *output = text.toString();

        // timeout passes on the command's own exit code and returns a non-zero one when it had to
        // step in, so a tool that ran too long counts as failed.
        return process.getExitCode() == 0;
    }

    juce::String runTool (const juce::StringArray& command, int timeoutMs)
    {
        juce::String output;
        // A tool that succeeds without printing anything looks the same as a failure here; use the
        // other overload where the difference matters.
        return runTool (command, &output, timeoutMs) ? output : juce::String();
    }

    bool waitUntil (const std::function<bool()>& condition, int timeoutMs, int pollMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

        // The condition is asked before the clock, so it is tried at least once even with a
        // timeout of 0, and once more after the last sleep. A slow condition, such as one that
        // runs xdotool, can carry the wait past timeoutMs.
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;

            juce::Thread::sleep (pollMs);
        }

        return true;
    }

    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() >= deadline)
                return false;

            // Dispatching in slices of 5 ms takes the place of sleeping, so that callbacks the
            // condition depends on can run. This has to be called on the message thread.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    bool pumpPostedMessages (int timeoutMs)
    {
        // Messages are handled in the order they were posted: once this one
        // has been, so have all before it.
        auto handled = std::make_shared<bool> (false);
        // The flag is shared by value because the callback may still run after a timeout, when
        // this function has returned; a reference to a local would dangle by then.
        juce::MessageManager::callAsync ([handled] { *handled = true; });
        return pumpUntil ([handled] { return *handled; }, timeoutMs);
    }

    bool haveDisplayAndTools()
    {
        if (std::getenv ("DISPLAY") == nullptr)
            return false;

        // The atoms come first, and a failure stops the chain. getdisplaygeometry has to connect
        // to the display, so it proves both xdotool and the display, whereas import -version
        // proves just that the tool is there.
        return provideWindowManagerAtoms()
            && runTool ({ "xdotool", "getdisplaygeometry" }, nullptr, 10000)
            && runTool ({ "import", "-version" }, nullptr, 10000);
    }

    juce::StringArray findWindows (pid_t pid, const juce::String& name)
    {
        // xdotool's pattern also matches the window class ("VELDRA" for every
        // window of the program): keep the exact names only.
        const auto output = runTool ({ "xdotool", "search", "--onlyvisible", "--pid", juce::String (pid), "--name", name });
        juce::StringArray ids;

        // Each candidate costs another xdotool run. A window that closes between the search and
        // this query yields an empty name and so drops out.
        for (const auto& id : juce::StringArray::fromLines (output.trim()))
            if (id.isNotEmpty() && windowName (id) == name)
                ids.add (id);

        return ids;
    }

    bool sendCloseRequest (const juce::String& windowId)
    {
        // Parses the decimal id as 64 bits; text that is not a number becomes window 0.
        return sendWindowManagerClose (static_cast<unsigned long> (windowId.getLargeIntValue()));
    }

    juce::String windowName (const juce::String& windowId)
    {
        // Cuts the newline xdotool prints after the name, without which the exact comparison in
        // findWindows would fail.
        return runTool ({ "xdotool", "getwindowname", windowId }).trimEnd();
    }

    juce::Rectangle<int> windowGeometry (const juce::String& windowId)
    {
        // WINDOW=..., X=..., Y=..., WIDTH=..., HEIGHT=..., SCREEN=...
        const auto lines = juce::StringArray::fromLines (runTool ({ "xdotool", "getwindowgeometry", "--shell", windowId }));
        juce::StringPairArray values;

        for (const auto& line : lines)
            if (line.containsChar ('='))
                values.set (line.upToFirstOccurrenceOf ("=", false, false), line.fromFirstOccurrenceOf ("=", false, false));

        // Missing keys read as empty text and so as 0: a failed query gives an empty rectangle at
        // the origin, not an error.
        return { values["X"].getIntValue(), values["Y"].getIntValue(), values["WIDTH"].getIntValue(), values["HEIGHT"].getIntValue() };
    }

    juce::Image screenshot (const juce::String& windowId, const juce::String& name)
    {
        const auto file = outputFolder().getChildFile (name + ".png");
        // A picture left from an earlier run must not pass for this one if import fails.
        file.deleteFile();
        if (! runTool ({ "import", "-window", windowId, "png:" + file.getFullPathName() }, nullptr, 20000))
            return {};

        return juce::ImageFileFormat::loadFrom (file).convertedToFormat (juce::Image::ARGB);
    }

    bool resizeWindow (const juce::String& windowId, int width, int height)
    {
        // From the screen's top left corner, so that a large window stays on
        // the screen where it can be photographed.
        if (! runTool ({ "xdotool", "windowmove", windowId, "0", "0" }, nullptr, 10000)
            || ! runTool ({ "xdotool", "windowsize", windowId, juce::String (width), juce::String (height) }, nullptr, 10000))
            return false;

        // xdotool may return before the program has reacted to the new size, so the geometry is
        // polled. Both sides must match exactly: a window that settles on another size makes this
        // return false after 5 s.
        return waitUntil ([&]
        {
            const auto geometry = windowGeometry (windowId);
            return geometry.getWidth() == width && geometry.getHeight() == height;
        }, 5000, 50);
    }

    ::testing::AssertionResult waitForPanelSizeHints (unsigned long window, int timeoutMs)
    {
        // Kept outside the lambda so that the failure message can report what the last attempt
        // read.
        int aspectWidth = 0, aspectHeight = 0, minWidth = 0, minHeight = 0;
        bool read = false;

        const auto arrived = waitUntil ([&]
        {
            read = readSizeHints (window, aspectWidth, aspectHeight, minWidth, minHeight);
            return read && aspectWidth == 860 && aspectHeight == 600 && minWidth == 602 && minHeight == 420;
        }, timeoutMs);

        if (arrived)
            return ::testing::AssertionSuccess();

        // read reflects the last attempt alone: hints that were readable earlier but not at the
        // end are reported as unreadable.
        if (! read)
            return ::testing::AssertionFailure() << "the size hints could not be read";

        return ::testing::AssertionFailure() << "the size hints read back as aspect " << aspectWidth << " : " << aspectHeight
                                             << " and minimum " << minWidth << " x " << minHeight
                                             << "; expected 860 : 600 and 602 x 420";
    }

    bool clickAt (const juce::String& windowId, int x, int y)
    {
        // The coordinates count from the window's own top left corner. Move and click go in one
        // xdotool call, so no other tool run comes between them.
        return runTool ({ "xdotool", "mousemove", "--window", windowId, juce::String (x), juce::String (y), "click", "1" },
                        nullptr, 10000);
    }

    bool pressKey (const juce::String& key)
    {
        return runTool ({ "xdotool", "key", key }, nullptr, 10000);
    }

    int countPixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
        if (! image.isValid())
            return 0;   // no picture taken

        // Parts of the area outside the picture are dropped, which keeps the pixel access in
        // range; an area wholly outside counts 0.
        const auto clipped = area.getIntersection (image.getBounds());
        const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
        int count = 0;

        for (int y = clipped.getY(); y < clipped.getBottom(); ++y)
        {
            for (int x = clipped.getX(); x < clipped.getRight(); ++x)
            {
                const auto pixel = data.getPixelColour (x, y);

                // The limits are inclusive and alpha is ignored: with tolerance 10, a red of 200
                // accepts 190 to 210.
                if (std::abs (pixel.getRed() - colour.getRed()) <= tolerance
                    && std::abs (pixel.getGreen() - colour.getGreen()) <= tolerance
                    && std::abs (pixel.getBlue() - colour.getBlue()) <= tolerance)
                    ++count;
            }
        }

        return count;
    }

    juce::Rectangle<int> paintedBounds (const juce::Image& image)
    {
        const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
        const auto background = juce::Colour (0xff050607);
        const auto grip = juce::Rectangle<int> (image.getWidth() - cornerGripSize, image.getHeight() - cornerGripSize,
                                                cornerGripSize, cornerGripSize);
        // Starts inside out, so the first differing pixel sets all four edges; right stays at -1
        // if there is none.
        int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto pixel = data.getPixelColour (x, y);
                // A difference of one level in a channel still counts as background.
                const auto differs = std::abs (pixel.getRed() - background.getRed()) >= 2
                                  || std::abs (pixel.getGreen() - background.getGreen()) >= 2
                                  || std::abs (pixel.getBlue() - background.getBlue()) >= 2;

                if (differs && ! grip.contains (x, y))
                {
                    left = std::min (left, x);
                    right = std::max (right, x);
                    top = std::min (top, y);
                    bottom = std::max (bottom, y);
                }
            }
        }

        // right and bottom are the last painted pixels, while the rectangle's far edges are
        // exclusive. Columns 4 to 855 give 4 to 856, a width of 852.
        return right < 0 ? juce::Rectangle<int>() : juce::Rectangle<int>::leftTopRightBottom (left, top, right + 1, bottom + 1);
    }

    ::testing::AssertionResult showsWholePanel (const juce::Image& image)
    {
        const auto width = (float) image.getWidth(), height = (float) image.getHeight();
        // The tighter side decides. A 1000 x 600 window gives min (1.163, 1) = 1, so the 860 wide
        // panel leaves 70 pixels on either side and the painted part has margins of 74 left and
        // right.
        const auto scale = std::min (width / 860.0f, height / 600.0f);
        const auto painted = paintedBounds (image).toFloat();

        // Margins around the painted part: 4 panel pixels on three sides, 8
        // below the drop zone.
        const auto left = painted.getX(), right = width - painted.getRight();
        const auto top = painted.getY(), bottom = height - painted.getBottom();
        // Half a pixel for the rounding of the panel's place, and a pixel on
        // either edge for the anti-aliased, resampled edges of its painting.
        const auto tolerance = 2.5f;

        // At 1720 x 1200 the scale is 2: painted 1704 x 1176, margins 8 at the top and 16 below,
        // so top + 4 * 2 equals bottom. A blank picture fails on the width.
        auto result = std::abs (painted.getWidth() - 852.0f * scale) <= tolerance
                   && std::abs (painted.getHeight() - 588.0f * scale) <= tolerance
                   && std::abs (left - right) <= tolerance
                   && std::abs (top + 4.0f * scale - bottom) <= tolerance
                   && top >= 0.0f && bottom >= 4.0f * scale - tolerance
                ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();

        // The measurements are attached to a success too, so a test expecting a mismatch can also
        // print them.
        return result << "in " << image.getWidth() << " x " << image.getHeight() << " the panel paints "
                      << painted.toString() << " (margins " << left << ", " << top << ", " << right << ", " << bottom
                      << "); expected " << 852.0f * scale << " x " << 588.0f * scale << " at scale " << scale;
    }

    //==========================================================================
    RunningApp::RunningApp (const juce::StringArray& arguments, const juce::File& temp, const juce::File& home,
                            const juce::File& logFile, bool underNohup)
        : tempFolder (temp)
    {
        // nohup sets SIGHUP to be ignored and then becomes the program, with
        // the same process id.
        std::vector<std::string> argStrings;

        if (underNohup)
            argStrings.push_back ("nohup");

        argStrings.push_back (VELDRA_APP_PATH);

        for (const auto& a : arguments)
            argStrings.push_back (a.toStdString());

        // These pointers lead into the strings of argStrings, so that vector must be complete
        // before they are taken and must outlive the spawn call. The same holds for envp and
        // envStrings.
        std::vector<char*> argv;

        for (auto& a : argStrings)
            argv.push_back (a.data());

        argv.push_back (nullptr);

        // The parent's environment with the program's own temporary and home
        // folders, so that its work folder lands where the test looks.
        std::vector<std::string> envStrings;

        // Inherited TMPDIR and HOME entries are left out instead of being followed by a second
        // one, since with duplicates it is uncertain which the child would find.
        for (auto** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);

            if (entry.rfind ("TMPDIR=", 0) != 0 && entry.rfind ("HOME=", 0) != 0)
                envStrings.push_back (entry);
        }

        envStrings.push_back ("TMPDIR=" + temp.getFullPathName().toStdString());
        envStrings.push_back ("HOME=" + home.getFullPathName().toStdString());

        std::vector<char*> envp;

        for (auto& e : envStrings)
            envp.push_back (e.data());

        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        const auto logPath = logFile.getFullPathName().toStdString();
        // The order matters: descriptor 1 is opened on the emptied log first, then 2 becomes a
        // copy of it, so both streams share one file position and do not overwrite each other.
        posix_spawn_file_actions_addopen (&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);

        pid_t child = -1;

        // posix_spawnp returns an error number, not -1. On failure pid keeps its initial -1, which
        // started() reports and the other methods check. The p variant searches PATH, which the
        // bare name "nohup" needs.
        if (posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0)
            pid = child;

        posix_spawn_file_actions_destroy (&actions);
    }

    RunningApp::~RunningApp()
    {
        // Once reaped, the process id may belong to another process and must not be signalled.
        // SIGKILL cannot be caught, so the blocking waitpid that follows comes to an end and
        // leaves no zombie.
        if (pid > 0 && ! reaped)
        {
            ::kill (pid, SIGKILL);
            int status = 0;
            ::waitpid (pid, &status, 0);
        }
    }

    juce::String RunningApp::waitForMainWindow (int timeoutMs)
    {
        juce::String id;
        // Index 0 of an empty list gives an empty string. The wait also stops when the program has
        // ended, so an early crash does not use up the whole timeout; the exit status collected on
        // the way stays available to waitForExit.
        waitUntil ([&] { id = findWindows (pid, "VELDRA by QUENBY")[0]; return id.isNotEmpty() || ! isRunning(); }, timeoutMs, 100);
        return id;
    }

    juce::StringArray RunningApp::questions() const
    {
        // The main window's longer name also matches this search pattern, and is kept out by the
        // exact comparison in findWindows.
        return findWindows (pid, "VELDRA");
    }

    juce::String RunningApp::waitForQuestion (int timeoutMs)
    {
        juce::String id;
        waitUntil ([&] { id = questions()[0]; return id.isNotEmpty() || ! isRunning(); }, timeoutMs, 100);
        return id;
    }

    bool RunningApp::waitForExit (int timeoutMs, int& exitCode, bool& exitedNormally)
    {
        if (pid <= 0)
            return false;

        // reapIfEnded also returns true when waitpid fails, which ends the wait without a status;
        // the check of reaped turns that into false. The output arguments are then left as they
        // were.
        if (! waitUntil ([this] { return reaped || reapIfEnded(); }, timeoutMs) || ! reaped)
            return false;

        exitCode = endCode;
        exitedNormally = endedNormally;
        return true;
    }

    bool RunningApp::isRunning()
    {
        // Not a plain query: it reaps the process if it has just ended.
        return pid > 0 && ! reaped && ! reapIfEnded();
    }

    bool RunningApp::reapIfEnded()
    {
        int status = 0;
        // WNOHANG makes this return at once: 0 while the child runs, its pid once when it has
        // ended, and -1 on an error, which is treated as no longer running.
        const auto result = ::waitpid (pid, &status, WNOHANG);

        if (result != pid)
            return result < 0;

        // The kernel hands out an exit status a single time, so it is stored here and waitpid is
        // not asked again.
        reaped = true;
        endedNormally = WIFEXITED (status);
        // An exit with code 3 is stored as 3; an end by SIGKILL, signal 9, as -9 with
        // endedNormally false.
        endCode = endedNormally ? WEXITSTATUS (status) : -WTERMSIG (status);
        return true;
    }

    void RunningApp::sendSignal (int signalNumber)
    {
        // A child that has ended but is not yet reaped still holds its process id, so the signal
        // cannot reach a stranger.
        if (pid > 0 && ! reaped)
            ::kill (pid, signalNumber);
    }

    RunningApp::SignalHandling RunningApp::handlingOf (int signalNumber) const
    {
        // "SigIgn:" and "SigCgt:" are masks in hexadecimal, bit n - 1 for signal n.
        const auto status = juce::StringArray::fromLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());
        const auto hasBit = [&] (const juce::String& field) -> std::optional<bool>
        {
            // SIGTERM is 15, so its bit is 14, mask 4000 in hexadecimal. If the process is gone
            // the file reads as empty, no line matches, and the answer becomes unknown.
            for (const auto& line : status)
                if (line.startsWith (field + ":"))
                    return ((line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64() >> (signalNumber - 1)) & 1) != 0;

            return std::nullopt;
        };

        const auto ignored = hasBit ("SigIgn");
        const auto caught = hasBit ("SigCgt");

        if (! ignored || ! caught)
            return SignalHandling::unknown;

        return *ignored ? SignalHandling::ignored : (*caught ? SignalHandling::caught : SignalHandling::byDefault);
    }

    std::ostream& operator<< (std::ostream& out, RunningApp::SignalHandling handling)
    {
        // Indexed by the enum's value, so the order must follow the declaration of SignalHandling.
        const char* const names[] = { "by default", "ignored", "caught", "unknown" };
        return out << names[static_cast<int> (handling)];
    }

    juce::StringArray RunningApp::threadNames() const
    {
        juce::StringArray names;

        // Linux keeps one folder per thread here, and its comm file holds the name cut to 15
        // characters, so compare with the shortened form. A thread that ends during the listing
        // can add an empty name.
        for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task").findChildFiles (juce::File::findDirectories, false))
            names.add (task.getChildFile ("comm").loadFileAsString().trimEnd());

        return names;
    }

    juce::Array<juce::File> RunningApp::workFolders() const
    {
        // Looks at the top level alone and at the moment of the call; it also works after the
        // program has ended, to see what was left behind.
        return tempFolder.findChildFiles (juce::File::findDirectories, false, "VELDRA-work-*");
    }
}
