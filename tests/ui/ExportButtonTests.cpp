/*
 * Drives one export button with synthetic mouse events and reads back pixels of its snapshots, so
 * that click, hover and paint behaviour are fixed by numbers rather than by eye. The fixture gives
 * the button its size and subtitle, and GoogleTest builds a new fixture for each test, so a
 * changed hover flag, size or text does not reach the next one. The paint tests set the state
 * flags directly and take a snapshot after each change, which makes the order of those lines
 * matter.
 */
#include "ui/ExportButton.h"

#include "ui/Theme.h"
#include "UiTestSupport.h"

using uitest::colourNear;

namespace
{
    class ExportButtonTest : public uitest::GuiTest
    {
    protected:
        ExportButtonTest()
        {
            button.setBounds (0, 0, 372, 46);
            button.subtitle = "save the enhanced WAV";
        }

        ExportButton button;
    };
}

TEST_F (ExportButtonTest, ExportsOnlyWhenReleasedInside)
{
    // Rows run from 0 to 45 in a button 46 high, so y = 46 is the nearest miss below, as x = -1 is
    // on the left. The middle-button row shows that the click does not depend on the left button.
    uitest::expectClicksOnRelease (button, { 100.0f, 20.0f }, {
        { "released inside",               { 100.0f, 20.0f }, juce::ModifierKeys::leftButtonModifier,   true },
        { "released inside, middle button", { 3.0f, 3.0f },   juce::ModifierKeys::middleButtonModifier, true },
        { "released left of it",           { -1.0f, 20.0f },  juce::ModifierKeys::leftButtonModifier,   false },
        { "released below it",             { 100.0f, 46.0f }, juce::ModifierKeys::leftButtonModifier,   false },
        { "released far away",             { 900.0f, 300.0f }, juce::ModifierKeys::leftButtonModifier,  false },
    });
}

TEST_F (ExportButtonTest, HoverAndPressRepaint)
{
    // The counter has to be attached before the first event, or the total below comes out short.
    auto& repaints = uitest::RepaintCounter::attachTo (button);
    const auto e = uitest::mouseEvent (button, { 10.0f, 10.0f }, { 10.0f, 10.0f });

    button.mouseEnter (e);
    EXPECT_TRUE (button.hover);
    button.mouseDown (e);
    button.mouseUp (e);
    button.mouseExit (e);
    EXPECT_FALSE (button.hover);
    // One repaint for each of the four events: enter, down, up and exit.
    EXPECT_EQ (repaints.count, 4);
}

TEST_F (ExportButtonTest, GreenFaceIconTitleAndDimSubtitle)
{
    const auto normal = uitest::snapshot (button, "export-button");
    button.hover = true;
    const auto hover = uitest::snapshot (button, "export-button-hover");
    // The hover flag is still set here, so this picture shows a button that is hovered and
    // pressed.
    button.pressed = true;
    uitest::snapshot (button, "export-button-pressed");

    // Outline in the accent colour; brighter on hover.
    EXPECT_GT (normal.getPixelAt (1, 23).getGreen(), 150);
    EXPECT_GT (hover.getPixelAt (1, 23).getGreen(), normal.getPixelAt (1, 23).getGreen());

    // The download icon's shaft at x = 25.
    EXPECT_TRUE (colourNear (normal.getPixelAt (25, 18), Theme::accent, 10));

    // Title above the middle, subtitle below it.
    const auto title = juce::Rectangle<int> (47, 1, 317, 24);
    const auto subtitle = juce::Rectangle<int> (47, 26, 317, 19);
    EXPECT_GT (uitest::countPixelsNear (normal, title, Theme::accent.brighter (0.15f), 30), 40);
    EXPECT_GT (uitest::countPixelsNear (normal, subtitle, Theme::textDim, 30), 20);
    EXPECT_EQ (uitest::countPixelsNear (normal, subtitle, Theme::accent.brighter (0.15f), 30), 0);
}

TEST_F (ExportButtonTest, ALongSubtitleStaysOnOneLineInsideTheButton)
{
    button.setBounds (0, 0, 240, 46);
    button.subtitle = "saved: an interview recorded in the studio on a rainy tuesday_VELDRA.wav";
    const auto image = uitest::snapshot (button, "export-button-long-subtitle");

    // Text ends before the right margin of 8 pixels...
    EXPECT_EQ (uitest::countPixelsNear (image, { 232, 26, 6, 19 }, Theme::textDim, 40), 0);
    EXPECT_GT (uitest::countPixelsNear (image, { 47, 26, 185, 19 }, Theme::textDim, 40), 40);

    // ...and none wraps to a second line: 12.5-pixel text fills at most
    // the upper 15 rows of the 19-row subtitle area.
    EXPECT_EQ (uitest::countPixelsNear (image, { 47, 42, 185, 3 }, Theme::textDim, 40), 0);
}
