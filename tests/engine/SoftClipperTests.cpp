/*
 * Pins SoftClipper down from several sides: its curve in decibels, its delay and filters, and its
 * output against a plain reference. The audio tests prepare a clipper for a channel count and
 * factor, set the knee, run samples through it in place and compare the result. At factor 1 the
 * curve acts on the samples alone with no delay; at 2 and 4 peaks between samples count too and
 * the output comes 32 samples late, which the comparisons have to allow for. State lasts from
 * block to block, so unrelated audio needs a reset or a new clipper.
 */
#include "engine/SoftClipper.h"
#include "engine/ReferenceClipper.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using namespace enginetest;
using fixtures::randomMaterial;

// Two channels of material that keeps crossing the knee in every way: quiet
// noise, sines swelling far above the knee, single spikes, loud noise bursts
// and digital silence, differently on each channel.
Signal loudMaterial (int length, unsigned seed)
{
    return randomMaterial (2, length, seed, [] (int c, int i, auto& gauss)
    {
        const double t = i / 48000.0;
        const double swell = 0.5 + 0.5 * std::sin (2.0 * M_PI * 3.0 * t);

        // The kind changes every 3000 samples and channel 1 runs one kind ahead: at sample 0
        // channel 0 has quiet noise and channel 1 the sines. A full round takes 15000 samples, so
        // the shorter signals below hold only some of the kinds.
        switch ((i / 3000 + c) % 5)
        {
            case 0:  return 0.01f * gauss();
            case 1:  return (float) (2.5 * swell * std::sin (2.0 * M_PI * (440.0 + 300.0 * c) * t)
                                     + 0.6 * std::sin (2.0 * M_PI * 9000.0 * t));
            case 2:  return i % 397 == 0 ? 3.0f : 0.02f * gauss();
            case 3:  return (float) swell * gauss();
            default: return 0.0f;
        }
    });
}

float dbOf (float gain) { return 20.0f * std::log10 (gain); }
} // namespace

TEST (SoftClipper, CurveTable)
{
    const struct
    {
        // The rows follow x * x / 3 up to 1.5 dB over the knee, then 1.5 - (3 - x) * (3 - x) / 3
        // up to 3 dB, and stay at 1.5 from there. At 2 dB over that is 1.5 - 1 / 3 = 1.1667.
        float overDb, reductionDb;
    } cases[] {
        { -3.0f, 0.0f }, { 0.0f, 0.0f }, { 0.5f, 0.0833f }, { 1.0f, 0.3333f }, { 1.5f, 0.75f },
        { 2.0f, 1.1667f }, { 2.5f, 1.4167f }, { 3.0f, 1.5f }, { 6.0f, 1.5f }, { 40.0f, 1.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.overDb);
        EXPECT_NEAR (SoftClipper::reductionDbFor (c.overDb), c.reductionDb, 1.0e-4f);

        // The same curve on samples of both signs through the factor-1 path.
        SoftClipper clipper;
        clipper.prepare (1, 1);
        clipper.setKneeDb (-6.0f);
        const float input = std::pow (10.0f, (-6.0f + c.overDb) / 20.0f);
        std::vector<float> samples { input, -input };
        float* channels[] { samples.data() };
        clipper.process (channels, 1, 2);

        EXPECT_NEAR (dbOf (samples[0] / input), -c.reductionDb, 2.0e-4f);
        EXPECT_EQ (samples[1], -samples[0]);
        EXPECT_NEAR (clipper.maxReductionDb, c.reductionDb, 2.0e-4f);
    }
}

TEST (SoftClipper, SamplesFarAboveTheKneeLoseExactlyOneAndAHalfDb)
{
    SoftClipper clipper;
    clipper.prepare (1, 1);
    clipper.setKneeDb (-10.0f);
    std::vector<float> samples { 0.5f, -0.9f, 4.0f };
    const auto input = samples;
    float* channels[] { samples.data() };
    clipper.process (channels, 1, 3);

    // The knee of -10 dB is 0.316. Even the smallest sample, 0.5 or -6.02 dB, lies 3.98 dB over
    // it, past the 3 dB where the curve levels out. A loss of 1.5 dB is 10^(-1.5 / 20) =
    // 10^-0.075, a factor of about 0.841.
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_FLOAT_EQ (samples[i], input[i] * std::pow (10.0f, -0.075f));

    EXPECT_EQ (clipper.maxReductionDb, 1.5f);
}

TEST (SoftClipper, FactorDelayAndFiltersFromTheRequest)
{
    const struct
    {
        // A request goes down to the nearest of 1, 2 and 4, and 0 counts as 1: 3 gives 2 and 8
        // gives 4.
        int requested, factor, latency;
    } cases[] { { 0, 1, 0 }, { 1, 1, 0 }, { 2, 2, 32 }, { 3, 2, 32 }, { 4, 4, 32 }, { 8, 4, 32 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        SoftClipper clipper;
        clipper.setKneeDb (-7.0f);
        clipper.prepare (3, c.requested);

        EXPECT_EQ (clipper.factor, c.factor);
        EXPECT_EQ (clipper.getLatencySamples(), c.latency);
        EXPECT_EQ (clipper.channelStates.size(), 3u);
        EXPECT_EQ (clipper.kneeDb, -7.0f);      // the knee survives prepare
        // One filter for each point between two samples; the samples themselves need none, so
        // factor 1 has no filters.
        EXPECT_EQ (clipper.interpolators.size(), (size_t) (c.factor - 1));

        if (c.factor > 1)
        {
            EXPECT_NEAR (clipper.overshootBound, 2.5098f, 1.0e-4f);
            EXPECT_EQ (clipper.decimator.size(), (size_t) (34 * c.factor));

            double dcGain = 0.0;
            for (float tap : clipper.decimator)
                dcGain += tap;
            EXPECT_NEAR (dcGain, 1.0, 1.0e-6);
        }
    }
}

TEST (SoftClipper, InterpolatorsReproduceASineBetweenTheSamples)
{
    SoftClipper clipper;
    clipper.prepare (1, 4);

    // Interpolator i on a window ending at the newest sample gives the signal
    // i / 4 of the way from window sample 15 to window sample 16.
    const double frequency = 1000.0, sampleRate = 48000.0;

    for (int i = 1; i < 4; ++i)
    {
        double y = 0.0;

        // Window and taps run in the same direction, so this is a plain dot product. For i = 2 the
        // result belongs at 15.5, the middle of samples 0 to 31.
        for (int m = 0; m < 32; ++m)
            y += std::sin (2.0 * M_PI * frequency * m / sampleRate) * clipper.interpolators[(size_t) (i - 1)][(size_t) m];

        EXPECT_NEAR (y, std::sin (2.0 * M_PI * frequency * (15.0 + i / 4.0) / sampleRate), 2.0e-3);
    }
}

TEST (SoftClipper, QuietInputIsAnExactDelayedCopy)
{
    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        SoftClipper clipper;
        clipper.prepare (2, factor);
        clipper.setKneeDb (-3.0f);

        // Everything at or below the detection level, some samples exactly on it.
        const float limit = clipper.kneeLinear / (factor > 1 ? clipper.overshootBound : 1.0f);
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> uniform (-limit, limit);
        Signal signal (2, std::vector<float> (5000));

        for (auto& channel : signal)
            for (auto& x : channel)
                x = uniform (rng);

        // Random values may miss the limit itself, so it is set by hand with both signs. Above
        // factor 1 the limit is lowered because the signal can rise higher between samples than on
        // them: a knee of -3 dB is 0.708, and 0.708 / 2.5098 gives about 0.282.
        signal[0][1000] = limit;
        signal[1][2000] = -limit;
        const auto input = signal;
        runInBlocks (clipper, signal, 512);

        const size_t delay = (size_t) clipper.getLatencySamples();

        // The equality is exact, so quiet audio has to pass by delay alone; a trip through the
        // filters would round it. The samples before the delay are the zeros of an empty delay
        // line.
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < signal[c].size(); ++i)
                ASSERT_EQ (signal[c][i], i < delay ? 0.0f : input[c][i - delay]) << "channel " << c << " sample " << i;

        EXPECT_EQ (clipper.maxReductionDb, 0.0f);
    }
}

TEST (SoftClipper, Sine997HzFollowsTheCurveBetweenTheSamples)
{
    const int length = 48000;
    const auto input = sine (48000.0, 997.0, 0.9, length);

    // The factor-1 curve applied sample by sample.
    SoftClipper plain;
    plain.prepare (1, 1);
    plain.setKneeDb (-6.0f);
    auto curved = input;
    float* plainChannels[] { curved.data() };
    plain.process (plainChannels, 1, length);

    for (int factor : { 2, 4 })
    {
        SCOPED_TRACE (factor);
        SoftClipper clipper;
        clipper.prepare (1, factor);
        clipper.setKneeDb (-6.0f);
        Signal signal { input };
        runInBlocks (clipper, signal, 4096);

        float largestDifference = 0.0f, peak = 0.0f;

        // Starting at 1000 leaves out the start, where the filters have not yet seen a full
        // window, and keeps i - 32 from going negative.
        for (int i = 1000; i < length; ++i)
        {
            largestDifference = std::max (largestDifference, std::abs (signal[0][(size_t) i] - curved[(size_t) (i - 32)]));
            peak = std::max (peak, std::abs (signal[0][(size_t) i]));
        }

        EXPECT_LT (largestDifference, 0.004f);
        // 0.9 is -0.915 dB, about 5 dB above the knee, so the peak loses the full 1.5 dB and ends
        // near -2.41.
        EXPECT_NEAR (dbOf (peak), -2.41f, 0.02f);
        EXPECT_EQ (clipper.maxReductionDb, 1.5f);
    }
}

TEST (SoftClipper, PeakBetweenTwoSamplesBelowTheKneeIsCorrectedWhenOversampling)
{
    // A 12 kHz sine at 48 kHz sampled 45 degrees off its peaks: every sample
    // is 0.707 and the peaks of 1.0 fall between them. Knee at 0.84.
    const auto input = sine (48000.0, 12000.0, 1.0, 2000, M_PI / 4.0);

    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        SoftClipper clipper;
        clipper.prepare (1, factor);
        clipper.setKneeDb (-1.5f);
        Signal signal { input };
        runInBlocks (clipper, signal, 256);

        const size_t delay = (size_t) clipper.getLatencySamples();
        float largestChange = 0.0f;

        for (size_t i = delay; i < input.size(); ++i)
            largestChange = std::max (largestChange, std::abs (signal[0][i] - input[i - delay]));

        if (factor == 1)
        {
            EXPECT_EQ (largestChange, 0.0f);
            EXPECT_EQ (clipper.maxReductionDb, 0.0f);
        }
        else
        {
            EXPECT_GT (largestChange, 0.02f);
            // The peak of 1.0 lies 1.5 dB over the knee, where the curve takes 0.75 dB; the bound
            // leaves room for filter error. The peaks fall halfway between two samples, so factor
            // 2 meets them as well.
            EXPECT_GT (clipper.maxReductionDb, 0.5f);
        }
    }
}

TEST (SoftClipper, MatchesThePlainPerSampleFormBitForBit)
{
    const Signal input = loudMaterial (48000, 11);
    const float knees[] { -6.0f, -12.0f, -1.0f, -20.0f, 0.0f };

    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        ReferenceClipper reference (2, factor, knees[0]);
        SoftClipper clipper;
        clipper.prepare (2, factor);
        Signal expected = input, actual = input;

        // The knee moves between blocks, as in the live chain.
        const int blockSize = 500;

        for (int start = 0, block = 0; start < 48000; start += blockSize, ++block)
        {
            // Both clippers get the new knee before the same block. 48000 samples make exactly 96
            // blocks of 500, so the last block ends with the signal and no pointer runs past it.
            const float knee = knees[block % 5];
            reference.setKneeDb (knee);
            reference.process (expected, (size_t) start, (size_t) blockSize);

            clipper.setKneeDb (knee);
            float* channels[] { actual[0].data() + start, actual[1].data() + start };
            clipper.process (channels, 2, blockSize);
        }

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < input[c].size(); ++i)
                ASSERT_EQ (actual[c][i], expected[c][i]) << "channel " << c << " sample " << i;

        EXPECT_EQ (clipper.maxReductionDb, reference.maxReductionDb());
        EXPECT_EQ (clipper.maxReductionDb, 1.5f);
    }
}

TEST (SoftClipper, BlockSizeDoesNotChangeTheOutput)
{
    const Signal input = loudMaterial (20000, 5);

    for (int factor : { 1, 2, 4 })
    {
        SCOPED_TRACE (factor);
        const auto outputs = outputsForBlockSizes<SoftClipper> (input, [factor] (SoftClipper& clipper)
        {
            clipper.prepare (2, factor);
            clipper.setKneeDb (-8.0f);
        });

        // Without this, a clipper that changed nothing would pass at factor 1.
        EXPECT_NE (outputs[0], input);
        EXPECT_EQ (outputs[0], outputs[1]);
        EXPECT_EQ (outputs[0], outputs[2]);
    }
}

TEST (SoftClipper, ChannelsBeyondThePreparedOnesAreUntouched)
{
    for (int factor : { 1, 4 })
    {
        SoftClipper clipper;
        clipper.prepare (1, factor);
        clipper.setKneeDb (-20.0f);
        Signal signal = loudMaterial (9000, 3);
        const auto input = signal;
        runInBlocks (clipper, signal, 1000);

        EXPECT_NE (signal[0], input[0]);
        // The unprepared channel is not even delayed, so at factor 4 it runs 32 samples ahead of
        // channel 0.
        EXPECT_EQ (signal[1], input[1]);
    }
}

TEST (SoftClipper, ResetSilencesTheDelayAndTheCorrections)
{
    SoftClipper used, fresh;
    used.prepare (2, 4);
    fresh.prepare (2, 4);
    used.setKneeDb (-10.0f);
    fresh.setKneeDb (-10.0f);

    Signal loud = loudMaterial (9000, 2);
    runInBlocks (used, loud, 4096);
    used.reset();
    EXPECT_EQ (used.maxReductionDb, 0.0f);
    // The knee is a setting, not a trace of the audio, so reset keeps it; the comparison with the
    // fresh clipper below relies on both having the same one.
    EXPECT_EQ (used.kneeDb, -10.0f);

    Signal afterReset = loudMaterial (4000, 9), expected = afterReset;
    runInBlocks (used, afterReset, 4096);
    runInBlocks (fresh, expected, 4096);
    EXPECT_EQ (afterReset, expected);
}
