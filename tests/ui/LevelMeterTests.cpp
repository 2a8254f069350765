/*
 * Feeds a level meter with known peaks and mean squares, then checks both the decibel values it
 * keeps per channel and the picture it paints from them. Time passes only through the tick length
 * handed to setLevels, so no test waits for a clock and the expected falls can be worked out
 * exactly. Channel state carries over from one update to the next, which is why tables of cases
 * mostly build a new meter per row. The paint tests turn a level into a pixel row with positionOf,
 * find the lit top of a bar with barTop, and compare the two.
 */
#include "ui/LevelMeter.h"

#include "ui/Theme.h"
#include "UiTestSupport.h"

#include <cmath>

using uitest::colourNear;

namespace
{
    // Thirty updates make one second, so tick counts below divide by 30 to give seconds.
    constexpr double tick = 1.0 / 30.0;

    struct Feed
    {
        float peak;
        float meanSquare;
    };

    // Gives both channels the same levels. The arrays hold two entries whatever the channel count,
    // because the meter measures both channels even when it shows one.
    void feed (LevelMeter& meter, Feed levels, int ticks, int channels = 2)
    {
        const float peaks[] { levels.peak, levels.peak };
        const float meanSquares[] { levels.meanSquare, levels.meanSquare };

        for (int i = 0; i < ticks; ++i)
            meter.setLevels (peaks, meanSquares, channels, tick);
    }

    // A peak is an amplitude and takes the factor 20, while a mean square is already a power and
    // takes 10. A peak of 0.5 and a mean square of 0.25 therefore both give -6.02 dB. Zero would
    // give minus infinity, so silent cases write their expected values out instead.
    float dbOfPeak (float peak) { return 20.0f * std::log10 (peak); }
    float dbOfMeanSquare (float meanSquare) { return 10.0f * std::log10 (meanSquare); }

    class LevelMeterTest : public uitest::GuiTest
    {
    protected:
        LevelMeterTest() { meter.setSize (108, 388); }

        // Geometry of the 108 x 388 input meter: inner bar area of bar 0
        // from x 12, 25 wide; the -60 dB floor at y 320, 0 dB at y 36.
        static constexpr int innerLeft = 12;
        static constexpr float innerBottom = 320.0f;
        static constexpr float innerHeight = 284.0f;

        // Maps the range from -60 to 0 dB linearly onto 284 rows and clamps outside it. For -30 dB
        // the fraction is 0.5, so the row is 320 - 142 = 178. One decibel is 284 / 60 = 4.73 rows.
        static float positionOf (float db)
        {
            return innerBottom - juce::jlimit (0.0f, 1.0f, (db + 60.0f) / 60.0f) * innerHeight;
        }

        // The first row from the top where the bar's column is lit, leaving
        // out the dark segment lines every third row up from the floor.
        static int barTop (const juce::Image& image, int column)
        {
            // Green above 140 finds the green zones and red above 150 the amber one. A peak or
            // hold line in the column could be bright enough to count as well, so callers keep
            // those lines at the floor when they want the top of the RMS bar. A result of 320
            // means that nothing was lit.
            for (int y = 36; y < 320; ++y)
                if (((int) innerBottom - y) % 3 != 0 && (image.getPixelAt (column, y).getGreen() > 140 || image.getPixelAt (column, y).getRed() > 150))
                    return y;

            return 320;
        }

        LevelMeter meter { "INPUT", true };
    };
}

//==============================================================================
TEST_F (LevelMeterTest, BallisticsFallAtTheirRatesAndHoldBeforeFalling)
{
    struct Case
    {
        const char* name;
        Feed first;
        Feed then;
        int ticks;          // updates of `then` after one update of `first`
        float peakDb, rmsDb, holdDb;
    };

    const auto full = Feed { 1.0f, 1.0f };
    const auto silence = Feed { 0.0f, 0.0f };
    const auto half = dbOfPeak (0.5f);

    const Case cases[] {
        { "silence after full scale, 1 s",    full, silence, 30,  -30.0f,  -18.0f,   0.0f },
        { "silence after full scale, 1.4 s",  full, silence, 42,  -42.0f,  -25.2f,   0.0f },
        { "silence after full scale, 2 s",    full, silence, 60,  -60.0f,  -36.0f, -10.0f },
        { "silence after full scale, 3.33 s", full, silence, 100, -100.0f, -60.0f, -36.67f },
        { "a quieter steady peak stops the fall", full, { 0.5f, 0.25f }, 90, half, dbOfMeanSquare (0.25f), half },
        { "a louder block jumps up at once",  { 0.01f, 0.0001f }, { 0.5f, 0.25f }, 1, half, dbOfMeanSquare (0.25f), half },
        { "silence from the start falls from the initial -100", silence, silence, 3, -104.0f, -102.4f, -100.0f },
    };

    for (const auto& c : cases)
    {
        // A new meter per case, because levels left by the previous case would become the starting
        // point of this one.
        LevelMeter m ("INPUT", true);
        feed (m, c.first, 1);
        feed (m, c.then, c.ticks);

        for (const auto& s : m.channelState)
        {
            // One update step of slack where the hold time ends.
            EXPECT_NEAR (s.peakDb, c.peakDb, 0.05f) << c.name;
            EXPECT_NEAR (s.rmsDb, c.rmsDb, 0.05f) << c.name;
            // One tick of the hold line's fall is 20 / 30 = 0.67 dB, which the tolerance of 0.7
            // just covers.
            EXPECT_NEAR (s.holdDb, c.holdDb, 0.7f) << c.name;
        }
    }
}

TEST_F (LevelMeterTest, HoldLineNeverFallsBelowThePeakShown)
{
    // Full scale first puts the hold line at 0 dB, well above the steady -6.02 dB that follows, so
    // the line has to come down and meet the peak.
    feed (meter, { 1.0f, 0.5f }, 1);
    const auto steady = Feed { 0.5f, 0.1f };

    // 120 ticks are 4 seconds: longer than the 1.5 s wait plus the 0.3 s that a fall of 6 dB takes
    // at 20 dB per second. The line has settled on the peak by the end.
    for (int i = 0; i < 120; ++i)
    {
        feed (meter, steady, 1);
        EXPECT_GE (meter.channelState[0].holdDb, meter.channelState[0].peakDb) << "tick " << i;
    }

    EXPECT_NEAR (meter.channelState[0].holdDb, dbOfPeak (0.5f), 1.0e-4f);
}

TEST_F (LevelMeterTest, ChannelsAreCountedAsMonoOrStereoAndMeasuredSeparately)
{
    struct Case { int argument; int shown; };
    // The count is clamped to 1 or 2, so zero and negative arguments show mono and six channels
    // show stereo. The arrays below have only two entries, so the meter must not read as many as
    // the argument says.
    const Case cases[] { { -1, 1 }, { 0, 1 }, { 1, 1 }, { 2, 2 }, { 6, 2 } };

    for (const auto& c : cases)
    {
        const float peaks[] { 0.5f, 0.1f };
        const float meanSquares[] { 0.1f, 0.01f };
        meter.setLevels (peaks, meanSquares, c.argument, tick);
        EXPECT_EQ (meter.numChannels, c.shown) << c.argument;
    }

    // Both channels are always measured, whatever is shown.
    EXPECT_NEAR (meter.channelState[0].peakDb, dbOfPeak (0.5f), 1.0e-4f);
    EXPECT_NEAR (meter.channelState[1].peakDb, dbOfPeak (0.1f), 1.0e-4f);
    // A mean square of 0.01 is 10 * log10 (0.01) = -20 dB. Repeating the same levels for five
    // updates leaves the values where the first one put them.
    EXPECT_NEAR (meter.channelState[1].rmsDb, -20.0f, 1.0e-4f);
}

TEST_F (LevelMeterTest, PeakReadoutKeepsTheMaximumUntilAClickResetsIt)
{
    // The maximum rises from -6.02 to 0 dB. The 20 silent ticks then let the shown peak fall to
    // -20 dB, so that the kept maximum and the moving bar differ.
    feed (meter, { 0.5f, 0.1f }, 1);
    feed (meter, { 1.0f, 0.1f }, 1);
    feed (meter, { 0.0f, 0.0f }, 20);
    EXPECT_FLOAT_EQ (meter.maxPeakDb, 0.0f);

    const auto shownPeak = meter.channelState[0].peakDb;
    const auto holdTime = meter.channelState[0].holdSeconds;
    // A right click is used, so the reset is not tied to the left button.
    meter.mouseDown (uitest::mouseEvent (meter, { 50.0f, 50.0f }, { 50.0f, 50.0f }, juce::ModifierKeys::rightButtonModifier));

    EXPECT_EQ (LevelMeter::formatReadout (meter.maxPeakDb), "-inf");

    for (const auto& s : meter.channelState)
        EXPECT_FLOAT_EQ (s.holdDb, -100.0f);

    // The bars and hold timers are left alone.
    EXPECT_FLOAT_EQ (meter.channelState[0].peakDb, shownPeak);
    EXPECT_FLOAT_EQ (meter.channelState[0].holdSeconds, holdTime);

    // This peak of -12.04 dB is far below the old maximum of 0 dB. It can become the new maximum
    // only if the click really cleared the old one.
    feed (meter, { 0.25f, 0.01f }, 1);
    EXPECT_NEAR (meter.maxPeakDb, dbOfPeak (0.25f), 1.0e-4f);
}

TEST (LevelMeterReadout, OneDecimalOrMinusInfinityBelowMinus99)
{
    struct Case { float db; const char* text; };
    // The limit itself is still written as a number: -99.0 is shown and -99.01 is not. Positive
    // values get no plus sign here, unlike those of Theme::formatDb.
    const Case cases[] {
        { -3.04f, "-3.0" }, { -0.7f, "-0.7" }, { 0.0f, "0.0" }, { 2.46f, "2.5" },
        { -99.0f, "-99.0" }, { -99.01f, "-inf" }, { -100.0f, "-inf" }, { -120.0f, "-inf" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LevelMeter::formatReadout (c.db), juce::String (c.text)) << c.db;
}

TEST_F (LevelMeterTest, RepaintsOnEveryUpdate)
{
    auto& repaints = uitest::RepaintCounter::attachTo (meter);
    // Silent updates count too: three ticks give three repaints.
    feed (meter, { 0.0f, 0.0f }, 3);
    EXPECT_EQ (repaints.count, 3);
}

//==============================================================================
TEST_F (LevelMeterTest, RmsBarReachesItsLevelInTheRightColourZone)
{
    struct Case { const char* name; float meanSquare; juce::Colour topZone; };
    // The last two rows, at -3.01 and -2.2 dB, lie on either side of the change to amber.
    const Case cases[] {
        { "-30 dB",  0.001f, Theme::accentMid.interpolatedWith (Theme::accent, 0.625f) },
        { "-13 dB",  0.05f,  Theme::accent },
        { "-3.01 dB", 0.5f,  Theme::accent.brighter (0.25f) },
        { "-2.2 dB", 0.6f,   Theme::warning },
    };

    const auto column = innerLeft + 18; // clear of the sheen on the bar's left third

    for (const auto& c : cases)
    {
        LevelMeter m ("INPUT", true);
        m.setSize (108, 388);
        // With a zero peak the peak and hold values stay near -100 dB, under the scale's floor, so
        // the RMS bar alone decides what barTop finds.
        feed (m, { 0.0f, c.meanSquare }, 1);
        const auto image = uitest::snapshot (m, "level-meter-rms-" + juce::String (c.name).replace (" ", ""));

        const auto expectedTop = positionOf (dbOfMeanSquare (c.meanSquare));
        // Within two rows: a partly covered top row may read dark, and the
        // row below it may be a segment line. 1 dB is almost 5 rows.
        EXPECT_NEAR ((float) barTop (image, column), expectedTop, 2.0f) << c.name;

        // Two rows below the top (not on a segment line), the zone's colour.
        auto row = (int) std::ceil (expectedTop) + 1;
        if (((int) innerBottom - row) % 3 == 0)
            ++row;

        EXPECT_TRUE (colourNear (image.getPixelAt (column, row), c.topZone, 14)) << c.name;

        // Above the bar only the dark case shows.
        EXPECT_LT (image.getPixelAt (column, (int) expectedTop - 3).getBrightness(), 0.1f) << c.name;
    }
}

TEST_F (LevelMeterTest, PeakLineTurnsAmberAboveMinus1DbAndTheReadoutAboveMinusHalf)
{
    struct Case { const char* name; float peakDb; juce::Colour line; juce::Colour readout; };
    // The -0.7 dB row lies between the two limits in the test's name, so its line is amber while
    // its readout keeps the accent colour.
    const Case cases[] {
        { "0",    0.0f,   Theme::warning,                Theme::warning },
        { "-0.7", -0.7f,  Theme::warning,                Theme::accent },
        { "-20",  -20.0f, Theme::accent.brighter (0.5f), Theme::accent },
    };

    for (const auto& c : cases)
    {
        LevelMeter m ("INPUT", true);
        m.setSize (108, 388);
        // Turns decibels back into an amplitude, for example -20 dB into 0.1. The mean square of
        // 0.0001 is -40 dB, which keeps the RMS bar well below the lowest peak line tested.
        feed (m, { std::pow (10.0f, c.peakDb / 20.0f), 0.0001f }, 1);

        // The hold line sits on the peak line after a single block: move it
        // out of the way.
        for (auto& s : m.channelState)
            s.holdDb = -100.0f;

        const auto image = uitest::snapshot (m, "level-meter-peak" + juce::String (c.name));

        const auto lineRow = (int) std::floor (positionOf (c.peakDb));
        EXPECT_TRUE (colourNear (image.getPixelAt (innerLeft + 18, lineRow), c.line, 30)) << c.name;

        // The PEAK value sits in the left readout column, under its caption.
        const auto readoutArea = juce::Rectangle<int> (8, 364, 46, 16);
        EXPECT_GT (uitest::countPixelsNear (image, readoutArea, c.readout, 40), 10) << c.name;
    }
}

TEST_F (LevelMeterTest, HoldLineAndMirroredOutputMeter)
{
    feed (meter, { 1.0f, 0.5f }, 1);
    // 15 ticks are half a second, so the peak has fallen 30 * 0.5 = 15 dB and has not yet reached
    // the new level of -20 dB. The hold line is still within its 1.5 s wait, so the two lines are
    // clearly apart.
    feed (meter, { 0.1f, 0.01f }, 15);  // peak shown at -15 dB, hold still at 0 dB
    const auto input = uitest::snapshot (meter, "level-meter-hold");
    EXPECT_TRUE (colourNear (input.getPixelAt (innerLeft + 18, (int) positionOf (0.0f)), Theme::textBright, 30));

    LevelMeter output ("OUTPUT", false);
    output.setSize (108, 388);
    feed (output, { 0.0f, 0.001f }, 1);
    const auto mirrored = uitest::snapshot (output, "level-meter-output");

    // The scale column moves to the left edge, the bars 26 pixels right.
    const auto outputColumn = innerLeft + 26 + 18;
    EXPECT_NEAR ((float) barTop (mirrored, outputColumn), positionOf (-30.0f), 1.0f);
    EXPECT_EQ (barTop (mirrored, innerLeft + 18), 320) << "no bar where the scale is";
}

TEST_F (LevelMeterTest, MonoShowsChannelZeroOnBothBars)
{
    const float peaks[] { 0.0f, 0.0f };
    // Channel 1 is silent, so a second bar at -30 dB can only come from channel 0.
    const float meanSquares[] { 0.001f, 0.0f };
    meter.setLevels (peaks, meanSquares, 1, tick);
    const auto image = uitest::snapshot (meter, "level-meter-mono");

    // The second bar starts 33 pixels right of the first, and 18 more again clears the sheen.
    const auto secondBarColumn = innerLeft + 33 + 18;
    EXPECT_NEAR ((float) barTop (image, innerLeft + 18), positionOf (-30.0f), 1.0f);
    EXPECT_NEAR ((float) barTop (image, secondBarColumn), positionOf (-30.0f), 1.0f);

    // The same levels with two channels: the second bar now shows its own silence and stays at the
    // floor.
    meter.setLevels (peaks, meanSquares, 2, tick);
    const auto stereo = uitest::snapshot (meter, "level-meter-stereo");
    EXPECT_EQ (barTop (stereo, secondBarColumn), 320);
}

TEST_F (LevelMeterTest, SilentMeterAndSmallSizesPaint)
{
    // One silent update moves the peak to -101 dB and the RMS to -100.6 dB, both below the -99 dB
    // limit of the readout.
    feed (meter, { 0.0f, 0.0f }, 1);
    uitest::snapshot (meter, "level-meter-silent");
    EXPECT_EQ (LevelMeter::formatReadout (meter.maxPeakDb), "-inf");
    EXPECT_EQ (LevelMeter::formatReadout (meter.channelState[0].rmsDb), "-inf");

    // These sizes leave little or no room for the fixed margins and scale, so the layout must cope
    // with empty or negative areas without failing.
    for (const auto size : { juce::Point<int> (10, 10), juce::Point<int> (40, 60), juce::Point<int> (1, 1) })
    {
        meter.setSize (size.x, size.y);
        const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);
        EXPECT_EQ (image.getWidth(), size.x);
    }
}

TEST_F (LevelMeterTest, BackgroundIsCachedAtThePhysicalPixelSize)
{
    meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);
    ASSERT_TRUE (meter.background.isValid());
    // A juce::Image is a counted handle to shared pixels, and == compares the handles, not the
    // pixel values. Equality after the second paint therefore proves that the same image was
    // reused. Holding this copy also keeps the first image alive, so a new one cannot turn up at
    // its address.
    const auto cached = meter.background;
    EXPECT_EQ (cached.getWidth(), 108);
    EXPECT_EQ (cached.getHeight(), 388);

    meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (meter.background, cached) << "painted once, then reused";

    // At scale 2 the cache must be repainted at 108 * 2 = 216 by 388 * 2 = 776 pixels rather than
    // stretched from the old one.
    meter.createComponentSnapshot (meter.getLocalBounds(), true, 2.0f);
    EXPECT_EQ (meter.background.getWidth(), 216);
    EXPECT_EQ (meter.background.getHeight(), 776);

    // Resizing alone has to drop the cache. No paint happens between this line and the check.
    meter.setSize (100, 300);
    EXPECT_TRUE (meter.background.isNull());
}
