#pragma once

#include "VectorMath.h"

#include <cstdint>
#include <vector>

// Softens the peaks above a knee before the tube stage and the limiter. The
// static curve takes at most 1.5 dB off a sample; whatever still exceeds the
// ceiling is left to the limiter.
//
// Factor 1 curves each sample, with no delay. Factors 2 and 4 also curve the
// signal between the samples (windowed-sinc interpolations) without touching
// the signal itself: they compute the correction (curved minus uncurved) at
// every sub-sample position, low-pass the corrections back to the base rate
// and add them to the input delayed by 32 samples. Where nothing comes near
// the knee the output is the delayed input, bit for bit.
//
// The work is done in runs of up to runLength samples per channel: first the
// corrections of the whole run, then the outputs. Every sum keeps the order
// of a plain per-sample evaluation (tap by tap from the oldest sample), so
// the output does not depend on how the signal is cut into blocks.
class SoftClipper
{
public:
    static constexpr int delaySamples = 32;     // delay at factors 2 and 4
    static constexpr int windowLength = 32;     // interpolation window
    static constexpr int windowCentre = 15;     // window index of the sample 16 behind the newest
    static constexpr int correctionSpan = 34;   // samples of corrections the decimator spans
    static constexpr int decimatorCentre = 16;  // age of the correction that meets the centre tap
    static constexpr int runLength = 256;

    struct ChannelState
    {
        // The last 32 inputs followed by room for one run. An input leaves
        // the clipper when it is 32 samples old, so the same memory is the
        // interpolation window and the delay.
        std::vector<float> history;
        // One row per sub-sample position s (0 is the sample itself): the
        // corrections of the last 33 samples followed by room for one run.
        std::vector<float> corrections;
        int64_t sampleCounter = 0;
        int64_t lastHotSample = -1000000;           // last input above the detection level
        int64_t lastCorrectionSample = -1000000;    // sample (minus 16) of the last non-zero correction
    };

    float maxReductionDb = 0.0f;    // largest reduction applied since prepare or reset (0 .. 1.5 dB)
    int32_t numChannels = 2;
    int32_t factor = 1;             // 1, 2 or 4
    int32_t interpolatorTaps = 32;
    float kneeDb = 0.0f;
    float kneeLinear = 1.0f;
    float overshootBound = 1.0f;    // largest sum of |tap| of the interpolators
    std::vector<std::vector<float>> interpolators;  // factor - 1 fractional-position filters
    std::vector<float> decimator;   // 34 x factor taps, index age x factor + s
    std::vector<ChannelState> channelStates;

    // Sets the factor (4 for 4 or more, 2 for 2 or 3, else 1), designs the
    // filters and starts every channel from silence. Keeps the knee.
    void prepare (int newNumChannels, int oversamplingFactor);

    void setKneeDb (float newKneeDb) noexcept;

    // In place on the first min(prepared, given) channels; further channels
    // are left untouched and undelayed.
    void process (float* const* channels, int numChannelsGiven, int numSamples) noexcept;

    // Silence in the delay and the corrections, maxReductionDb 0; filters,
    // knee and sizes stay.
    void reset() noexcept;

    // Delay in base-rate samples: 32 at factors 2 and 4, none at factor 1.
    int getLatencySamples() const noexcept { return factor > 1 ? delaySamples : 0; }

    // Reduction in dB of the static curve for a value dbOverKnee above the
    // knee: 0 at or below it, over^2 / 3 up to 1.5 dB over, then easing
    // into a constant 1.5 dB from 3 dB over.
    static float reductionDbFor (float dbOverKnee) noexcept;

    // The curved value of y; values at or below the knee pass unchanged.
    // Raises maxReductionDb.
    float applyCurve (float y) noexcept;

private:
    std::vector<float> runScratch;      // sums of one run
    std::vector<uint8_t> runFlags;      // per sample of a run: corrections needed / decimation needed

    void designFilters();
    int rowStride() const noexcept { return correctionSpan - 1 + runLength; }
    void clearChannelState (ChannelState& state) const noexcept;
    void processCurveOnly (float* samples, int numSamples) noexcept;
    void processRun (ChannelState& state, float* samples, int numSamples) noexcept;
    VELDRA_VECTOR_CLONES bool computeCorrections (ChannelState& state, int numSamples) noexcept;
    VELDRA_VECTOR_CLONES void addDecimatedCorrections (ChannelState& state, float* samples, int numSamples) noexcept;
};
