#include "engine/EngineContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

// The frame grid every pass reads in, and per-frame curves spread over samples.

TEST (FrameGrid, HopAndBlockFollowTheSampleRate)
{
    struct Case { double rate; int hop; int block; };
    const Case cases[] = { { 8000, 80, 32720 },   { 16000, 160, 32640 }, { 22050, 221, 32708 },
                           { 44100, 441, 32634 }, { 48000, 480, 32640 }, { 96000, 960, 32640 },
                           { 384000, 3840, 61440 } };

    for (const auto& c : cases)
    {
        const auto grid = makeFrameGrid (c.rate, 1000000, 32768);
        EXPECT_EQ (grid.hop, c.hop) << c.rate;
        EXPECT_EQ (grid.blockSize, c.block) << c.rate;
    }

    EXPECT_EQ (makeFrameGrid (48000, 1000, 100).blockSize, 7680);
    EXPECT_EQ (makeFrameGrid (48000, 48000, 32768).frameCount, 100);
    EXPECT_EQ (makeFrameGrid (48000, 48001, 32768).frameCount, 101);
    EXPECT_EQ (makeFrameGrid (48000, 1, 32768).frameCount, 1);
}

TEST (FrameGrid, BlockEndsAtTheInputsLastWholeFrame)
{
    struct Case { double rate; int64_t length; int readBlockSamples; int block; };
    const Case cases[] = {
        { 48000, 33600, 1048576, 33600 },      // 0.7 s: 70 whole frames
        { 48000, 91201, 1048576, 91680 },      // 191 frames, the last one short
        { 48000, 91200, 32768, 32640 },        // longer than the block asked for
        { 44100, 40000, 65536, 40131 },        // 91 frames of 441
        { 48000, 1000, 1048576, 7680 },        // never below 16 frames
        { 8000, 1, 1048576, 1280 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (makeFrameGrid (c.rate, c.length, c.readBlockSamples).blockSize, c.block)
            << c.rate << " Hz, " << c.length << " samples, " << c.readBlockSamples;
}

TEST (FrameCurve, InterpolatesBetweenFrameCentresAndHoldsTheEnds)
{
    const std::vector<float> curve { 1.0f, 3.0f, 5.0f };
    std::vector<float> samples (40);
    fillCurveSamples (curve, 10, 0, 40, samples.data());

    EXPECT_FLOAT_EQ (samples[0], 1.0f);     // before the first centre
    EXPECT_FLOAT_EQ (samples[5], 1.0f);     // first centre
    EXPECT_FLOAT_EQ (samples[10], 2.0f);    // halfway to the second
    EXPECT_FLOAT_EQ (samples[15], 3.0f);
    EXPECT_FLOAT_EQ (samples[20], 4.0f);
    EXPECT_FLOAT_EQ (samples[25], 5.0f);    // last centre
    EXPECT_FLOAT_EQ (samples[39], 5.0f);    // held after it

    std::vector<float> tail (4);
    fillCurveSamples (curve, 10, 1000, 4, tail.data());
    EXPECT_FLOAT_EQ (tail[3], 5.0f);
}

TEST (FrameCurve, EverySampleFollowsTheInterpolationRuleExactly)
{
    // the rule as written, one sample at a time
    const auto ruleAt = [] (const std::vector<float>& curve, int hop, int64_t p)
    {
        const auto h = (double) hop;
        const auto x = ((double) p - 0.5 * h) / h;
        const auto k = (int64_t) std::floor (x);

        if (k < 0)
            return curve[0];

        const auto last = (int64_t) curve.size() - 1;
        const auto t = (float) (x - (double) k);
        const auto a = curve[(size_t) std::min (k, last)];
        const auto b = curve[(size_t) std::min (k + 1, last)];
        return a + (b - a) * t;
    };

    std::mt19937 random (11);
    for (int hop : { 80, 441, 480, 960, 7680 })
    {
        std::vector<float> curve (50);
        for (auto& v : curve)
            v = std::uniform_real_distribution<float> (0.01f, 4.0f) (random);

        // blocks that start before the file (the gate's index does) and run past the curve's end
        for (int64_t start : { (int64_t) -3000, (int64_t) -1, (int64_t) 0, (int64_t) 17, (int64_t) hop * 48 - 5 })
        {
            std::vector<float> filled (4000);
            fillCurveSamples (curve, hop, start, (int) filled.size(), filled.data());

            for (size_t i = 0; i < filled.size(); ++i)
                ASSERT_EQ (filled[i], ruleAt (curve, hop, start + (int64_t) i)) << hop << " " << start << " " << i;
        }
    }
}
