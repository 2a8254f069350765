// The limiter's promise, measured from outside: whatever goes in, the output's
// true peak stays at or under the ceiling and no sample passes the limiter's
// threshold. The true peak is read with the tests' own 16x meter
// (support/TruePeakMeter), not with the limiter's detector.

#include "engine/OversampledLimiter.h"
#include "engine/EngineTestSupport.h"
#include "support/SpeechFixture.h"
#include "support/TruePeakMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
using enginetest::Signal;

// The meter reads band-limited sines within 0.0005 dB (checked below); this
// is what the assertions allow it.
constexpr double meterToleranceDb = 0.002;

// A sample may land one or two float roundings above the threshold: the
// gain is threshold / peak, rounded, times the sample, rounded.
constexpr double sampleToleranceRatio = 1.0 + 2.5e-7;

const float ceilingsDb[] { -0.3f, -3.0f, -6.0f };

// The thresholds the render pass and the live chain give both limiters.
float thresholdDbFor (float ceilingDb, int factor)
{
    return ceilingDb - (factor > 1 ? 0.03f : 0.07f);
}

// Runs the signal through a limiter in 1024-sample blocks, followed by
// enough silence to bring out everything it holds.
Signal limit (Signal signal, double sampleRate, int factor, float threshold)
{
    OversampledLimiter limiter;
    limiter.prepare (sampleRate, (int) signal.size(), factor, 1024);
    limiter.mainLimiter.threshold = threshold;
    limiter.safetyLimiter.threshold = threshold;

    for (auto& channel : signal)
        channel.resize (channel.size() + (size_t) limiter.getLatencySamples() + 256, 0.0f);

    enginetest::runInBlocks (limiter, signal, 1024);
    return signal;
}

// A sine with 5 ms raised-cosine fades at both ends, so that it stays band
// limited; the second channel is weaker and out of phase with the first.
Signal fadedSine (double sampleRate, double frequency, double amplitude, int length)
{
    Signal signal (2, std::vector<float> ((size_t) length));
    const int fade = (int) (0.005 * sampleRate);

    for (int i = 0; i < length; ++i)
    {
        const int edge = std::min (i, length - 1 - i);
        const double envelope = edge < fade ? 0.5 - 0.5 * std::cos (M_PI * edge / fade) : 1.0;
        const double angle = 2.0 * M_PI * frequency * i / sampleRate;
        signal[0][(size_t) i] = (float) (amplitude * envelope * std::sin (angle + 0.3));
        signal[1][(size_t) i] = (float) (0.8 * amplitude * envelope * std::sin (angle + 1.7));
    }

    return signal;
}

void expectUnderTheCeiling (const Signal& output, float ceilingDb, int factor, const std::string& what)
{
    const float threshold = std::pow (10.0f, thresholdDbFor (ceilingDb, factor) / 20.0f);

    for (size_t c = 0; c < output.size(); ++c)
    {
        EXPECT_LE (gainToDb (measureTruePeak (output[c])), ceilingDb + meterToleranceDb) << what << ", channel " << c;
        EXPECT_LE (measureSamplePeak (output[c]), threshold * sampleToleranceRatio) << what << ", channel " << c;
    }
}

struct Setting
{
    double sampleRate;
    int factor;
};

std::string settingName (const testing::TestParamInfo<Setting>& info)
{
    return std::to_string ((int) info.param.sampleRate) + "Hz_" + std::to_string (info.param.factor) + "x";
}

class TruePeakPromise : public testing::TestWithParam<Setting> {};
} // namespace

TEST (TruePeakMeter, ReadsBandLimitedSinesExactly)
{
    for (double sampleRate : { 44100.0, 48000.0 })
    {
        for (double frequency = 100.0; frequency <= 17500.0; frequency += 777.7)
        {
            const auto sine = fadedSine (sampleRate, frequency, 0.5, 4000);
            EXPECT_NEAR (gainToDb (measureTruePeak (sine[0]) / 0.5), 0.0, 0.0005) << frequency << " Hz at " << sampleRate;
        }
    }

    // Two samples at 0.707 with a peak of 1.0 between them.
    std::vector<float> quarterRate (4000);
    for (size_t i = 0; i < quarterRate.size(); ++i)
        quarterRate[i] = (float) std::sin (M_PI / 2.0 * (double) i + M_PI / 4.0) * (float) (0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / 4000.0));

    EXPECT_NEAR (measureSamplePeak (quarterRate), 0.7071f, 1.0e-3f);
    EXPECT_NEAR (measureTruePeak (quarterRate), 1.0f, 1.0e-3f);
}

TEST_P (TruePeakPromise, SinesFrom100HzTo17kHzDriven1And12DbIn)
{
    const auto [sampleRate, factor] = GetParam();

    for (float ceilingDb : ceilingsDb)
    {
        for (double frequency : { 100.0, 500.0, 1000.0, 3000.0, 5000.0, 7000.0, 9000.0, 11000.0, 13000.0, 15000.0, 16000.0, 17000.0 })
        {
            for (double driveDb : { 1.0, 12.0 })
            {
                const auto input = fadedSine (sampleRate, frequency, std::pow (10.0, (ceilingDb + driveDb) / 20.0), (int) (0.2 * sampleRate));
                const auto output = limit (input, sampleRate, factor, std::pow (10.0f, thresholdDbFor (ceilingDb, factor) / 20.0f));
                expectUnderTheCeiling (output, ceilingDb, factor,
                                       std::to_string (frequency) + " Hz, ceiling " + std::to_string (ceilingDb) + " dB, drive " + std::to_string (driveDb) + " dB");
            }
        }
    }
}

TEST_P (TruePeakPromise, SpeechDriven12DbIn)
{
    const auto [sampleRate, factor] = GetParam();
    const auto speech = makeSpeech (sampleRate);
    ASSERT_GT (speech.size(), (size_t) sampleRate) << "espeak-ng and sox make the speech";

    for (float ceilingDb : ceilingsDb)
    {
        // Sample peak 12 dB over the threshold; the second channel a little
        // later and weaker, as from a second microphone.
        const float threshold = std::pow (10.0f, thresholdDbFor (ceilingDb, factor) / 20.0f);
        const float gain = threshold * std::pow (10.0f, 12.0f / 20.0f) / measureSamplePeak (speech);
        Signal input (2, std::vector<float> (speech.size(), 0.0f));

        for (size_t i = 0; i < speech.size(); ++i)
        {
            input[0][i] = gain * speech[i];
            input[1][i] = i >= 7 ? 0.7f * gain * speech[i - 7] : 0.0f;
        }

        const auto output = limit (input, sampleRate, factor, threshold);
        expectUnderTheCeiling (output, ceilingDb, factor, "ceiling " + std::to_string (ceilingDb) + " dB");

        // It limits, it does not mute: the loudest passages come out within
        // a fraction of a dB of the ceiling.
        EXPECT_GT (gainToDb (measureTruePeak (output[0])), ceilingDb - 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P (RatesAndFactors, TruePeakPromise,
                          testing::Values (Setting { 44100.0, 1 }, Setting { 44100.0, 2 }, Setting { 44100.0, 4 },
                                           Setting { 48000.0, 1 }, Setting { 48000.0, 2 }, Setting { 48000.0, 4 }),
                          settingName);
