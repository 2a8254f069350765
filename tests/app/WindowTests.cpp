#include "app/AppTestSupport.h"
#include "app/VeldraApplication.h"

#include <gtest/gtest.h>

// The main window in this process: its title, colour, buttons, the editor it
// shows and the sizes it allows.
namespace
{
class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! apptest::haveDisplayAndTools())
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";

        apptest::ignoreXErrors();
        processor.isStandalone = true;
        window = VeldraApplication::createWindow (processor);
    }

    void TearDown() override
    {
        window.reset();
    }

    juce::ScopedJuceInitialiser_GUI gui;
    VeldraAudioProcessor processor;
    std::unique_ptr<VeldraWindow> window;
};
} // namespace

TEST_F (WindowTest, ShowsTheEditorAtItsDefaultSize)
{
    EXPECT_EQ (window->getName(), "VELDRA by QUENBY");
    EXPECT_EQ (window->getBackgroundColour(), juce::Colour (0xff050607));
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_EQ (window->getDesktopWindowStyleFlags() & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isOnDesktop());

    ASSERT_NE (window->editor, nullptr);
    EXPECT_EQ (window->getContentComponent(), window->editor.get());
    EXPECT_EQ (processor.getActiveEditor(), window->editor.get());
    EXPECT_EQ (window->getWidth(), 860);
    EXPECT_EQ (window->getHeight(), 600);
    EXPECT_EQ (window->editor->getBounds(), juce::Rectangle<int> (0, 0, 860, 600));

    // Centred on the display.
    const auto display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getScreenBounds());
    ASSERT_NE (display, nullptr);
    EXPECT_NEAR (window->getScreenBounds().getCentreX(), display->userArea.getCentreX(), 1);
    EXPECT_NEAR (window->getScreenBounds().getCentreY(), display->userArea.getCentreY(), 1);
}

TEST_F (WindowTest, ResizesWithinLimitsKeepingThePanelsProportion)
{
    EXPECT_TRUE (window->isResizable());

    for (auto* child : window->getChildren())
        EXPECT_EQ (dynamic_cast<juce::ResizableCornerComponent*> (child), nullptr) << "a corner resizer";

    auto* constrainer = window->getConstrainer();
    ASSERT_NE (constrainer, nullptr);

    struct Case
    {
        int width, height, expectedWidth, expectedHeight;
    };

    // Dragging the right edge: the width leads and the height follows.
    const Case cases[] = {
        { 1290, 600, 1290, 900 },
        { 400, 600, 602, 420 },
        { 3000, 600, 1720, 1200 },
        { 860, 600, 860, 600 },
    };

    for (const auto& c : cases)
    {
        const auto start = window->getBounds();
        constrainer->setBoundsForComponent (window.get(), start.withSize (c.width, c.height), false, false, false, true);
        EXPECT_EQ (window->getWidth(), c.expectedWidth) << c.width;
        EXPECT_EQ (window->getHeight(), c.expectedHeight) << c.width;

        // The editor fills the window and scales the panel with it.
        EXPECT_EQ (window->editor->getWidth(), window->getWidth());
        EXPECT_EQ (window->editor->getHeight(), window->getHeight());
    }
}

TEST_F (WindowTest, ClosingIsAQuitRequestAndTheWindowDeletesItsEditor)
{
    // Without a running application the close button does nothing harmful.
    window->closeButtonPressed();

    juce::Component::SafePointer<juce::Component> editor (window->editor.get());
    window.reset();
    EXPECT_EQ (editor.getComponent(), nullptr);
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
}
