#include "processor/LiveGate.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
    // Every sample at the same magnitude: the mean square is the level asked for.
    void appendLevel (std::vector<float>& samples, float levelDb, int numSamples)
    {
        const float amplitude = std::pow (10.0f, levelDb / 20.0f);
        for (int i = 0; i < numSamples; ++i)
            samples.push_back ((samples.size() % 2 == 0) ? amplitude : -amplitude);
    }

    using enginetest::runInBlocks;

    float toDb (float gain) { return 20.0f * std::log10 (std::max (1.0e-12f, gain)); }

    struct RateCase
    {
        double sampleRate;
        int lookahead;
        int hold;
        float attackStepDb;
        float releaseStepDb;
    };

    class GatePreparation : public ::testing::TestWithParam<RateCase> {};

    struct ThresholdCase
    {
        float noiseDb;
        float openDb;
        float closeDb;
    };

    class GateThresholds : public ::testing::TestWithParam<ThresholdCase> {};
}

TEST_P (GatePreparation, DerivesDelaysAndStepsFromTheRate)
{
    const auto& c = GetParam();
    LiveGate gate;
    gate.prepare (c.sampleRate, 2);

    EXPECT_EQ (gate.lookaheadSamples, c.lookahead);
    EXPECT_EQ (gate.holdSamples, c.hold);
    EXPECT_EQ (gate.holdCounter, c.hold);
    EXPECT_FLOAT_EQ (gate.attackStepDb, c.attackStepDb);
    EXPECT_FLOAT_EQ (gate.releaseStepDb, c.releaseStepDb);
    EXPECT_EQ (gate.rangeDb, -18.0f);
    EXPECT_TRUE (gate.adaptiveThreshold);
    ASSERT_EQ (gate.delayLines.size(), 2u);
    EXPECT_EQ (gate.delayLines[1].size(), (size_t) c.lookahead + 1);
}

INSTANTIATE_TEST_SUITE_P (LiveGate, GatePreparation, ::testing::Values (
    RateCase { 48000.0, 480, 14400, 18.0f / 96.0f, 18.0f / 12000.0f },
    RateCase { 44100.0, 441, 13230, 18.0f / 88.2f, 18.0f / 11025.0f },
    RateCase { 96000.0, 960, 28800, 18.0f / 192.0f, 18.0f / 24000.0f },
    // 0.01 x 22050 = 220.5 rounds half away from zero.
    RateCase { 22050.0, 221, 6615, 18.0f / 44.1f, 18.0f / 5512.5f }));

TEST_P (GateThresholds, FollowTheTrackedNoiseWithinTheirClamp)
{
    const auto& c = GetParam();
    LiveGate gate;
    gate.prepare (48000.0, 1);

    // Put the detector and the noise tracker at the same level, so the
    // tracker only creeps up by its 1 dB per second for one update.
    gate.noiseDb = c.noiseDb;
    gate.meanSquare = std::pow (10.0f, c.noiseDb / 10.0f);
    std::vector<float> samples;
    appendLevel (samples, c.noiseDb, 8);
    runInBlocks (gate, samples, 8);

    EXPECT_NEAR (gate.openDb, c.openDb, 1e-3f);
    EXPECT_NEAR (gate.closeDb, c.closeDb, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P (LiveGate, GateThresholds, ::testing::Values (
    ThresholdCase { -80.0f, -66.0f, -71.0f },
    ThresholdCase { -60.0f, -51.0f, -56.0f },
    ThresholdCase { -40.0f, -44.0f, -49.0f }));

TEST (LiveGate, NoiseTrackerRisesSlowlyAndFallsQuickly)
{
    LiveGate gate;
    gate.prepare (48000.0, 1);

    // From -80 dB under steady -50 dB noise: up by 1 dB per second.
    std::vector<float> noise;
    appendLevel (noise, -50.0f, 2 * 48000);
    runInBlocks (gate, noise, 512);
    EXPECT_NEAR (gate.noiseDb, -78.0f, 0.02f);

    // Far above a quieter input it reaches it within a few tens of ms.
    gate.noiseDb = -40.0f;
    std::vector<float> quiet;
    appendLevel (quiet, -70.0f, 48000 / 5);
    runInBlocks (gate, quiet, 512);
    EXPECT_NEAR (gate.noiseDb, -70.0f, 0.2f);
}

TEST (LiveGate, ImpulseLeavesExactlyOneLookAheadLater)
{
    for (const int blockSize : { 1, 17, 480, 481, 4096 })
    {
        LiveGate gate;
        gate.prepare (48000.0, 1);

        std::vector<float> samples (3000, 0.0f);
        samples[1000] = 1.0f;
        runInBlocks (gate, samples, blockSize);

        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ (samples[i], i == 1480 ? 1.0f : 0.0f) << "block " << blockSize << " sample " << i;
    }
}

TEST (LiveGate, OpensBeforeTheWordReachesTheOutput)
{
    LiveGate gate;
    gate.prepare (48000.0, 1);

    // A second of near silence closes the gate (300 ms hold, 250 ms fall).
    std::vector<float> samples;
    appendLevel (samples, -90.0f, 48000);
    const size_t onset = samples.size();
    appendLevel (samples, -20.0f, 4800);
    const auto input = samples;
    runInBlocks (gate, samples, 512);

    const size_t delay = (size_t) gate.lookaheadSamples;
    EXPECT_NEAR (toDb (std::abs (samples[onset - 10] / input[onset - 10 - delay])), -18.0f, 1e-3f);

    // Full gain from the word's first sample on.
    for (size_t i = onset; i < onset + 1000; ++i)
        ASSERT_FLOAT_EQ (samples[i + delay], input[i]) << i;
}

namespace
{
    struct HoldCase
    {
        const char* name;
        bool burstDuringHold;
    };

    class GateHold : public ::testing::TestWithParam<HoldCase> {};
}

TEST_P (GateHold, HoldsThreeHundredMsThenClosesOverTwoHundredFiftyMs)
{
    constexpr double rate = 48000.0;
    LiveGate gate;
    gate.prepare (rate, 1);

    // Speech, then a faint probe far under the close threshold whose
    // output shows the gate's gain.
    std::vector<float> samples;
    appendLevel (samples, -20.0f, 24000);
    const size_t pauseStart = samples.size();
    appendLevel (samples, -85.0f, 48000);

    size_t burstStart = 0;
    if (GetParam().burstDuringHold)
    {
        // Eight loud samples 150 ms into the hold re-arm it.
        burstStart = pauseStart + 4000 + 7200;
        for (size_t i = burstStart; i < burstStart + 8; ++i)
            samples[i] = (i % 2 == 0 ? 0.1f : -0.1f);
    }

    // Follow the detector sample by sample to find the last update whose
    // level stood above the close threshold.
    const auto input = samples;
    size_t lastAboveClose = 0;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        float* channel = samples.data() + i;
        gate.process (&channel, 1, 1);
        if (gate.counter == 0 && 10.0f * std::log10 (gate.meanSquare) > gate.closeDb)
            lastAboveClose = i;
    }

    ASSERT_GT (lastAboveClose, GetParam().burstDuringHold ? burstStart : pauseStart);

    // Gain per output sample, as seen on the delayed probe.
    const size_t delay = (size_t) gate.lookaheadSamples;
    auto gainDbAt = [&] (size_t i) { return toDb (std::abs (samples[i] / input[i - delay])); };

    size_t firstDrop = 0, closed = 0;
    for (size_t i = pauseStart + delay + 100; i < samples.size(); ++i)
    {
        if (firstDrop == 0 && gainDbAt (i) < -1e-4f)
            firstDrop = i;
        if (closed == 0 && gainDbAt (i) <= -18.0f + 1e-3f)
            closed = i;
    }

    // The gain follows the undelayed detector, so the hold is counted from
    // the detector's last loud update, in the same sample clock.
    const double holdEnd = (double) (lastAboveClose + (size_t) gate.holdSamples);
    EXPECT_NEAR ((double) firstDrop, holdEnd, 16.0);
    EXPECT_NEAR ((double) (closed - firstDrop), 12000.0, 16.0);
    EXPECT_FALSE (gate.isOpen);
    EXPECT_EQ (gate.gainDb, -18.0f);
    EXPECT_NEAR (gainDbAt (samples.size() - 1), -18.0f, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P (LiveGate, GateHold, ::testing::Values (
    HoldCase { "AfterSpeech", false },
    HoldCase { "BurstRestartsTheHold", true }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST (LiveGate, LeavesChannelsBeyondThePreparedCountUntouched)
{
    LiveGate gate;
    gate.prepare (48000.0, 1);

    std::vector<float> left (1000, 0.0f), right (1000, 0.0f);
    left[10] = 0.5f;
    right[10] = 0.25f;
    float* channels[] = { left.data(), right.data() };
    gate.process (channels, 2, 1000);

    EXPECT_EQ (left[490], 0.5f);
    EXPECT_EQ (left[10], 0.0f);
    EXPECT_EQ (right[10], 0.25f);
}
