/*
 * Draws a large animated button whose look depends on four states: no file, ready, working and
 * done. setState stores the state, progress and text and asks for a repaint; paint then reads them
 * together with the hover, pressed, phase and flash members. Each paint builds the picture in
 * layers from back to front: halo, face, the progress ring and scan line while working, gloss,
 * then text and icon. The face rectangle is worked out afresh from the bounds on each paint, and
 * the layers place themselves by fixed insets from it.
 */
#include "ui/EnhanceButton.h"

#include "ui/Theme.h"

#include <cmath>

// The reds serve the states other than done, which swaps the halo, tint and rim to greens and
// theme accents.
const juce::Colour EnhanceButton::enhanceRed     { 0xffff2a3c };
const juce::Colour EnhanceButton::enhanceRedMid  { 0xff8a0d18 };
const juce::Colour EnhanceButton::enhanceRedDark { 0xff2a0509 };

namespace
{
    const juce::Colour white = juce::Colours::white;

    struct Face
    {
        juce::Rectangle<float> area;
        float corner;
    };

    // Leaves a 16-unit margin on each side for the halo, whose widest layer reaches 12 units out.
    // The corner follows the width alone: bounds 300 wide give a face 268 wide with a corner of
    // 42.88.
    Face faceFor (juce::Rectangle<float> bounds)
    {
        const juce::Rectangle<float> area (bounds.getX() + 16.0f, bounds.getY() + 16.0f,
                                           juce::jmax (0.0f, bounds.getWidth() - 32.0f),
                                           juce::jmax (0.0f, bounds.getHeight() - 32.0f));
        return { area, 0.16f * area.getWidth() };
    }

    // Corner sizes shrink with the inset; a tiny button must not get negative ones.
    float cornerOf (float size) { return juce::jmax (0.0f, size); }

    // Callers subtract fixed insets without checking the size, so negative widths and heights are
    // raised to zero here.
    void fillRounded (juce::Graphics& g, float x, float y, float w, float h, float corner)
    {
        g.fillRoundedRectangle (x, y, juce::jmax (0.0f, w), juce::jmax (0.0f, h), cornerOf (corner));
    }

    juce::Path roundedPath (float x, float y, float w, float h, float corner)
    {
        juce::Path p;
        p.addRoundedRectangle (x, y, juce::jmax (0.0f, w), juce::jmax (0.0f, h), cornerOf (corner));
        return p;
    }

    // The last argument lets text that is too wide end in an ellipsis.
    void drawCentred (juce::Graphics& g, const juce::String& s, float x, float y, float w, float h)
    {
        g.drawText (s, juce::Rectangle<float> (x, y, juce::jmax (0.0f, w), juce::jmax (0.0f, h)),
                    juce::Justification::centred, true);
    }
}

//==============================================================================
juce::Path pathSection (const juce::Path& path, float startFraction, float endFraction, int segments)
{
    // Samples the path at segments + 1 evenly spaced points and joins them with straight lines, so
    // more segments follow the corners more closely. Fractions outside 0 to 1 wrap round, which
    // suits closed outlines: on a length of 400, 0.9 to 1.1 runs from 360 through the start to 40.
    juce::Path section;
    const auto length = path.getLength();

    // A zero length would make the fmod below yield NaN. Equal fractions give an empty path, so a
    // progress of 0 draws no arc.
    if (length <= 0.0f || startFraction >= endFraction)
        return section;

    // The loop divides by segments, so at least one is needed.
    segments = juce::jmax (1, segments);

    for (int i = 0; i <= segments; ++i)
    {
        auto distance = (startFraction + (float) i * (endFraction - startFraction) / (float) segments) * length;
        distance = std::fmod (distance, length);

        // fmod keeps the sign of its input: -100 on a length of 400 stays -100 and becomes 300
        // here.
        if (distance < 0.0f)
            distance += length;

        const auto point = path.getPointAlongPath (distance);

        if (i == 0)
            section.startNewSubPath (point);
        else
            section.lineTo (point);
    }

    return section;
}

//==============================================================================
EnhanceButton::EnhanceButton() = default;
EnhanceButton::~EnhanceButton() = default;

void EnhanceButton::setState (int newState, float newProgress, const juce::String& newText)
{
    // Only the step from working to done starts the flash; reaching done from another state shows
    // no flash. This must be tested before state is overwritten below.
    if (newState == done && state == working)
    {
        flash = flashSeconds;
    }
    else if (newState == state
             && std::abs (newProgress - progress) <= progressRepaintThreshold
             && newText == text)
    {
        // The stored progress stays as it was here, so small steps add up against the last
        // accepted value and slow progress still gets through once their sum passes the threshold.
        return;
    }

    state = newState;
    progress = newProgress;
    text = newText;
    repaint();
}

//==============================================================================
juce::Path EnhanceButton::ringPath (juce::Rectangle<float> bounds)
{
    // Takes the button's full bounds, not the face, because it applies faceFor itself. The corner
    // shrinks by about as much as the inset, keeping the ring parallel to the face edge.
    const auto face = faceFor (bounds);
    const auto& f = face.area;
    return roundedPath (f.getX() + 9.0f, f.getY() + 9.0f, f.getWidth() - 18.0f, f.getHeight() - 18.0f,
                        face.corner - 8.0f);
}

void EnhanceButton::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    const auto face = faceFor (bounds);

    // The halo layers are filled shapes that also cover the face area, so the face has to be
    // painted after them.
    paintHalo (g, face.area, face.corner);
    paintFace (g, face.area, face.corner);

    if (state == working)
        paintWorking (g, bounds, face.area, face.corner);

    paintGloss (g, face.area, face.corner);
    paintContent (g, face.area, face.corner);
}

void EnhanceButton::paintHalo (juce::Graphics& g, juce::Rectangle<float> f, float r) const
{
    const auto glow = state == done ? Theme::accent : enhanceRed;

    float strength = hover ? 0.2f : 0.14f;

    // Hover brightens only the ready and done states. While working the strength swings with phase
    // between 0.1 and 0.2.
    if (state == noFile)
        strength = 0.05f;
    else if (state == working)
        strength = 0.1f + 0.1f * (0.5f + 0.5f * (float) std::sin (3.2 * phase));

    // The layers overlap, so their alphas build up towards the face. A strength of 0.2 gives 0.05
    // for the outermost layer, 12 units out, and 0.2 for the innermost, 3 units out.
    for (int n = 4; n >= 1; --n)
    {
        const auto m = 3.0f * (float) n;
        g.setColour (glow.withAlpha (strength / (float) n));
        fillRounded (g, f.getX() - m, f.getY() - m, f.getWidth() + 2.0f * m, f.getHeight() + 2.0f * m, m + r);
    }
}

void EnhanceButton::paintFace (juce::Graphics& g, juce::Rectangle<float> f, float r) const
{
    const auto fx = f.getX(), fy = f.getY(), fw = f.getWidth(), fh = f.getHeight();
    const auto cx = fx + fw / 2.0f;
    const auto glow = state == done ? Theme::accent : enhanceRed;

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff15171a), cx, fy, juce::Colour (0xff030304), cx, fy + fh, false));
    g.fillRoundedRectangle (f, r);

    const auto tint = state == done ? juce::Colour (0xff0c3d1d) : enhanceRedDark;
    const auto tintStrength = state == noFile ? 0.25f : (pressed ? 0.95f : 0.85f);
    // A radial tint centred 60% down the face that fades out at a radius of 0.6 times the height:
    // for a height of 200, centre and radius are both 120.
    g.setGradientFill (juce::ColourGradient (tint.withAlpha (tintStrength), cx, fy + 0.6f * fh,
                                             tint.withAlpha (0.0f), cx, fy + 1.2f * fh, true));
    fillRounded (g, fx + 3.0f, fy + 3.0f, fw - 6.0f, fh - 6.0f, r - 3.0f);

    const auto rim = state == done ? Theme::accentMid : enhanceRedMid;
    const auto rimAlpha = state == noFile ? 0.35f : 1.0f;
    g.setGradientFill (juce::ColourGradient (glow.brighter (0.3f).withAlpha (rimAlpha), fx, fy,
                                             rim.withAlpha (rimAlpha), fx + fw, fy + fh, false));
    g.drawRoundedRectangle (fx + 1.0f, fy + 1.0f, juce::jmax (0.0f, fw - 2.0f), juce::jmax (0.0f, fh - 2.0f), r, 2.2f);
}

void EnhanceButton::paintWorking (juce::Graphics& g, juce::Rectangle<float> bounds,
                                  juce::Rectangle<float> f, float r) const
{
    const auto fx = f.getX(), fy = f.getY(), fw = f.getWidth(), fh = f.getHeight();
    const auto cx = fx + fw / 2.0f;
    const auto ring = ringPath (bounds);

    g.setColour (enhanceRedMid.withAlpha (0.45f));
    g.strokePath (ring, juce::PathStrokeType (5.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    // The outline starts on the top edge just after the top-left corner and
    // runs clockwise: start the ring at the top centre.
    const auto length = ring.getLength();
    const auto start = ring.getPointAlongPath (0.0f);
    const auto topCentre = (cx - start.x) / juce::jmax (length, 1.0f);
    // Clamped so the arc covers at most one full turn; 0.25 shows a quarter of the outline.
    const auto shown = juce::jlimit (0.0f, 1.0f, progress);
    Theme::strokeGlow (g, pathSection (ring, topCentre, topCentre + shown, 160), enhanceRed, 5.0f);

    // A short highlight covering 9% of the ring circles once per 1/0.45, about 2.2, units of
    // phase. Its end can pass 1, for example 0.95 to 1.04, and pathSection wraps it.
    const auto sweepStart = (float) std::fmod (0.45 * phase, 1.0);
    g.setColour (white.withAlpha (0.35f));
    g.strokePath (pathSection (ring, sweepStart, sweepStart + 0.09f, 40),
                  juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    // The scan band reaches 26 units above and below its centre line, so at either end of its
    // travel it would spill over the ring without this clip. The saved state ends with the method,
    // leaving later layers unclipped.
    juce::Graphics::ScopedSaveState saved (g);
    g.reduceClipRegion (roundedPath (fx + 14.0f, fy + 14.0f, fw - 28.0f, fh - 28.0f, r - 12.0f));

    // The cosine eases the line between the top and bottom of the clipped area, starting at the
    // top when phase is 0 and slowing at both ends.
    const auto ys = fy + 14.0f + (fh - 28.0f) * (0.5f - 0.5f * (float) std::cos (1.7 * phase));
    juce::ColourGradient scan (enhanceRed.withAlpha (0.0f), 0.0f, ys - 26.0f, enhanceRed.withAlpha (0.0f), 0.0f, ys + 26.0f, false);
    // Both ends of the gradient are transparent, so this middle stop makes the band brightest on
    // the scan line.
    scan.addColour (0.5, enhanceRed.withAlpha (0.28f));
    g.setGradientFill (scan);
    g.fillRect (fx, ys - 26.0f, fw, 52.0f);

    g.setColour (enhanceRed.withAlpha (0.55f));
    g.fillRect (fx + 16.0f, ys, juce::jmax (0.0f, fw - 32.0f), 1.0f);
}

void EnhanceButton::paintGloss (juce::Graphics& g, juce::Rectangle<float> f, float r) const
{
    const auto fx = f.getX(), fy = f.getY(), fw = f.getWidth(), fh = f.getHeight();

    {
        // This inner scope drops the clip again before the highlight line below is drawn.
        juce::Graphics::ScopedSaveState saved (g);
        g.reduceClipRegion (roundedPath (fx + 2.0f, fy + 2.0f, fw - 4.0f, fh - 4.0f, r - 2.0f));

        // The gloss covers slightly less than the upper half: a face 200 high gives 92, of which
        // 84 are filled.
        const auto gh = juce::jmax (0.0f, 0.46f * fh);
        const auto strength = pressed ? 0.04f : (hover ? 0.15f : 0.11f);
        g.setGradientFill (juce::ColourGradient (white.withAlpha (strength), 0.0f, fy, white.withAlpha (0.01f), 0.0f, fy + gh, false));
        fillRounded (g, fx + 6.0f, fy + 4.0f, fw - 12.0f, gh - 8.0f, 0.7f * r);
    }

    g.setColour (white.withAlpha (0.25f));
    // Runs only between the rounded corners, where the top edge is straight.
    g.drawHorizontalLine ((int) fy + 2, fx + r, fx + fw - r);
}

// Working and done each draw their content and return; the code after them serves both ready and
// no file, which differ in colours and hint text. Vertical positions are mostly fixed offsets from
// the top, so they do not scale with the face.
void EnhanceButton::paintContent (juce::Graphics& g, juce::Rectangle<float> f, float r) const
{
    const auto cx = f.getX() + f.getWidth() / 2.0f;
    const auto contentX = f.getX() + 20.0f;
    const auto top = f.getY() + 20.0f;
    const auto cw = juce::jmax (0.0f, f.getWidth() - 40.0f);
    const auto ch = juce::jmax (0.0f, f.getHeight() - 40.0f);

    if (state == working)
    {
        g.setColour (white);
        g.setFont (Theme::font (54.0f, 2));
        // Shown as a whole number, so 0.426 reads 43%. The box is 34 units shorter than the
        // content area, which moves the number up to make room for the lines below.
        drawCentred (g, juce::String ((int) std::round (100.0f * progress)) + "%", contentX, top, cw, ch - 34.0f);

        g.setColour (enhanceRed.brighter (0.4f));
        g.setFont (Theme::font (17.0f, 2).withExtraKerningFactor (0.12f));
        drawCentred (g, text.toUpperCase(), contentX, top + ch / 2.0f + 22.0f, cw, 22.0f);

        g.setColour (Theme::textDim);
        g.setFont (Theme::font (13.0f, 1));
        drawCentred (g, "click to cancel", contentX, top + ch - 20.0f, cw, 20.0f);
        return;
    }

    if (state == done)
    {
        juce::Path tick;
        tick.startNewSubPath (cx - 22.0f, top + 46.0f);
        tick.lineTo (cx - 6.0f, top + 61.0f);
        tick.lineTo (cx + 24.0f, top + 29.0f);
        Theme::strokeGlow (g, tick, Theme::accent, 5.0f);

        g.setColour (Theme::accent.brighter (0.2f));
        g.setFont (Theme::font (38.0f, 2));
        drawCentred (g, "Enhanced", contentX, top + 76.0f, cw, 44.0f);

        if (flash > 0.0f)
        {
            // Painted last so it veils the tick and text too. The alpha holds at 0.25 while flash
            // is 1 or more, then falls in step with it: 0.5 gives 0.125.
            g.setColour (Theme::accent.withAlpha (juce::jmin (flash, 1.0f) * 0.25f));
            g.fillRoundedRectangle (f, r);
        }
        return;
    }

    const auto isReady = state == ready;
    static constexpr float barHeights[] { 6, 14, 24, 34, 22, 30, 16, 10, 20, 8, 4 };
    juce::Path waveform;

    for (int i = 0; i < (int) std::size (barHeights); ++i)
    {
        const auto h = barHeights[i];
        // Eleven bars 4 wide and 10 apart span cx - 52 to cx + 52, so the icon is centred. Each
        // bar is also centred on top + 40: a height of 14 runs from top + 33 to top + 47.
        waveform.addRoundedRectangle (cx - 52.0f + 10.0f * (float) i, top + 40.0f - h / 2.0f, 4.0f, h, 2.0f);
    }

    g.setColour (isReady ? enhanceRed.withAlpha (0.95f) : Theme::textDim.withAlpha (0.5f));
    g.fillPath (waveform);

    g.setColour (isReady ? white : Theme::textDim);
    g.setFont (Theme::font (34.0f, 2));
    drawCentred (g, "Enhance Audio", contentX, top + 70.0f, cw, 44.0f);

    g.setColour (Theme::textDim);
    g.setFont (Theme::font (13.5f, 1));
    drawCentred (g, isReady ? "analyse + process whole file" : "load a file below first", contentX, top + 112.0f, cw, 20.0f);
}
