#include "Bench.h"

#include "engine/OversampledLimiter.h"
#include "engine/SoftClipper.h"
#include "engine/TruePeakLimiter.h"
#include "engine/TubeBrightness.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

// Throughput of the output stages (soft clipper, tube, limiters) on two
// minutes of 48 kHz stereo in the render pass's 32640-sample blocks, as a
// multiple of real time. "speech" is a synthetic talker whose peaks are
// driven into the knee and the ceiling as the render drives them; "quiet"
// is the same 20 dB down, where the stages take their shortcuts.
namespace
{
constexpr double rate = 48000.0;
constexpr int seconds = 120;
constexpr int block = 32640;
using Signal = std::vector<std::vector<float>>;

// Voiced syllables (a gliding pitch with 40 harmonics), hiss for the
// fricatives and pauses with a faint noise floor, peak 1.0.
Signal syntheticSpeech (float gain)
{
    juce::Random random (1);
    Signal signal (2, std::vector<float> ((size_t) (rate * seconds)));
    double phase = 0.0;

    for (size_t i = 0; i < signal[0].size(); ++i)
    {
        const double t = (double) i / rate;
        const double syllable = std::fmod (t * 4.0, 1.0);
        const bool pause = std::fmod (t, 3.0) > 2.2;
        const double envelope = pause ? 0.0 : std::pow (std::sin (M_PI * syllable), 2.0);
        const double pitch = 120.0 + 40.0 * std::sin (2.0 * M_PI * 0.7 * t);
        phase += 2.0 * M_PI * pitch / rate;

        double voiced = 0.0;
        for (int k = 1; k <= 40; ++k)
            voiced += std::sin (k * phase) / (k < 4 ? 1.0 : (double) k / 3.0);

        const double hiss = syllable > 0.8 ? 0.6 * (2.0 * random.nextDouble() - 1.0) : 0.0;
        const double floor = 0.001 * (2.0 * random.nextDouble() - 1.0);
        const float x = (float) (0.15 * envelope * (voiced + hiss) + floor);
        signal[0][i] = gain * x;
        signal[1][i] = gain * 0.8f * x;
    }

    float peak = 0.0f;
    for (auto& channel : signal)
        for (float x : channel)
            peak = std::max (peak, std::abs (x));

    for (auto& channel : signal)
        for (auto& x : channel)
            x *= gain / peak;

    return signal;
}

double timesRealTime (Signal signal, const std::function<void (float* const*, int)>& processBlock)
{
    const int length = (int) signal[0].size();
    const double elapsed = bench::secondsFor ([&]
    {
        for (int pos = 0; pos < length; pos += block)
        {
            float* pointers[] = { signal[0].data() + pos, signal[1].data() + pos };
            processBlock (pointers, std::min (block, length - pos));
        }
    });

    return seconds / elapsed;
}

void report (const char* name, const std::function<std::function<void (float* const*, int)>()>& makeStage)
{
    static const Signal speech = syntheticSpeech (1.0f);
    static const Signal quiet = syntheticSpeech (0.1f);
    const double loud = timesRealTime (speech, makeStage());
    const double soft = timesRealTime (quiet, makeStage());
    std::printf ("%-34s %8.0fx real time (speech) %8.0fx (quiet)\n", name, loud, soft);
    std::fflush (stdout);
}

// What the render gives the stages: the clipper's knee 1.8 dB under the
// speech peaks, the limiter's threshold 1 dB under them.
constexpr float kneeDb = -1.8f;
const float threshold = std::pow (10.0f, -1.0f / 20.0f);

const bench::Registrar clipper ("output-stages-clipper", []
{
    for (int factor : { 1, 2, 4 })
    {
        const auto name = "SoftClipper " + std::to_string (factor) + "x";
        report (name.c_str(), [factor]
        {
            auto stage = std::make_shared<SoftClipper>();
            stage->prepare (2, factor);
            stage->setKneeDb (kneeDb);
            return [stage] (float* const* ch, int n) { stage->process (ch, 2, n); };
        });
    }
});

const bench::Registrar tube ("output-stages-tube", []
{
    report ("TubeBrightness (no oversampling)", []
    {
        auto stage = std::make_shared<TubeBrightness>();
        stage->prepare (rate, 2);
        return [stage] (float* const* ch, int n) { stage->process (ch, 2, n); };
    });
});

const bench::Registrar limiters ("output-stages-limiter", []
{
    // The main limiter alone, in the configuration and at the rate it runs
    // at for each factor (fed base-rate material, so the figure is per
    // second of its own rate's audio, scaled to the base rate).
    for (int factor : { 1, 2, 4 })
    {
        const auto name = "TruePeakLimiter (main) " + std::to_string (factor) + "x";
        report (name.c_str(), [factor]
        {
            auto stage = std::make_shared<TruePeakLimiter>();
            stage->prepare (rate * factor, 2, factor == 1 ? 8 : (factor == 2 ? 4 : 1), 16, 72 * factor, 60.0);
            stage->threshold = threshold;
            return [stage, factor] (float* const* ch, int n)
            {
                // factor x the samples per base-rate block
                for (int r = 0; r < factor; ++r)
                    stage->process (juce::dsp::AudioBlock<float> (ch, 2, (size_t) n));
            };
        });
    }

    for (int factor : { 1, 2, 4 })
    {
        const auto name = "OversampledLimiter " + std::to_string (factor) + "x";
        report (name.c_str(), [factor]
        {
            auto stage = std::make_shared<OversampledLimiter>();
            stage->prepare (rate, 2, factor, block);
            stage->setThreshold (threshold);
            return [stage] (float* const* ch, int n) { stage->process (juce::dsp::AudioBlock<float> (ch, 2, (size_t) n)); };
        });
    }
});
} // namespace
