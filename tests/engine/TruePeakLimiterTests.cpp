#include "engine/TruePeakLimiter.h"
#include "engine/ReferenceLimiter.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace enginetest;
using fixtures::randomMaterial;

// The configurations the oversampled limiter uses at 48 kHz: the main
// limiter at 1x, 2x and 4x and the safety limiter.
struct Config
{
    const char* name;
    double sampleRate;
    int phases, lookahead;
    double releaseMs;
};

const Config configs[] {
    { "main 1x", 48000.0, 8, 72, 60.0 },
    { "main 2x", 96000.0, 4, 144, 60.0 },
    { "main 4x", 192000.0, 1, 288, 60.0 },
    { "safety", 48000.0, 8, 24, 30.0 },
};

void prepare (TruePeakLimiter& limiter, const Config& c, int numChannels, float threshold)
{
    limiter.prepare (c.sampleRate, numChannels, c.phases, 16, c.lookahead, c.releaseMs);
    limiter.threshold = threshold;
}

// Two channels that go from silence to quiet noise, to peaks far over the
// threshold, to material just around it, and back: every path of the
// limiter, its recovery and its quiet-chunk shortcut.
Signal mixedMaterial (int length, unsigned seed)
{
    return randomMaterial (2, length, seed, [] (int c, int i, auto& gauss)
    {
        const double t = i / 48000.0;

        switch ((i / 6000 + c) % 6)
        {
            case 1:  return 0.02f * gauss();
            case 2:  return (float) ((1.0 + std::sin (2.0 * M_PI * 2.0 * t)) * std::sin (2.0 * M_PI * (700.0 + 4000.0 * c) * t));
            case 3:  return i % 1500 == 0 ? 1.5f : 0.05f * gauss();
            case 4:  return 0.4f * gauss();
            default: return 0.0f;
        }
    });
}

std::vector<float> constant (size_t length, float value) { return std::vector<float> (length, value); }
} // namespace

TEST (TruePeakLimiter, PrepareSetsPhasesDelayAndFilters)
{
    const struct
    {
        int phases, lookahead, expectedPhases, expectedLookahead, delay;
        float bound;
    } cases[] {
        { 8, 72, 8, 72, 16, 2.5098f },
        { 4, 144, 4, 144, 16, 2.5098f },
        { 2, 10, 2, 10, 16, 2.5098f },
        { 1, 288, 1, 288, 0, 1.0f },
        { 0, 0, 1, 1, 0, 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phases);
        TruePeakLimiter limiter;
        limiter.threshold = 0.3f;
        limiter.prepare (48000.0, 2, c.phases, 16, c.lookahead, 60.0);

        EXPECT_EQ (limiter.phases, c.expectedPhases);
        EXPECT_EQ (limiter.lookahead, c.expectedLookahead);
        EXPECT_EQ (limiter.interpolatorDelay, c.delay);
        EXPECT_EQ (limiter.getLatencySamples(), c.delay + c.expectedLookahead);
        EXPECT_EQ (limiter.phaseFilters.size(), (size_t) (c.expectedPhases - 1));
        EXPECT_NEAR (limiter.overshootBound, c.bound, 1.0e-4f);
        EXPECT_EQ (limiter.threshold, 0.3f);
        EXPECT_NEAR (limiter.releaseCoefficient, 1.0 - std::exp (-1.0 / (0.06 * 48000.0)), 1.0e-9);
    }
}

TEST (TruePeakLimiter, PhaseFiltersInterpolateBetweenCentreAndNextSample)
{
    TruePeakLimiter limiter;
    limiter.prepare (48000.0, 1, 8, 16, 72, 60.0);

    for (int p = 1; p < 8; ++p)
    {
        double y = 0.0;

        for (int m = 0; m < 32; ++m)
            y += std::cos (0.3 * m) * limiter.phaseFilters[(size_t) (p - 1)][(size_t) m];

        EXPECT_NEAR (y, std::cos (0.3 * (15.0 + p / 8.0)), 2.0e-3) << p;
    }
}

TEST (TruePeakLimiter, ASecondPrepareWithFewerPhasesKeepsTheLargerBound)
{
    TruePeakLimiter limiter;
    limiter.prepare (48000.0, 2, 8, 16, 72, 60.0);
    limiter.prepare (192000.0, 2, 1, 16, 288, 60.0);
    EXPECT_NEAR (limiter.overshootBound, 2.5098f, 1.0e-4f);
}

TEST (TruePeakLimiter, QuietSignalIsAnExactDelayedCopy)
{
    for (const auto& config : configs)
    {
        SCOPED_TRACE (config.name);
        TruePeakLimiter limiter;
        prepare (limiter, config, 2, 0.9f);
        Signal signal = mixedMaterial (30000, 1);

        for (auto& channel : signal)
            for (auto& x : channel)
                x = std::clamp (x, -0.95f, 0.95f);      // every true peak stays under 0.9 / 0.95 x 0.95 ... below

        for (auto& channel : signal)
            for (auto& x : channel)
                x *= 0.5f;

        const auto input = signal;
        runInBlocks (limiter, signal, 1000);

        const size_t delay = (size_t) limiter.getLatencySamples();
        EXPECT_EQ (delay, config.phases > 1 ? (size_t) (16 + config.lookahead) : (size_t) config.lookahead);

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < input[c].size(); ++i)
                ASSERT_EQ (signal[c][i], i < delay ? 0.0f : input[c][i - delay]) << "channel " << c << " sample " << i;
    }
}

TEST (TruePeakLimiter, ImpulseLeavesAtTheThresholdAfterTheLatency)
{
    // The main limiter at 48 kHz and 1x with threshold 0.5: 1.0 in silence
    // comes out 88 samples later at exactly 0.5, and nothing else does.
    TruePeakLimiter limiter;
    prepare (limiter, configs[0], 1, 0.5f);
    Signal signal { constant (4000, 0.0f) };
    signal[0][100] = 1.0f;
    runInBlocks (limiter, signal, 4000);

    for (size_t i = 0; i < signal[0].size(); ++i)
        ASSERT_EQ (signal[0][i], i == 188 ? 0.5f : 0.0f) << i;
}

TEST (TruePeakLimiter, GainDropsAheadOfAPeakAndRecoversToExactlyOne)
{
    // A steady 0.01 shows the applied gain. The gain first dips on the 73rd
    // sample before the peak leaves (when the peak reaches the window next
    // to the centre), and after the release it is exactly 1 again: the
    // output is the input, bit for bit.
    TruePeakLimiter limiter;
    prepare (limiter, configs[0], 1, 0.5f);
    Signal signal { constant (96000, 0.01f) };
    signal[0][1000] = 1.0f;
    runInBlocks (limiter, signal, 512);

    const size_t out = 1000 + 88;
    EXPECT_EQ (signal[0][out - 74], 0.01f);
    EXPECT_LT (signal[0][out - 73], 0.01f);
    EXPECT_NEAR (signal[0][out], 0.5f, 1.0e-6f);
    EXPECT_LT (signal[0][out + 200], 0.01f);

    for (size_t i = 48000; i < signal[0].size(); ++i)
        ASSERT_EQ (signal[0][i], 0.01f) << i;

    EXPECT_EQ (limiter.gain, 1.0f);
}

TEST (TruePeakLimiter, QuietChunksAfterLimitingPassAsAPureDelay)
{
    // After a limited chunk, quiet chunks remember their own peak and, once
    // the gain is back at 1, skip the per-sample work (the box position
    // only moves when a chunk is processed in full).
    TruePeakLimiter limiter;
    prepare (limiter, configs[0], 1, 0.5f);
    Signal loud { constant (512, 0.9f) };
    runInBlocks (limiter, loud, 512);
    EXPECT_GT (limiter.prevChunkPeak, 0.5f / limiter.overshootBound);

    Signal quiet { constant (48000, 0.1f) };
    runInBlocks (limiter, quiet, 256);
    EXPECT_EQ (limiter.prevChunkPeak, 0.1f);
    EXPECT_EQ (limiter.gain, 1.0f);

    const int boxPosition = limiter.boxPosition;
    Signal more { constant (256, 0.1f) };
    runInBlocks (limiter, more, 256);
    EXPECT_EQ (limiter.boxPosition, boxPosition);
    EXPECT_EQ (more[0], constant (256, 0.1f));
}

TEST (TruePeakLimiter, MatchesThePlainPerSampleFormBitForBit)
{
    const Signal input = mixedMaterial (72000, 21);
    const float thresholds[] { 0.5f, 0.7f, 0.25f, 0.99f };

    for (const auto& config : configs)
    {
        SCOPED_TRACE (config.name);
        ReferenceLimiter reference (config.sampleRate, 2, config.phases, 16, config.lookahead, config.releaseMs);
        TruePeakLimiter limiter;
        prepare (limiter, config, 2, thresholds[0]);
        Signal expected = input, actual = input;

        // The threshold moves between blocks, as in the live chain.
        const int blockSize = 3000;
        float* channels[2];

        for (int start = 0, block = 0; start < 72000; start += blockSize, ++block)
        {
            const float threshold = thresholds[(block / 4) % 4];
            reference.threshold = threshold;
            reference.process (expected, (size_t) start, (size_t) blockSize);

            limiter.threshold = threshold;
            channels[0] = actual[0].data() + start;
            channels[1] = actual[1].data() + start;
            limiter.process (juce::dsp::AudioBlock<float> (channels, 2, (size_t) blockSize));
        }

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < input[c].size(); ++i)
                ASSERT_EQ (actual[c][i], expected[c][i]) << "channel " << c << " sample " << i;
    }
}

TEST (TruePeakLimiter, ProcessChunkRunsTheFullAlgorithmWithTheSameOutput)
{
    // processChunk never takes the pure-delay shortcut; the shortcut must
    // not change a sample, before, between or after limited stretches.
    const Signal input = mixedMaterial (40000, 6);

    for (const auto& config : configs)
    {
        SCOPED_TRACE (config.name);
        TruePeakLimiter shortcut, full;
        prepare (shortcut, config, 2, 0.5f);
        prepare (full, config, 2, 0.5f);

        Signal expected = input, actual = input;
        runInBlocks (shortcut, expected, 1000);
        float* channels[] { actual[0].data(), actual[1].data() };
        full.processChunk (juce::dsp::AudioBlock<float> (channels, 2, actual[0].size()));

        EXPECT_NE (expected, input);
        EXPECT_EQ (actual, expected);
    }
}

TEST (TruePeakLimiter, BlockSizeDoesNotChangeTheOutput)
{
    const Signal input = mixedMaterial (40000, 4);

    for (const auto& config : configs)
    {
        SCOPED_TRACE (config.name);
        const auto outputs = outputsForBlockSizes<TruePeakLimiter> (input, [&config] (TruePeakLimiter& limiter)
        {
            prepare (limiter, config, 2, 0.5f);
        });

        EXPECT_EQ (outputs[0], outputs[1]);
        EXPECT_EQ (outputs[0], outputs[2]);
    }
}

TEST (TruePeakLimiter, SilenceGivesExactZeros)
{
    for (const auto& config : configs)
    {
        SCOPED_TRACE (config.name);
        TruePeakLimiter limiter;
        prepare (limiter, config, 2, 0.5f);

        // Also after limited material, once it has left the delay.
        Signal loud = mixedMaterial (30000, 8);
        runInBlocks (limiter, loud, 512);
        limiter.reset();

        Signal silence (2, constant (5000, 0.0f));
        runInBlocks (limiter, silence, 300);
        EXPECT_EQ (silence, Signal (2, constant (5000, 0.0f)));
    }
}

TEST (TruePeakLimiter, ResetReturnsToThePreparedState)
{
    TruePeakLimiter used, fresh;
    prepare (used, configs[0], 2, 0.4f);
    prepare (fresh, configs[0], 2, 0.4f);

    Signal loud = mixedMaterial (20000, 2);
    runInBlocks (used, loud, 1000);
    used.reset();
    EXPECT_EQ (used.gain, 1.0f);
    EXPECT_EQ (used.sampleCounter, 0);
    EXPECT_EQ (used.boxSum, 72.0);

    Signal a = mixedMaterial (20000, 3), b = a;
    runInBlocks (used, a, 1000);
    runInBlocks (fresh, b, 1000);
    EXPECT_EQ (a, b);
}

TEST (TruePeakLimiter, ChannelsBeyondThePreparedOnesAreUntouched)
{
    TruePeakLimiter limiter;
    prepare (limiter, configs[0], 1, 0.3f);
    Signal signal = mixedMaterial (20000, 6);
    const auto input = signal;
    runInBlocks (limiter, signal, 1000);

    EXPECT_NE (signal[0], input[0]);
    EXPECT_EQ (signal[1], input[1]);
}

TEST (TruePeakLimiter, GainsAHairUnderOneDoNotSlipPastTheShortcut)
{
    // A sample a hair over the threshold leaves gains of 1 - 1.2e-7 in the
    // box, too little to fail the box-sum test. With 37-sample blocks a
    // quiet chunk starts while five of them are still in the box: it must
    // be processed in full like the algorithm does, which leaves nothing
    // but unity gains, and not passed as a delay that leaves them stale for
    // the next limiting to trip over.
    const auto& config = configs[3];
    const size_t spike = 37 * 20 - 60;
    Signal signal { constant (37 * 21, 0.1f) };
    signal[0][spike] = std::nextafter (0.5f, 1.0f);

    TruePeakLimiter limiter;
    prepare (limiter, config, 1, 0.5f);
    runInBlocks (limiter, signal, 37);

    EXPECT_LT (signal[0][spike + 30], 0.1f);
    EXPECT_EQ (limiter.boxRing, constant (24, 1.0f));
    EXPECT_EQ (limiter.boxSum, 24.0);
}
