// The built VELDRA.vst3's editor as a host shows it: opened in a window on
// screen (the plug-in's view is attached to the host's native window),
// resized by the host and closed again, and its preview played by clicks on
// its buttons while the host pulls the audio. Needs a display; CTest runs
// these tests under Xvfb.

#include "HostedPluginSupport.h"
#include "../../support/TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
class HostedEditor : public hosted::HostedPlugin
{
protected:
    void SetUp() override
    {
        // A host is an application: JUCE then opens its X display with
        // thread support and with its own error handlers, which ignore the
        // harmless errors of a display without a window manager instead of
        // letting Xlib end the program.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
        HostedPlugin::SetUp();
    }

    void TearDown() override
    {
        plugin.reset();
        juce::JUCEApplicationBase::createInstance = nullptr;
    }

    static void dispatchFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    // Runs the message loop until the condition holds or twenty seconds pass
    // by the clock (a busy machine may take that long to deliver).
    static bool dispatchUntil (const std::function<bool()>& condition)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        while (! condition() && juce::Time::getMillisecondCounter() < deadline)
            dispatchFor (20);

        return condition();
    }

    int storedEditorWidth()
    {
        const auto state = pluginStateOf (*plugin);
        return state != nullptr ? state->getIntAttribute ("uiWidth", -1) : -1;
    }
};
} // namespace

TEST_F (HostedEditor, OpensResizesAndClosesTheEditor)
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        GTEST_SKIP() << "no display (CTest runs this test under xvfb-run)";

    ASSERT_TRUE (plugin->hasEditor());

    for (int round = 0; round < 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);

        // The host's window: the plug-in attaches its view once it is on screen.
        editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible (true);
        const auto openWidth = round == 0 ? 860 : 1290;
        const auto openHeight = round == 0 ? 600 : 900;
        EXPECT_TRUE (dispatchUntil ([&] { return editor->getWidth() == openWidth; })) << editor->getWidth();
        // JUCE's VST3 wrapper fits the height to the aspect ratio in single
        // precision and rounds it up, which may add one pixel.
        EXPECT_NEAR (editor->getHeight(), openHeight, 1);
        EXPECT_EQ (storedEditorWidth(), openWidth);

        // The host resizes the window; the plug-in scales its panel and keeps
        // the width in its state.
        editor->setSize (1290, 900);
        EXPECT_TRUE (dispatchUntil ([&] { return storedEditorWidth() == 1290; })) << storedEditorWidth();
        EXPECT_EQ (editor->getWidth(), 1290);
        EXPECT_NEAR (editor->getHeight(), 900, 1);

        // A size off the panel's aspect ratio is brought back onto it.
        editor->setSize (1000, 600);
        EXPECT_TRUE (dispatchUntil ([&] { return storedEditorWidth() != 1290; }));
        EXPECT_NEAR ((double) editor->getWidth() / editor->getHeight(), 860.0 / 600.0, 0.01)
            << editor->getWidth() << " x " << editor->getHeight();

        editor->setSize (1290, 900);
        EXPECT_TRUE (dispatchUntil ([&] { return storedEditorWidth() == 1290; }));

        // Closing the window deletes the plug-in's editor; the plug-in lives on.
        editor.reset();
        dispatchFor (50);
        EXPECT_EQ (plugin->getActiveEditor(), nullptr);
    }

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    EXPECT_GT (state.getSize(), 0u);
    plugin.reset();
    dispatchFor (20);
}

namespace
{
// A sentence of espeak-ng speech (22.05 kHz mono), as two channels.
juce::AudioBuffer<float> spokenSentence (const juce::File& folder, double& rate)
{
    const auto spoken = folder.getChildFile ("spoken.wav");
    juce::ChildProcess espeak;

    if (! espeak.start (juce::StringArray { "espeak-ng", "-w", spoken.getFullPathName(), "The preview plays what the engine reads." })
        || ! espeak.waitForProcessToFinish (30000))
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (spoken.createInputStream().release(), true));

    if (reader == nullptr)
        return {};

    rate = reader->sampleRate;
    juce::AudioBuffer<float> audio (2, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, false);
    audio.copyFrom (1, 0, audio, 0, 0, audio.getNumSamples());
    return audio;
}
} // namespace

TEST_F (HostedEditor, PreviewOfADamagedSourcePlaysOnlyFiniteSamplesWithinTheBound)
{
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        GTEST_SKIP() << "no display (CTest runs this test under xvfb-run)";

    // A float WAV of speech with a sample no recording holds every 50
    // samples, and a clean result beside it, as a project would reopen them.
    juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    ASSERT_TRUE (folder.createDirectory());
    double fileRate = 0.0;
    const auto clean = spokenSentence (folder, fileRate);
    ASSERT_GT (clean.getNumSamples(), 0);

    auto damaged = clean;
    fixtures::addImpossibleSamples (damaged.getArrayOfWritePointers(), damaged.getNumChannels(), damaged.getNumSamples());

    const auto source = folder.getChildFile ("damaged.wav");
    const auto result = folder.getChildFile ("damaged_VELDRA.wav");
    ASSERT_TRUE (hosted::writeWav (source, damaged, fileRate, 32));
    ASSERT_TRUE (hosted::writeWav (result, clean, fileRate, 24));

    auto state = pluginStateOf (*plugin);
    ASSERT_NE (state, nullptr);
    state->setAttribute ("file", source.getFullPathName());
    state->setAttribute ("result", result.getFullPathName());
    state->setAttribute ("resultTarget", 1);
    state->setAttribute ("resultOs", 2);
    state->setAttribute ("uiWidth", 860);
    setPluginState (*plugin, *state);
    plugin->prepareToPlay (48000.0, 512);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);
    ASSERT_TRUE (dispatchUntil ([&] { return editor->getWidth() == 860; }));

    // The drop zone's buttons in the 860 x 600 panel: Play, Original, Enhanced.
    const auto windowId = juce::String ((juce::uint64) (juce::pointer_sized_uint) editor->getPeer()->getNativeHandle());
    const auto click = [&] (int x, int y)
    {
        juce::ChildProcess xdotool;
        return xdotool.start (juce::StringArray { "xdotool", "mousemove", "--window", windowId, juce::String (x), juce::String (y),
                                                  "click", "1" })
               && xdotool.waitForProcessToFinish (10000) && xdotool.getExitCode() == 0;
    };

    // One block of the preview, every sample checked; its peak, or -1 when
    // a sample is not finite or beyond 100 times full scale.
    juce::MidiBuffer midi;
    int blocks = 0;

    const auto playBlock = [&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        plugin->processBlock (buffer, midi);
        ++blocks;
        float peak = 0.0f;

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
            {
                const auto magnitude = std::abs (buffer.getSample (c, i));

                if (! (magnitude <= 100.0f))
                    return -1.0f;

                peak = std::max (peak, magnitude);
            }

        dispatchFor (1);
        return peak;
    };

    // Plays blocks on the side listened to; the peak heard, or -1.
    const auto play = [&] (int count)
    {
        float heard = 0.0f;

        for (int n = 0; n < count && heard >= 0.0f; ++n)
        {
            const auto peak = playBlock();
            heard = peak < 0.0f ? peak : std::max (heard, peak);
        }

        return heard;
    };

    // Clicks apart by more than a double-click's time, as a user's.
    ASSERT_TRUE (click (670, 554));   // Original
    dispatchFor (500);
    ASSERT_TRUE (click (569, 554));   // Play

    // The click and the read-ahead take their time: until sound comes.
    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    float firstPeak = 0.0f;

    while (firstPeak == 0.0f && juce::Time::getMillisecondCounter() < deadline)
        firstPeak = playBlock();

    ASSERT_GE (firstPeak, 0.0f) << "block " << blocks;
    ASSERT_GT (firstPeak, 0.0f) << "the preview never played";

    const auto original = play (30);
    EXPECT_GT (original, 0.05f) << "block " << blocks << ": the source side, speech and nothing else";

    ASSERT_TRUE (click (784, 554));   // Enhanced: the crossfade, then the other side
    const auto enhanced = play (30);
    EXPECT_GT (enhanced, 0.05f) << "block " << blocks << ": the enhanced side, speech and nothing else";

    ASSERT_TRUE (click (670, 554));
    EXPECT_GE (play (30), 0.0f) << "block " << blocks << ": back to the source side";

    editor.reset();
    dispatchFor (50);
    plugin->releaseResources();
    folder.deleteRecursively();
}
