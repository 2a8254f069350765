#pragma once

// Test signals as plain sample vectors, made in code: tones, noise and the
// mixed material the dynamics stages are driven with. The same call gives
// the same samples every time.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace fixtures
{
    // One vector of samples per channel.
    using Signal = std::vector<std::vector<float>>;

    // amplitude x sin (2 pi frequency t + phase), sampled at the rate.
    inline std::vector<float> sine (double sampleRate, double frequency, double amplitude, int length, double phase = 0.0)
    {
        std::vector<float> v ((size_t) length);

        for (int i = 0; i < length; ++i)
            v[(size_t) i] = (float) (amplitude * std::sin (2.0 * M_PI * frequency * i / sampleRate + phase));

        return v;
    }

    // Uniform white noise in -amplitude .. amplitude, the same for the same seed.
    inline std::vector<float> noise (int length, float amplitude, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> uniform (-amplitude, amplitude);
        std::vector<float> v ((size_t) length);

        for (auto& x : v)
            x = uniform (rng);

        return v;
    }

    // Two channels of a sine with 5-ms raised-cosine fades at both ends, so
    // that it stays band limited; the second channel is weaker and out of
    // phase with the first.
    inline Signal fadedSine (double sampleRate, double frequency, double amplitude, int length)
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

    // Material made sample by sample from seeded Gaussian noise: sample i of
    // channel c is valueAt (c, i, gauss), where each gauss() draws the next
    // value of one normal distribution (mean 0, deviation 1), channel after
    // channel. A recipe draws only where it uses noise.
    template <typename ValueAt>
    Signal randomMaterial (int numChannels, int length, unsigned seed, ValueAt&& valueAt)
    {
        std::mt19937 rng (seed);
        std::normal_distribution<float> normal (0.0f, 1.0f);
        const auto gauss = [&] { return normal (rng); };
        Signal signal ((size_t) numChannels, std::vector<float> ((size_t) length, 0.0f));

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < length; ++i)
                signal[(size_t) c][(size_t) i] = valueAt (c, i, gauss);

        return signal;
    }

    // Damages a recording: every 50th sample, on the channels in turn, one no
    // recording holds: NaN, plus and minus infinity, plus and minus 3.4e38.
    inline void addImpossibleSamples (float* const* channels, int numChannels, int length)
    {
        const float impossible[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), 3.4e38f, -3.4e38f };

        for (int i = 0, k = 0; i < length; i += 50, ++k)
            channels[k % numChannels][i] = impossible[k % 5];
    }
}
