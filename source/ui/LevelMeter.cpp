/*
 * Turns linear levels into a falling dB display and draws it. setLevels converts each new pair of
 * values, applies the rise, fall and hold rules to channelState and asks for a repaint; paint then
 * reads that state without changing it. Each paint computes a fresh Layout that the bars, scale
 * and readouts share, which keeps the tick labels in line with the levels. Only the panel behind
 * them is cached.
 */
#include "ui/LevelMeter.h"

#include "ui/Theme.h"

#include <cmath>

namespace
{
    // Silence converts to a value below the reset level, so silent input cannot raise a maximum
    // that was just reset.
    constexpr float silentDb = -120.0f;
    constexpr float resetDb = -100.0f;
    constexpr float scaleBottomDb = -60.0f;

    // Both thresholds correspond to -120 dB and keep zero away from the logarithm. The factors
    // differ because a mean square is already a squared amplitude: a peak of 0.5 and a mean square
    // of 0.25 both give about -6 dB.
    float peakToDb (float peak)             { return peak > 1.0e-6f ? 20.0f * std::log10 (peak) : silentDb; }
    float meanSquareToDb (float meanSquare) { return meanSquare > 1.0e-12f ? 10.0f * std::log10 (meanSquare) : silentDb; }
}

// Integer layout of the meter, in component coordinates.
struct LevelMeter::Layout
{
    int x8, y8, iw, ih;
    int labelHeight, readoutHeight, letterHeight, scaleWidth;
    int barTop, barHeight, barWidth, letterTop, readoutTop;
    int barsStart, scaleX;

    // Two pixels precede the first bar and four separate the bars: with barsStart 34 and barWidth
    // 15 they begin at 36 and 55.
    int barLeft (int bar) const { return barsStart + 2 + bar * (barWidth + 4); }

    // The bar's inner area, where levels are drawn.
    float innerTop() const      { return (float) (barTop + 2); }
    float innerHeight() const   { return (float) juce::jmax (0, barHeight - 4); }
    float innerBottom() const   { return innerTop() + innerHeight(); }

    // Maps dB linearly to a y coordinate, which shrinks as the level rises: -30 dB lands halfway
    // up. Values outside -60 to 0 dB are clamped to the ends, so nothing is drawn outside the bar.
    float positionOf (float db) const
    {
        return innerBottom() - juce::jlimit (0.0f, 1.0f, (db - scaleBottomDb) / -scaleBottomDb) * innerHeight();
    }
};

LevelMeter::LevelMeter (const juce::String& labelText, bool scaleIsOnRight)
    : label (labelText), scaleOnRight (scaleIsOnRight)
{
}

LevelMeter::~LevelMeter() = default;

//==============================================================================
void LevelMeter::setLevels (const float* peak, const float* meanSquare, int channels, double dtSeconds)
{
    const auto d = (float) dtSeconds;
    // Zero or less counts as mono and more than two as stereo. The loop below still reads two
    // entries from both arrays, so a mono caller must supply them too.
    numChannels = channels <= 0 ? 1 : juce::jmin (channels, 2);

    for (int c = 0; c < 2; ++c)
    {
        auto& s = channelState[(size_t) c];
        const auto pk = peakToDb (peak[c]);
        const auto rm = meanSquareToDb (meanSquare[c]);

        // Rise at once, fall at a steady rate.
        s.peakDb = juce::jmax (pk, s.peakDb - peakFallDbPerSecond * d);
        // With 0.1 seconds between calls, the RMS shown drops by at most 1.8 dB and the peak by 3
        // dB. Scaling by the elapsed time keeps the speed independent of the update rate.
        s.rmsDb = juce::jmax (rm, s.rmsDb - rmsFallDbPerSecond * d);

        // An equal peak also restarts the hold time, so a steady tone keeps its line in place.
        if (pk >= s.holdDb)
        {
            s.holdDb = pk;
            s.holdSeconds = 0.0f;
        }
        else
        {
            // The channel's holdSeconds is the time elapsed; the plain holdSeconds it is compared
            // with is the class's 1.5 second limit.
            s.holdSeconds += d;

            // After the hold time the line falls, but never below the peak shown.
            if (s.holdSeconds > holdSeconds)
                s.holdDb = juce::jmax (s.holdDb - holdFallDbPerSecond * d, s.peakDb);
        }

        // Takes the incoming peak, not the decayed one, and never falls by itself; only a click
        // lowers it.
        maxPeakDb = juce::jmax (maxPeakDb, pk);
    }

    repaint();
}

// Clears the hold lines and the maximum readout, but leaves the moving peak and RMS values to
// continue their fall.
void LevelMeter::mouseDown (const juce::MouseEvent&)
{
    for (auto& s : channelState)
        s.holdDb = resetDb;

    maxPeakDb = resetDb;
    repaint();
}

void LevelMeter::resized()
{
    background = {};
}

juce::String LevelMeter::formatReadout (float db)
{
    // The limit lies just above the reset value of -100, so both a fresh meter and silence read
    // "-inf".
    return db >= -99.0f ? juce::String (db, 1) : juce::String ("-inf");
}

//==============================================================================
LevelMeter::Layout LevelMeter::computeLayout() const
{
    Layout l {};
    l.x8 = 8;
    l.y8 = 8;
    l.iw = juce::jmax (0, getWidth() - 16);
    l.ih = juce::jmax (0, getHeight() - 16);

    // Each row takes its height from what the rows above left over.
    l.labelHeight = juce::jmin (l.ih, 20);
    // Label, readouts, gap and letters claim space in this order and the bars get what remains. A
    // height of 300 leaves 284 inside the margins and 200 for the bars; a height of 50 leaves the
    // bars nothing.
    auto rest = l.ih - l.labelHeight;
    l.readoutHeight = juce::jmin (rest, 44);
    rest -= l.readoutHeight;
    const auto gap = juce::jmin (rest, 6);
    rest -= gap;
    l.letterHeight = juce::jmin (rest, 14);
    l.scaleWidth = juce::jmin (l.iw, 26);

    l.barTop = l.y8 + l.labelHeight + gap;
    l.barHeight = juce::jmax (0, l.ih - l.labelHeight - l.readoutHeight - gap - l.letterHeight);
    l.letterTop = l.y8 + l.ih - l.readoutHeight - l.letterHeight;
    l.readoutTop = l.y8 + l.ih - l.readoutHeight;
    // Takes off the scale and the spacing before halving: an inner width of 64 gives (64 - 26 - 4
    // - 4) / 2 = 15 per bar.
    l.barWidth = juce::jmax (0, (juce::jmax (0, l.iw - l.scaleWidth - 4) - 4) / 2);

    l.barsStart = scaleOnRight ? l.x8 : l.x8 + l.scaleWidth;
    l.scaleX = scaleOnRight ? l.x8 + l.iw - l.scaleWidth : l.x8;
    return l;
}

void LevelMeter::paint (juce::Graphics& g)
{
    paintBackground (g);

    const auto l = computeLayout();

    g.setColour (Theme::accent);
    g.fillRect (9, 2 + l.labelHeight / 2, 2, 12);

    g.setColour (Theme::text);
    g.setFont (Theme::font (15.0f, 2).withExtraKerningFactor (0.1f));
    g.drawText (label, juce::Rectangle<int> (16, l.y8, juce::jmax (0, l.iw - 8), l.labelHeight),
                juce::Justification::centredLeft, false);

    paintBar (g, l, 0);
    paintBar (g, l, 1);
    paintScale (g, l);
    paintReadouts (g, l);
}

void LevelMeter::paintBackground (juce::Graphics& g)
{
    // The painter must not depend on levels or other changing state, since its result is reused
    // until the cache is dropped or the pixel size changes.
    Theme::drawCached (g, background, getLocalBounds(), [] (juce::Graphics& bg, juce::Rectangle<float> area)
    {
        Theme::drawPanel (bg, area, 6.0f, true);
    });
}

void LevelMeter::paintBar (juce::Graphics& g, const Layout& l, int bar) const
{
    // In mono both bars show channel 0.
    const auto& s = channelState[(size_t) (numChannels == 2 ? bar : 0)];
    const auto bx = (float) l.barLeft (bar);
    const auto bt = (float) l.barTop, bw = (float) l.barWidth, bh = (float) l.barHeight;
    const auto ix = bx + 2.0f, iy = l.innerTop();
    const auto iw2 = juce::jmax (0.0f, bw - 4.0f), ih2 = l.innerHeight();
    const auto b = l.innerBottom();

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff08090a), 0.0f, bt, juce::Colours::black, 0.0f, bt + bh, false));
    g.fillRoundedRectangle (bx, bt, bw, bh, 2.0f);
    g.setColour (juce::Colour (0xff22282c));
    g.drawRoundedRectangle (bx, bt, bw, bh, 2.0f, 1.0f);

    // RMS bar: green up to -12 dB, brighter green up to -3 dB, amber above.
    const auto r = l.positionOf (s.rmsDb);
    // These fractions are -12 and -3 dB on the 60 dB scale: 48 / 60 = 0.8 and 57 / 60 = 0.95. They
    // must change together with scaleBottomDb.
    const auto y12 = b - 0.8f * ih2;
    const auto y3 = b - 0.95f * ih2;

    g.setGradientFill (juce::ColourGradient (Theme::accentMid, 0.0f, b, Theme::accent, 0.0f, y12, false));
    // Each zone is cut off at its own upper limit. With 200 pixels of height, -6 dB fills 180: the
    // lowest 160 in the gradient, the next 20 brighter and none in amber.
    g.fillRect (ix, juce::jmax (y12, r), iw2, juce::jmax (0.0f, b - juce::jmax (y12, r)));

    if (r < y12)
    {
        g.setColour (Theme::accent.brighter (0.25f));
        g.fillRect (ix, juce::jmin (y12, juce::jmax (y3, r)), iw2, juce::jmax (0.0f, y12 - juce::jmax (y3, r)));
    }

    if (r < y3)
    {
        g.setColour (Theme::warning);
        g.fillRect (ix, r, iw2, juce::jmax (0.0f, y3 - r));
    }

    const auto p = l.positionOf (s.peakDb);

    // The peak falls faster than the RMS value, so it can drop below it; there is then no gap to
    // fill.
    if (p < r)
    {
        g.setColour (Theme::accent.withAlpha (0.18f));
        g.fillRect (ix, p, iw2, r - p);
    }

    if (s.peakDb > scaleBottomDb)
    {
        g.setColour (s.peakDb > -1.0f ? Theme::warning : Theme::accent.brighter (0.5f));
        g.fillRect (ix, p - 1.0f, iw2, 2.0f);
    }

    g.setColour (juce::Colour (0xff050607).withAlpha (0.7f));

    // Dark lines every 3 pixels split the bar into segments. They come before the hold line so
    // that they do not cut through it.
    for (auto y = b - 3.0f; y > iy; y -= 3.0f)
        g.drawHorizontalLine ((int) y, ix, ix + iw2);

    if (s.holdDb > scaleBottomDb)
    {
        g.setColour (Theme::textBright.withAlpha (0.9f));
        g.fillRect (ix, l.positionOf (s.holdDb) - 1.0f, iw2, 2.0f);
    }

    g.setColour (juce::Colours::white.withAlpha (0.05f));
    g.fillRect (ix, iy, juce::jmax (0.0f, 0.35f * iw2), ih2);

    g.setColour (Theme::textDim);
    g.setFont (Theme::font (11.5f, 2));
    const auto letter = numChannels == 1 ? "M" : (bar == 0 ? "L" : "R");
    g.drawText (letter, juce::Rectangle<int> (l.barLeft (bar), l.letterTop, l.barWidth, l.letterHeight),
                juce::Justification::centred, true);
}

void LevelMeter::paintScale (juce::Graphics& g, const Layout& l) const
{
    g.setColour (Theme::textDim.withAlpha (0.85f));
    g.setFont (Theme::font (10.5f, 1));

    // Each label is a 12 pixel box centred on the height that positionOf gives for its level.
    for (const auto tick : { 0, -6, -12, -18, -24, -36, -48, -60 })
        g.drawText (juce::String (tick),
                    juce::Rectangle<float> ((float) l.scaleX, l.positionOf ((float) tick) - 6.0f, (float) l.scaleWidth, 12.0f),
                    juce::Justification::centred, true);
}

void LevelMeter::paintReadouts (juce::Graphics& g, const Layout& l) const
{
    const auto gap = juce::jmin (l.readoutHeight, 4);
    const auto top = l.readoutTop + gap;
    const auto height = l.readoutHeight - gap;
    const auto captionHeight = juce::jmin (height, 13);
    const auto half = l.iw / 2;

    const juce::Rectangle<int> peakColumn (l.x8, top, half, height);
    // The second column takes the spare pixel when the width is odd.
    const juce::Rectangle<int> rmsColumn (l.x8 + half, top, l.iw - half, height);

    g.setColour (Theme::textDim);
    g.setFont (Theme::font (10.5f, 2).withExtraKerningFactor (0.08f));
    g.drawText ("PEAK", peakColumn.withHeight (captionHeight), juce::Justification::centred, true);
    g.drawText ("RMS", rmsColumn.withHeight (captionHeight), juce::Justification::centred, true);

    // Stereo shows the louder channel's RMS, not a sum or an average.
    const auto rmsDb = numChannels == 1 ? channelState[0].rmsDb
                                        : juce::jmax (channelState[0].rmsDb, channelState[1].rmsDb);

    g.setFont (Theme::font (16.0f, 2));
    g.setColour (maxPeakDb > -0.5f ? Theme::warning : Theme::accent);
    g.drawFittedText (formatReadout (maxPeakDb), peakColumn.withTrimmedTop (captionHeight),
                      juce::Justification::centred, 1, 0.8f);
    g.setColour (Theme::text);
    g.drawFittedText (formatReadout (rmsDb), rmsColumn.withTrimmedTop (captionHeight),
                      juce::Justification::centred, 1, 0.8f);
}
