#include "app/AppTestSupport.h"
#include "engine/PathText.h"
#include "support/AudioFixtures.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

// The program itself, started as its own process on the test's display with
// a recording named on its command line, looked at through screenshots and
// the X server, and ended by a close request or a signal.
namespace
{
// Panel coordinates (the window shows the 860 x 600 panel at 1:1).
const juce::Point<int> backgroundPoints[] = { { 2, 300 }, { 430, 66 }, { 857, 466 }, { 740, 300 } };
const juce::Rectangle<int> infoLineArea { 94, 530, 318, 24 };     // the loaded file's facts, in the accent colour
const juce::Rectangle<int> statusLineArea { 134, 374, 592, 24 };  // green once the result is done
const juce::Rectangle<int> enhanceFaceArea { 321, 168, 218, 190 };
const juce::Point<int> enhanceButtonCentre { 430, 263 };
const juce::Rectangle<int> afterButtonArea { 730, 538, 108, 32 };  // preview's AFTER, lit while chosen

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! apptest::haveDisplayAndTools())
            GTEST_SKIP() << "needs an X display with xdotool and import (run under xvfb-run)";

        // The program's windows may be gone by the time the test reaches them.
        apptest::ignoreXErrors();

        folder = apptest::scratchFolder ("run");
        temp = folder.getChildFile ("tmp");
        ASSERT_TRUE (temp.createDirectory());
        home = folder.getChildFile ("home");
        ASSERT_TRUE (home.createDirectory());

        // Another run's work folder, which this run must leave alone.
        otherRun = temp.getChildFile ("VELDRA-work-1-1");
        ASSERT_TRUE (otherRun.createDirectory());
        ASSERT_TRUE (otherRun.getChildFile ("other_VELDRA.wav").replaceWithText ("not ours"));

        // A short spoken recording in a folder whose name has a blank.
        recording = folder.getChildFile ("my show").getChildFile ("talk take.wav");
        ASSERT_TRUE (recording.getParentDirectory().createDirectory());
        ASSERT_TRUE (writeSpeech (recording, 1, 24));
    }

    // The spoken sentence, repeated the given number of times half a second
    // apart from a quarter of a second in, over faint noise: 48 kHz stereo.
    static bool writeSpeech (const juce::File& file, int times, int bits)
    {
        const auto voice = fixtures::speech ("Welcome back to the show. Today we talk about recording at home.", 48000.0, 0.4f);
        EXPECT_GT (voice.getNumSamples(), 0) << "espeak-ng made no speech";
        const int period = voice.getNumSamples() + 24000;
        juce::AudioBuffer<float> stereo (2, period * times);
        stereo.clear();

        for (int i = 0; i < times; ++i)
            fixtures::mixIn (stereo, voice, 12000 + i * period);

        fixtures::addNoise (stereo, -60.0f);
        return voice.getNumSamples() > 0 && fixtures::writeWav (file, stereo, 48000.0, bits);
    }

    // A recording that takes a while to enhance: about two minutes.
    juce::File writeLongRecording()
    {
        const auto file = folder.getChildFile ("my show").getChildFile ("long take.wav");
        EXPECT_TRUE (writeSpeech (file, 16, 16));
        return file;
    }

    std::unique_ptr<apptest::RunningApp> start (const juce::StringArray& arguments, bool underNohup = false)
    {
        auto app = std::make_unique<apptest::RunningApp> (arguments, temp, home, folder.getChildFile ("program.log"), underNohup);
        EXPECT_TRUE (app->started());
        return app;
    }

    juce::Array<juce::File> ownWorkFolders (apptest::RunningApp& app) const
    {
        auto folders = app.workFolders();
        folders.removeAllInstancesOf (otherRun);
        return folders;
    }

    // Takes screenshots until the check passes or the time is up; the last
    // picture stays saved under name.
    static juce::Image screenshotUntil (const juce::String& window, const juce::String& name,
                                        const std::function<bool (const juce::Image&)>& check, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

        for (;;)
        {
            auto image = apptest::screenshot (window, name);

            if ((image.isValid() && check (image)) || juce::Time::getMillisecondCounter() >= deadline)
                return image;

            juce::Thread::sleep (150);
        }
    }

    static bool showsAccentIn (const juce::Image& image, juce::Rectangle<int> area, int minimumPixels = 12)
    {
        return apptest::countPixelsNear (image, area, Theme::accent, 6) >= minimumPixels;
    }

    void expectCleanExit (apptest::RunningApp& app, int timeoutMs = 30000)
    {
        int code = -1;
        bool normal = false;
        ASSERT_TRUE (app.waitForExit (timeoutMs, code, normal)) << "the program did not end";
        EXPECT_TRUE (normal) << "ended by signal " << -code;
        EXPECT_EQ (code, 0);
        EXPECT_TRUE (ownWorkFolders (app).isEmpty()) << "the work folder was left behind";
        EXPECT_TRUE (otherRun.getChildFile ("other_VELDRA.wav").existsAsFile()) << "another run's folder was touched";
    }

    // The editor's default size, and the loaded file's facts in the accent
    // green in the drop zone, on the palette's background.
    void checkLoadedWindow (const juce::String& window)
    {
        const auto geometry = apptest::windowGeometry (window);
        EXPECT_EQ (geometry.getWidth(), 860);
        EXPECT_EQ (geometry.getHeight(), 600);

        const auto image = screenshotUntil (window, "program-loaded",
                                            [] (const juce::Image& i) { return showsAccentIn (i, infoLineArea); }, 10000);
        ASSERT_TRUE (image.isValid());
        EXPECT_EQ (image.getWidth(), 860);
        EXPECT_EQ (image.getHeight(), 600);
        EXPECT_TRUE (showsAccentIn (image, infoLineArea)) << "no accent green where the loaded file's facts go";

        for (auto p : backgroundPoints)
            EXPECT_EQ (image.getPixelAt (p.x, p.y).withAlpha (1.0f).getARGB(), Theme::background.getARGB())
                << "at " << p.x << ", " << p.y;
    }

    // Starts the program with these arguments, sees the recording they name
    // loaded, and ends it with Ctrl-C.
    void opensWithTheFileLoaded (const juce::StringArray& arguments)
    {
        auto app = start (arguments);
        const auto window = app->waitForMainWindow();
        ASSERT_TRUE (window.isNotEmpty());
        checkLoadedWindow (window);

        app->sendSignal (SIGINT);
        expectCleanExit (*app);
    }

    juce::StringArray commandLine() const
    {
        // A relative name and a missing file come first; the recording's path
        // has blanks.
        return { "notes.txt", folder.getChildFile ("missing.wav").getFullPathName(), recording.getFullPathName() };
    }

    // Gives the program an output device: ALSA's null device, which swallows
    // what it is given (this machine has no sound card).
    void provideNullOutputDevice()
    {
        ASSERT_TRUE (home.getChildFile (".asoundrc").replaceWithText ("pcm.!default {\n"
                                                                      "    type null\n"
                                                                      "    hint { show on description \"Null output\" }\n"
                                                                      "}\n"));
    }

    // Clicks Enhance Audio and waits for the finished result: the status line
    // turns green.
    juce::Image renderByClick (const juce::String& window, const juce::String& screenshotName)
    {
        EXPECT_TRUE (apptest::clickAt (window, enhanceButtonCentre.x, enhanceButtonCentre.y));
        return waitForResult (window, screenshotName);
    }

    static juce::Image waitForResult (const juce::String& window, const juce::String& screenshotName)
    {
        return screenshotUntil (window, screenshotName,
                                [] (const juce::Image& i) { return showsAccentIn (i, statusLineArea, 40); }, 60000);
    }

    // Clicks Enhance Audio and waits until the job runs: its thread is there
    // and its result is not, yet.
    static ::testing::AssertionResult startJobByClick (apptest::RunningApp& app, const juce::String& window,
                                                       const juce::File& result)
    {
        if (! apptest::clickAt (window, enhanceButtonCentre.x, enhanceButtonCentre.y))
            return ::testing::AssertionFailure() << "could not click";

        if (! apptest::waitUntil ([&] { return app.threadNames().contains ("VELDRA enhance"); }, 20000, 5))
            return ::testing::AssertionFailure() << "no job started";

        if (result.exists())
            return ::testing::AssertionFailure() << "the job ended before it could be interrupted";

        return ::testing::AssertionSuccess();
    }

    juce::File folder, temp, home, otherRun, recording;
};
} // namespace

TEST_F (ProgramTest, OpensItsWindowWithTheFileLoadedAndEndsCleanlyOnCtrlC)
{
    auto app = start (commandLine());
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty()) << "no window named \"VELDRA by QUENBY\"";

    EXPECT_EQ (apptest::windowName (window), "VELDRA by QUENBY");
    EXPECT_TRUE (apptest::waitForPanelSizeHints ((unsigned long) window.getLargeIntValue())) << "at the starting size";

    ASSERT_EQ (ownWorkFolders (*app).size(), 1);
    const auto workFolder = ownWorkFolders (*app)[0];
    EXPECT_TRUE (workFolder.isDirectory());
    EXPECT_EQ (workFolder.getParentDirectory(), temp);

    checkLoadedWindow (window);

    app->sendSignal (SIGINT);
    expectCleanExit (*app);
}

TEST_F (ProgramTest, OpensANameThatIsNotUtf8FromItsCommandLine)
{
    // A Latin-1 name with blanks, as an old archive holds them.
    const auto latin = childOf (recording.getParentDirectory(), textOfPathBytes ("caf\xe9 cr\xe8me.wav"));
    ASSERT_TRUE (writeSpeech (latin, 1, 24));

    opensWithTheFileLoaded ({ "notes.txt", latin.getFullPathName() });
}

TEST_F (ProgramTest, OpensANameWithATabFromItsCommandLine)
{
    // A tab and no blank anywhere in the path: JUCE's line of the arguments
    // quotes only those with a blank.
    const auto tabbed = folder.getChildFile ("takes").getChildFile ("talk\ttake.wav");
    ASSERT_TRUE (tabbed.getParentDirectory().createDirectory());
    ASSERT_FALSE (tabbed.getFullPathName().containsChar (' '));
    ASSERT_TRUE (writeSpeech (tabbed, 1, 24));

    opensWithTheFileLoaded ({ "notes.txt", tabbed.getFullPathName() });
}

TEST_F (ProgramTest, ShowsTheWholePanelWhenTheWindowSystemResizesTheWindow)
{
    auto app = start (commandLine());
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());

    // The X server sizes the window as asked (no window manager here keeps
    // the proportion): wider than the panel, narrower and taller, maximised.
    const juce::Point<int> sizes[] = { { 1060, 700 }, { 600, 610 }, { 1600, 981 } };

    for (const auto size : sizes)
    {
        const auto name = juce::String (size.x) + "x" + juce::String (size.y);
        ASSERT_TRUE (apptest::resizeWindow (window, size.x, size.y)) << name;
        EXPECT_EQ (apptest::windowGeometry (window).getWidth(), size.x) << name;
        EXPECT_EQ (apptest::windowGeometry (window).getHeight(), size.y) << name;

        const auto image = screenshotUntil (window, "program-resized-" + name, [] (const juce::Image& i)
        {
            return apptest::showsWholePanel (i);
        }, 10000);
        ASSERT_TRUE (image.isValid()) << name;
        EXPECT_EQ (image.getWidth(), size.x) << name;
        EXPECT_TRUE (apptest::showsWholePanel (image)) << name;

        // A window manager that honours it is still asked for the proportion.
        EXPECT_TRUE (apptest::waitForPanelSizeHints ((unsigned long) window.getLargeIntValue())) << name;
    }

    app->sendSignal (SIGINT);
    expectCleanExit (*app);
}

TEST_F (ProgramTest, QuitsWithoutAQuestionWhenNothingIsUnexported)
{
    auto app = start (commandLine());
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());
    ASSERT_EQ (ownWorkFolders (*app).size(), 1);

    ASSERT_TRUE (apptest::sendCloseRequest (window));
    expectCleanExit (*app, 20000);
}

TEST_F (ProgramTest, EndsCleanlyOnTerminateAndOnHangUp)
{
    // A plain kill, and the terminal it was started from closing.
    for (const auto signalNumber : { SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (::strsignal (signalNumber));
        auto app = start ({});
        ASSERT_TRUE (app->waitForMainWindow().isNotEmpty());
        ASSERT_EQ (ownWorkFolders (*app).size(), 1);

        app->sendSignal (signalNumber);
        expectCleanExit (*app);
    }
}

TEST_F (ProgramTest, AHangUpDuringAJobStopsItAndEndsCleanly)
{
    const auto longRecording = writeLongRecording();
    auto app = start ({ longRecording.getFullPathName() });
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());
    ASSERT_EQ (ownWorkFolders (*app).size(), 1);
    const auto result = ownWorkFolders (*app)[0].getChildFile ("long take_VELDRA.wav");

    // The unfinished result goes with the work folder.
    ASSERT_TRUE (startJobByClick (*app, window, result));
    app->sendSignal (SIGHUP);
    expectCleanExit (*app);
}

TEST_F (ProgramTest, UnderNohupAHangUpChangesNothing)
{
    const auto longRecording = writeLongRecording();
    auto app = start ({ longRecording.getFullPathName() }, true);
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());
    ASSERT_EQ (ownWorkFolders (*app).size(), 1);
    const auto result = ownWorkFolders (*app)[0].getChildFile ("long take_VELDRA.wav");

    // Still ignored, while the other stop signals end the program as always.
    using Handling = apptest::RunningApp::SignalHandling;
    EXPECT_EQ (app->handlingOf (SIGHUP), Handling::ignored);
    EXPECT_EQ (app->handlingOf (SIGTERM), Handling::caught);
    EXPECT_EQ (app->handlingOf (SIGINT), Handling::caught);

    // During a job: the job runs to its end.
    ASSERT_TRUE (startJobByClick (*app, window, result));
    app->sendSignal (SIGHUP);
    const auto rendered = waitForResult (window, "program-rendered-under-nohup");
    EXPECT_TRUE (showsAccentIn (rendered, statusLineArea, 40)) << "the status line never turned green";
    EXPECT_TRUE (result.existsAsFile());

    // Idle: the program still answers a close request with its question.
    app->sendSignal (SIGHUP);
    ASSERT_TRUE (apptest::sendCloseRequest (window));
    EXPECT_TRUE (app->waitForQuestion().isNotEmpty()) << "no quit question";
    EXPECT_TRUE (app->isRunning());

    app->sendSignal (SIGINT);
    expectCleanExit (*app);
}

TEST_F (ProgramTest, RendersOnAClickAndAsksBeforeDroppingTheResult)
{
    auto app = start (commandLine());
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());
    ASSERT_EQ (ownWorkFolders (*app).size(), 1);
    const auto workFolder = ownWorkFolders (*app)[0];

    const auto loaded = screenshotUntil (window, "program-before-render",
                                         [] (const juce::Image& i) { return showsAccentIn (i, infoLineArea); }, 10000);
    ASSERT_TRUE (showsAccentIn (loaded, infoLineArea));
    EXPECT_FALSE (showsAccentIn (loaded, statusLineArea));

    // A click on the Enhance button renders into the work folder.
    const auto rendered = renderByClick (window, "program-rendered");
    EXPECT_TRUE (showsAccentIn (rendered, statusLineArea, 40)) << "the status line never turned green";
    EXPECT_TRUE (showsAccentIn (rendered, enhanceFaceArea)) << "no green tick on the Enhance button";
    EXPECT_FALSE (showsAccentIn (rendered, afterButtonArea)) << "preview offered without an output device";

    const auto result = workFolder.getChildFile ("talk take_VELDRA.wav");
    ASSERT_TRUE (result.existsAsFile());
    const auto audio = fixtures::readAudio (result);
    EXPECT_EQ (audio.bitsPerSample, 24);
    EXPECT_EQ (audio.buffer.getNumChannels(), 2);

    // Closing asks first; more close requests do not stack questions.
    ASSERT_TRUE (apptest::sendCloseRequest (window));
    const auto question = app->waitForQuestion();
    ASSERT_TRUE (question.isNotEmpty()) << "no quit question";
    apptest::screenshot (question, "program-question");

    for (int i = 0; i < 3; ++i)
        apptest::sendCloseRequest (window);

    // Escape keeps the program and its result. The program takes the close
    // requests before the key, which comes later from the X server: one
    // Escape leaves no question only when they opened none.
    ASSERT_TRUE (apptest::pressKey ("Escape"));
    EXPECT_TRUE (apptest::waitUntil ([&] { return app->questions().isEmpty(); }, 5000, 100))
        << app->questions().size() << " questions open";
    EXPECT_TRUE (app->isRunning());
    EXPECT_TRUE (result.existsAsFile());

    // Asked again; Ctrl-C while the question is open still ends the program
    // the orderly way, work folder and all. (The answers' own effects are
    // checked in the quit question tests.)
    ASSERT_TRUE (apptest::sendCloseRequest (window));
    ASSERT_TRUE (app->waitForQuestion().isNotEmpty());
    app->sendSignal (SIGINT);
    expectCleanExit (*app);
}

TEST_F (ProgramTest, WithoutAUsableTemporaryFolderLeavesNothingBehindInTheDocuments)
{
    // A temporary folder that cannot be written, as on a read-only file
    // system: a path below a regular file.
    const auto blocker = folder.getChildFile ("read-only");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    const auto fallback = home.getChildFile ("Documents").getChildFile ("VELDRA");
    const auto earlier = fallback.getChildFile ("talk take_VELDRA.wav");
    ASSERT_TRUE (fallback.createDirectory());
    ASSERT_TRUE (earlier.replaceWithText ("an earlier render, kept by the user"));

    apptest::RunningApp app (commandLine(), blocker.getChildFile ("tmp"), home, folder.getChildFile ("program.log"));
    ASSERT_TRUE (app.started());
    const auto window = app.waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());

    // The work folder is made in the documents' VELDRA folder, and the
    // result goes into it, not over the file of its name there.
    const auto rendered = renderByClick (window, "program-rendered-without-temp");
    EXPECT_TRUE (showsAccentIn (rendered, statusLineArea, 40)) << "the status line never turned green";
    const auto workFolders = fallback.findChildFiles (juce::File::findDirectories, false, "VELDRA-work-*");
    ASSERT_EQ (workFolders.size(), 1);
    EXPECT_TRUE (workFolders[0].getChildFile ("talk take_VELDRA.wav").existsAsFile());
    EXPECT_EQ (earlier.loadFileAsString(), "an earlier render, kept by the user");

    app.sendSignal (SIGINT);
    int code = -1;
    bool normal = false;
    ASSERT_TRUE (app.waitForExit (30000, code, normal));
    EXPECT_TRUE (normal && code == 0);

    // Only what was there before is left, hidden files counted.
    const auto left = fallback.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    EXPECT_EQ (left, juce::Array<juce::File> { earlier });
    EXPECT_EQ (earlier.loadFileAsString(), "an earlier render, kept by the user");
}

TEST_F (ProgramTest, WithAnOutputDeviceOffersThePreviewAndEndsCleanly)
{
    provideNullOutputDevice();

    auto app = start (commandLine());
    const auto window = app->waitForMainWindow();
    ASSERT_TRUE (window.isNotEmpty());

    const auto rendered = renderByClick (window, "program-rendered-with-device");
    ASSERT_TRUE (showsAccentIn (rendered, statusLineArea, 40)) << "the status line never turned green";
    EXPECT_TRUE (showsAccentIn (rendered, afterButtonArea)) << "no preview controls with an output device";

    // The device still calls the processor while the program goes down.
    app->sendSignal (SIGINT);
    expectCleanExit (*app);
}
