/*
 * Bends peaks above the knee in place, either sample by sample at factor 1 or, at factors 2 and 4,
 * through corrections that are also worked out between the samples. prepare must come first,
 * because it sizes the buffers and designs the filters that process relies on. For each run of a
 * channel, processRun appends the input to the history, has computeCorrections fill the correction
 * rows, writes the delayed input out and adds the filtered corrections, then shifts both buffers
 * for the next run. The channels take turns with runScratch and runFlags, whose contents matter
 * only within a run.
 */
#include "SoftClipper.h"

#include "WindowedSinc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr double pi = 3.14159265358979323846;
// Bits of runFlags. computeCorrections overwrites the whole byte and processRun adds
// needsDecimation afterwards, so that order has to stay.
constexpr uint8_t needsCorrections = 1;
constexpr uint8_t needsDecimation = 2;

// Input i of a run sits at history[delay + i]; its 32-sample window, oldest
// first, starts at history[i + 1].
constexpr int historyOffset = SoftClipper::delaySamples;
// Row s holds the corrections of the last 33 samples before the run's own.
constexpr int correctionOffset = SoftClipper::correctionSpan - 1;
} // namespace

//==============================================================================
void SoftClipper::prepare (int newNumChannels, int oversamplingFactor)
{
    factor = oversamplingFactor >= 4 ? 4 : (oversamplingFactor >= 2 ? 2 : 1);
    interpolatorTaps = windowLength;
    numChannels = std::max (0, newNumChannels);

    if (factor > 1)
        designFilters();
    else
    {
        interpolators.clear();
        decimator.clear();
    }

    channelStates.assign ((size_t) numChannels, ChannelState {});

    for (auto& state : channelStates)
    {
        state.history.assign ((size_t) (historyOffset + runLength), 0.0f);
        state.corrections.assign ((size_t) (factor * rowStride()), 0.0f);
    }

    runScratch.assign ((size_t) runLength, 0.0f);
    runFlags.assign ((size_t) runLength, 0);
    maxReductionDb = 0.0f;
}

void SoftClipper::designFilters()
{
    // Interpolator i gives the signal i / factor of the way from window
    // sample 15 to window sample 16: a Hann-windowed sinc, unit gain at DC.
    static_assert (windowCentre == windowLength / 2 - 1, "the interpolators centre on the window's middle");
    interpolators.clear();
    // Starts at 1 because position 0 is the sample itself. The largest sum of absolute taps limits
    // how far an interpolated value can rise above the largest sample in its window.
    overshootBound = 1.0f;

    for (int i = 1; i < factor; ++i)
    {
        auto taps = windowedSincTaps (windowLength / 2, (double) i / (double) factor);
        double absoluteSum = 0.0;

        for (const auto tap : taps)
            absoluteSum += std::abs ((double) tap);

        overshootBound = std::max (overshootBound, (float) absoluteSum);
        interpolators.push_back (std::move (taps));
    }

    // Low-pass at 0.9 times the base-rate Nyquist frequency under a Hann
    // window, spanning 34 samples of corrections at every sub-sample
    // position; unit gain at DC.
    std::vector<double> taps ((size_t) (correctionSpan * factor), 0.0);
    double sum = 0.0;

    for (int age = 0; age < correctionSpan; ++age)
    {
        for (int s = 0; s < factor; ++s)
        {
            // Distance from the filter's centre in base-rate samples. Position s lies later than
            // its sample and so is slightly newer than its age says: at factor 4, age 16 with s =
            // 2 gives -0.5 and age 17 with s = 2 gives 0.5.
            const double d = (double) (age - decimatorCentre) - (double) s / (double) factor;

            // The Hann window reaches zero at 16 and its cosine would rise again beyond, so these
            // taps keep their initial 0.
            if (std::abs (d) >= 16.0)
                continue;

            const double sinc = std::abs (0.9 * d) < 1.0e-9 ? 1.0 : std::sin (0.9 * pi * d) / (0.9 * pi * d);
            const double tap = (0.5 + 0.5 * std::cos (pi * d / 16.0)) * sinc;
            taps[(size_t) (age * factor + s)] = tap;
            sum += tap;
        }
    }

    decimator.resize (taps.size());

    // Dividing by the sum over all sub-sample positions means that a constant correction of -0.1
    // in every row comes out as -0.1.
    for (size_t k = 0; k < taps.size(); ++k)
        decimator[k] = (float) (taps[k] / sum);
}

void SoftClipper::setKneeDb (float newKneeDb) noexcept
{
    kneeDb = newKneeDb;
    kneeLinear = std::pow (10.0f, 0.05f * newKneeDb);
}

void SoftClipper::reset() noexcept
{
    for (auto& state : channelStates)
        clearChannelState (state);

    maxReductionDb = 0.0f;
}

void SoftClipper::clearChannelState (ChannelState& state) const noexcept
{
    std::fill (state.history.begin(), state.history.end(), 0.0f);
    std::fill (state.corrections.begin(), state.corrections.end(), 0.0f);
    state.sampleCounter = 0;
    // Far enough in the past that sample 0 counts as neither near a hot sample nor within reach of
    // a correction.
    state.lastHotSample = -1000000;
    state.lastCorrectionSample = -1000000;
}

//==============================================================================
float SoftClipper::reductionDbFor (float over) noexcept
{
    // The pieces meet in value and slope: at 1.5 dB both give 0.75 with slope 1, and at 3 dB the
    // second reaches 1.5 with slope 0. As the slope never exceeds 1, a louder input does not come
    // out quieter.
    if (over <= 0.0f)
        return 0.0f;

    if (over <= 1.5f)
        return over * over / 3.0f;

    if (over <= 3.0f)
    {
        const float beyond = over - 1.5f;
        // At 2 dB over, beyond is 0.5 and the result is 0.75 + 0.5 - 0.083, about 1.17 dB.
        return 0.75f + beyond - beyond * beyond / 3.0f;
    }

    return 1.5f;
}

float SoftClipper::applyCurve (float y) noexcept
{
    const float magnitude = std::abs (y);

    // The negated comparison also returns a NaN unchanged, which would otherwise be recorded as a
    // 1.5 dB reduction.
    if (! (magnitude > kneeLinear))
        return y;

    const float over = 20.0f * std::log10 (std::max (magnitude, 1.0e-12f)) - kneeDb;
    const float reduction = reductionDbFor (over);
    // Interpolated positions count too, so this can rise although no sample itself exceeds the
    // knee.
    maxReductionDb = std::max (maxReductionDb, reduction);
    return y * std::pow (10.0f, -0.05f * reduction);
}

//==============================================================================
void SoftClipper::process (float* const* channels, int numChannelsGiven, int numSamples) noexcept
{
    const int count = std::min ({ numChannelsGiven, numChannels, (int) channelStates.size() });

    if (count <= 0 || numSamples <= 0)
        return;

    for (int c = 0; c < count; ++c)
    {
        float* samples = channels[c];

        if (factor == 1)
        {
            processCurveOnly (samples, numSamples);
            continue;
        }

        // 600 samples become runs of 256, 256 and 88; the history and the rows have room for no
        // more than runLength new values.
        for (int start = 0; start < numSamples; start += runLength)
            processRun (channelStates[(size_t) c], samples + start, std::min (runLength, numSamples - start));
    }
}

void SoftClipper::processCurveOnly (float* samples, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        if (std::abs (samples[i]) > kneeLinear)
            samples[i] = applyCurve (samples[i]);
}

void SoftClipper::processRun (ChannelState& state, float* samples, int numSamples) noexcept
{
    float* history = state.history.data();
    // The input has to be saved before samples is overwritten with the delayed signal below.
    std::memcpy (history + historyOffset, samples, sizeof (float) * (size_t) numSamples);

    const bool anyCorrections = computeCorrections (state, numSamples);

    // A correction stays in the decimator's reach for 34 samples.
    const int64_t firstSample = state.sampleCounter;
    bool anyDecimation = false;

    for (int i = 0; i < numSamples; ++i)
    {
        const int64_t j = firstSample + i;
        bool nonZero = false;

        if (anyCorrections)
            for (int s = 0; s < factor; ++s)
                nonZero = nonZero || state.corrections[(size_t) (s * rowStride() + correctionOffset + i)] != 0.0f;

        if (nonZero)
            state.lastCorrectionSample = j - decimatorCentre;

        // The centre offset cancels out, so a correction stored at sample 100 keeps this true up
        // to sample 133, also across runs.
        if (nonZero || j - decimatorCentre - state.lastCorrectionSample <= correctionSpan - 1)
        {
            runFlags[(size_t) i] |= needsDecimation;
            anyDecimation = true;
        }
    }

    // The output is the input of 32 samples earlier ...
    std::memcpy (samples, history, sizeof (float) * (size_t) numSamples);

    // ... plus the corrections brought back to the base rate.
    if (anyDecimation)
        addDecimatedCorrections (state, samples, numSamples);

    // Keeps the newest 32 inputs for the next run. The ranges overlap when a run is shorter than
    // 32 samples, hence memmove.
    std::memmove (history, history + numSamples, sizeof (float) * (size_t) historyOffset);

    for (int s = 0; s < factor; ++s)
    {
        float* row = state.corrections.data() + s * rowStride();
        std::memmove (row, row + numSamples, sizeof (float) * (size_t) correctionOffset);
    }

    state.sampleCounter += numSamples;
}

bool SoftClipper::computeCorrections (ChannelState& state, int numSamples) noexcept
{
    const float* history = state.history.data();
    uint8_t* flags = runFlags.data();
    // If no sample in the window exceeds this level, no interpolated value can exceed the knee:
    // with a knee of 1 and a bound of 2.5 the level is 0.4, and 0.4 * 2.5 is 1.
    const float hotLevel = kneeLinear / overshootBound;
    int first = -1, last = -1;

    // Corrections are computed while a sample above the detection level,
    // about 8 dB under the knee, is inside the window.
    for (int i = 0; i < numSamples; ++i)
    {
        const int64_t j = state.sampleCounter + i;

        if (std::abs (history[historyOffset + i]) > hotLevel)
            state.lastHotSample = j;

        // A hot sample stays in the window for 32 samples. One at sample 250 flags 250 to 281, the
        // last 26 of them in the next run when runs are full.
        flags[i] = j - state.lastHotSample < windowLength ? needsCorrections : 0;

        if (flags[i] != 0)
        {
            if (first < 0)
                first = i;

            last = i;
        }
    }

    // Must happen before the early return, or values from an earlier run would be left in the rows
    // and filtered into the output.
    for (int s = 0; s < factor; ++s)
    {
        float* row = state.corrections.data() + s * rowStride() + correctionOffset;
        std::fill (row, row + numSamples, 0.0f);
    }

    if (first < 0)
        return false;

    // Position 0: the window's centre sample itself.
    float* row = state.corrections.data() + correctionOffset;

    for (int i = first; i <= last; ++i)
    {
        if (flags[i] != 0)
        {
            // This is the input 16 samples back. The decimator's centre adds 16 more, which
            // matches the 32-sample delay of the signal.
            const float centre = history[i + 1 + windowCentre];
            row[i] = applyCurve (centre) - centre;
        }
    }

    // Positions 1 .. factor - 1: interpolated between the centre and the
    // next sample, summed tap by tap from the oldest sample of each window.
    float* __restrict sums = runScratch.data();

    for (int s = 1; s < factor; ++s)
    {
        const float* taps = interpolators[(size_t) (s - 1)].data();
        std::fill (sums + first, sums + last + 1, 0.0f);

        for (int m = 0; m < windowLength; ++m)
        {
            const float tap = taps[m];
            const float* __restrict source = history + 1 + m;

            for (int i = first; i <= last; ++i)
                sums[i] += source[i] * tap;
        }

        row = state.corrections.data() + s * rowStride() + correctionOffset;

        // The sums also cover unflagged samples between first and last; their corrections stay 0.
        for (int i = first; i <= last; ++i)
            if (flags[i] != 0)
                row[i] = applyCurve (sums[i]) - sums[i];
    }

    return true;
}

void SoftClipper::addDecimatedCorrections (ChannelState& state, float* samples, int numSamples) noexcept
{
    const uint8_t* flags = runFlags.data();
    int first = 0;

    // Neither search checks the run's bounds, so at least one sample must carry the flag;
    // processRun calls this only when anyDecimation is set.
    while ((flags[first] & needsDecimation) == 0)
        ++first;

    int last = numSamples - 1;

    while ((flags[last] & needsDecimation) == 0)
        --last;

    // Every output sums the 34 x factor taps from the newest correction to
    // the oldest; the sums of consecutive outputs are independent and run
    // side by side.
    float* __restrict sums = runScratch.data();
    std::fill (sums + first, sums + last + 1, 0.0f);

    for (int age = 0; age < correctionSpan; ++age)
    {
        for (int s = 0; s < factor; ++s)
        {
            const float tap = decimator[(size_t) (age * factor + s)];
            // The oldest correction needed, age 33 at i = 0, is element 0 of the row.
            const float* __restrict source = state.corrections.data() + s * rowStride() + correctionOffset - age;

            for (int i = first; i <= last; ++i)
                sums[i] += tap * source[i];
        }
    }

    // Unflagged samples are left alone because even adding a zero sum could turn -0.0 into 0.0.
    for (int i = first; i <= last; ++i)
        if ((flags[i] & needsDecimation) != 0)
            samples[i] += sums[i];
}
