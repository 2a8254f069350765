/*
 * Gives stock JUCE widgets the theme's look. The constructor registers palette colours for what
 * the base class still paints, while the overrides draw buttons, popup menus, rotary sliders,
 * tooltips and the corner resizer themselves. Small helpers at the top supply gradients, rounded
 * strokes, the disabled fade and the tooltip layout. Tooltips depend on a shared path:
 * tooltipSize() tries box sizes through layoutTooltip(), getTooltipBounds() places the chosen box,
 * and drawTooltip() runs the same layout again, so measured and painted text agree only while both
 * use that helper. The drawing methods keep no state between calls.
 */
#include "ui/ThemeLookAndFeel.h"

#include <cmath>
#include <utility>

namespace Theme
{
namespace
{
    const juce::Colour white = juce::Colours::white;
    const juce::Colour black = juce::Colours::black;

    // Both ends share x = 0, so the colour changes with y alone and the gradient fits a shape at
    // any horizontal position.
    juce::ColourGradient vertical (juce::Colour top, float topY, juce::Colour bottom, float bottomY)
    {
        return juce::ColourGradient (top, 0.0f, topY, bottom, 0.0f, bottomY, false);
    }

    // The rounded ends reach half the thickness past each end of a path, so a stroked arc looks
    // slightly longer than its angles say.
    juce::PathStrokeType roundStroke (float thickness)
    {
        return juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    }

    // A button that will not respond shows its text and outline faded.
    constexpr float disabledAlpha = 0.4f;

    // A factor to multiply into other alphas: a toggled outline at 0.9 becomes 0.36 on a disabled
    // button.
    float alphaFor (const juce::Button& button)
    {
        return button.isEnabled() ? 1.0f : disabledAlpha;
    }

    // Tooltips: the text's font, its margins in the box, and how it wraps.
    constexpr float tooltipFontHeight = 15.0f;
    constexpr int tooltipMaxLines = 3;
    constexpr int tooltipMaxTextWidth = 460;
    constexpr int tooltipMarginX = 6, tooltipMarginY = 2;

    // Takes the margins off both sides: a 100 x 19 box leaves 88 x 15 for text, exactly one line
    // at the 15-pixel font. The size search and the painting both come through here, so a changed
    // margin reaches both.
    juce::Rectangle<int> tooltipTextArea (int width, int height)
    {
        return { tooltipMarginX, tooltipMarginY, width - 2 * tooltipMarginX, height - 2 * tooltipMarginY };
    }

    // The tip laid out in the text area of a box, by JUCE's fitted-text
    // rules: wrapped to at most three lines, squeezed or shortened only
    // when it does not fit.
    juce::GlyphArrangement layoutTooltip (const juce::String& tip, int width, int height)
    {
        const auto area = tooltipTextArea (width, height).toFloat();
        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (font (tooltipFontHeight, 1), tip, area.getX(), area.getY(), area.getWidth(), area.getHeight(),
                              juce::Justification::centredLeft, tooltipMaxLines);
        return glyphs;
    }

    // The number of visible glyphs and their summed advance: squeezing,
    // a smaller font or an ellipsis all change one or the other.
    std::pair<int, float> glyphCountAndAdvance (juce::GlyphArrangement& glyphs)
    {
        // Whitespace is left out because wrapping changes the spaces at line ends. Without them, a
        // tip wrapped over three lines gives the same pair as the same tip on a single line, which
        // is what showsWholeTip() compares.
        int count = 0;
        float advance = 0.0f;

        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        {
            const auto& glyph = glyphs.getGlyph (i);

            if (! glyph.isWhitespace())
            {
                ++count;
                advance += glyph.getRight() - glyph.getLeft();
            }
        }

        return { count, advance };
    }

    // True when a box of this size shows the whole tip at its full size.
    bool showsWholeTip (const juce::String& tip, std::pair<int, float> fullSize, int width, int height)
    {
        // Three tests have to pass. An equal glyph count rules out shortened text, an equal
        // advance rules out squeezed or smaller text, and the bottom edge rules out lines running
        // into the lower margin. The tolerances absorb float rounding only: for a full advance of
        // 300 pixels the allowed difference is 0.31.
        auto glyphs = layoutTooltip (tip, width, height);
        const auto shown = glyphCountAndAdvance (glyphs);
        const auto bounds = glyphs.getBoundingBox (0, -1, true);

        return shown.first == fullSize.first
            && std::abs (shown.second - fullSize.second) <= 0.001f * fullSize.second + 0.01f
            && bounds.getBottom() <= (float) (height - tooltipMarginY) + 0.5f;
    }
}

LookAndFeel::LookAndFeel()
{
    // These ids reach only code that looks them up. The button text, popup menu and tooltip
    // overrides below take their colours from the theme or from literals, so a new value for one
    // of their ids here does not change what those overrides paint.
    setColour (juce::ResizableWindow::backgroundColourId, background);
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff0e1113));
    setColour (juce::PopupMenu::textColourId, text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, accentDark);
    setColour (juce::PopupMenu::highlightedTextColourId, accent);
    setColour (juce::TextButton::textColourOffId, text);
    setColour (juce::TextButton::textColourOnId, accent);
    setColour (juce::TooltipWindow::textColourId, text);
    setColour (juce::ScrollBar::thumbColourId, accentMid);
    setColour (juce::AlertWindow::backgroundColourId, juce::Colour (0xff0b0d0f));
    setColour (juce::AlertWindow::textColourId, text);
    setColour (juce::AlertWindow::outlineColourId, accentMid);
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff080a0b));
    setColour (juce::TextEditor::textColourId, text);
    setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff2c3237));
    setColour (juce::TextEditor::focusedOutlineColourId, accent);
    setColour (juce::TextEditor::highlightColourId, accentDark);
    setColour (juce::TextEditor::highlightedTextColourId, accent);
    setColour (juce::CaretComponent::caretColourId, accent);
    setColour (juce::ToggleButton::textColourId, text);
    setColour (juce::ToggleButton::tickColourId, accent);
    setColour (juce::ToggleButton::tickDisabledColourId, textDim);
    setColour (juce::Label::textColourId, text);
}

LookAndFeel::~LookAndFeel() = default;

// getTypefaceForFont() gets its fonts through this virtual call, so a subclass can swap the set
// without touching the lookup.
const EmbeddedFonts& LookAndFeel::embeddedFonts() const
{
    return getEmbeddedFonts();
}

//==============================================================================
juce::Typeface::Ptr LookAndFeel::getTypefaceForFont (const juce::Font& f)
{
    // Resolve the embedded typeface directly. Going through a default-named
    // font would ask this very function again, and with an empty slot that
    // would never end; an empty slot takes the base class's typeface instead.
    if (f.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
        if (auto typeface = rajdhaniTypeface (embeddedFonts(), f.isBold() ? 2 : 1))
            return typeface;

    return juce::LookAndFeel_V4::getTypefaceForFont (f);
}

//==============================================================================
void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                        bool highlighted, bool down)
{
    // The half-pixel inset puts the centre of a one-pixel outline on pixel centres and keeps it
    // inside the component: a 100 x 30 button gives a rectangle from 0.5 to 99.5 across and 0.5 to
    // 29.5 down. The jmax() calls stop a button under one pixel from getting a negative size.
    const auto bounds = button.getLocalBounds().toFloat();
    const juce::Rectangle<float> r (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                    juce::jmax (0.0f, bounds.getWidth() - 1.0f),
                                    juce::jmax (0.0f, bounds.getHeight() - 1.0f));
    const auto left = r.getX(), right = r.getRight(), top = r.getY(), bottom = r.getBottom();
    const auto toggled = button.getToggleState();
    const auto alpha = alphaFor (button);

    // A raised button runs from lighter at the top to darker at the bottom. Pressing reverses
    // that, which makes the body look sunken, and the pressed colour wins over the highlighted
    // one.
    const auto bodyTop = down ? juce::Colour (0xff060708)
                              : juce::Colour (highlighted ? 0xff181c20 : 0xff121518);
    const auto bodyBottom = juce::Colour (down ? 0xff0d1012 : 0xff050607);
    g.setGradientFill (vertical (bodyTop, top, bodyBottom, bottom));
    g.fillRoundedRectangle (r, 4.0f);

    if (toggled)
    {
        // A translucent accent layer over the body, so the pressed and highlighted shades still
        // show through a toggled button.
        g.setGradientFill (vertical (accent.withAlpha (0.08f * alpha), top, accent.withAlpha (0.2f * alpha), bottom));
        g.fillRoundedRectangle (r, 4.0f);
    }

    if (! down)
    {
        // Sheen on the upper half.
        juce::Graphics::ScopedSaveState saved (g);
        // The saved state restores the clip region at the end of this block; without it the
        // outline and edge lines drawn later would be cut to the inset shape. The clip is needed
        // because the sheen is a plain rectangle that would spill over the rounded corners.
        juce::Path clip;
        clip.addRoundedRectangle (left + 1.0f, top + 1.0f, juce::jmax (0.0f, r.getWidth() - 2.0f),
                                  juce::jmax (0.0f, r.getHeight() - 2.0f), 3.0f);
        g.reduceClipRegion (clip);
        // The fade stops at 0.025 rather than zero, which leaves a faint edge across the middle of
        // the button.
        g.setGradientFill (vertical (white.withAlpha (highlighted ? 0.13f : 0.1f), top,
                                     white.withAlpha (0.025f), top + r.getHeight() / 2.0f));
        g.fillRect (left, top, r.getWidth(), juce::jmax (0.0f, r.getHeight() / 2.0f));
    }

    if (toggled)
    {
        g.setColour (accent.withAlpha (0.9f * alpha));
        g.drawRoundedRectangle (r, 4.0f, 1.4f);
    }
    else
    {
        g.setColour ((highlighted ? accentMid : juce::Colour (0xff2a3035)).withMultipliedAlpha (alpha));
        g.drawRoundedRectangle (r, 4.0f, 1.0f);
    }

    // Light and dark lines just inside the outline. For a height of 30, top is 0.5 and bottom
    // 29.5, so they fall on rows 1 and 28, next to the outline on rows 0 and 29. The 4-pixel inset
    // matches the corner radius and keeps them off the curves.
    g.setColour (white.withAlpha ((down ? 0.06f : 0.24f) * alpha));
    g.drawHorizontalLine ((int) top + 1, left + 4.0f, right - 4.0f);

    g.setColour (black.withAlpha (0.8f));
    g.drawHorizontalLine ((int) bottom - 1, left + 4.0f, right - 4.0f);
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted, bool)
{
    // Text scales with the button until it reaches 16 pixels: a height of 20 gives 12.4, while 28
    // would give 17.36 and is held at 16.
    g.setFont (font (juce::jmin (16.0f, 0.62f * (float) button.getHeight()), 2));

    // The toggled colour wins over the highlight, so hovering does not change the text of a button
    // that is on.
    const auto colour = button.getToggleState() ? accent : highlighted ? text.brighter (0.3f) : text;
    g.setColour (colour.withMultipliedAlpha (alphaFor (button)));

    g.drawFittedText (button.getButtonText(), button.getLocalBounds().reduced (4, 0),
                      juce::Justification::centred, 1);
}

//==============================================================================
void LookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.fillAll (juce::Colour (0xff0d1012));
    g.setColour (accentMid.withAlpha (0.6f));
    g.drawRect (0, 0, width, height, 1);
}

// Paints one row: a separator line, or the highlight, text, tick and submenu arrow. A separator
// returns early, so nothing else is drawn for it.
void LookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                     bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                     bool hasSubMenu, const juce::String& itemText, const juce::String&,
                                     const juce::Drawable*, const juce::Colour* textColour)
{
    if (isSeparator)
    {
        g.setColour (juce::Colour (0xff2a3035));
        g.drawHorizontalLine (area.getY() + area.getHeight() / 2,
                              (float) area.getX() + 6.0f, (float) area.getRight() - 6.0f);
        return;
    }

    // Leaves 2 pixels free on each side. For an item 200 wide w is 196, and the text starts at 24
    // and ends at 192, or at 180 with a submenu, whose arrow then spans 186 to 191.
    const auto w = juce::jmax (0, area.getWidth() - 4);
    const auto h = juce::jmax (0, area.getHeight());

    if (isHighlighted && isActive)
    {
        g.setColour (accentDark);
        g.fillRect (area.getX() + 2, area.getY(), w, h);
    }

    g.setFont (getPopupMenuFont());

    // The order sets the priority: an inactive item stays dim even under the mouse, and the
    // highlight colour replaces a colour supplied by the caller.
    if (! isActive)
        g.setColour (textDim.withAlpha (0.6f));
    else if (isHighlighted)
        g.setColour (accent);
    else
        g.setColour (textColour != nullptr ? *textColour : text);

    const auto space = hasSubMenu ? 18 : 6;
    g.drawFittedText (itemText, area.getX() + 24, area.getY(), juce::jmax (0, juce::jmax (0, w - 22) - space), h,
                      juce::Justification::centredLeft, 1);

    // The dot spans x = 9 to 16, inside the 24 pixels left free before the text, so ticked and
    // unticked items line up.
    if (isTicked)
    {
        g.setColour (accent);
        g.fillEllipse ((float) area.getX() + 9.0f, (float) (area.getY() + h / 2) - 3.5f, 7.0f, 7.0f);
    }

    if (hasSubMenu)
    {
        const auto p = (float) (area.getX() + 2 + w - 12);
        const auto q = (float) (area.getY() + h / 2);
        juce::Path arrow;
        arrow.addTriangle (p, q - 4.0f, p, q + 4.0f, p + 5.0f, q);
        g.setColour (accentMid);
        g.fillPath (arrow);
    }
}

// JUCE also measures menu items with this font, so a change here alters the size of the menu as
// well as its text.
juce::Font LookAndFeel::getPopupMenuFont()
{
    return font (16.0f, 1);
}

//==============================================================================
void LookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                    float pos, float startAngle, float endAngle, juce::Slider& slider)
{
    // Read from the slider's own properties, so the code that creates a slider chooses the mode;
    // without the property the value arc grows from the start angle.
    const auto bipolar = (bool) slider.getProperties().getWithDefault ("bipolar", false);
    const auto enabled = slider.isEnabled();

    // The knob is the largest centred circle that leaves a 2-pixel margin. An area of 100 x 80
    // gives size 80, radius 38 and a centre 50 pixels from the left.
    const auto size = (float) juce::jmin (width, height);
    const auto radius = juce::jmax (0.0f, size - 4.0f) * 0.5f;
    const auto cx = (float) x + ((float) width - size) * 0.5f + 2.0f + radius;
    const auto cy = (float) y + ((float) height - size) * 0.5f + 2.0f + radius;
    const auto arcRadius = radius - 3.0f;
    // Scales with the knob but never gets thinner than 2.5: a radius of 38 gives 3.42, and a
    // radius of 20 would give 1.8.
    const auto trackWidth = juce::jmax (2.5f, 0.09f * radius);

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (0xff060708));
    // The dark stroke is 2 pixels wider than the one drawn over it, which leaves a one-pixel
    // border around the track.
    g.strokePath (track, roundStroke (trackWidth + 2.0f));
    g.setColour (juce::Colour (0xff1e2428));
    g.strokePath (track, roundStroke (trackWidth));

    // With angles from -2.4 to 2.4 and pos at 0.25, the value angle is -1.2. A bipolar arc then
    // joins -1.2 to the middle at 0, while a normal one joins -2.4 to -1.2.
    const auto from = bipolar ? 0.5f * (startAngle + endAngle) : startAngle;
    const auto to = startAngle + pos * (endAngle - startAngle);

    // Skips the arc when the value sits at its origin, where the rounded stroke ends could still
    // leave a dot.
    if (std::abs (to - from) > 0.002f)
    {
        juce::Path value;
        // Bipolar values below the middle put "to" before "from", so the two are sorted to run the
        // arc from the lower angle to the higher.
        value.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, juce::jmin (from, to), juce::jmax (from, to), true);
        const auto c = enabled ? accent : accentMid.withAlpha (0.5f);
        g.setColour (c.withAlpha (0.16f));
        g.strokePath (value, roundStroke (2.6f * trackWidth));
        g.setColour (c);
        g.strokePath (value, roundStroke (trackWidth));
    }

    // The radius of the knob body, which leaves a gap inside the track. A radius of 38 with a
    // track of 3.42 gives 28.58. The body and the pointer are sized from it.
    const auto k = radius - trackWidth - 6.0f;
    const auto d = 2.0f * k;

    g.setColour (black.withAlpha (0.7f));
    // The shadow is 4 pixels wider than the body and centred 2.5 pixels lower, so it shows 4.5
    // pixels below the knob and not at all above it.
    g.fillEllipse (cx - k - 2.0f, cy - k + 0.5f, juce::jmax (0.0f, d + 4.0f), juce::jmax (0.0f, d + 4.0f));

    const juce::Rectangle<float> rim (cx - k, cy - k, d, d);
    g.setGradientFill (vertical (juce::Colour (0xff3b4046), rim.getY(), juce::Colour (0xff050506), rim.getBottom()));
    g.fillEllipse (rim);

    // The face is smaller than the rim by this inset on each side, so the rim's gradient stays
    // visible as a ring around it. These layers have to be painted from the back to the front.
    const auto inset = juce::jmax (1.5f, 0.08f * k);
    const auto f = juce::jmax (0.0f, d - 2.0f * inset);
    const juce::Rectangle<float> face (cx - k + inset, cy - k + inset, f, f);

    auto faceFill = vertical (juce::Colour (0xff1a1c1f), face.getY(), juce::Colour (0xff020203), face.getBottom());
    faceFill.addColour (0.55, juce::Colour (0xff070809));
    g.setGradientFill (faceFill);
    g.fillEllipse (face);

    // A reflection 0.72 of the face wide and centred on it, fading to nothing at its lower edge so
    // that no outline shows.
    const juce::Rectangle<float> glass (face.getX() + 0.14f * f, face.getY() + 0.04f * f,
                                        juce::jmax (0.0f, f - 0.28f * f), juce::jmax (0.0f, 0.55f * f));
    g.setGradientFill (vertical (white.withAlpha (0.3f), glass.getY(), white.withAlpha (0.0f), glass.getBottom()));
    g.fillEllipse (glass);

    g.setColour (white.withAlpha (0.22f));
    g.fillEllipse (juce::Rectangle<float> (0.22f * f, 0.1f * f)
                       .withCentre ({ face.getCentreX() - 0.12f * f, face.getY() + 0.16f * f }));

    g.setGradientFill (vertical (white.withAlpha (0.0f), face.getCentreY(), white.withAlpha (0.07f), face.getBottom()));
    g.fillEllipse (face);

    g.setColour (black);
    g.drawEllipse (face, 1.0f);

    const auto pointerColour = enabled ? accent : textDim;
    // JUCE measures rotary angles clockwise from twelve o'clock, hence sine for x and minus cosine
    // for y. At angle 0 the pointer stands upright, from 0.3 to 0.86 of the body radius above the
    // centre.
    const juce::Line<float> pointer (cx + 0.3f * k * std::sin (to), cy - 0.3f * k * std::cos (to),
                                     cx + 0.86f * k * std::sin (to), cy - 0.86f * k * std::cos (to));
    g.setColour (pointerColour.withAlpha (0.25f));
    g.drawLine (pointer, 5.0f);
    g.setColour (pointerColour);
    g.drawLine (pointer, 2.2f);
}

//==============================================================================
juce::Rectangle<int> LookAndFeel::getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                                    juce::Rectangle<int> parentArea)
{
    // With the parent's centre at x = 430 and the mouse at 700, a box 100 wide starts at 588, 12
    // pixels clear of the mouse. The final constraint moves a box that would still cross an edge.
    const auto size = tooltipSize (tipText);
    const auto w = size.x, h = size.y;

    // Placed beside the mouse as JUCE places it, away from the nearer edges.
    return juce::Rectangle<int> (screenPos.x > parentArea.getCentreX() ? screenPos.x - (w + 12) : screenPos.x + 24,
                                 screenPos.y > parentArea.getCentreY() ? screenPos.y - (h + 6) : screenPos.y + 6,
                                 w, h)
        .constrainedWithin (parentArea);
}

juce::Point<int> LookAndFeel::tooltipSize (const juce::String& tipText)
{
    // The trimmed tip on one unwrapped line is the reference that each candidate box is compared
    // with.
    juce::GlyphArrangement line;
    line.addLineOfText (font (tooltipFontHeight, 1), tipText.trim(), 0.0f, 0.0f);
    const auto fullSize = glyphCountAndAdvance (line);
    const auto lineWidth = line.getBoundingBox (0, -1, true).getWidth();
    const auto lineHeight = (int) std::ceil (tooltipFontHeight);

    // The fewest lines first, then the narrowest box that keeps the text at
    // its full size: drawTooltip lays it out by the same rules.
    for (int lines = 1; lines <= tooltipMaxLines; ++lines)
    {
        const auto height = lines * lineHeight + 2 * tooltipMarginY;

        // The search starts near an even split of the text. A line of 700 pixels skips the
        // one-line pass, since 700 exceeds 460, then tries two lines from 350 upwards in steps of
        // 2, beginning with a box of 362 x 34. Each step lays the tip out again.
        for (auto textWidth = (int) std::ceil (lineWidth / (float) lines); textWidth <= tooltipMaxTextWidth; textWidth += 2)
        {
            const auto width = textWidth + 2 * tooltipMarginX;

            if (showsWholeTip (tipText, fullSize, width, height))
                return { width, height };
        }
    }

    // Too long for three lines: the widest box, where the text is squeezed
    // and then shortened.
    return { tooltipMaxTextWidth + 2 * tooltipMarginX, tooltipMaxLines * lineHeight + 2 * tooltipMarginY };
}

// Expects the size that tooltipSize() chose; in a smaller box the layout squeezes or shortens the
// text.
void LookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& tipText, int width, int height)
{
    g.fillAll (juce::Colour (0xf00c0f11));
    g.setColour (accentMid);
    g.drawRect (0, 0, width, height, 1);

    g.setColour (text);
    layoutTooltip (tipText, width, height).draw (g);
}

void LookAndFeel::drawCornerResizer (juce::Graphics& g, int w, int h, bool isMouseOver, bool isMouseDragging)
{
    g.setColour (isMouseOver || isMouseDragging ? accent : accentMid.withAlpha (0.6f));

    // Each offset gives one diagonal across the bottom-right corner: 4 joins (w - 4, h - 2) to (w
    // - 2, h - 4), and the larger offsets draw longer parallel lines further in.
    for (const auto o : { 4.0f, 8.0f, 12.0f })
        g.drawLine ((float) w - o, (float) h - 2.0f, (float) w - 2.0f, (float) h - o, 1.2f);
}
}
