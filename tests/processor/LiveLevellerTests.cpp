#include "processor/LiveLeveller.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;

    // A square wave at the Nyquist frequency: every sample has the same
    // magnitude, so its mean square is exactly the level asked for.
    std::vector<float> steadyLevel (float levelDb, int numSamples)
    {
        const float amplitude = std::pow (10.0f, levelDb / 20.0f);
        std::vector<float> samples ((size_t) numSamples);
        for (int i = 0; i < numSamples; ++i)
            samples[(size_t) i] = (i % 2 == 0) ? amplitude : -amplitude;
        return samples;
    }

    // Runs a mono signal through the leveller in host-sized blocks.
    void run (LiveLeveller& leveller, std::vector<float>& samples)
    {
        enginetest::runInBlocks (leveller, samples, 480);
    }

    struct SteadyCase
    {
        const char* name;
        float inputDb;
        double seconds;
        float expectedGainDb;
        float toleranceDb;
    };

    class LevellerSteadyInput : public ::testing::TestWithParam<SteadyCase> {};
}

TEST (LiveLeveller, PrepareSetsRatesForTheSampleRate)
{
    LiveLeveller leveller;
    leveller.gainDb = 5.0f;
    leveller.prepare (sampleRate);

    EXPECT_NEAR (leveller.msCoefficient, 1.0 - std::exp (-1.0 / (0.4 * sampleRate)), 1e-9);
    EXPECT_FLOAT_EQ (leveller.rateDbPerSample, 3.0f / 48000.0f);
    EXPECT_EQ (leveller.gainDb, 0.0f);
    EXPECT_EQ (leveller.gain, 1.0f);
    EXPECT_EQ (leveller.floorDb, -70.0f);
    EXPECT_EQ (leveller.targetDb, -22.0f);
}

TEST_P (LevellerSteadyInput, GainMovesAtThreeDbPerSecondWithinItsLimits)
{
    const auto& c = GetParam();
    LiveLeveller leveller;
    leveller.prepare (sampleRate);

    auto samples = steadyLevel (c.inputDb, (int) (c.seconds * sampleRate));
    const auto input = samples;
    run (leveller, samples);

    EXPECT_NEAR (leveller.gainDb, c.expectedGainDb, c.toleranceDb);

    // The output is the input times the gain in force at that sample.
    const size_t last = samples.size() - 1;
    EXPECT_FLOAT_EQ (samples[last], input[last] * leveller.gain);
}

INSTANTIATE_TEST_SUITE_P (LiveLeveller, LevellerSteadyInput, ::testing::Values (
    // Quiet speech: wanted +18 dB, clamped to +12, reached after 4 s.
    SteadyCase { "QuietHalfway", -40.0f, 2.0, 6.0f, 0.05f },
    SteadyCase { "QuietClampedAtPlus12", -40.0f, 4.1, 12.0f, 1e-4f },
    SteadyCase { "QuietStaysAtPlus12", -40.0f, 8.0, 12.0f, 1e-4f },
    // Loud input: wanted -15 dB is the lower clamp, reached after 5 s.
    SteadyCase { "LoudFalling", -7.0f, 3.0, -9.0f, 0.1f },
    SteadyCase { "LoudClampedAtMinus15", -5.0f, 6.0, -15.0f, 1e-4f },
    // Settles on the target when the wanted gain is inside the clamp (the
    // single-precision 400 ms detector reads a few thousandths of a dB off).
    SteadyCase { "SettlesOnTarget", -28.0f, 4.0, 6.0f, 0.01f },
    // Below -60 dB the gain never moves.
    SteadyCase { "BelowMinus60Holds", -65.0f, 3.0, 0.0f, 0.0f }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST (LiveLeveller, FirstUpdateComesOnTheEighthSample)
{
    LiveLeveller leveller;
    leveller.prepare (sampleRate);

    auto samples = steadyLevel (-40.0f, 8);
    float* channel = samples.data();

    leveller.process (&channel, 1, 7);
    EXPECT_EQ (leveller.floorDb, -70.0f);
    EXPECT_EQ (samples[6], steadyLevel (-40.0f, 8)[6]);

    channel = samples.data() + 7;
    leveller.process (&channel, 1, 1);
    EXPECT_LT (leveller.floorDb, -70.0f); // the mean square still reads about -90 dB
    EXPECT_EQ (leveller.counter, 0);
}

TEST (LiveLeveller, GainHoldsWhenTheLevelDropsToTheFloor)
{
    LiveLeveller leveller;
    leveller.prepare (sampleRate);

    // Long enough for the floor, rising 1.5 dB per second from about
    // -90 dB, to catch up with a steady -25 dB.
    auto speech = steadyLevel (-25.0f, (int) (50.0 * sampleRate));
    run (leveller, speech);
    const float gainBeforeDrop = leveller.gainDb;
    ASSERT_NEAR (gainBeforeDrop, 3.0f, 0.01f);
    ASSERT_NEAR (leveller.floorDb, -25.0f, 0.1f);

    // 30 dB quieter: the floor follows the level down and the gain stays.
    auto pause = steadyLevel (-55.0f, (int) (6.0 * sampleRate));
    run (leveller, pause);

    EXPECT_EQ (leveller.gainDb, gainBeforeDrop);
    EXPECT_NEAR (leveller.floorDb, -55.0f, 0.1f);
}

TEST (LiveLeveller, AveragesTheChannelsForItsDetectorAndGainsThemAll)
{
    // A loud left and a silent right read 3 dB below the left alone.
    LiveLeveller stereo, mono;
    stereo.prepare (sampleRate);
    mono.prepare (sampleRate);

    auto left = steadyLevel (-30.0f, (int) sampleRate);
    std::vector<float> right (left.size(), 0.0f);
    auto monoLeft = steadyLevel (-33.0103f, (int) sampleRate);

    for (size_t pos = 0; pos < left.size(); pos += 512)
    {
        const int n = (int) std::min ((size_t) 512, left.size() - pos);
        float* pair[] = { left.data() + pos, right.data() + pos };
        stereo.process (pair, 2, n);
        float* single = monoLeft.data() + pos;
        mono.process (&single, 1, n);
    }

    EXPECT_NEAR (stereo.meanSquare, mono.meanSquare, mono.meanSquare * 1e-3f);
    EXPECT_NEAR (stereo.gainDb, mono.gainDb, 1e-3f);
    EXPECT_GT (stereo.gainDb, 0.5f);
    EXPECT_EQ (right.back(), 0.0f);
}
