#include "Bench.h"

#include "engine/SpectralDenoiser.h"

#include <cmath>
#include <cstdio>

// The engine's denoiser (learned noise, 48 kHz stereo) on one thread, in the
// engine's read blocks: the stage that bounds the measuring and render passes.
static bench::Registrar denoiserEngine ("render-denoiser", []
{
    const double rate = 48000.0;
    const int seconds = 60, block = 32640;
    const int length = seconds * (int) rate;
    std::vector<float> left ((size_t) length), right ((size_t) length);
    juce::Random random (1);
    for (int i = 0; i < length; ++i)
    {
        const float speech = 0.3f * (float) std::sin (0.05 * i) * (float) std::max (0.0, std::sin (0.0003 * i));
        left[(size_t) i] = speech + 0.003f * (2.0f * random.nextFloat() - 1.0f);
        right[(size_t) i] = 0.8f * left[(size_t) i];
    }

    {
        SpectralDenoiser denoiser;
        denoiser.prepare (rate, 2);
        denoiser.floorGain = 0.0316f;
        denoiser.voiceFloorGain = 0.1f;
        denoiser.globalNoiseProfile.assign ((size_t) denoiser.numBins, 0.05f);

        auto l = left, r = right;
        const double s = bench::secondsFor ([&]
        {
            for (int pos = 0; pos < length; pos += block)
            {
                float* channels[] = { l.data() + pos, r.data() + pos };
                denoiser.process (channels, 2, std::min (block, length - pos));
            }
        });
        std::printf ("  %.3f s for %d s of audio (%.0fx real time)\n", s, seconds, seconds / s);
    }
});
