/*
 * Drives the plug-in's editor through simulated clicks, drops and dialog answers, then checks the
 * status text, the button state, the files and the painted pixels. A click on the Enhance button
 * starts a job in the processor, which calls the render function; the result reaches the screen
 * when a timer tick collects the finished job and refreshes the panel. Most tests put a fake
 * engine behind that function, so they can hold a job midway, make it fail or choose its speed,
 * while one test runs the real engine. The fixture holds the processor, engine, dialogs and editor
 * that a test shares, and makeEditor has to run before its panel, button or tick helpers are used.
 */
#include "ui/VeldraAudioProcessorEditor.h"

#include "EditorTestSupport.h"
#include "engine/Enhancer.h"
#include "engine/PathText.h"
#include "support/AudioFixtures.h"
#include "ui/Theme.h"

using editortest::DialogStandIn;
using editortest::FakeEngine;

namespace
{
    // An editor on a processor whose job runs the stand-in engine; its timer
    // is pumped by hand. The processor is the plug-in's unless the test asks
    // for the desktop program's before the editor is made.
    class EditorTest : public uitest::GuiTest
    {
    protected:
        EditorTest()
        {
            engine.attachTo (processor);
        }

        // Builds the editor through the processor's own createEditor, as a host would, and keeps
        // it in the fixture. Panel, button, tick and load all go through that pointer, so they
        // need this call first.
        VeldraAudioProcessorEditor& makeEditor (bool standalone = false)
        {
            if (standalone)
            {
                // Both values are set before createEditor, so the editor is built for the desktop
                // program from the start. The work folder lies inside the scratch folder, which
                // keeps the test's renders there.
                processor.isStandalone = true;
                processor.workFolder = folder.getChildFile ("work");
            }

            editor.reset (dynamic_cast<VeldraAudioProcessorEditor*> (processor.createEditor()));
            EXPECT_NE (editor, nullptr);
            dialogs.attachTo (editor->mainPanel.dropZone);
            return *editor;
        }

        VeldraMainPanel& panel() { return editor->mainPanel; }
        EnhanceButton& button() { return editor->mainPanel.enhanceButton; }

        void tick() { editor->timerCallback(); }

        // Checks the condition before the first tick, so it can return true without having ticked
        // at all. It gives up with false after the helper's default of 20 seconds.
        bool tickUntil (const std::function<bool()>& condition)
        {
            return editortest::tickUntil ([this] { tick(); }, condition);
        }

        // Writes half a second of tone. The speeds expected in the status texts rest on that
        // length: 0.5 s divided by a render time of 0.004 s gives 125x.
        juce::File makeSource (const juce::String& name = "talk.wav")
        {
            const auto file = folder.getChildFile (name);
            EXPECT_TRUE (processor_test::writeToneWav (file, 48000.0, 2, 0.5));
            return file;
        }

        // Loads through the drop zone, as a user's file would be, and then ticks once so that the
        // status line and the button reflect the new file before the test looks at them.
        void load (const juce::String& name = "talk.wav")
        {
            EXPECT_TRUE (panel().dropZone.loadFile (makeSource (name)));
            tick();
        }

        // Clicks the Enhance button and pumps the timer until the job is collected.
        void enhanceAndWait()
        {
            // The button has to be in its ready state here: a click on a running job cancels it,
            // and a click on a current result does nothing. The engine must not be holding either,
            // or the wait runs into its timeout.
            editortest::click (button());
            EXPECT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
            tick();
        }

        // Selects by position in the row. For "target", 0, 1 and 2 are the 0, -3 and -6 dB
        // ceilings; for "oversampling" they are Normal, HQ and Ultra.
        void setChoice (const char* id, int index) { processor_test::setChoice (processor, id, index); }

        // Declaration order matters from here on. The home and work paths are taken from scratch,
        // so it comes first and is destroyed last.
        fixtures::ScratchFolder scratch;
        fixtures::ScopedHome home { scratch.file ("home") };
        juce::File folder = scratch.getFolder();
        // Declared before the processor because the render function captures this object's
        // address; members are destroyed in reverse, so the engine outlives the processor that
        // calls it.
        FakeEngine engine;
        VeldraAudioProcessor processor;
        // Outlives the editor for the same reason: the drop zone's callbacks point into it.
        DialogStandIn dialogs;
        // Last, so that the editor is destroyed before the processor it was created from.
        std::unique_ptr<VeldraAudioProcessorEditor> editor;
    };

    // A logical rectangle of the panel in the pixels of an editor of the given width.
    juce::Rectangle<int> scaled (juce::Rectangle<int> logical, int editorWidth)
    {
        // The panel is laid out on 860 logical pixels. At a width of 1290 the factor is 1.5, and
        // the button area 305, 152, 250 x 222 becomes 457, 228, 376 x 333: the half pixels at the
        // left and right edges are rounded outwards, so nothing of the area is cut off.
        const auto factor = (float) editorWidth / 860.0f;
        return logical.toFloat().transformedBy (juce::AffineTransform::scale (factor)).getSmallestIntegerContainer();
    }

    // Centred on the panel: 134 plus half of 592 is 430, half of 860.
    const juce::Rectangle<int> statusArea { 134, 376, 592, 20 };
    const juce::Rectangle<int> buttonArea { 305, 152, 250, 222 };
    // Written as offsets from the drop zone's corner at 8, 468, so it has to follow if that box
    // moves. It comes to 94, 532.
    const juce::Rectangle<int> infoLineArea { 8 + 86, 468 + 20 + 44, 318, 20 };
    const juce::Rectangle<int> logoArea { 22, 6, 260, 52 };
}

//==============================================================================
TEST_F (EditorTest, OpensAtTheStoredWidthWithinTheLimits)
{
    // The void entry stands for a state with no stored width. Stored widths are limited to 602 to
    // 1720, and the height follows at 600/860 of the width, rounded: 700 gives 488.37, so 488.
    struct Case { juce::var stored; int width, height; };
    const Case cases[] {
        { juce::var(), 860, 600 },
        { 5000, 1720, 1200 },
        { 100, 602, 420 },
        { 1290, 1290, 900 },
        { 700, 700, 488 },
        { 1000, 1000, 698 },   // 697.67 rounds up
    };

    for (const auto& c : cases)
    {
        // Closes the previous editor before the property changes. Otherwise the old one would
        // still be open on the same processor while its successor is created.
        editor.reset();

        if (c.stored.isVoid())
            processor.apvts.state.removeProperty ("uiWidth", nullptr);
        else
            processor.apvts.state.setProperty ("uiWidth", c.stored, nullptr);

        auto& ed = makeEditor();
        EXPECT_EQ (ed.getWidth(), c.width) << c.stored.toString();
        EXPECT_EQ (ed.getHeight(), c.height) << c.stored.toString();
        // The width is written back after limiting, so a stored 5000 becomes 1720 in the state
        // itself and not just on screen.
        EXPECT_EQ ((int) processor.apvts.state.getProperty ("uiWidth"), c.width);
    }
}

TEST_F (EditorTest, ResizingScalesThePanelAndTravelsInTheSavedState)
{
    auto& ed = makeEditor();
    EXPECT_TRUE (ed.isResizable());
    auto* constrainer = ed.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 602);
    EXPECT_EQ (constrainer->getMinimumHeight(), 420);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1720);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1200);
    // The limits keep the same ratio as the design size: 602 x 420 is 0.7 of 860 x 600, and 1720 x
    // 1200 is twice it.
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 860.0 / 600.0);

    ed.setSize (1290, 900);
    // Resizing leaves the panel's own bounds at 860 x 600 and changes only its transform, so child
    // components keep their logical coordinates at any size. Here 1290 / 860 gives the scale of
    // 1.5.
    EXPECT_EQ (panel().getBounds(), juce::Rectangle<int> (0, 0, 860, 600));
    EXPECT_EQ (panel().getTransform(), juce::AffineTransform::scale (1.5f));
    EXPECT_EQ (panel().getBoundsInParent(), juce::Rectangle<int> (0, 0, 1290, 900));
    EXPECT_EQ ((int) processor.apvts.state.getProperty ("uiWidth"), 1290);

    // The width reaches the host in the saved state, and the next editor opens at it.
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    editor.reset();

    // A separate processor proves that the width came through the saved bytes and not through
    // anything shared with the first instance.
    VeldraAudioProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    std::unique_ptr<juce::AudioProcessorEditor> reopened (restored.createEditor());
    EXPECT_EQ (reopened->getWidth(), 1290);
    EXPECT_EQ (reopened->getHeight(), 900);
}

TEST_F (EditorTest, PanelLayout)
{
    makeEditor();
    auto& p = panel();
    // Bounds are in the panel's logical pixels. The meters mirror each other: the left one starts
    // 8 pixels in, and the right one ends at 744 + 108 = 852, 8 pixels short of 860.
    EXPECT_EQ (p.inputMeter.getBounds(), juce::Rectangle<int> (8, 72, 108, 388));
    EXPECT_EQ (p.outputMeter.getBounds(), juce::Rectangle<int> (744, 72, 108, 388));
    EXPECT_EQ (p.targetRow.getBounds(), juce::Rectangle<int> (124, 110, 612, 34));
    EXPECT_EQ (p.enhanceButton.getBounds(), juce::Rectangle<int> (305, 152, 250, 222));
    EXPECT_EQ (p.qualityRow.getBounds(), juce::Rectangle<int> (124, 420, 612, 28));
    EXPECT_EQ (p.dropZone.getBounds(), juce::Rectangle<int> (8, 468, 844, 124));

    ASSERT_EQ (p.targetRow.buttons.size(), 3);
    EXPECT_EQ (p.targetRow.buttons[0]->getButtonText(), "0db");
    EXPECT_EQ (p.targetRow.buttons[2]->getButtonText(), "-6db");
    EXPECT_EQ (p.targetRow.buttons[1]->getTooltip(),
               "-3 dB true-peak ceiling (default): loud, with safe headroom for MP3 / AAC podcast encoding");
    ASSERT_EQ (p.qualityRow.buttons.size(), 3);
    EXPECT_EQ (p.qualityRow.buttons[2]->getButtonText(), "Ultra");
    EXPECT_EQ (p.qualityRow.buttons[2]->getTooltip(),
               "Ultra (default): clipper and final true-peak limiter oversampled 4x - cleanest peaks");
    EXPECT_TRUE (p.enhanceButton.getTooltip().startsWith ("Analyse the whole file and render an enhanced copy next to it"));
}

//==============================================================================
// The status line and the Enhance button for every row of the status table.
TEST_F (EditorTest, StatusLineOfThePlugin)
{
    makeEditor();
    EXPECT_EQ (panel().statusText, "Drop a podcast / voice file below to start");
    EXPECT_EQ (button().state, EnhanceButton::noFile);

    load();
    EXPECT_EQ (panel().statusText, "Ready: -3 dB peak ceiling, Quality Ultra");
    EXPECT_EQ (button().state, EnhanceButton::ready);

    setChoice ("target", 0);
    setChoice ("oversampling", 1);
    tick();
    EXPECT_EQ (panel().statusText, "Ready: 0 dB peak ceiling, Quality HQ");
    setChoice ("target", 2);
    setChoice ("oversampling", 0);
    tick();
    EXPECT_EQ (panel().statusText, "Ready: -6 dB peak ceiling, Quality Normal");

    engine.holdAtProgress = true;
    editortest::click (button());
    // Checked without a tick in between: the click refreshes the status line and the button by
    // itself.
    EXPECT_EQ (panel().statusText, "Working offline - much faster than real time. You can keep working in your DAW.");
    EXPECT_EQ (button().state, EnhanceButton::working);
    engine.released = true;
    // The tick that collects the job also refreshes the panel, so the new text is checked right
    // after the wait.
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));

    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav");   // tTotal 0: no speed
    EXPECT_EQ (button().state, EnhanceButton::done);

    // Takes effect on the next render. The finished result still carries a time of 0, which is why
    // the line above shows no speed.
    engine.seconds = 0.004;
    engine.holdAtProgress = false;
    // The last render used the -6 dB ceiling, so choosing -3 dB makes its result out of date and
    // the button ready for another run.
    setChoice ("target", 1);
    tick();
    EXPECT_EQ (panel().statusText, "Settings changed - press Enhance Audio to render again");
    EXPECT_EQ (button().state, EnhanceButton::ready);
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav  -  125x real time");   // 0.5 s of audio in 4 ms

    // A speed that is not whole shows its fraction.
    engine.seconds = 0.3;
    setChoice ("oversampling", 2);
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav  -  1.66667x real time");
    EXPECT_EQ (button().state, EnhanceButton::done);

    // Changing a setting back makes the result current again.
    setChoice ("target", 0);
    tick();
    EXPECT_EQ (panel().statusText, "Settings changed - press Enhance Audio to render again");
    setChoice ("target", 1);
    tick();
    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav  -  1.66667x real time");

    // A deleted result counts as changed.
    processor.getResultFile().deleteFile();
    tick();
    EXPECT_EQ (panel().statusText, "Settings changed - press Enhance Audio to render again");
    EXPECT_EQ (button().state, EnhanceButton::ready);

    // The deleted result has left the button ready, so the next click really starts a render,
    // which then fails with this text.
    engine.failure = "Could not open this audio file (unsupported format?)";
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Failed: Could not open this audio file (unsupported format?)");
    EXPECT_EQ (button().state, EnhanceButton::ready);

    engine.failure = {};
    engine.holdAtProgress = true;
    // Has to be cleared again: released stayed true from the first run, and the engine holds only
    // while it is false.
    engine.released = false;
    editortest::click (button());
    EXPECT_EQ (button().state, EnhanceButton::working);
    editortest::click (button());   // cancels
    // The held engine polls the cancel flag in its waiting loop, so the job ends although released
    // is never set here.
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
    EXPECT_EQ (panel().statusText, "Cancelled");
    EXPECT_EQ (button().state, EnhanceButton::ready);
}

TEST_F (EditorTest, StatusLineOfTheDesktopProgram)
{
    makeEditor (true);
    load();

    engine.holdAtProgress = true;
    editortest::click (button());
    EXPECT_EQ (panel().statusText, "Working - much faster than real time");
    // Stays true for the rest of the test, so later renders pass straight through even though
    // holdAtProgress is still on.
    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
    EXPECT_EQ (panel().statusText, "Enhanced  -  press Export Audio to save");

    engine.seconds = 0.004;
    // Makes the first result out of date, without which the click would do nothing and the new
    // render time would never show.
    setChoice ("target", 0);
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Enhanced (125x real time)  -  press Export Audio to save");
    EXPECT_EQ (button().state, EnhanceButton::done);

    // After an export the line names the exported file, whatever the speed.
    dialogs.answers.push_back (folder.getChildFile ("episode 12.wav"));
    panel().dropZone.exportAudio();
    tick();
    EXPECT_EQ (panel().statusText, "Exported episode 12.wav");
    EXPECT_EQ (button().state, EnhanceButton::done);

    // A source deleted since it was loaded is said to be missing.
    ASSERT_TRUE (folder.getChildFile ("talk.wav").deleteFile());
    setChoice ("target", 1);
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Failed: The file does not exist");
    EXPECT_EQ (button().state, EnhanceButton::ready);
}

//==============================================================================
TEST_F (EditorTest, ClickingEnhanceRunsTheJobToEnhanced)
{
    makeEditor();
    load();
    engine.seconds = 0.01;

    // Held, so the job cannot already be over when the click's own update polls it.
    engine.holdAtProgress = true;
    editortest::click (button());
    EXPECT_EQ (button().state, EnhanceButton::working);
    engine.released = true;

    // Waits on the button rather than the job state, which proves that the finished job got as far
    // as the display.
    ASSERT_TRUE (tickUntil ([this] { return button().state == EnhanceButton::done; }));
    EXPECT_EQ (engine.runs.load(), 1);
    EXPECT_EQ (processor.getStatusText(), "Enhanced");
    EXPECT_EQ (processor.getJobState(), JobState::done);
    EXPECT_TRUE (processor.getResultFile().existsAsFile());
    EXPECT_GT (button().flash, 0.0f);   // the completion flash started with the step to done
    EXPECT_TRUE (panel().dropZone.dragHandle.isVisible());
    // With no choice made, the engine receives the defaults: the -3 dB ceiling, and the 4x
    // oversampling of Ultra.
    EXPECT_FLOAT_EQ (engine.lastSettings.ceilingDb, -3.0f);
    EXPECT_EQ (engine.lastSettings.oversamplingFactor, 4);

    // The flash runs out after 1.2 s of ticks.
    for (int i = 0; i < 40; ++i)
        tick();
    // Forty ticks of 1/30 s make 1.33 s, a little more than the flash needs, and it must end at
    // exactly zero.
    EXPECT_EQ (button().flash, 0.0f);

    // On a current result a click does nothing.
    editortest::click (button());
    tick();
    EXPECT_EQ (engine.runs.load(), 1);
    EXPECT_EQ (processor.getJobState(), JobState::done);
}

TEST_F (EditorTest, ClickingEnhanceWithoutAFileOpensTheFileDialog)
{
    makeEditor();
    const auto source = makeSource();
    dialogs.answers.push_back (source);

    editortest::click (button());

    ASSERT_EQ (dialogs.requests.size(), 1u);
    EXPECT_EQ (dialogs.requests[0].title, "Choose a podcast / voice recording");
    EXPECT_EQ (processor.inputFile, source);
    // The click only loads the chosen file. Rendering takes a second click, now that the button is
    // ready.
    EXPECT_EQ (engine.runs.load(), 0);
    tick();
    EXPECT_EQ (button().state, EnhanceButton::ready);
}

TEST_F (EditorTest, AJobThatFinishedWithoutAnEditorShowsAsDoneInTheFirstPaint)
{
    juce::String error;
    ASSERT_TRUE (processor.loadFile (makeSource(), error));
    ASSERT_TRUE (processor.startJob());
    // No editor exists yet, so the tick is empty and the test watches the job's own finished flag.
    // The processor goes on reporting running until someone collects the job.
    ASSERT_TRUE (editortest::tickUntil ([] {}, [this] { return processor.job != nullptr && processor.job->finished.load(); }));
    EXPECT_EQ (processor.getJobState(), JobState::running);

    // Creating the editor collects the job. The checks below come without a tick, because the
    // first paint must already be right.
    makeEditor();
    EXPECT_EQ (processor.getJobState(), JobState::done);
    EXPECT_EQ (button().state, EnhanceButton::done);
    // The button starts out as done and sees no step from working to done, so there is nothing to
    // flash for.
    EXPECT_EQ (button().flash, 0.0f);
    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav");
    EXPECT_TRUE (panel().dropZone.dragHandle.isVisible());
}

TEST_F (EditorTest, AReopenedProjectShowsTheFileAndTheResultItSaved)
{
    // caf<0xE9>.wav, an old Latin-1 name, dropped and enhanced; the project
    // is saved and opened again in a new instance with its own editor.
    makeEditor();
    // The byte 0xE9 alone is not valid UTF-8, so the name is built through the path text helpers
    // instead of an ordinary string literal.
    const auto named = fileOfPathText (pathText (folder) + textOfPathBytes ("/caf\xE9.wav"));
    ASSERT_TRUE (processor_test::writeToneWav (named, 48000.0, 2, 0.5));
    ASSERT_TRUE (panel().dropZone.loadFile (named));
    enhanceAndWait();
    ASSERT_EQ (panel().statusText, "Saved caf\\udce9_VELDRA.wav");

    juce::MemoryBlock project;
    processor.getStateInformation (project);

    // Restores a state into a fresh processor and hands its panel to the check while both objects
    // are alive. The editor is declared second, so it goes first. A failed ASSERT in here leaves
    // only the lambda, not the whole test.
    const auto reopen = [] (const juce::MemoryBlock& state, const std::function<void (VeldraMainPanel&)>& check)
    {
        VeldraAudioProcessor reopened;
        reopened.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        std::unique_ptr<VeldraAudioProcessorEditor> reopenedEditor (dynamic_cast<VeldraAudioProcessorEditor*> (reopened.createEditor()));
        ASSERT_NE (reopenedEditor, nullptr);
        reopenedEditor->timerCallback();
        check (reopenedEditor->mainPanel);
    };

    reopen (project, [] (VeldraMainPanel& reopened)
    {
        EXPECT_EQ (reopened.statusText, "Saved caf\\udce9_VELDRA.wav");
        EXPECT_TRUE (reopened.dropZone.dragHandle.isVisible());
    });

    // A result that names a device is no result: the source alone comes back.
    auto xml = juce::AudioProcessor::getXmlFromBinary (project.getData(), static_cast<int> (project.getSize()));
    // Goes through the same XML form as the saved state and changes a single attribute, so the
    // source and the settings stay valid and only the result is in question.
    ASSERT_NE (xml, nullptr);
    xml->setAttribute ("result", "/dev/zero");
    juce::AudioProcessor::copyXmlToBinary (*xml, project);

    reopen (project, [] (VeldraMainPanel& reopened)
    {
        EXPECT_EQ (reopened.statusText, "Ready: -3 dB peak ceiling, Quality Ultra");
        EXPECT_FALSE (reopened.dropZone.dragHandle.isVisible());
    });
}

TEST_F (EditorTest, FilesDroppedOnThePanelWhileAJobRunsAreRefused)
{
    makeEditor();
    load ("first.wav");
    const auto second = makeSource ("second.wav");
    // Establishes that the panel accepts this file when idle; otherwise the refusal below could
    // have some other cause.
    EXPECT_TRUE (panel().isInterestedInFileDrag ({ second.getFullPathName() }));

    engine.holdAtProgress = true;
    editortest::click (button());
    EXPECT_FALSE (panel().isInterestedInFileDrag ({ second.getFullPathName() }));

    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));

    // Anywhere on the panel, a drop is loaded by the drop zone.
    panel().filesDropped ({ second.getFullPathName() }, 400, 100);
    // The drop point 400, 100 lies above the drop zone, which starts at y = 468, so the panel
    // itself must have passed the file on.
    EXPECT_EQ (processor.inputFile, second);
}

TEST_F (EditorTest, EachTickTakesTheMeterLevels)
{
    makeEditor();
    processor.pushJobLevels (0.5f, 0.25f);
    tick();

    // Reading a level also resets it to zero, so a peak is shown once and does not linger into the
    // next tick.
    EXPECT_EQ (processor.meterLevels.inPeak[0].load(), 0.0f);
    EXPECT_EQ (processor.meterLevels.outMeanSquare[1].load(), 0.0f);
    // A level of 0.5 is about -6.02 dB, and 0.25 about -12.04 dB.
    EXPECT_NEAR (panel().inputMeter.maxPeakDb, 20.0f * std::log10 (0.5f), 0.01f);
    EXPECT_NEAR (panel().outputMeter.maxPeakDb, 20.0f * std::log10 (0.25f), 0.01f);

    // The displayed peak falls by 30 dB/s over fixed 1/30 s steps.
    const auto before = panel().inputMeter.channelState[0].peakDb;
    tick();
    // 30 dB/s over 1/30 s is 1 dB per tick. No new level was pushed, so the fall is all that
    // happens.
    EXPECT_NEAR (panel().inputMeter.channelState[0].peakDb, before - 1.0f, 1.0e-4f);
}

//==============================================================================
// The whole editor in its main states at two sizes: PNGs for a person to
// look at, and checks of the texts and key colours.
TEST_F (EditorTest, SnapshotsOfTheMainStates)
{
    auto& ed = makeEditor();
    engine.seconds = 0.004;

    struct Expect
    {
        const char* name;
        const char* status;
        juce::Colour statusColour;
        int buttonState;
    };

    // Ticks first, so a caller can change a setting and check at once. The ASSERT inside returns
    // from the lambda alone, and the states after it are still tried.
    auto check = [&] (const Expect& e)
    {
        tick();
        EXPECT_EQ (panel().statusText, juce::String (e.status)) << e.name;
        EXPECT_EQ (button().state, e.buttonState) << e.name;

        for (const int width : { 860, 1290 })
        {
            // Integer arithmetic that is exact for both widths: 1290 * 600 / 860 is 900.
            ed.setSize (width, width * 600 / 860);
            const auto image = uitest::snapshot (ed, juce::String ("editor-") + e.name + "-" + juce::String (width));
            ASSERT_EQ (image.getWidth(), width);

            // The status line in its colour, and no other status colour in it.
            const auto status = scaled (statusArea, width);
            // Counts pixels within a tolerance, since antialiased text has few pixels of the pure
            // colour. The minimum of 40 holds for both sizes.
            EXPECT_GT (uitest::countPixelsNear (image, status, e.statusColour, 30), 40) << e.name << " " << width;

            for (const auto other : { Theme::warning, Theme::accent })
            {
                if (other != e.statusColour)
                {
                    // Only warning and accent are looked for as strays. With dim text both must be
                    // absent, with coloured text the other one.
                    EXPECT_EQ (uitest::countPixelsNear (image, status, other, 30), 0) << e.name << " " << width;
                }
            }

            // The logo is drawn in every state.
            EXPECT_GT (uitest::countPixelsNear (image, scaled (logoArea, width), Theme::accent, 40), 50);

            const auto buttonPixels = scaled (buttonArea, width);
            const auto red = uitest::countPixelsNear (image, buttonPixels, EnhanceButton::enhanceRed, 40);
            const auto green = uitest::countPixelsNear (image, buttonPixels, Theme::accent, 40);

            // Red marks a button that can start or is running, green a finished result, and
            // without a file neither may appear. While working only red is checked, with a higher
            // minimum than for ready.
            switch (e.buttonState)
            {
                case EnhanceButton::noFile:  EXPECT_EQ (red, 0) << e.name; EXPECT_EQ (green, 0) << e.name; break;
                case EnhanceButton::ready:   EXPECT_GT (red, 100) << e.name; EXPECT_EQ (green, 0) << e.name; break;
                case EnhanceButton::working: EXPECT_GT (red, 400) << e.name; break;
                case EnhanceButton::done:    EXPECT_GT (green, 200) << e.name; EXPECT_EQ (red, 0) << e.name; break;
                default: break;
            }

            // The loaded file's info line in green.
            const auto info = uitest::countPixelsNear (image, scaled (infoLineArea, width), Theme::accent, 40);

            if (processor.fileLoaded)
            {
                EXPECT_GT (info, 30) << e.name;
            }
            else
            {
                EXPECT_EQ (info, 0) << e.name;
            }
        }
    };

    check ({ "no-file", "Drop a podcast / voice file below to start", Theme::textDim, EnhanceButton::noFile });

    load();
    check ({ "file-loaded", "Ready: -3 dB peak ceiling, Quality Ultra", Theme::textDim, EnhanceButton::ready });

    engine.holdAtProgress = true;
    editortest::click (button());
    // Waits until the stage name has reached the button, which also guarantees that the 0.4
    // reported with it has arrived. The engine stays held, so both snapshots show the same
    // progress.
    ASSERT_TRUE (tickUntil ([this] { return button().text == "Learning noise"; }));
    EXPECT_FLOAT_EQ (button().progress, 0.4f);
    check ({ "running-40", "Working offline - much faster than real time. You can keep working in your DAW.",
             Theme::textDim, EnhanceButton::working });

    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() == JobState::done; }));
    for (int i = 0; i < 40; ++i)
        tick();   // past the completion flash
    check ({ "done", "Saved talk_VELDRA.wav  -  125x real time", Theme::accent, EnhanceButton::done });

    setChoice ("target", 2);
    // The line keeps the accent colour although the button has gone back to ready and red: an
    // outdated result is neither a failure nor an idle state.
    check ({ "settings-changed", "Settings changed - press Enhance Audio to render again", Theme::accent, EnhanceButton::ready });

    engine.failure = "Could not open this audio file (unsupported format?)";
    enhanceAndWait();
    check ({ "failed", "Failed: Could not open this audio file (unsupported format?)", Theme::warning, EnhanceButton::ready });
}

//==============================================================================
// The real engine behind the Enhance button, end to end.
TEST_F (EditorTest, RealEngineRendersASpokenRecording)
{
    processor.renderFunction = renderEnhancedFile;

    auto speech = fixtures::speech ("Welcome back to the show. Today we talk about making voices clear.", 48000.0, 0.4f);
    // One second longer than the speech. Mixing it in at sample 24000 leaves half a second without
    // speech before and after it at 48 kHz, where only the added noise is heard.
    juce::AudioBuffer<float> recording (1, speech.getNumSamples() + 48000);
    recording.clear();
    fixtures::mixIn (recording, speech, 24000);
    fixtures::addNoise (recording, -60.0f);
    const auto source = folder.getChildFile ("episode.wav");
    ASSERT_TRUE (fixtures::writeWav (source, recording, 48000.0));

    makeEditor();
    ASSERT_TRUE (panel().dropZone.loadFile (source));
    editortest::click (button());
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
    tick();

    EXPECT_EQ (processor.getJobState(), JobState::done) << processor.getErrorText();
    EXPECT_EQ (processor.getStatusText(), "Enhanced");
    EXPECT_EQ (button().state, EnhanceButton::done);
    // The speed depends on the machine, so just the text around the number is compared.
    EXPECT_TRUE (panel().statusText.startsWith ("Saved episode_VELDRA.wav  -  ")) << panel().statusText;
    EXPECT_TRUE (panel().statusText.endsWith ("x real time")) << panel().statusText;

    const auto result = fixtures::readAudio (folder.getChildFile ("episode_VELDRA.wav"));
    EXPECT_EQ (result.buffer.getNumSamples(), recording.getNumSamples());
    EXPECT_EQ (result.bitsPerSample, 24);
    // The default ceiling is -3 dB; the check allows 0.1 dB above it.
    EXPECT_LE (fixtures::peakDb (result.buffer), -2.9f);
    uitest::snapshot (*editor, "editor-real-engine-done");
}

//==============================================================================
namespace
{
    // The rows of an area that hold at least one pixel of the text colour's
    // brightness or more, grouped into runs: one run per line of text.
    std::vector<juce::Range<int>> textRows (const juce::Image& image, juce::Rectangle<int> area)
    {
        std::vector<juce::Range<int>> runs;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            bool ink = false;

            // Stops at the first bright pixel, since one is enough to count the row.
            for (int x = area.getX(); x < area.getRight() && ! ink; ++x)
                ink = image.getPixelAt (x, y).getBrightness() > 0.5f;

            if (! ink)
                continue;

            // Ranges exclude their end, so a run ending at y is continued by row y. Rows 10, 11
            // and 14 give the runs 10 to 12 and 14 to 15.
            if (! runs.empty() && runs.back().getEnd() == y)
                runs.back().setEnd (y + 1);
            else
                runs.push_back ({ y, y + 1 });
        }

        return runs;
    }
}

TEST_F (EditorTest, TheEnhanceTooltipShowsAtItsFullFontHeight)
{
    auto& ed = makeEditor (true);
    const auto tip = button().getTooltip();
    // Shows the tip directly instead of waiting for the mouse to rest on the button. The editor is
    // at its default width, scale 1, so the button's panel coordinates serve as editor
    // coordinates.
    ed.tooltipWindow.displayTip (ed.localPointToGlobal (button().getBounds().getCentre()), tip);
    ASSERT_TRUE (ed.tooltipWindow.isVisible());
    const auto box = ed.tooltipWindow.getBounds();
    // The tip is drawn inside the editor and so appears in its snapshot; sticking out, it would be
    // cut off.
    EXPECT_TRUE (ed.getLocalBounds().contains (box));

    const auto image = uitest::snapshot (ed, "editor-enhance-tooltip");

    // The capital A that starts the tip, as tall as a 15-pixel Rajdhani
    // Medium A drawn on its own.
    const auto font = Theme::font (15.0f, 1);
    const auto reference = uitest::paintImage (30, 30, [&] (juce::Graphics& g)
    {
        g.setColour (Theme::text);
        g.setFont (font);
        g.drawSingleLineText ("A", 5, 22);
    });
    const auto capital = textRows (reference, reference.getBounds());
    ASSERT_EQ (capital.size(), 1u);
    // Guards the comparison below: a glyph that came out blank or tiny would make a poor
    // yardstick.
    EXPECT_GE (capital[0].getLength(), 8);

    // Taken 2 pixels in from the edge, so that the box's border is not mistaken for text.
    const auto lines = textRows (image, box.reduced (2));
    ASSERT_EQ (lines.size(), 2u) << "the tip in two lines";

    // Narrowed to the width of one letter, because the full line also holds letters that reach
    // above or below the capital and would make the run taller.
    const auto firstGlyph = juce::Rectangle<int> (box.getX() + 6, lines[0].getStart(),
                                                  (int) std::ceil (font.getStringWidthFloat ("A")), lines[0].getLength());
    const auto shownCapital = textRows (image, firstGlyph);
    ASSERT_EQ (shownCapital.size(), 1u);
    EXPECT_NEAR (shownCapital[0].getLength(), capital[0].getLength(), 1);

    // Lines 15 pixels apart, inside the box.
    EXPECT_NEAR (lines[1].getEnd() - lines[0].getEnd(), 15, 1);
    EXPECT_GT (lines[0].getStart(), box.getY());
    EXPECT_LT (lines[1].getEnd(), box.getBottom());
}

TEST_F (EditorTest, LongStatusTextsWithLongPathsShowWholeInTwoLines)
{
    auto& ed = makeEditor (true);
    auto& zone = panel().dropZone;

    // A recording deep in folders with long names, under a long name itself.
    const auto season = folder.getChildFile ("Season 3 - Interviews recorded at home and on the road")
                              .getChildFile ("Episode 01 - raw recordings from both microphones");
    ASSERT_TRUE (season.createDirectory());
    const auto source = season.getChildFile ("My Podcast Episode 01 - Interview with our guest of the week (raw).wav");
    ASSERT_TRUE (processor_test::writeToneWav (source, 48000.0, 2, 0.5));
    ASSERT_TRUE (zone.loadFile (source));
    enhanceAndWait();
    ASSERT_EQ (processor.getJobState(), JobState::done);

    // A folder that cannot be made: its parent is a regular file.
    const auto blocker = season.getChildFile ("Final masters for the network");
    // A regular file takes the place of the folder, so saving beneath it fails whatever rights the
    // test runs with.
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    const auto unwritable = blocker.getChildFile ("My Podcast Episode 01 - Interview with our guest of the week (mastered).wav");
    // The exists case chooses this name without its extension, while the message names it with
    // .wav. So the check has to be made on the completed name, and the earlier master must not be
    // overwritten without a second export.
    const auto existing = season.getChildFile ("My Podcast Episode 01 - Interview with our guest of the week (mastered).wav");
    ASSERT_TRUE (existing.replaceWithText ("an earlier master"));

    struct Case
    {
        const char* name;
        juce::File chosen;
        juce::String start, end;    // what the text starts and ends with, around the file it names
    };
    const Case cases[] {
        { "could-not-save", unwritable, "Could not save /", ".wav (disk full or no write access?)" },
        { "original", source, "Cannot export over the original recording My Podcast", " - choose another name" },
        { "exists", existing.withFileExtension (""), "My Podcast Episode 01",
          "(mastered).wav already exists - export again and choose it to replace it" },
        { "work-folder", processor.workFolder.getChildFile ("keep.wav"),
          "Choose a folder outside VELDRA's temporary work folder - it is deleted when VELDRA quits", {} },
    };

    // The status lines' place in the editor at 860 x 600: under the info
    // line of the file box, down to the box's lower edge.
    const auto zoneOrigin = zone.getBoundsInParent().getPosition();
    // The text column is measured inside the drop zone, so the zone's position is added to find it
    // in the snapshot. That works without scaling because the editor is 860 wide.
    const auto column = zone.textColumn().toNearestInt() + zoneOrigin;
    // Hides the file-level area of the same name, which belongs to the panel's status line and not
    // to the one in the file box.
    const auto statusArea = column.withTop (column.getY() + 64).withBottom (zoneOrigin.y + (int) zone.dropBox().getBottom());
    const auto font = Theme::font (12.5f, 1);

    for (const auto& c : cases)
    {
        dialogs.answers.push_back (c.chosen);
        zone.exportAudio();
        tick();
        ASSERT_TRUE (zone.statusText.startsWith (c.start)) << c.name << ": " << zone.statusText;
        ASSERT_TRUE (zone.statusText.endsWith (c.end)) << c.name << ": " << zone.statusText;

        // Asks for the line breaks with the same font and width that the checks below measure
        // with. A single line is allowed, since how much fits depends on the path's length.
        const auto lines = zone.statusLines (font, (float) column.getWidth());
        ASSERT_GE (lines.size(), 1) << c.name;
        ASSERT_LE (lines.size(), 2) << c.name;

        for (const auto& line : lines)
            EXPECT_LE (font.getStringWidthFloat (line), (float) column.getWidth()) << c.name << ": " << line;

        // Whole: the start and the advice as they are, only the middle of
        // the file's path or name given up for an ellipsis.
        const auto shown = lines.joinIntoString (" ");
        // The last word of the start and the first of the end may touch the shortened file name,
        // so they are left out: "Could not save /" is compared as "Could not save", and ".wav
        // (disk full" from " (disk full" on.
        EXPECT_TRUE (shown.startsWith (c.start.upToLastOccurrenceOf (" ", false, false))) << c.name << ": " << shown;
        EXPECT_TRUE (shown.endsWith (c.end.fromFirstOccurrenceOf (" ", true, false))) << c.name << ": " << shown;
        EXPECT_TRUE (shown == zone.statusText || shown.contains (juce::String::charToString (0x2026))) << c.name;

        // In the picture: amber text in as many lines, inside the file box.
        const auto image = uitest::snapshot (ed, juce::String ("editor-status-") + c.name);
        ASSERT_EQ (image.getWidth(), 860);
        const auto amberRows = [&] (juce::Rectangle<int> area)
        {
            // Returns a number of pixels, not of rows, despite the name.
            return uitest::countPixelsNear (image, area, Theme::warning, 60);
        };
        const auto lineHeight = (int) font.getHeight();
        EXPECT_GT (amberRows (statusArea.withHeight (lineHeight)), 40) << c.name;
        // The second line must hold amber exactly when the text was broken in two, which ties the
        // picture to the computed lines.
        EXPECT_EQ (amberRows (statusArea.withTrimmedTop (lineHeight)) > 40, lines.size() == 2) << c.name;
        // Looks at strips 40 pixels wide below and to the right of the area, where text that
        // overflows would show up.
        EXPECT_EQ (amberRows (statusArea.withTop (statusArea.getBottom()).withHeight (40)), 0) << c.name;
        EXPECT_EQ (amberRows (statusArea.withX (statusArea.getRight()).withWidth (40)), 0) << c.name;
    }
}
