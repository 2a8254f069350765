#pragma once

#include "VectorMath.h"

#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <vector>

// Look-ahead peak limiter that also catches the peaks between samples. Each
// sample's true peak is estimated by windowed-sinc interpolation at
// fractional positions and turned into the gain that brings it to the
// threshold; the smallest such gain is held over the look-ahead window, the
// gain recovers exponentially, a box average as long as the look-ahead
// smooths it, and it is applied to the input delayed by the look-ahead.
//
// Blocks are cut into chunks of 256 samples. A chunk that cannot need any
// gain passes as a pure delay, which gives exactly the output of the full
// algorithm. Within a chunk the peak estimates of all samples come first
// (each interpolation summed tap by tap from the oldest sample), then the
// gains sample by sample, then the delayed output.
class TruePeakLimiter
{
public:
    static constexpr int chunkSize = 256;

    float overshootBound = 1.0f;    // largest sum of |tap| of any phase filter; never lowered
    float prevChunkPeak = 0.0f;     // peak of the last chunk (of the last 2 x halfTaps samples at least)
    int32_t numChannels = 2;
    int32_t phases = 1;             // interpolation phases per sample
    int32_t halfTaps = 16;
    int32_t interpolatorDelay = 0;  // halfTaps when interpolating, else 0
    int32_t lookahead = 72;         // at the rate the limiter runs at
    int32_t boxPosition = 0;
    int32_t dequeHead = 0;          // oldest entry of the sliding-minimum queue
    int32_t dequeTail = 0;          // one past the newest
    int64_t sampleCounter = 0;
    float threshold = 0.7f;         // linear ceiling, set by the user
    float releaseCoefficient = 0.001f;
    float gain = 1.0f;
    double boxSum = 72.0;           // sum of boxRing
    int32_t unityGainRun = 72;      // samples in a row (up to lookahead) whose gain was exactly 1
    std::vector<std::vector<float>> phaseFilters;   // phases - 1 filters of 2 x halfTaps taps
    // Per channel: the last historyLength inputs followed by room for one
    // chunk. The same memory is the interpolation window and the delay line.
    std::vector<std::vector<float>> history;
    int32_t historyLength = 0;      // max (delay, 2 x halfTaps)
    std::vector<int64_t> dequeIndices;
    std::vector<float> dequeGains;  // increasing from head to tail
    std::vector<float> boxRing;     // the last lookahead gains

    void prepare (double sampleRate, int newNumChannels, int newPhases, int newHalfTaps,
                  int lookaheadSamples, double releaseMs);

    // Limits the block in place, delayed by getLatencySamples(); handles the
    // first min (block channels, numChannels) channels.
    void process (const juce::dsp::AudioBlock<float>& block) noexcept;

    // The same without the pure-delay shortcut: every chunk goes through the
    // full per-sample algorithm, which gives the same output.
    void processChunk (const juce::dsp::AudioBlock<float>& chunk) noexcept;

    // Back to silence: empty history, gain 1, nothing pending. Filters,
    // sizes and overshootBound stay.
    void reset() noexcept;

    int getLatencySamples() const noexcept { return interpolatorDelay + lookahead; }

private:
    std::vector<float> peakEstimates;   // per sample of a chunk, over the channels
    std::vector<float> channelPeaks;    // per sample of a chunk, one channel
    std::vector<float> windowPeaks;
    std::vector<float> filterSums;
    std::vector<float> appliedGains;
    std::vector<double> boxSums;        // the box's sum after each sample of a chunk

    int handledChannels (const juce::dsp::AudioBlock<float>& block) const noexcept;
    void processChunks (const juce::dsp::AudioBlock<float>& block, bool mayPassThrough) noexcept;
    float chunkPeak (const juce::dsp::AudioBlock<float>& chunk, int channels) const noexcept;
    bool canPassThrough (float peak) const noexcept;
    void passThrough (const juce::dsp::AudioBlock<float>& chunk, int channels) noexcept;
    void limitChunk (const juce::dsp::AudioBlock<float>& chunk, int channels) noexcept;
    VELDRA_VECTOR_CLONES void estimatePeaks (int channel, int numSamples) noexcept;
    VELDRA_VECTOR_CLONES void computeGains (const float* estimates, float* __restrict gains, int numSamples) noexcept;
    void writeDelayed (const juce::dsp::AudioBlock<float>& chunk, int channels, const float* gains) noexcept;
    void rememberPeak (float peak, int numSamples) noexcept;
};
