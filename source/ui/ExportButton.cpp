/*
 * Paints the button from back to front: halo, face, tint, border, gloss, icon and two lines of
 * text. Every shape is placed from one body rectangle, so the drawing follows the component's
 * size, while the hover and pressed flags change only colours and alphas. Widths and heights are
 * clamped at zero, so a very small component gives empty shapes instead of negative sizes.
 */
#include "ui/ExportButton.h"

#include "ui/Theme.h"

#include <cmath>

ExportButton::ExportButton() = default;
ExportButton::~ExportButton() = default;

void ExportButton::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const juce::Rectangle<float> body (bounds.getX() + 1.0f, bounds.getY() + 1.0f,
                                       juce::jmax (0.0f, bounds.getWidth() - 2.0f),
                                       juce::jmax (0.0f, bounds.getHeight() - 2.0f));
    const auto bx = body.getX(), by = body.getY(), bw = body.getWidth(), bh = body.getHeight();

    // Three stacked layers make the halo: outsets of 4.5, 3 and 1.5 pixels with alphas of 0.02,
    // 0.03 and 0.06 when not hovered. They overlap, so the glow grows denser towards the body.
    for (int n = 3; n >= 1; --n)
    {
        const auto m = 1.5f * (float) n;
        g.setColour (Theme::accent.withAlpha ((hover ? 0.1f : 0.06f) / (float) n));
        g.fillRoundedRectangle (bx - m, by - m, juce::jmax (0.0f, bw + 2.0f * m), juce::jmax (0.0f, bh + 2.0f * m), m + 6.0f);
    }

    // Pressed is tested first, so a button that is both hovered and pressed shows the darker face.
    const auto faceTop = juce::Colour (pressed ? 0xff0a140d : (hover ? 0xff1a3322 : 0xff13261a));
    g.setGradientFill (juce::ColourGradient (faceTop, 0.0f, by, juce::Colour (0xff040805), 0.0f, by + bh, false));
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (Theme::accent.withAlpha (hover ? 0.2f : 0.12f));
    g.fillRoundedRectangle (body, 6.0f);

    g.setColour (Theme::accent.withAlpha (hover ? 1.0f : 0.9f));
    g.drawRoundedRectangle (body, 6.0f, 1.6f);

    {
        juce::Graphics::ScopedSaveState saved (g);
        const auto gh = juce::jmax (0.0f, 0.45f * bh);
        g.setGradientFill (juce::ColourGradient (juce::Colours::white.withAlpha (pressed ? 0.03f : 0.12f), 0.0f, by + 2.0f,
                                                 juce::Colours::white.withAlpha (0.0f), 0.0f, by + 2.0f + gh, false));
        g.fillRoundedRectangle (bx + 2.0f, by + 2.0f, juce::jmax (0.0f, bw - 4.0f), gh, 5.0f);
    }

    // Download icon: an arrow into a tray.
    const auto ix = bx + 24.0f, iy = by + bh / 2.0f;
    // The three strokes share one path so that each glow layer covers them in a single stroke;
    // separate translucent strokes would add up where shaft and head meet.
    juce::Path icon;
    icon.startNewSubPath (ix, iy - 12.0f);
    icon.lineTo (ix, iy + 3.0f);
    icon.startNewSubPath (ix - 6.0f, iy - 3.0f);
    icon.lineTo (ix, iy + 3.0f);
    icon.lineTo (ix + 6.0f, iy - 3.0f);
    icon.startNewSubPath (ix - 11.0f, iy + 3.0f);
    icon.lineTo (ix - 11.0f, iy + 10.0f);
    icon.lineTo (ix + 11.0f, iy + 10.0f);
    icon.lineTo (ix + 11.0f, iy + 3.0f);
    Theme::strokeGlow (g, icon, Theme::accent, 2.2f);

    // The tray ends 35 pixels from the body's left edge, so text starting at 46 clears the icon
    // and its line.
    const auto tx = bx + 46.0f;
    const auto tw = juce::jmax (0.0f, bw - 46.0f - 8.0f);

    g.setColour (Theme::accent.brighter (0.15f));
    g.setFont (Theme::font (17.0f, 2).withExtraKerningFactor (0.1f));
    g.drawText ("EXPORT AUDIO", juce::Rectangle<float> (tx, by, tw, 0.56f * bh), juce::Justification::bottomLeft, true);

    g.setColour (Theme::textDim);
    g.setFont (Theme::font (12.5f, 1));
    // The title gets 56% of the height and the subtitle the rest, so a body of 50 gives 28 and 22.
    // Opposite vertical alignments make both lines meet at the split.
    const juce::Rectangle<float> subtitleArea (tx, by + 0.56f * bh, tw, bh - 0.56f * bh);
    g.drawFittedText (subtitle,
                      juce::Rectangle<int> ((int) std::round (subtitleArea.getX()), (int) std::round (subtitleArea.getY()),
                                            (int) std::round (subtitleArea.getWidth()), (int) std::round (subtitleArea.getHeight())),
                      juce::Justification::topLeft, 1, 0.85f);
}
