// The built VELDRA.vst3's editor as a host shows it: opened in a window on
// screen (the plug-in's view is attached to the host's native window),
// resized by the host and closed again. Needs a display; CTest runs these
// tests under Xvfb.

#include "HostedPluginSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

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
