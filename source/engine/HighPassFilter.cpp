#include "HighPassFilter.h"

#include "Biquad.h"

#include <algorithm>

void HighPassFilter::prepare (double sampleRate, int numChannels, float cutoffHz)
{
    Biquad section;
    section.setHighPass (6.283185307179586 * static_cast<double> (cutoffHz) / sampleRate, 1.41421356);
    b0 = section.b0;
    b1 = section.b1;
    b2 = section.b2;
    a1 = section.a1;
    a2 = section.a2;

    state.assign (2 * static_cast<size_t> (numChannels > 0 ? numChannels : 0), 0.0);
}

void HighPassFilter::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    // never past the prepared channels, even for a filter that was not prepared
    numChannels = std::min (numChannels, static_cast<int> (state.size() / 2));

    // Two channels at a time: each channel's recursion is a chain of
    // dependent multiply-adds, and running two side by side keeps the
    // processor busy while either waits. Each channel's arithmetic is exactly
    // that of filtering it alone.
    int ch = 0;

    for (; ch + 1 < numChannels; ch += 2)
    {
        auto* left = channels[ch];
        auto* right = channels[ch + 1];
        double z1L = state[2 * (size_t) ch], z2L = state[2 * (size_t) ch + 1];
        double z1R = state[2 * (size_t) ch + 2], z2R = state[2 * (size_t) ch + 3];

        for (int i = 0; i < numSamples; ++i)
        {
            const double xL = left[i], xR = right[i];
            const double yL = b0 * xL + z1L;
            const double yR = b0 * xR + z1R;
            z1L = b1 * xL - a1 * yL + z2L;
            z1R = b1 * xR - a1 * yR + z2R;
            z2L = b2 * xL - a2 * yL;
            z2R = b2 * xR - a2 * yR;
            left[i] = static_cast<float> (yL);
            right[i] = static_cast<float> (yR);
        }

        state[2 * (size_t) ch] = z1L;
        state[2 * (size_t) ch + 1] = z2L;
        state[2 * (size_t) ch + 2] = z1R;
        state[2 * (size_t) ch + 3] = z2R;
    }

    for (; ch < numChannels; ++ch)
    {
        auto* samples = channels[ch];
        double z1 = state[2 * (size_t) ch];
        double z2 = state[2 * (size_t) ch + 1];

        for (int i = 0; i < numSamples; ++i)
        {
            const double x = samples[i];
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            samples[i] = static_cast<float> (y);
        }

        state[2 * (size_t) ch] = z1;
        state[2 * (size_t) ch + 1] = z2;
    }
}
