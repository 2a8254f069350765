#include "app/AppTestSupport.h"
#include "app/VeldraApplication.h"
#include "ui/UiTestSupport.h"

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

TEST_F (WindowTest, AsksTheWindowManagerToKeepTheProportion)
{
    // A window manager reads the size hints when the window is shown and
    // whenever they change: the window sends the size limits and the panel's
    // proportion itself, whatever JUCE has sent before. This process's message
    // loop never runs here, so nothing else sends them on the window's behalf.
    const auto handle = (unsigned long) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle();
    ASSERT_TRUE (apptest::waitUntil ([handle] { return apptest::isMapped (handle); }, 5000));
    EXPECT_TRUE (apptest::waitForPanelSizeHints (handle)) << "when shown";

    // The first paint, as JUCE's repaint timer runs it: JUCE places the new
    // window once more first, with hints of its own.
    window->getPeer()->performAnyPendingRepaintsNow();
    EXPECT_TRUE (apptest::waitForPanelSizeHints (handle)) << "after the first paint";

    for (const auto bounds : { juce::Rectangle<int> (10, 20, 1060, 700), juce::Rectangle<int> (40, 30, 1060, 700) })
    {
        window->setBounds (bounds);
        EXPECT_TRUE (apptest::waitForPanelSizeHints (handle)) << bounds.toString();
    }
}

TEST_F (WindowTest, ANewNativeWindowHasTheHintsBeforeItIsShown)
{
    // JUCE makes a new native window when the window's style changes; the
    // window manager must find the hints on it when it is mapped.
    window->setVisible (false);
    window->removeFromDesktop();
    window->addToDesktop();

    const auto handle = (unsigned long) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle();
    ASSERT_FALSE (apptest::isMapped (handle));
    EXPECT_TRUE (apptest::waitForPanelSizeHints (handle)) << "before it is shown";

    window->setVisible (true);
    ASSERT_TRUE (apptest::waitUntil ([handle] { return apptest::isMapped (handle); }, 5000));
    window->getPeer()->performAnyPendingRepaintsNow();
    EXPECT_TRUE (apptest::waitForPanelSizeHints (handle)) << "after its first paint";
}

TEST_F (WindowTest, ShowsTheWholePanelAtAnySizeTheWindowSystemGives)
{
    // Sizes a window manager may give without asking the constrainer: a frame
    // dragged wider than the proportion, a narrow tall tile, a maximised
    // window, and the default size.
    const juce::Point<int> sizes[] = { { 1060, 700 }, { 600, 610 }, { 1600, 981 }, { 860, 600 } };

    for (const auto size : sizes)
    {
        const auto name = juce::String (size.x) + " x " + juce::String (size.y);
        window->setBounds (window->getBounds().withSize (size.x, size.y));
        ASSERT_EQ (window->editor->getBounds(), juce::Rectangle<int> (0, 0, size.x, size.y)) << name;

        // In numbers: one scale for both axes, the smaller ratio, and centred.
        const auto scale = juce::jmin ((float) size.x / 860.0f, (float) size.y / 600.0f);
        const auto panel = window->editor->getLocalArea (&window->editor->mainPanel, window->editor->mainPanel.getLocalBounds().toFloat());
        EXPECT_NEAR (panel.getWidth(), 860.0f * scale, 0.01f) << name;
        EXPECT_NEAR (panel.getHeight(), 600.0f * scale, 0.01f) << name;
        EXPECT_NEAR (panel.getX(), (float) size.x - panel.getRight(), 1.0f) << name;
        EXPECT_NEAR (panel.getY(), (float) size.y - panel.getBottom(), 1.0f) << name;

        // In pixels: the panel's painting, whole and centred on the background.
        const auto image = window->editor->createComponentSnapshot (window->editor->getLocalBounds(), true, 1.0f);
        uitest::savePng (image, "window-content-" + juce::String (size.x) + "x" + juce::String (size.y));
        EXPECT_TRUE (apptest::showsWholePanel (image)) << name;
    }

    // The saved width follows the editor, as before.
    EXPECT_EQ ((int) processor.apvts.state.getProperty ("uiWidth"), 860);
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

TEST_F (WindowTest, ATooltipBelongsToTheComponentUnderThePointerFromTheStart)
{
    // The window shown again under a pointer that rests on Enhance Audio, at
    // a point whose screen coordinates, taken as the window's own, fall on
    // the drop zone: so X first reports the pointer of a window just shown.
    window.reset();
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (display, nullptr);
    const auto pointer = display->userArea.getCentre() + juce::Point<int> (315 - 430, 200 - 300);
    ASSERT_TRUE (apptest::runTool ({ "xdotool", "mousemove", juce::String (pointer.x), juce::String (pointer.y) }, nullptr, 10000));
    window = VeldraApplication::createWindow (processor);

    auto& editor = *window->editor;
    auto& button = editor.mainPanel.enhanceButton;
    ASSERT_TRUE (button.getScreenBounds().contains (pointer)) << button.getScreenBounds().toString();

    // The tooltip appears once the pointer has rested a while, without a move.
    ASSERT_TRUE (apptest::pumpUntil ([&] { return editor.tooltipWindow.isVisible(); }, 10000));

    const auto* under = juce::Desktop::getInstance().getMainMouseSource().getComponentUnderMouse();
    ASSERT_NE (under, nullptr);
    EXPECT_TRUE (under == &button || button.isParentOf (under)) << typeid (*under).name();

    // The tip shown is the button's: its box is the one sized for that text.
    const auto expected = editor.tooltipWindow.getLookAndFeel().getTooltipBounds (button.getTooltip(),
                                                                                 editor.getLocalPoint (nullptr, pointer),
                                                                                 editor.getLocalBounds());
    EXPECT_EQ (editor.tooltipWindow.getBounds(), expected);
}
