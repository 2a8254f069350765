#include "HighPassFilter.h"

#include <algorithm>
#include <cmath>

void HighPassFilter::prepare (double sampleRate, int numChannels, float cutoffHz)
{
    const double w0 = 6.283185307179586 * static_cast<double> (cutoffHz) / sampleRate;
    const double s = std::sin (w0);
    const double c = std::cos (w0);
    const double alpha = s / 1.41421356;
    const double a0 = 1.0 + alpha;

    b0 = 0.5 * (1.0 + c) / a0;
    b1 = -(1.0 + c) / a0;
    b2 = b0;
    a1 = -2.0 * c / a0;
    a2 = (1.0 - alpha) / a0;

    state.assign (2 * static_cast<size_t> (numChannels > 0 ? numChannels : 0), 0.0);
}

void HighPassFilter::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    // never past the prepared channels, even for a filter that was not prepared
    numChannels = std::min (numChannels, static_cast<int> (state.size() / 2));

    for (int ch = 0; ch < numChannels; ++ch)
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
