#include "Bench.h"

#include "processor/VeldraAudioProcessor.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

// The cost of the live chain in the audio callback, at 48 kHz stereo: the
// average as a share of one core (host block 512), and the slowest single
// callback as a share of its real-time budget at block size 64, both as
// measured and with the machine's own interruptions filtered out.
// Targets: under 5 % of a core at "Ultra"; no block above 25 % of its budget.

namespace
{
constexpr double sampleRate = 48000.0;
constexpr double secondsOfAudio = 60.0;
const char* const qualityNames[] = { "Normal", "HQ", "Ultra" };

// Speech-like material: bursts of noise at varying loudness over room tone,
// some loud enough for the clipper and the limiters to work.
juce::AudioBuffer<float> makeProgramme (int numSamples)
{
    juce::AudioBuffer<float> programme (2, numSamples);
    std::mt19937 random (5);
    std::normal_distribution<float> gaussian;
    std::uniform_real_distribution<float> loudness (-30.0f, 0.0f);
    const int burst = static_cast<int> (0.25 * sampleRate);
    const int period = static_cast<int> (0.4 * sampleRate);
    float gain = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        if (i % period == 0)
            gain = 0.3f * std::pow (10.0f, loudness (random) / 20.0f);

        const float g = (i % period) < burst ? gain : 0.002f;
        const float common = gaussian (random);
        programme.setSample (0, i, g * common);
        programme.setSample (1, i, g * (0.8f * common + 0.2f * gaussian (random)));
    }

    return programme;
}

// Seconds taken by each callback after one second of warm-up.
std::vector<double> timeBlocks (int quality, int blockSize, const juce::AudioBuffer<float>& programme)
{
    VeldraAudioProcessor processor;
    auto* parameter = dynamic_cast<juce::AudioParameterChoice*> (processor.apvts.getParameter ("oversampling"));
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (quality)));
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    std::vector<double> times;
    const int warmUp = static_cast<int> (sampleRate);

    for (int pos = 0; pos + blockSize <= programme.getNumSamples(); pos += blockSize)
    {
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, programme, c, pos, blockSize);

        const double seconds = bench::secondsFor ([&] { processor.processBlock (block, midi); });

        if (pos >= warmUp)
            times.push_back (seconds);
    }

    return times;
}

double total (const std::vector<double>& times)
{
    double sum = 0.0;
    for (auto t : times)
        sum += t;
    return sum;
}
} // namespace

static bench::Registrar liveChainCost ("live chain cost", [] {
    juce::ScopedJuceInitialiser_GUI juce;
    const int numSamples = static_cast<int> ((secondsOfAudio + 1.0) * sampleRate);
    const auto programme = makeProgramme (numSamples);

    std::printf ("48 kHz stereo, %.0f s of audio per run\n", secondsOfAudio);
    std::printf ("%-8s %14s %22s %22s\n", "Quality", "block 512:", "block 64: worst block", "block 64: worst block");
    std::printf ("%-8s %14s %22s %22s\n", "", "% of a core", "% of budget, raw", "% of budget, steady");

    for (int quality = 0; quality < 3; ++quality)
    {
        const double average = total (timeBlocks (quality, 512, programme)) / secondsOfAudio;

        // The same audio three times: a block's steady cost is its fastest
        // run, which leaves out the moments the machine was busy elsewhere.
        auto steady = timeBlocks (quality, 64, programme);
        const double rawWorst = *std::max_element (steady.begin(), steady.end());

        for (int run = 0; run < 2; ++run)
        {
            const auto again = timeBlocks (quality, 64, programme);
            for (size_t i = 0; i < steady.size() && i < again.size(); ++i)
                steady[i] = std::min (steady[i], again[i]);
        }

        const double budget64 = 64.0 / sampleRate;
        std::printf ("%-8s %13.2f%% %21.1f%% %21.1f%%\n",
                     qualityNames[quality],
                     100.0 * average,
                     100.0 * rawWorst / budget64,
                     100.0 * *std::max_element (steady.begin(), steady.end()) / budget64);
        std::fflush (stdout);
    }

    std::printf ("targets: Ultra under 5 %% of a core; no block above 25 %% of its budget\n");
});
