/*
 * Limits audio in two passes, first at a raised sample rate and then at the base rate. prepare
 * must come first: it picks the factor and makes the oversampler, and a null oversampler is what
 * sends the steps down the path without oversampling. process cuts a long block into pieces and
 * takes each through upsample, limitMain, downsample and limitSafety. The raised-rate audio
 * travels in the Buffers object, and downsample puts it back into the caller's block.
 */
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

    // Rounds the request up to a power of two: 3 ends at order 2, so factor 4. A request of 1 or
    // less gives 1, one above 16 gives 16.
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
    // The look-ahead is rounded at the base rate and only then multiplied, so the factor divides
    // it evenly: at 44100 Hz and 4x it is 66 * 4 = 264 samples.
    mainLimiter.prepare (sampleRate * factor, numChannels, mainPhases, 16,
                         lookaheadFor (sampleRate, 0.0015) * factor, 60.0);

    if (factor > 1)
        safetyLimiter.prepare (sampleRate, numChannels, 8, 16, lookaheadFor (sampleRate, 0.0005), 30.0);

    buffers = makeBuffers();

    if (oversampler != nullptr)
        oversampler->reset();
}

void OversampledLimiter::setThreshold (float newThreshold) noexcept
{
    mainLimiter.threshold = newThreshold;
    safetyLimiter.threshold = newThreshold;
}

HalfBandOversampler::Buffers OversampledLimiter::makeBuffers() const
{
    return oversampler != nullptr ? oversampler->makeBuffers (maxBlockSize) : HalfBandOversampler::Buffers();
}

void OversampledLimiter::process (const juce::dsp::AudioBlock<float>& block) noexcept
{
    const int numSamples = (int) block.getNumSamples();

    if (oversampler == nullptr)
    {
        limitMain (block, buffers);
        return;
    }

    // The oversampler only has room for maxBlockSize samples at a time.
    for (int start = 0; start < numSamples; start += maxBlockSize)
    {
        // With room for 512 samples, a block of 1200 goes through as 512, 512 and 176. Each piece
        // finishes all four steps before the next, because they share one set of buffers.
        const auto piece = block.getSubBlock ((size_t) start, (size_t) std::min (maxBlockSize, numSamples - start));
        upsample (piece, buffers);
        limitMain (piece, buffers);
        downsample (buffers, piece);
        limitSafety (piece);
    }
}

namespace
{
    // The channels of a block the limiter handles, none when it is empty.
    juce::dsp::AudioBlock<float> handledPart (const juce::dsp::AudioBlock<float>& block, int numChannels) noexcept
    {
        const auto channels = std::min (block.getNumChannels(), (size_t) numChannels);
        // An empty block comes back with no channels, so callers need only test the channel count.
        return block.getNumSamples() == 0 ? juce::dsp::AudioBlock<float>() : block.getSubsetChannelBlock (0, channels);
    }
}

void OversampledLimiter::upsample (const juce::dsp::AudioBlock<float>& block, HalfBandOversampler::Buffers& blockBuffers) noexcept
{
    const auto handled = handledPart (block, numChannels);

    if (oversampler != nullptr && handled.getNumChannels() > 0)
        oversampler->processSamplesUp (handled, blockBuffers);
}

void OversampledLimiter::limitMain (const juce::dsp::AudioBlock<float>& block, HalfBandOversampler::Buffers& blockBuffers) noexcept
{
    const auto handled = handledPart (block, numChannels);

    if (handled.getNumChannels() == 0)
        return;

    // The view is cut to what upsample filled from this block: 100 samples at factor 4 are 400.
    // The rest of a larger buffer is not part of this block and must stay out of the limiter.
    if (oversampler == nullptr)
        mainLimiter.process (handled);
    else
        mainLimiter.process (juce::dsp::AudioBlock<float> (blockBuffers.stages.back())
                                 .getSubsetChannelBlock (0, handled.getNumChannels())
                                 .getSubBlock (0, handled.getNumSamples() * (size_t) factor));
}

void OversampledLimiter::downsample (HalfBandOversampler::Buffers& blockBuffers, const juce::dsp::AudioBlock<float>& block) noexcept
{
    auto handled = handledPart (block, numChannels);

    if (oversampler != nullptr && handled.getNumChannels() > 0)
        oversampler->processSamplesDown (blockBuffers, handled);
}

void OversampledLimiter::limitSafety (const juce::dsp::AudioBlock<float>& block) noexcept
{
    const auto handled = handledPart (block, numChannels);

    if (oversampler != nullptr && handled.getNumChannels() > 0)
        safetyLimiter.process (handled);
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

    // At factor 1 the safety limiter is passed by, and it may still hold the settings of an
    // earlier prepare, so its delay must not count.
    if (oversampler != nullptr)
        latency += safetyLimiter.getLatencySamples() + (int) std::round (oversampler->getLatencyInSamples());

    return latency;
}
