#include "OversampledLimiter.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int maxOrder = 4;     // juce::dsp::Oversampling goes up to 16x

int lookaheadFor (double sampleRate, double seconds) noexcept
{
    return std::max (1, (int) std::lround (seconds * sampleRate));
}
} // namespace

void OversampledLimiter::prepare (double sampleRate, int newNumChannels, int requestedFactor, int newMaxBlockSize)
{
    numChannels = std::max (1, newNumChannels);
    maxBlockSize = std::max (1, newMaxBlockSize);

    int order = 0;

    while (order < maxOrder && (1 << order) < requestedFactor)
        ++order;

    factor = 1 << order;
    oversampler.reset();

    if (factor > 1)
    {
        // juce::dsp::Oversampling with half-band equiripple filters, maximum
        // quality off and integer latency, in a faster form of the same sums
        oversampler = std::make_unique<HalfBandOversampler>();
        oversampler->prepare (numChannels, order, maxBlockSize);
    }

    const int mainPhases = factor <= 3 ? 8 / factor : 1;
    mainLimiter.prepare (sampleRate * factor, numChannels, mainPhases, 16,
                         lookaheadFor (sampleRate, 0.0015) * factor, 60.0);

    if (factor > 1)
        safetyLimiter.prepare (sampleRate, numChannels, 8, 16, lookaheadFor (sampleRate, 0.0005), 30.0);

    if (oversampler != nullptr)
        oversampler->reset();
}

void OversampledLimiter::process (const juce::dsp::AudioBlock<float>& block) noexcept
{
    const int channels = std::min ((int) block.getNumChannels(), (int) numChannels);
    const int numSamples = (int) block.getNumSamples();

    if (channels <= 0 || numSamples <= 0)
        return;

    const auto handled = block.getSubsetChannelBlock (0, (size_t) channels);

    if (oversampler == nullptr)
    {
        mainLimiter.process (handled);
        return;
    }

    // The oversampler only has room for maxBlockSize samples at a time.
    for (int start = 0; start < numSamples; start += maxBlockSize)
    {
        auto piece = handled.getSubBlock ((size_t) start, (size_t) std::min (maxBlockSize, numSamples - start));
        mainLimiter.process (oversampler->processSamplesUp (piece));
        oversampler->processSamplesDown (piece);
        safetyLimiter.process (piece);
    }
}

void OversampledLimiter::reset() noexcept
{
    if (oversampler != nullptr)
        oversampler->reset();

    mainLimiter.reset();
    safetyLimiter.reset();
}

int OversampledLimiter::getLatencySamples() const noexcept
{
    int latency = mainLimiter.getLatencySamples() / factor;

    if (oversampler != nullptr)
        latency += safetyLimiter.getLatencySamples() + (int) std::round (oversampler->getLatencyInSamples());

    return latency;
}
