#include "Bench.h"

#include "engine/SpectralDenoiser.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdio>

// The engine's denoiser (learned noise, 48 kHz stereo) in the engine's read
// blocks, on one thread: the time of each of its three steps per frame. The
// gain rule is the step no pass can share out among threads.
static bench::Registrar denoiserSteps ("render-denoiser", []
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

    SpectralDenoiser denoiser;
    denoiser.prepare (rate, 2);
    denoiser.floorGain = 0.0316f;
    denoiser.voiceFloorGain = 0.1f;
    denoiser.globalNoiseProfile.assign ((size_t) denoiser.numBins, 0.05f);

    SpectralDenoiser::Frames frames;
    frames.allocate (denoiser, block);
    double analysing = 0.0, gains = 0.0, synthesising = 0.0;
    int64_t frameCount = 0;

    for (int pos = 0; pos < length; pos += block)
    {
        float* channels[] = { left.data() + pos, right.data() + pos };
        const int n = std::min (block, length - pos);
        analysing += bench::secondsFor ([&] { denoiser.analyse (channels, 2, n, nullptr, nullptr, frames); });
        gains += bench::secondsFor ([&] { denoiser.computeGains (frames); });
        synthesising += bench::secondsFor ([&] { denoiser.synthesise (frames, channels); });
        frameCount += frames.count;
    }

    const auto perFrame = [&] (double total) { return 1.0e6 * total / (double) frameCount; };
    std::printf ("  microseconds per frame of 1024 (stereo): analyse %.2f, gain rule %.2f, synthesise %.2f\n",
                 perFrame (analysing), perFrame (gains), perFrame (synthesising));
});
