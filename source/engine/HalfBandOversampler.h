#pragma once

#include "VectorMath.h"

#include <juce_dsp/juce_dsp.h>

#include <vector>

/** 2x or 4x oversampling with half-band equiripple FIR stages and integer
    latency: sample for sample the same output as juce::dsp::Oversampling<float>
    made with filterHalfBandFIREquiripple, maximum quality off and integer
    latency on (the same filter design, the same arithmetic in the same order,
    the same fractional delay line).

    JUCE's stages shift their whole state buffer by two samples for every
    sample and convolve one sample at a time. Here each channel keeps a linear
    history of its input and the convolution runs over a whole block for one
    tap at a time, which the compiler vectorises; each output is still summed
    tap by tap in JUCE's order, so the results are bit for bit identical.
*/
class HalfBandOversampler
{
public:
    /** order 1 gives 2x, order 2 gives 4x. Allocates everything, then resets. */
    void prepare (int numChannels, int order, int maxBlockSize);

    void reset() noexcept;

    /** In samples of the base rate, as juce::dsp::Oversampling reports it. */
    float getLatencyInSamples() const noexcept;

    int getOversamplingFactor() const noexcept   { return 1 << (int) stages.size(); }

    /** The signal at the higher rates for one block: per stage its output of
        the way up (twice its input). The way up and the way down keep their
        own filter states, so they may run on different threads, each block
        in its own buffers. */
    struct Buffers
    {
        std::vector<juce::AudioBuffer<float>> stages;
    };

    /** Buffers for blocks of up to maxBlockSize samples. */
    Buffers makeBuffers (int maxBlockSize) const;

    /** Upsamples at most maxBlockSize samples; the result lives in this
        object until the next call. */
    juce::dsp::AudioBlock<float> processSamplesUp (const juce::dsp::AudioBlock<const float>& input) noexcept;

    /** Downsamples the block returned by the last processSamplesUp (processed
        in place by the caller) into output, which has the input's size. */
    void processSamplesDown (juce::dsp::AudioBlock<float>& output) noexcept;

    /** The same into and out of buffers of the caller's. */
    juce::dsp::AudioBlock<float> processSamplesUp (const juce::dsp::AudioBlock<const float>& input, Buffers& buffers) noexcept;
    void processSamplesDown (Buffers& buffers, juce::dsp::AudioBlock<float>& output) noexcept;

private:
    // One 2x stage. Only every second entry of JUCE's state buffer ever holds
    // a sample, so its state is kept as plain sample histories.
    struct Stage
    {
        void prepare (int numChannels, int maxInputSamples, float twUp, float dbUp, float twDown, float dbDown);
        void reset() noexcept;
        float getLatencyInSamples() const noexcept;

        // input: n samples at the lower rate; output: 2n samples
        VELDRA_VECTOR_CLONES void up (const float* input, int channel, int n, float* output) noexcept;
        // input: 2n samples at the higher rate; output: n samples
        VELDRA_VECTOR_CLONES void down (const float* input, int channel, int n, float* output) noexcept;

        std::vector<float> upTaps, downTaps;        // the even taps (0, 2, 4, ...) of each design
        float upCentre = 0.0f, downCentre = 0.0f;   // the centre tap
        int upLength = 0, downLength = 0;           // filter length N (odd)
        std::vector<std::vector<float>> upHistory, downHistory, downOdd;
        std::vector<int> downOddPosition;
    };

    std::vector<Stage> stages;
    Buffers ownBuffers;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Thiran> delay { 8 };
    float fractionalDelay = 0.0f;
    int numChannels = 0;
};
