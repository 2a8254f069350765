#include "engine/OversampledLimiter.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using namespace enginetest;

void setThreshold (OversampledLimiter& limiter, float threshold)
{
    limiter.mainLimiter.threshold = threshold;
    limiter.safetyLimiter.threshold = threshold;
}

// The oversampler's own latency, from an object made the way the limiter
// makes its own.
int oversamplerLatency (int factor)
{
    if (factor == 1)
        return 0;

    juce::dsp::Oversampling<float> oversampler (1, factor == 2 ? 1 : 2,
                                                juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, false, true);
    oversampler.initProcessing (64);
    return (int) std::round (oversampler.getLatencyInSamples());
}

Signal noiseBursts (int length, unsigned seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    Signal signal (2, std::vector<float> ((size_t) length, 0.0f));

    for (auto& channel : signal)
        for (int i = 0; i < length; ++i)
            channel[(size_t) i] = ((i / 4000) % 3 == 1 ? 0.9f : 0.05f) * gauss (rng);

    return signal;
}

size_t loudestSample (const std::vector<float>& v)
{
    size_t best = 0;

    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs (v[i]) > std::abs (v[best]))
            best = i;

    return best;
}
} // namespace

TEST (OversampledLimiter, LatencyPerRateAndFactor)
{
    for (double rate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        for (int factor : { 1, 2, 4 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (factor) + "x");
            OversampledLimiter limiter;
            limiter.prepare (rate, 2, factor, 512);

            const int lookahead15 = std::max (1, (int) std::lround (0.0015 * rate));
            const int lookahead05 = std::max (1, (int) std::lround (0.0005 * rate));
            const int mainDelay = (factor == 4 ? 0 : 16) + lookahead15 * factor;
            const int expected = factor == 1 ? mainDelay
                                             : mainDelay / factor + 16 + lookahead05 + oversamplerLatency (factor);

            EXPECT_EQ (limiter.factor, factor);
            EXPECT_EQ (limiter.mainLimiter.phases, factor == 1 ? 8 : (factor == 2 ? 4 : 1));
            EXPECT_EQ (limiter.mainLimiter.lookahead, lookahead15 * factor);
            EXPECT_EQ (limiter.getLatencySamples(), expected);
            EXPECT_EQ (limiter.oversampler != nullptr, factor > 1);

            if (factor > 1)
            {
                EXPECT_EQ (limiter.safetyLimiter.phases, 8);
                EXPECT_EQ (limiter.safetyLimiter.lookahead, lookahead05);
            }
        }
    }

    // The figures at 48 kHz, without the oversampler's share.
    OversampledLimiter limiter;
    limiter.prepare (48000.0, 2, 1, 512);
    EXPECT_EQ (limiter.getLatencySamples(), 88);
    limiter.prepare (48000.0, 2, 2, 512);
    EXPECT_EQ (limiter.getLatencySamples() - oversamplerLatency (2), 80 + 40);
    limiter.prepare (48000.0, 2, 4, 512);
    EXPECT_EQ (limiter.getLatencySamples() - oversamplerLatency (4), 72 + 40);
}

TEST (OversampledLimiter, FactorIsThePowerOfTwoAtOrAboveTheRequest)
{
    const struct
    {
        int requested, factor, mainPhases;
    } cases[] { { 0, 1, 8 }, { 1, 1, 8 }, { 2, 2, 4 }, { 3, 4, 1 }, { 4, 4, 1 } };

    for (const auto& c : cases)
    {
        OversampledLimiter limiter;
        limiter.prepare (48000.0, 1, c.requested, 256);
        EXPECT_EQ (limiter.factor, c.factor) << c.requested;
        EXPECT_EQ (limiter.mainLimiter.phases, c.mainPhases) << c.requested;
    }
}

TEST (OversampledLimiter, ImpulsePeaksExactlyAtTheReportedLatency)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int factor : { 1, 2, 4 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (factor) + "x");
            OversampledLimiter limiter;
            limiter.prepare (rate, 2, factor, 256);
            setThreshold (limiter, 0.9f);

            Signal signal (2, std::vector<float> (4000, 0.0f));
            signal[0][300] = 0.2f;
            signal[1][700] = -0.3f;
            runInBlocks (limiter, signal, 256);

            const size_t latency = (size_t) limiter.getLatencySamples();
            EXPECT_EQ (loudestSample (signal[0]), 300 + latency);
            EXPECT_EQ (loudestSample (signal[1]), 700 + latency);

            if (factor == 1)
            {
                EXPECT_EQ (signal[0][300 + latency], 0.2f);
                EXPECT_EQ (signal[1][700 + latency], -0.3f);
            }
            else
            {
                EXPECT_NEAR (signal[0][300 + latency], 0.2f, 0.01f);
            }
        }
    }
}

TEST (OversampledLimiter, SilenceGivesExactZeros)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        OversampledLimiter limiter;
        limiter.prepare (48000.0, 2, factor, 512);
        setThreshold (limiter, 0.5f);

        Signal signal (2, std::vector<float> (20000, 0.0f));
        runInBlocks (limiter, signal, 512);
        EXPECT_EQ (signal, Signal (2, std::vector<float> (20000, 0.0f)));
    }
}

TEST (OversampledLimiter, BlockSizeDoesNotChangeTheOutput)
{
    const Signal input = noiseBursts (24000, 3);

    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        const auto outputs = outputsForBlockSizes<OversampledLimiter> (input, [factor] (OversampledLimiter& limiter)
        {
            limiter.prepare (48000.0, 2, factor, 4096);
            setThreshold (limiter, 0.5f);
        });

        EXPECT_EQ (outputs[0], outputs[1]);
        EXPECT_EQ (outputs[0], outputs[2]);
    }
}

TEST (OversampledLimiter, BlocksLongerThanPreparedGoThroughInPieces)
{
    // Prepared for 64 samples, handed 5000 at once: the same output as a
    // limiter prepared for the whole block.
    const Signal input = noiseBursts (15000, 5);

    for (int factor : { 2, 4 })
    {
        SCOPED_TRACE (factor);
        OversampledLimiter small, large;
        small.prepare (48000.0, 2, factor, 64);
        large.prepare (48000.0, 2, factor, 5000);
        setThreshold (small, 0.5f);
        setThreshold (large, 0.5f);

        Signal a = input, b = input;
        runInBlocks (small, a, 5000);
        runInBlocks (large, b, 5000);
        EXPECT_EQ (a, b);
        EXPECT_NE (a, input);
    }
}

TEST (OversampledLimiter, ResetReturnsToSilence)
{
    for (int factor : { 1, 4 })
    {
        SCOPED_TRACE (factor);
        OversampledLimiter used, fresh;
        used.prepare (44100.0, 2, factor, 1024);
        fresh.prepare (44100.0, 2, factor, 1024);
        setThreshold (used, 0.4f);
        setThreshold (fresh, 0.4f);

        Signal loud = noiseBursts (12000, 7);
        runInBlocks (used, loud, 1024);
        used.reset();

        Signal a = noiseBursts (12000, 8), b = a;
        runInBlocks (used, a, 1024);
        runInBlocks (fresh, b, 1024);
        EXPECT_EQ (a, b);
    }
}

TEST (OversampledLimiter, ChannelsBeyondThePreparedOnesAreUntouched)
{
    for (int factor : { 1, 2 })
    {
        OversampledLimiter limiter;
        limiter.prepare (48000.0, 1, factor, 512);
        setThreshold (limiter, 0.3f);
        Signal signal = noiseBursts (6000, 9);
        const auto input = signal;
        runInBlocks (limiter, signal, 512);

        EXPECT_NE (signal[0], input[0]);
        EXPECT_EQ (signal[1], input[1]);
    }
}
