#pragma once

#include "HalfBandOversampler.h"
#include "TruePeakLimiter.h"

#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <memory>

// The last stage of the render and of the live chain. The main limiter runs
// at 1x, 2x or 4x the sample rate; when oversampling, the signal goes up
// through the half-band oversampler (juce::dsp::Oversampling's filters),
// through the main limiter, back down, and
// a safety limiter at the base rate catches what the down-sampling filter
// adds. Both limiters hold the same threshold (setThreshold).
class OversampledLimiter
{
public:
    int32_t numChannels = 2;
    int32_t factor = 1;                 // 1, 2 or 4 (a power of two)
    int32_t maxBlockSize = 0;           // the oversampler's buffers hold this many base-rate samples
    std::unique_ptr<HalfBandOversampler> oversampler;   // none at factor 1
    TruePeakLimiter mainLimiter;        // at factor x the sample rate
    TruePeakLimiter safetyLimiter;      // at the base rate, only when oversampling
    HalfBandOversampler::Buffers buffers;   // process's

    // Makes the oversampler anew (for factor > 1) and prepares the limiters:
    // look-ahead 1.5 ms and release 60 ms for the main limiter (8, 4 or 1
    // phases at 1x, 2x, 4x), 0.5 ms and 30 ms with 8 phases for the safety
    // limiter. Leaves the thresholds as they were.
    void prepare (double sampleRate, int newNumChannels, int requestedFactor, int newMaxBlockSize);

    // The linear threshold of both limiters.
    void setThreshold (float newThreshold) noexcept;

    // In place at the base rate, on the first min (block channels,
    // numChannels) channels. Blocks of any length are taken: longer ones
    // than the oversampler was prepared for go through in pieces.
    void process (const juce::dsp::AudioBlock<float>& block) noexcept;

    // process in four steps, which may run on different threads at once as
    // long as each block has its own buffers (makeBuffers) and each step sees
    // the blocks in order: a block of up to maxBlockSize samples goes up to
    // the oversampled rate, through the main limiter, back down, and through
    // the safety limiter. At factor 1 only limitMain does anything.
    HalfBandOversampler::Buffers makeBuffers() const;
    void upsample (const juce::dsp::AudioBlock<float>& block, HalfBandOversampler::Buffers& buffers) noexcept;
    void limitMain (const juce::dsp::AudioBlock<float>& block, HalfBandOversampler::Buffers& buffers) noexcept;
    void downsample (HalfBandOversampler::Buffers& buffers, const juce::dsp::AudioBlock<float>& block) noexcept;
    void limitSafety (const juce::dsp::AudioBlock<float>& block) noexcept;

    void reset() noexcept;

    // Delay in base-rate samples: the main limiter's (divided by the
    // factor), plus the oversampler's and the safety limiter's.
    int getLatencySamples() const noexcept;
};
