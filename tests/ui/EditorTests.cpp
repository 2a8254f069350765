#include "ui/VeldraAudioProcessorEditor.h"

#include "EditorTestSupport.h"
#include "engine/Enhancer.h"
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

        VeldraAudioProcessorEditor& makeEditor (bool standalone = false)
        {
            if (standalone)
            {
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

        bool tickUntil (const std::function<bool()>& condition)
        {
            return editortest::tickUntil ([this] { tick(); }, condition);
        }

        juce::File makeSource (const juce::String& name = "talk.wav")
        {
            const auto file = folder.getChildFile (name);
            EXPECT_TRUE (processor_test::writeToneWav (file, 48000.0, 2, 0.5));
            return file;
        }

        void load (const juce::String& name = "talk.wav")
        {
            EXPECT_TRUE (panel().dropZone.loadFile (makeSource (name)));
            tick();
        }

        // Clicks the Enhance button and pumps the timer until the job is collected.
        void enhanceAndWait()
        {
            editortest::click (button());
            EXPECT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
            tick();
        }

        void setChoice (const char* id, int index) { processor_test::setChoice (processor, id, index); }

        fixtures::ScratchFolder scratch;
        fixtures::ScopedHome home { scratch.file ("home") };
        juce::File folder = scratch.getFolder();
        FakeEngine engine;
        VeldraAudioProcessor processor;
        DialogStandIn dialogs;
        std::unique_ptr<VeldraAudioProcessorEditor> editor;
    };

    // A logical rectangle of the panel in the pixels of an editor of the given width.
    juce::Rectangle<int> scaled (juce::Rectangle<int> logical, int editorWidth)
    {
        const auto factor = (float) editorWidth / 860.0f;
        return logical.toFloat().transformedBy (juce::AffineTransform::scale (factor)).getSmallestIntegerContainer();
    }

    const juce::Rectangle<int> statusArea { 134, 376, 592, 20 };
    const juce::Rectangle<int> buttonArea { 305, 152, 250, 222 };
    const juce::Rectangle<int> infoLineArea { 8 + 86, 468 + 20 + 44, 318, 20 };
    const juce::Rectangle<int> logoArea { 22, 6, 260, 52 };
}

//==============================================================================
TEST_F (EditorTest, OpensAtTheStoredWidthWithinTheLimits)
{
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
        editor.reset();

        if (c.stored.isVoid())
            processor.apvts.state.removeProperty ("uiWidth", nullptr);
        else
            processor.apvts.state.setProperty ("uiWidth", c.stored, nullptr);

        auto& ed = makeEditor();
        EXPECT_EQ (ed.getWidth(), c.width) << c.stored.toString();
        EXPECT_EQ (ed.getHeight(), c.height) << c.stored.toString();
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
    EXPECT_DOUBLE_EQ (constrainer->getFixedAspectRatio(), 860.0 / 600.0);

    ed.setSize (1290, 900);
    EXPECT_EQ (panel().getBounds(), juce::Rectangle<int> (0, 0, 860, 600));
    EXPECT_EQ (panel().getTransform(), juce::AffineTransform::scale (1.5f));
    EXPECT_EQ (panel().getBoundsInParent(), juce::Rectangle<int> (0, 0, 1290, 900));
    EXPECT_EQ ((int) processor.apvts.state.getProperty ("uiWidth"), 1290);

    // The width reaches the host in the saved state, and the next editor opens at it.
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    editor.reset();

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
    EXPECT_EQ (panel().statusText, "Working offline - much faster than real time. You can keep working in your DAW.");
    EXPECT_EQ (button().state, EnhanceButton::working);
    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));

    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav");   // tTotal 0: no speed
    EXPECT_EQ (button().state, EnhanceButton::done);

    engine.seconds = 0.004;
    engine.holdAtProgress = false;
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

    engine.failure = "Could not open this audio file (unsupported format?)";
    enhanceAndWait();
    EXPECT_EQ (panel().statusText, "Failed: Could not open this audio file (unsupported format?)");
    EXPECT_EQ (button().state, EnhanceButton::ready);

    engine.failure = {};
    engine.holdAtProgress = true;
    engine.released = false;
    editortest::click (button());
    EXPECT_EQ (button().state, EnhanceButton::working);
    editortest::click (button());   // cancels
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
    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));
    EXPECT_EQ (panel().statusText, "Enhanced  -  press Export Audio to save");

    engine.seconds = 0.004;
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
}

//==============================================================================
TEST_F (EditorTest, ClickingEnhanceRunsTheJobToEnhanced)
{
    makeEditor();
    load();
    engine.seconds = 0.01;

    editortest::click (button());
    EXPECT_EQ (button().state, EnhanceButton::working);

    ASSERT_TRUE (tickUntil ([this] { return button().state == EnhanceButton::done; }));
    EXPECT_EQ (engine.runs.load(), 1);
    EXPECT_EQ (processor.getStatusText(), "Enhanced");
    EXPECT_EQ (processor.getJobState(), JobState::done);
    EXPECT_TRUE (processor.getResultFile().existsAsFile());
    EXPECT_GT (button().flash, 0.0f);   // the completion flash started with the step to done
    EXPECT_TRUE (panel().dropZone.dragHandle.isVisible());
    EXPECT_FLOAT_EQ (engine.lastSettings.ceilingDb, -3.0f);
    EXPECT_EQ (engine.lastSettings.oversamplingFactor, 4);

    // The flash runs out after 1.2 s of ticks.
    for (int i = 0; i < 40; ++i)
        tick();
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
    EXPECT_EQ (engine.runs.load(), 0);
    tick();
    EXPECT_EQ (button().state, EnhanceButton::ready);
}

TEST_F (EditorTest, AJobThatFinishedWithoutAnEditorShowsAsDoneInTheFirstPaint)
{
    juce::String error;
    ASSERT_TRUE (processor.loadFile (makeSource(), error));
    ASSERT_TRUE (processor.startJob());
    ASSERT_TRUE (editortest::tickUntil ([] {}, [this] { return processor.job != nullptr && processor.job->finished.load(); }));
    EXPECT_EQ (processor.getJobState(), JobState::running);

    makeEditor();
    EXPECT_EQ (processor.getJobState(), JobState::done);
    EXPECT_EQ (button().state, EnhanceButton::done);
    EXPECT_EQ (button().flash, 0.0f);
    EXPECT_EQ (panel().statusText, "Saved talk_VELDRA.wav");
    EXPECT_TRUE (panel().dropZone.dragHandle.isVisible());
}

TEST_F (EditorTest, FilesDroppedOnThePanelWhileAJobRunsAreRefused)
{
    makeEditor();
    load ("first.wav");
    const auto second = makeSource ("second.wav");
    EXPECT_TRUE (panel().isInterestedInFileDrag ({ second.getFullPathName() }));

    engine.holdAtProgress = true;
    editortest::click (button());
    EXPECT_FALSE (panel().isInterestedInFileDrag ({ second.getFullPathName() }));

    engine.released = true;
    ASSERT_TRUE (tickUntil ([this] { return processor.getJobState() != JobState::running; }));

    // Anywhere on the panel, a drop is loaded by the drop zone.
    panel().filesDropped ({ second.getFullPathName() }, 400, 100);
    EXPECT_EQ (processor.inputFile, second);
}

TEST_F (EditorTest, EachTickTakesTheMeterLevels)
{
    makeEditor();
    processor.pushJobLevels (0.5f, 0.25f);
    tick();

    EXPECT_EQ (processor.meterLevels.inPeak[0].load(), 0.0f);
    EXPECT_EQ (processor.meterLevels.outMeanSquare[1].load(), 0.0f);
    EXPECT_NEAR (panel().inputMeter.maxPeakDb, 20.0f * std::log10 (0.5f), 0.01f);
    EXPECT_NEAR (panel().outputMeter.maxPeakDb, 20.0f * std::log10 (0.25f), 0.01f);

    // The displayed peak falls by 30 dB/s over fixed 1/30 s steps.
    const auto before = panel().inputMeter.channelState[0].peakDb;
    tick();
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

    auto check = [&] (const Expect& e)
    {
        tick();
        EXPECT_EQ (panel().statusText, juce::String (e.status)) << e.name;
        EXPECT_EQ (button().state, e.buttonState) << e.name;

        for (const int width : { 860, 1290 })
        {
            ed.setSize (width, width * 600 / 860);
            const auto image = uitest::snapshot (ed, juce::String ("editor-") + e.name + "-" + juce::String (width));
            ASSERT_EQ (image.getWidth(), width);

            // The status line in its colour, and no other status colour in it.
            const auto status = scaled (statusArea, width);
            EXPECT_GT (uitest::countPixelsNear (image, status, e.statusColour, 30), 40) << e.name << " " << width;

            for (const auto other : { Theme::warning, Theme::accent })
            {
                if (other != e.statusColour)
                {
                    EXPECT_EQ (uitest::countPixelsNear (image, status, other, 30), 0) << e.name << " " << width;
                }
            }

            // The logo is drawn in every state.
            EXPECT_GT (uitest::countPixelsNear (image, scaled (logoArea, width), Theme::accent, 40), 50);

            const auto buttonPixels = scaled (buttonArea, width);
            const auto red = uitest::countPixelsNear (image, buttonPixels, EnhanceButton::enhanceRed, 40);
            const auto green = uitest::countPixelsNear (image, buttonPixels, Theme::accent, 40);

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
    EXPECT_TRUE (panel().statusText.startsWith ("Saved episode_VELDRA.wav  -  ")) << panel().statusText;
    EXPECT_TRUE (panel().statusText.endsWith ("x real time")) << panel().statusText;

    const auto result = fixtures::readAudio (folder.getChildFile ("episode_VELDRA.wav"));
    EXPECT_EQ (result.buffer.getNumSamples(), recording.getNumSamples());
    EXPECT_EQ (result.bitsPerSample, 24);
    EXPECT_LE (fixtures::peakDb (result.buffer), -2.9f);
    uitest::snapshot (*editor, "editor-real-engine-done");
}
