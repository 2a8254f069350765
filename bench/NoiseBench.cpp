/*
 * Three registrars each set up one processor and hand report a callback that passes it a single
 * block. report builds fresh noise, times the callback over the whole signal and prints the speed
 * as a multiple of real time. Setup and noise generation stay outside the timed part.
 */
#include "Bench.h"

#include "engine/Compressor.h"
#include "engine/SpectralDenoiser.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <vector>

// Throughput of the noise-reduction classes on ten minutes of stereo noise
// at 48 kHz, in 512-sample blocks as a host would deliver them.
namespace
{
    constexpr double rate = 48000.0;
    constexpr int seconds = 600;
    constexpr int block = 512;

    std::vector<std::vector<float>> stereoNoise()
    {
        // The fixed seed gives each case the same samples; the two channels draw from it in turn,
        // so they differ.
        juce::Random random (1);
        std::vector<std::vector<float>> channels (2, std::vector<float> ((size_t) (rate * seconds)));

        for (auto& channel : channels)
            for (auto& x : channel)
                x = 0.05f * (2.0f * random.nextFloat() - 1.0f);

        return channels;
    }

    template <typename ProcessBlock>
    void report (const char* name, ProcessBlock&& processBlock)
    {
        auto channels = stereoNoise();
        const int length = (int) channels[0].size();

        const double elapsed = bench::secondsFor ([&]
        {
            for (int pos = 0; pos < length; pos += block)
            {
                float* pointers[] = { channels[0].data() + pos, channels[1].data() + pos };
                // 28,800,000 samples make exactly 56,250 blocks; the min matters only if changed
                // constants leave a short last block.
                processBlock (pointers, std::min (block, length - pos));
            }
        });

        // For example, 600 s processed in 3 s prints 200x.
        std::printf ("%s: %.2f s for %d s of stereo audio (%.0fx real time)\n",
                     name, elapsed, seconds, seconds / elapsed);
    }

    const bench::Registrar denoiserLearned ("denoiser-learned", []
    {
        SpectralDenoiser d;
        d.prepare (rate, 2);
        // std::fill sets only elements already there, so the profile needs its size before this
        // line.
        std::fill (d.globalNoiseProfile.begin(), d.globalNoiseProfile.end(), 0.5f);
        // Both hold block entries, the largest n that report passes.
        std::vector<float> gains (block, 1.0f), voices (block, 0.5f);
        report ("SpectralDenoiser, learned noise", [&] (float* const* ch, int n)
                { d.process (ch, 2, n, gains.data(), voices.data()); });
    });

    const bench::Registrar denoiserAdaptive ("denoiser-adaptive", []
    {
        SpectralDenoiser d;
        d.prepare (rate, 2);
        d.adaptiveTracking = true;
        report ("SpectralDenoiser, adaptive", [&] (float* const* ch, int n) { d.process (ch, 2, n); });
    });

    const bench::Registrar compressor ("compressor", []
    {
        Compressor c;
        c.prepare (rate);
        report ("Compressor", [&] (float* const* ch, int n) { c.process (ch, 2, n); });
    });
}
