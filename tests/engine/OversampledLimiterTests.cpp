/*
 * Checks a limiter that runs at 1, 2 or 4 times the sample rate. The first tests pin its
 * structure: the latency it reports and where an impulse really lands, then silence, block
 * cutting, reset and channel count, mostly by exact comparison. The later ones drive it well over
 * its threshold and measure the result from outside. Throughout, prepare comes before setThreshold
 * and processing, and runInBlocks overwrites the signal it is given, so a test that needs the
 * input afterwards keeps a copy.
 */
#include "engine/OversampledLimiter.h"
#include "engine/EngineTestSupport.h"
#include "engine/UserChoices.h"
#include "support/SpeechFixture.h"
#include "support/TruePeakMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
using namespace enginetest;

// The oversampler's own latency, from an object made the way the limiter
// makes its own.
int oversamplerLatency (int factor)
{
    if (factor == 1)
        return 0;

    // The second argument is an exponent, not the factor: 1 stage doubles the rate, 2 stages give
    // 4x. The last argument asks for a whole-sample latency, so the rounding below only turns a
    // float into an int.
    juce::dsp::Oversampling<float> oversampler (1, factor == 2 ? 1 : 2,
                                                juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, false, true);
    oversampler.initProcessing (64);
    return (int) std::round (oversampler.getLatencyInSamples());
}

// Two channels of noise, loud (deviation 0.9) in every third stretch of
// 4000 samples and quiet (0.05) elsewhere.
Signal noiseBursts (int length, unsigned seed)
{
    return fixtures::randomMaterial (2, length, seed, [] (int, int i, auto& gauss)
    {
        // Samples 4000 to 7999 are loud, then 16000 to 19999, and so on. A signal must be longer
        // than 4000 samples to contain any loud part, and the edges make the gain both fall and
        // recover.
        return ((i / 4000) % 3 == 1 ? 0.9f : 0.05f) * gauss();
    });
}

size_t loudestSample (const std::vector<float>& v)
{
    // The strict comparison keeps the first of several equal peaks. An empty vector gives 0.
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

            // At 44.1 kHz this is 66.15, so 66 samples, and the shorter one below is 22.05, so 22.
            // The floor of 1 is not reached at these rates: 8 kHz still gives 12 and 4.
            const int lookahead15 = std::max (1, (int) std::lround (0.0015 * rate));
            const int lookahead05 = std::max (1, (int) std::lround (0.0005 * rate));
            // The main limiter counts in oversampled samples, so its lookahead grows with the
            // factor. The extra 16 samples drop out at 4x, where it has a single phase.
            const int mainDelay = (factor == 4 ? 0 : 16) + lookahead15 * factor;
            // Above 1x the main delay is brought back to the base rate, and the safety limiter's
            // 16 samples and lookahead are added there. The division leaves no remainder, since 16
            // and the scaled lookahead are both multiples of the factor.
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
    // Lookaheads are 72 and 24 samples here. 1x gives 16 + 72 = 88, 2x gives (16 + 144) / 2 = 80
    // and 4x gives 288 / 4 = 72, the last two plus 16 + 24 = 40. One object is prepared three
    // times, so a new prepare must also replace the previous factor's setup.
    limiter.prepare (48000.0, 2, 1, 512);
    EXPECT_EQ (limiter.getLatencySamples(), 88);
    limiter.prepare (48000.0, 2, 2, 512);
    EXPECT_EQ (limiter.getLatencySamples() - oversamplerLatency (2), 80 + 40);
    limiter.prepare (48000.0, 2, 4, 512);
    EXPECT_EQ (limiter.getLatencySamples() - oversamplerLatency (4), 72 + 40);
}

TEST (OversampledLimiter, FactorIsThePowerOfTwoAtOrAboveTheRequest)
{
    // The uneven requests are the telling ones: 0 is raised to 1, and 3 goes up to 4 rather than
    // down to 2.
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
            // Both impulses stay well below this threshold, so no gain reduction can move or
            // shrink the peak. Their different positions and signs show that each channel keeps
            // its own timing.
            limiter.setThreshold (0.9f);

            Signal signal (2, std::vector<float> (4000, 0.0f));
            signal[0][300] = 0.2f;
            signal[1][700] = -0.3f;
            runInBlocks (limiter, signal, 256);

            const size_t latency = (size_t) limiter.getLatencySamples();
            EXPECT_EQ (loudestSample (signal[0]), 300 + latency);
            EXPECT_EQ (loudestSample (signal[1]), 700 + latency);

            if (factor == 1)
            {
                // Without oversampling the path is a pure delay, so the sample must come back bit
                // for bit. The resampling filters above 1x alter the height slightly, hence the
                // tolerance in the other branch.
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
        limiter.setThreshold (0.5f);

        Signal signal (2, std::vector<float> (20000, 0.0f));
        runInBlocks (limiter, signal, 512);
        // Exact equality means that no filter residue, added noise or division by a zero peak may
        // show up in the output.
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
            limiter.setThreshold (0.5f);
        });

        // The comparison is exact, so delay lines, gain and filter state must carry over block
        // borders without any rounding difference. The threshold of 0.5 lies under the loud
        // bursts, which keeps the gain moving while blocks end.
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
        small.setThreshold (0.5f);
        large.setThreshold (0.5f);

        Signal a = input, b = input;
        // At 64 samples a piece, each block of 5000 needs 79 pieces, the last one holding only 8
        // samples.
        runInBlocks (small, a, 5000);
        runInBlocks (large, b, 5000);
        EXPECT_EQ (a, b);
        // Two limiters that did nothing would agree as well, so this makes sure the signal was
        // processed.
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
        used.setThreshold (0.4f);
        fresh.setThreshold (0.4f);

        Signal loud = noiseBursts (12000, 7);
        runInBlocks (used, loud, 1024);
        // Neither prepare nor setThreshold is called again, so reset must keep the settings while
        // dropping the held audio and gain. Anything left from the first noise would show against
        // the fresh limiter, because the second noise has another seed.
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
        // Prepared for one channel but handed two. The second must come back unchanged and also
        // undelayed, so it no longer lines up with the first.
        limiter.prepare (48000.0, 1, factor, 512);
        limiter.setThreshold (0.3f);
        Signal signal = noiseBursts (6000, 9);
        const auto input = signal;
        runInBlocks (limiter, signal, 512);

        EXPECT_NE (signal[0], input[0]);
        EXPECT_EQ (signal[1], input[1]);
    }
}

//==============================================================================
// The limiter's promise, measured from outside: whatever goes in, the output's
// true peak stays at or under the ceiling and no sample passes the limiter's
// threshold. The true peak is read with the tests' own 16x meter
// (support/TruePeakMeter), not with the limiter's detector.

namespace
{
using fixtures::fadedSine;

// The meter reads band-limited sines within 0.0005 dB (TruePeakMeterTests);
// this is what the assertions allow it.
constexpr double meterToleranceDb = 0.002;

// A sample may land one or two float roundings above the threshold: the
// gain is threshold / peak, rounded, times the sample, rounded.
constexpr double sampleToleranceRatio = 1.0 + 2.5e-7;

// Negative decibels relative to a sample value of 1: -6 dB is a ceiling of about 0.501.
const float ceilingsDb[] { -0.3f, -3.0f, -6.0f };

// Runs the signal through a limiter in 1024-sample blocks, followed by
// enough silence to bring out everything it holds.
Signal limit (Signal signal, double sampleRate, int factor, float threshold)
{
    OversampledLimiter limiter;
    limiter.prepare (sampleRate, (int) signal.size(), factor, 1024);
    limiter.setThreshold (threshold);

    // This has to follow prepare, which settles the latency. The output keeps its delay and is
    // longer than the input by the latency plus 256 samples, so a peak at the very end of the
    // input is still measured.
    for (auto& channel : signal)
        channel.resize (channel.size() + (size_t) limiter.getLatencySamples() + 256, 0.0f);

    runInBlocks (limiter, signal, 1024);
    return signal;
}

void expectUnderTheCeiling (const Signal& output, float ceilingDb, int factor, const std::string& what)
{
    // The limiter works with a threshold that depends on the factor, not with the ceiling itself.
    // Callers must pass limit the same value, or the sample check below measures against the wrong
    // bound.
    const float threshold = std::pow (10.0f, limiterCeilingDb (ceilingDb, factor) / 20.0f);

    for (size_t c = 0; c < output.size(); ++c)
    {
        EXPECT_LE (gainToDb (measureTruePeak (output[c])), ceilingDb + meterToleranceDb) << what << ", channel " << c;
        // The ratio is a double, so the bound is not rounded back to float. At a threshold of 0.5
        // it allows 1.25e-7, just over two float steps of 6e-8.
        EXPECT_LE (measureSamplePeak (output[c]), threshold * sampleToleranceRatio) << what << ", channel " << c;
    }
}

struct Setting
{
    double sampleRate;
    int factor;
};

// Test names may hold only letters, digits and underscores. The cast to int avoids the decimal
// point that a double would print, giving names such as 44100Hz_2x.
std::string settingName (const testing::TestParamInfo<Setting>& info)
{
    return std::to_string ((int) info.param.sampleRate) + "Hz_" + std::to_string (info.param.factor) + "x";
}

class OversampledLimiterCeiling : public testing::TestWithParam<Setting> {};
} // namespace

TEST_P (OversampledLimiterCeiling, SinesFrom100HzTo17kHzDriven1And12DbIn)
{
    const auto [sampleRate, factor] = GetParam();

    for (float ceilingDb : ceilingsDb)
    {
        for (double frequency : { 100.0, 500.0, 1000.0, 3000.0, 5000.0, 7000.0, 9000.0, 11000.0, 13000.0, 15000.0, 16000.0, 17000.0 })
        {
            for (double driveDb : { 1.0, 12.0 })
            {
                // Drive is counted from the ceiling: -3 dB with 12 dB of drive is an amplitude of
                // 10^(9/20), about 2.82. Each sine lasts 0.2 s, 9600 samples at 48 kHz.
                const auto input = fadedSine (sampleRate, frequency, std::pow (10.0, (ceilingDb + driveDb) / 20.0), (int) (0.2 * sampleRate));
                const auto output = limit (input, sampleRate, factor, std::pow (10.0f, limiterCeilingDb (ceilingDb, factor) / 20.0f));
                expectUnderTheCeiling (output, ceilingDb, factor,
                                       std::to_string (frequency) + " Hz, ceiling " + std::to_string (ceilingDb) + " dB, drive " + std::to_string (driveDb) + " dB");
            }
        }
    }
}

TEST_P (OversampledLimiterCeiling, SpeechDriven12DbIn)
{
    const auto [sampleRate, factor] = GetParam();
    const auto speech = makeSpeech (sampleRate);
    // At least one second of speech is required. Stopping here also keeps an empty recording from
    // reaching the division by its peak below.
    ASSERT_GT (speech.size(), (size_t) sampleRate) << "espeak-ng and sox make the speech";

    for (float ceilingDb : ceilingsDb)
    {
        // Sample peak 12 dB over the threshold; the second channel a little
        // later and weaker, as from a second microphone.
        const float threshold = std::pow (10.0f, limiterCeilingDb (ceilingDb, factor) / 20.0f);
        // 12 dB is a factor of about 3.98, so the loudest speech sample lands at 3.98 times the
        // threshold whatever level the recording had.
        const float gain = threshold * std::pow (10.0f, 12.0f / 20.0f) / measureSamplePeak (speech);
        Signal input (2, std::vector<float> (speech.size(), 0.0f));

        for (size_t i = 0; i < speech.size(); ++i)
        {
            input[0][i] = gain * speech[i];
            // The delay is 7 samples, about 0.15 ms at 48 kHz. The test on i comes first because i
            // - 7 is unsigned and would wrap to a huge index.
            input[1][i] = i >= 7 ? 0.7f * gain * speech[i - 7] : 0.0f;
        }

        const auto output = limit (input, sampleRate, factor, threshold);
        expectUnderTheCeiling (output, ceilingDb, factor, "ceiling " + std::to_string (ceilingDb) + " dB");

        // It limits, it does not mute: the loudest passages come out within
        // a fraction of a dB of the ceiling.
        EXPECT_GT (gainToDb (measureTruePeak (output[0])), ceilingDb - 0.5);
    }
}

// Both parameterised tests run once for each of these six pairs.
INSTANTIATE_TEST_SUITE_P (RatesAndFactors, OversampledLimiterCeiling,
                          testing::Values (Setting { 44100.0, 1 }, Setting { 44100.0, 2 }, Setting { 44100.0, 4 },
                                           Setting { 48000.0, 1 }, Setting { 48000.0, 2 }, Setting { 48000.0, 4 }),
                          settingName);
