/*
 * Calls the look-and-feel's functions directly and inspects what they return or paint into
 * off-screen images, with no window or real mouse involved. The tests cover colour lookup, the
 * choice of typeface, button states, menu and knob drawing, and the layout of tooltips. Two of
 * them install their own look-and-feel as the default of the whole process, because JUCE resolves
 * default fonts through that one. The fixture undoes this afterwards, and the typeface cache has
 * to be cleared along with each such change.
 */
#include "ui/ThemeLookAndFeel.h"

#include "UiTestSupport.h"

using uitest::colourNear;

namespace
{
    class LookAndFeelTest : public uitest::GuiTest
    {
    protected:
        // The default look-and-feel and the typeface cache belong to the process, while the
        // look-and-feel a test installs is a local of its body. Passing null brings JUCE's own
        // default back. Clearing the cache stops typefaces that were resolved through the test's
        // object from being handed to later tests.
        ~LookAndFeelTest() override
        {
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
            juce::Typeface::clearTypefaceCache();
        }
    };

    // A look-and-feel whose embedded typefaces could not be made.
    class LookAndFeelWithoutFonts : public Theme::LookAndFeel
    {
    protected:
        // Overriding this hook swaps the font set for one object only and leaves the set shared by
        // the process untouched. It returns a reference, so the empty set has to be a member and
        // not a temporary.
        const Theme::EmbeddedFonts& embeddedFonts() const override { return none; }

    private:
        Theme::EmbeddedFonts none;
    };

    // Paints the background first and the text over it, as the button would. Hover and press are
    // passed in as arguments, so only the toggle and enabled states are read from the button
    // itself.
    juce::Image paintButton (Theme::LookAndFeel& lf, juce::TextButton& button, bool highlighted, bool down)
    {
        return uitest::paintImage (button.getWidth(), button.getHeight(), [&] (juce::Graphics& g)
        {
            lf.drawButtonBackground (g, button, {}, highlighted, down);
            lf.drawButtonText (g, button, highlighted, down);
        });
    }
}

TEST_F (LookAndFeelTest, SetsTheThemeColours)
{
    const Theme::LookAndFeel lf;

    struct Case { int id; juce::Colour colour; const char* name; };
    // Pairs of colour id and expected value. Rows with a literal colour cover shades that are
    // compared by value rather than through a name from Theme.
    const Case cases[] {
        { juce::ResizableWindow::backgroundColourId,      Theme::background,          "window background" },
        { juce::PopupMenu::backgroundColourId,            juce::Colour (0xff0e1113),  "menu background" },
        { juce::PopupMenu::textColourId,                  Theme::text,                "menu text" },
        { juce::PopupMenu::highlightedBackgroundColourId, Theme::accentDark,          "menu highlight" },
        { juce::PopupMenu::highlightedTextColourId,       Theme::accent,              "menu highlighted text" },
        { juce::TextButton::textColourOffId,              Theme::text,                "button text off" },
        { juce::TextButton::textColourOnId,               Theme::accent,              "button text on" },
        { juce::TooltipWindow::textColourId,              Theme::text,                "tooltip text" },
        { juce::ScrollBar::thumbColourId,                 Theme::accentMid,           "scroll-bar thumb" },
        { juce::AlertWindow::backgroundColourId,          juce::Colour (0xff0b0d0f),  "alert background" },
        { juce::AlertWindow::textColourId,                Theme::text,                "alert text" },
        { juce::AlertWindow::outlineColourId,             Theme::accentMid,           "alert outline" },
        { juce::TextEditor::backgroundColourId,           juce::Colour (0xff080a0b),  "editor background" },
        { juce::TextEditor::textColourId,                 Theme::text,                "editor text" },
        { juce::TextEditor::outlineColourId,              juce::Colour (0xff2c3237),  "editor outline" },
        { juce::TextEditor::focusedOutlineColourId,       Theme::accent,              "editor focused outline" },
        { juce::TextEditor::highlightColourId,            Theme::accentDark,          "editor selection" },
        { juce::TextEditor::highlightedTextColourId,      Theme::accent,              "editor selected text" },
        { juce::CaretComponent::caretColourId,            Theme::accent,              "caret" },
        { juce::ToggleButton::textColourId,               Theme::text,                "toggle text" },
        { juce::ToggleButton::tickColourId,               Theme::accent,              "toggle tick" },
        { juce::ToggleButton::tickDisabledColourId,       Theme::textDim,             "toggle tick disabled" },
        { juce::Label::textColourId,                      Theme::text,                "label text" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lf.findColour (c.id), c.colour) << c.name;

    // Everything else keeps the base look-and-feel's colours.
    const juce::LookAndFeel_V4 base;
    EXPECT_EQ (lf.findColour (juce::Slider::thumbColourId), base.findColour (juce::Slider::thumbColourId));
    EXPECT_EQ (lf.findColour (juce::TextButton::buttonColourId), base.findColour (juce::TextButton::buttonColourId));
}

TEST_F (LookAndFeelTest, DefaultFontsAreDrawnInRajdhani)
{
    Theme::LookAndFeel lf;
    const auto& fonts = Theme::getEmbeddedFonts();

    // A font made without a typeface name counts as a default font: its bold form maps to the
    // semi-bold slot and its plain form to the medium one.
    EXPECT_EQ (lf.getTypefaceForFont (juce::Font (17.0f, juce::Font::bold)), fonts.semiBold);
    EXPECT_EQ (lf.getTypefaceForFont (juce::Font (17.0f, juce::Font::plain)), fonts.medium);

    // A font with another typeface name keeps its own typeface.
    const auto other = lf.getTypefaceForFont (juce::Font ("DejaVu Sans", 17.0f, juce::Font::plain));
    ASSERT_NE (other, nullptr);
    EXPECT_NE (other, fonts.medium);
    EXPECT_NE (other, fonts.semiBold);

    // Every default-font text in the process goes through the default look-and-feel.
    juce::LookAndFeel::setDefaultLookAndFeel (&lf);
    // Has to come after the change of default: a typeface cached earlier for the same font would
    // otherwise be returned without asking the new look-and-feel.
    juce::Typeface::clearTypefaceCache();
    EXPECT_EQ (juce::Font (15.0f).getTypefacePtr(), fonts.medium);
    EXPECT_EQ (juce::Font (15.0f, juce::Font::bold).getTypefacePtr(), fonts.semiBold);
}

TEST_F (LookAndFeelTest, MissingEmbeddedTypefaceFallsBackToTheBaseTypefaceWithoutRecursing)
{
    // From here on the default look-and-feel has empty slots, so the font lookups below, inside
    // and outside of it, take the fallback path.
    LookAndFeelWithoutFonts lf;
    juce::LookAndFeel::setDefaultLookAndFeel (&lf);
    juce::Typeface::clearTypefaceCache();

    // Resolving a default font asks the default look-and-feel. With the slot
    // empty this used to build another default font, which asked again,
    // until the stack ran out.
    for (const auto style : { juce::Font::plain, juce::Font::bold })
    {
        const auto typeface = lf.getTypefaceForFont (juce::Font (16.0f, style));
        ASSERT_NE (typeface, nullptr);
        EXPECT_NE (typeface, Theme::getEmbeddedFonts().medium);
        EXPECT_NE (typeface, Theme::getEmbeddedFonts().semiBold);

        // The line that asks lf directly tests the function alone. This one goes through
        // juce::Font and its cache to the default look-and-feel, the route that text on screen
        // takes.
        EXPECT_NE (juce::Font (16.0f, style).getTypefacePtr(), nullptr);
    }

    // Text in a default font can be laid out and drawn.
    const auto image = uitest::paintImage (120, 30, [] (juce::Graphics& g)
    {
        g.setColour (Theme::text);
        g.setFont (juce::Font (20.0f));
        g.drawText ("fallback", 0, 0, 120, 30, juce::Justification::centred);
    });
    EXPECT_GT (uitest::countPixelsNear (image, image.getBounds(), Theme::text, 40), 10);
}

TEST_F (LookAndFeelTest, ToggledButtonsShowTheAccentAndPressedOnesLoseTheSheen)
{
    Theme::LookAndFeel lf;
    juce::TextButton button ("-3db");
    button.setBounds (0, 0, 92, 34);

    // Both untoggled pictures have to be taken before the toggle state changes, because
    // paintButton reads that state from the button.
    const auto off = paintButton (lf, button, false, false);
    const auto hover = paintButton (lf, button, true, false);
    button.setToggleState (true, juce::dontSendNotification);
    const auto on = paintButton (lf, button, false, false);
    const auto onPressed = paintButton (lf, button, false, true);

    uitest::savePng (off, "lookandfeel-button-off");
    uitest::savePng (hover, "lookandfeel-button-hover");
    uitest::savePng (on, "lookandfeel-button-on");
    uitest::savePng (onPressed, "lookandfeel-button-on-pressed");

    // Outline on the left edge, half way down.
    EXPECT_TRUE (colourNear (off.getPixelAt (0, 17), juce::Colour (0xff2a3035), 12));
    EXPECT_TRUE (colourNear (hover.getPixelAt (0, 17), Theme::accentMid, 30));
    EXPECT_GT (on.getPixelAt (0, 17).getGreen(), 170);

    // The text of a toggled button is accent green; an untoggled one has none.
    const auto textArea = juce::Rectangle<int> (20, 6, 52, 22);
    EXPECT_GT (uitest::countPixelsNear (on, textArea, Theme::accent, 24), 15);
    // The wide tolerance of 60 makes this zero check strict: even a pixel only roughly like the
    // accent would fail it.
    EXPECT_EQ (uitest::countPixelsNear (off, textArea, Theme::accent, 60), 0);
    EXPECT_GT (uitest::countPixelsNear (off, textArea, Theme::text, 24), 15);

    // The accent fill stays when pressed, the upper-half sheen does not.
    EXPECT_GT (onPressed.getPixelAt (8, 28).getGreen(), off.getPixelAt (8, 28).getGreen() + 20);
    EXPECT_GT (on.getPixelAt (8, 6).getBrightness(), onPressed.getPixelAt (8, 6).getBrightness() + 0.04f);
}

TEST_F (LookAndFeelTest, PopupMenuTooltipSliderAndResizerGallery)
{
    Theme::LookAndFeel lf;
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    slider.setBounds (0, 0, 80, 80);
    // JUCE measures rotary angles clockwise from the top, so 2 pi is straight up and this range
    // leaves a gap at the bottom. A value of 0.75 ends at 1.2 pi + 0.75 * 1.6 pi = 2.4 pi, past
    // the top, while 0.5 would end exactly there.
    const auto start = juce::MathConstants<float>::pi * 1.2f;
    const auto end = juce::MathConstants<float>::pi * 2.8f;

    const auto image = uitest::paintImage (400, 200, [&] (juce::Graphics& g)
    {
        {
            // Each block saves the graphics state, so its clip and origin are undone at the
            // closing brace and the next block starts again from the image's corner.
            juce::Graphics::ScopedSaveState s (g);
            g.reduceClipRegion (0, 0, 180, 120);
            lf.drawPopupMenuBackground (g, 180, 120);
            const juce::Colour custom (0xffff00ff);
            // After the area, the flags are separator, active, highlighted, ticked and sub-menu.
            // The areas are stacked without gaps: 4 + 24 = 28, 28 + 24 = 52, 52 + 10 = 62.
            lf.drawPopupMenuItem (g, { 0, 4, 180, 24 }, false, true, true, true, false, "Highlighted", {}, nullptr, nullptr);
            lf.drawPopupMenuItem (g, { 0, 28, 180, 24 }, false, true, false, false, true, "Sub-menu", {}, nullptr, nullptr);
            lf.drawPopupMenuItem (g, { 0, 52, 180, 10 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
            lf.drawPopupMenuItem (g, { 0, 62, 180, 24 }, false, false, false, false, false, "Disabled", {}, nullptr, &custom);
        }
        {
            juce::Graphics::ScopedSaveState s (g);
            g.setOrigin (200, 0);
            lf.drawRotarySlider (g, 0, 0, 80, 80, 0.75f, start, end, slider);
            // setOrigin adds to the origin already set, so the second knob lands at x = 200 + 100
            // = 300. The pixel checks below rely on that.
            g.setOrigin (100, 0);
            lf.drawRotarySlider (g, 0, 0, 80, 80, 0.0f, start, end, slider);
        }
        {
            juce::Graphics::ScopedSaveState s (g);
            g.setOrigin (0, 130);
            g.reduceClipRegion (0, 0, 260, 50);
            lf.drawTooltip (g, "Ultra (default): clipper and final true-peak limiter oversampled 4x", 260, 50);
        }
        {
            juce::Graphics::ScopedSaveState s (g);
            g.setOrigin (370, 170);
            lf.drawCornerResizer (g, 20, 20, false, false);
        }
    });
    uitest::savePng (image, "lookandfeel-gallery");

    // Highlighted menu item: dark green bar, ticked with an accent dot.
    EXPECT_TRUE (colourNear (image.getPixelAt (150, 6), Theme::accentDark, 2));
    EXPECT_TRUE (colourNear (image.getPixelAt (12, 16), Theme::accent, 12));

    // The disabled item ignores its custom colour.
    EXPECT_EQ (uitest::countPixelsNear (image, { 20, 62, 160, 24 }, juce::Colour (0xffff00ff), 80), 0);

    // The value arc at 3/4 passes through the top of the knob (angle 2 pi);
    // at the start position there is no arc there, only the track.
    const auto arcTop = juce::Point<int> (40, 5);
    const auto withValue = image.getPixelAt (200 + arcTop.x, arcTop.y);
    const auto atStart = image.getPixelAt (300 + arcTop.x, arcTop.y);
    EXPECT_GT (withValue.getGreen(), 200);
    EXPECT_LT (atStart.getGreen(), 60);
}

TEST_F (LookAndFeelTest, DisabledButtonsAreDrawnFaded)
{
    Theme::LookAndFeel lf;
    juce::TextButton button ("PLAY");
    button.setBounds (0, 0, 78, 32);

    // Both toggle states are checked because they use different text colours, and the fade has to
    // work from either.
    for (const bool toggled : { false, true })
    {
        button.setToggleState (toggled, juce::dontSendNotification);
        // The previous round left the button disabled, so it has to be enabled again before the
        // reference picture.
        button.setEnabled (true);
        const auto enabled = paintButton (lf, button, false, false);
        button.setEnabled (false);
        const auto disabled = paintButton (lf, button, false, false);
        uitest::savePng (disabled, toggled ? "lookandfeel-button-disabled-on" : "lookandfeel-button-disabled");

        // The text keeps its place but loses most of its brightness.
        const auto textColour = toggled ? Theme::accent : Theme::text;
        const auto textArea = juce::Rectangle<int> (16, 6, 46, 20);
        EXPECT_GT (uitest::countPixelsNear (enabled, textArea, textColour, 24), 15) << toggled;
        EXPECT_EQ (uitest::countPixelsNear (disabled, textArea, textColour, 60), 0) << toggled;
        const auto body = juce::Colour (0xff0c0e10);
        // The faded text is expected at 40 % of the way from the body colour to the text colour. A
        // channel of 255 over the body's green of 14 would come out at 14 + 0.4 * 241, about 110.
        // Finding such pixels shows that the text is dimmed and not simply missing.
        EXPECT_GT (uitest::countPixelsNear (disabled, textArea, body.interpolatedWith (textColour, 0.4f), 30), 15) << toggled;

        // So does the outline on the left edge, half way down.
        const auto outline = enabled.getPixelAt (0, 16), fadedOutline = disabled.getPixelAt (0, 16);
        EXPECT_LT (fadedOutline.getBrightness(), outline.getBrightness() - 0.03f) << toggled;
    }
}

TEST_F (LookAndFeelTest, TooltipBoxFitsItsTextAtFullSizeInAtMostThreeLines)
{
    Theme::LookAndFeel lf;
    // Large enough that the box for these mouse positions is never pushed back by an edge, so the
    // offsets checked below are exact.
    const juce::Rectangle<int> parent (0, 0, 1720, 1200);

    struct Case { const char* tip; int lines; };
    const Case cases[] {
        { "Show the enhanced file in its folder", 1 },
        { "-6 dB true-peak ceiling: more headroom (for further mixing or processing)", 1 },
        { "Analyse the whole file and render an enhanced copy next to it (stereo fix, levelling, noise reduction, "
          "compression, gate, clipper, tube brightness, true-peak limiting)", 2 },
        { "Analyse the whole file and render an enhanced copy next to it (stereo fix, levelling, noise reduction, "
          "compression, gate, clipper, tube brightness, true-peak limiting), then listen to the original and the "
          "enhanced audio at the same position", 3 },
    };

    for (const auto& c : cases)
    {
        const auto box = lf.getTooltipBounds (c.tip, { 100, 100 }, parent);

        // The box holds the lines of the 15-pixel text and its margins, and
        // the text fills it: one line less would not hold it, nor would a
        // much narrower box.
        EXPECT_EQ (box.getHeight(), c.lines * 15 + 4) << c.tip;
        EXPECT_LE (box.getWidth(), 472) << c.tip;
        const auto font = Theme::font (15.0f, 1);
        // Twelve pixels of the width are margin. The remaining width times the number of lines
        // must be at least the length of the text set on one line, or some of it could not fit.
        EXPECT_GE ((float) (box.getWidth() - 12) * (float) c.lines, font.getStringWidthFloat (c.tip)) << c.tip;

        // Beside the mouse in the parent's upper left half, and on its other
        // side in the lower right half.
        EXPECT_EQ (box.getPosition(), juce::Point<int> (124, 106)) << c.tip;
        const auto across = lf.getTooltipBounds (c.tip, { 1500, 1000 }, parent);
        // On the other side the gaps are 12 and 6 pixels, measured to the box's lower right
        // corner: 1500 - 12 and 1000 - 6.
        EXPECT_EQ (across.getBottomRight(), juce::Point<int> (1488, 994)) << c.tip;

        // Never outside the parent.
        EXPECT_TRUE (juce::Rectangle<int> (0, 0, 600, 420).contains (lf.getTooltipBounds (c.tip, { 590, 10 }, { 0, 0, 600, 420 })));
    }

    // A text too long for three lines gets the widest box of three lines.
    const auto longTip = juce::String::repeatedString ("far too much to say in a tooltip ", 12);
    EXPECT_EQ (lf.getTooltipBounds (longTip, { 100, 100 }, parent).getHeight(), 3 * 15 + 4);
    EXPECT_EQ (lf.getTooltipBounds (longTip, { 100, 100 }, parent).getWidth(), 472);
}
