#include "TruePeakLimiter.h"

#include "DspMath.h"
#include "WindowedSinc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
float largerOf (float a, float b) noexcept { return std::max (a, b); }
} // namespace

//==============================================================================
void TruePeakLimiter::prepare (double sampleRate, int newNumChannels, int newPhases, int newHalfTaps,
                               int lookaheadSamples, double releaseMs)
{
    numChannels = std::max (0, newNumChannels);
    halfTaps = std::max (1, newHalfTaps);
    phases = std::max (1, newPhases);
    lookahead = std::max (1, lookaheadSamples);
    phaseFilters.clear();
    interpolatorDelay = 0;

    if (phases >= 2)
    {
        // Filter p interpolates p / phases of the way from the window's
        // centre sample (halfTaps behind the newest) to the next one: a
        // Hann-windowed sinc with unit gain at DC.
        interpolatorDelay = halfTaps;

        for (int p = 1; p < phases; ++p)
        {
            auto taps = windowedSincTaps (halfTaps, (double) p / (double) phases);
            float absoluteSum = 0.0f;

            for (const auto tap : taps)
                absoluteSum += std::abs (tap);

            overshootBound = std::max (overshootBound, absoluteSum);
            phaseFilters.push_back (std::move (taps));
        }
    }

    releaseCoefficient = onePoleCoefficient (0.001 * releaseMs, sampleRate);

    historyLength = std::max (getLatencySamples(), phases >= 2 ? 2 * halfTaps : 0);
    history.assign ((size_t) numChannels, std::vector<float> ((size_t) (historyLength + chunkSize), 0.0f));
    dequeIndices.assign ((size_t) (lookahead + 4), 0);
    dequeGains.assign ((size_t) (lookahead + 4), 1.0f);
    boxRing.assign ((size_t) lookahead, 1.0f);

    peakEstimates.assign ((size_t) chunkSize, 0.0f);
    channelPeaks.assign ((size_t) chunkSize, 0.0f);
    windowPeaks.assign ((size_t) chunkSize, 0.0f);
    filterSums.assign ((size_t) chunkSize, 0.0f);
    appliedGains.assign ((size_t) chunkSize, 1.0f);
    boxSums.assign ((size_t) chunkSize, 0.0);

    reset();
}

void TruePeakLimiter::reset() noexcept
{
    for (auto& channel : history)
        std::fill (channel.begin(), channel.end(), 0.0f);

    std::fill (dequeIndices.begin(), dequeIndices.end(), 0);
    std::fill (dequeGains.begin(), dequeGains.end(), 1.0f);
    std::fill (boxRing.begin(), boxRing.end(), 1.0f);

    gain = 1.0f;
    boxSum = (double) lookahead;
    unityGainRun = lookahead;
    sampleCounter = 0;
    dequeHead = dequeTail = 0;
    boxPosition = 0;
    prevChunkPeak = 0.0f;
}

//==============================================================================
int TruePeakLimiter::handledChannels (const juce::dsp::AudioBlock<float>& block) const noexcept
{
    return std::min ((int) block.getNumChannels(), (int) history.size());
}

void TruePeakLimiter::process (const juce::dsp::AudioBlock<float>& block) noexcept
{
    processChunks (block, true);
}

void TruePeakLimiter::processChunk (const juce::dsp::AudioBlock<float>& chunk) noexcept
{
    processChunks (chunk, false);
}

void TruePeakLimiter::processChunks (const juce::dsp::AudioBlock<float>& block, bool mayPassThrough) noexcept
{
    const int channels = handledChannels (block);
    const int numSamples = (int) block.getNumSamples();

    if (channels <= 0 || numSamples <= 0)
        return;

    for (int start = 0; start < numSamples; start += chunkSize)
    {
        const int length = std::min (chunkSize, numSamples - start);
        const auto chunk = block.getSubBlock ((size_t) start, (size_t) length);
        const float peak = chunkPeak (chunk, channels);

        if (mayPassThrough && canPassThrough (peak))
            passThrough (chunk, channels);
        else
            limitChunk (chunk, channels);

        rememberPeak (peak, length);
    }
}

float TruePeakLimiter::chunkPeak (const juce::dsp::AudioBlock<float>& chunk, int channels) const noexcept
{
    float peak = 0.0f;
    const int numSamples = (int) chunk.getNumSamples();

    for (int c = 0; c < channels; ++c)
        peak = std::max (peak, peakMagnitude (chunk.getChannelPointer ((size_t) c), numSamples));

    return peak;
}

// A later window reaches 2 x halfTaps - 1 samples back, possibly across
// several short chunks, so a short chunk only ever raises the remembered peak.
void TruePeakLimiter::rememberPeak (float peak, int numSamples) noexcept
{
    prevChunkPeak = numSamples < 2 * halfTaps ? std::max (prevChunkPeak, peak) : peak;
}

//==============================================================================
// The full algorithm would produce exactly the delayed input for this chunk
// and leave the state as passThrough does: no gain pending or recovering,
// the box holding nothing but unity gains, and no window that reaches into
// this chunk or the one before able to interpolate above the threshold.
bool TruePeakLimiter::canPassThrough (float peak) const noexcept
{
    return gain >= 1.0f
        && boxSum >= (double) lookahead - 1.0e-6
        && unityGainRun >= lookahead
        && dequeGains[(size_t) dequeHead] >= 1.0f
        && threshold >= prevChunkPeak * overshootBound
        && threshold >= peak * overshootBound;
}

void TruePeakLimiter::passThrough (const juce::dsp::AudioBlock<float>& chunk, int channels) noexcept
{
    const int numSamples = (int) chunk.getNumSamples();
    const int delay = getLatencySamples();

    for (int c = 0; c < channels; ++c)
    {
        float* samples = chunk.getChannelPointer ((size_t) c);
        float* line = history[(size_t) c].data();
        std::memcpy (line + historyLength, samples, sizeof (float) * (size_t) numSamples);
        std::memcpy (samples, line + historyLength - delay, sizeof (float) * (size_t) numSamples);
        std::memmove (line, line + numSamples, sizeof (float) * (size_t) historyLength);
    }

    sampleCounter += numSamples;
    dequeIndices[0] = sampleCounter - 1;
    dequeGains[0] = 1.0f;
    dequeHead = 0;
    dequeTail = 1;
}

void TruePeakLimiter::limitChunk (const juce::dsp::AudioBlock<float>& chunk, int channels) noexcept
{
    const int numSamples = (int) chunk.getNumSamples();
    float* estimates = peakEstimates.data();
    std::fill (estimates, estimates + numSamples, 0.0f);

    for (int c = 0; c < channels; ++c)
    {
        float* line = history[(size_t) c].data();
        std::memcpy (line + historyLength, chunk.getChannelPointer ((size_t) c), sizeof (float) * (size_t) numSamples);

        if (phases >= 2)
        {
            estimatePeaks (c, numSamples);

            for (int i = 0; i < numSamples; ++i)
                estimates[i] = largerOf (estimates[i], channelPeaks[(size_t) i]);
        }
        else
        {
            const float* samples = line + historyLength;

            for (int i = 0; i < numSamples; ++i)
                estimates[i] = largerOf (estimates[i], std::abs (samples[i]));
        }
    }

    float* gains = appliedGains.data();
    computeGains (estimates, gains, numSamples);
    writeDelayed (chunk, channels, gains);
}

// The peak estimate of each sample of the chunk on one channel: the window's
// centre sample and, when the window is loud enough to interpolate above the
// threshold, every fractional position after it. The window maxima and the
// filter sums run over groups of outputs held in registers while the taps
// pass, each output taking its taps in order from the oldest sample.
void TruePeakLimiter::estimatePeaks (int channel, int numSamples) noexcept
{
    using namespace simd;
    constexpr int group = 4 * lanes;
    const int windowLength = 2 * halfTaps;
    const float* __restrict window = history[(size_t) channel].data() + historyLength - windowLength + 1;
    float* __restrict peaks = channelPeaks.data();
    float* __restrict loudest = windowPeaks.data();
    float* __restrict sums = filterSums.data();

    for (int i = 0; i < numSamples; ++i)
        peaks[i] = std::abs (window[i + halfTaps - 1]);

    int i = 0;

    for (; i + group <= numSamples; i += group)
    {
        Floats loud0 = splat (0.0f), loud1 = loud0, loud2 = loud0, loud3 = loud0;

        for (int m = 0; m < windowLength; ++m)
        {
            const float* w = window + i + m;
            loud0 = max (loud0, abs (load (w)));
            loud1 = max (loud1, abs (load (w + lanes)));
            loud2 = max (loud2, abs (load (w + 2 * lanes)));
            loud3 = max (loud3, abs (load (w + 3 * lanes)));
        }

        store (loudest + i, loud0);
        store (loudest + i + lanes, loud1);
        store (loudest + i + 2 * lanes, loud2);
        store (loudest + i + 3 * lanes, loud3);
    }

    for (; i < numSamples; ++i)
    {
        float loud = 0.0f;

        for (int m = 0; m < windowLength; ++m)
            loud = largerOf (loud, std::abs (window[i + m]));

        loudest[i] = loud;
    }

    int first = 0;

    while (first < numSamples && ! (loudest[first] * overshootBound > threshold))
        ++first;

    if (first == numSamples)
        return;

    int last = numSamples - 1;

    while (! (loudest[last] * overshootBound > threshold))
        --last;

    for (const auto& filter : phaseFilters)
    {
        const float* tap = filter.data();
        int k = first;

        for (; k + group <= last + 1; k += group)
        {
            Floats sum0 = splat (0.0f), sum1 = sum0, sum2 = sum0, sum3 = sum0;

            for (int m = 0; m < windowLength; ++m)
            {
                const Floats c = splat (tap[m]);
                const float* w = window + k + m;
                sum0 += load (w) * c;
                sum1 += load (w + lanes) * c;
                sum2 += load (w + 2 * lanes) * c;
                sum3 += load (w + 3 * lanes) * c;
            }

            store (sums + k, sum0);
            store (sums + k + lanes, sum1);
            store (sums + k + 2 * lanes, sum2);
            store (sums + k + 3 * lanes, sum3);
        }

        for (; k <= last; ++k)
        {
            float sum = 0.0f;

            for (int m = 0; m < windowLength; ++m)
                sum += window[k + m] * tap[m];

            sums[k] = sum;
        }

        for (int j = first; j <= last; ++j)
            if (loudest[j] * overshootBound > threshold)
                peaks[j] = largerOf (peaks[j], std::abs (sums[j]));
    }
}

// The gain of each sample of the chunk from its peak estimate. The running
// state is kept in locals for the chunk (the gains written could alias the
// members as far as the compiler knows), and the box average's divisions
// come after the loop, where they run side by side.
void TruePeakLimiter::computeGains (const float* estimates, float* __restrict gains, int numSamples) noexcept
{
    const int queueSize = (int) dequeGains.size();
    float* const queueGains = dequeGains.data();
    int64_t* const queueIndices = dequeIndices.data();
    float* const ring = boxRing.data();
    double* const sums = boxSums.data();
    const float limit = threshold;
    const float release = releaseCoefficient;
    const int window = lookahead;

    int head = dequeHead, tail = dequeTail, position = boxPosition, run = unityGainRun;
    int64_t counter = sampleCounter;
    float current = gain;
    double sum = boxSum;

    for (int i = 0; i < numSamples; ++i)
    {
        const float peakEstimate = estimates[i];
        const float needed = peakEstimate > limit ? limit / peakEstimate : 1.0f;

        // Sliding minimum over the look-ahead window: a queue of increasing gains.
        while (tail != head)
        {
            const int newest = (tail == 0 ? queueSize : tail) - 1;

            if (queueGains[newest] < needed)
                break;

            tail = newest;
        }

        queueGains[tail] = needed;
        queueIndices[tail] = counter;
        tail = tail + 1 == queueSize ? 0 : tail + 1;

        while (queueIndices[head] < counter - window)
            head = head + 1 == queueSize ? 0 : head + 1;

        const float held = queueGains[head];
        ++counter;

        // Instant attack, exponential recovery. Close to 1 a release step is
        // lost in single-precision rounding; the gain then goes straight to 1
        // instead of stalling a hair below it.
        const float released = current + (1.0f - current) * release;
        current = (released == current && held >= 1.0f) ? 1.0f : std::min (released, held);
        run = current == 1.0f ? std::min (run + 1, window) : 0;

        sum += (double) current - (double) ring[position];
        ring[position] = current;
        position = position + 1 == window ? 0 : position + 1;
        sums[i] = sum;
    }

    dequeHead = head;
    dequeTail = tail;
    boxPosition = position;
    unityGainRun = run;
    sampleCounter = counter;
    gain = current;
    boxSum = sum;

    for (int i = 0; i < numSamples; ++i)
        gains[i] = std::min ((float) (sums[i] / (double) window), 1.0f);
}

void TruePeakLimiter::writeDelayed (const juce::dsp::AudioBlock<float>& chunk, int channels, const float* gains) noexcept
{
    const int numSamples = (int) chunk.getNumSamples();
    const int delay = getLatencySamples();

    for (int c = 0; c < channels; ++c)
    {
        float* __restrict samples = chunk.getChannelPointer ((size_t) c);
        float* line = history[(size_t) c].data();
        const float* __restrict delayed = line + historyLength - delay;

        for (int i = 0; i < numSamples; ++i)
            samples[i] = delayed[i] * gains[i];

        std::memmove (line, line + numSamples, sizeof (float) * (size_t) historyLength);
    }
}
