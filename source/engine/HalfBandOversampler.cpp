/*
 * Raises a block's sample rate by a power of two and brings it back, through a chain of half-band
 * FIR stages that each double or halve it. prepare designs the filters and sizes the memory, so it
 * must come first; then a block goes up, can be worked on in the returned buffer, and comes down
 * from that same buffer. The filter histories live in the stages and carry over between blocks, so
 * blocks must come in stream order until reset clears them. A short delay after the last down
 * stage makes the total latency a whole number of samples.
 */
#include "HalfBandOversampler.h"

#include "VectorMath.h"

#include <algorithm>
#include <cmath>

namespace
{
    // What a stage makes of output i's filter sum and the centre tap's
    // product centreTap x centreInput[i]: going up, the two are neighbouring
    // outputs (2i and 2i + 1); going down, their sum is output i.
    enum class Finish { interleave, addCentre };

    VELDRA_VECTOR_INLINE void finishVector (Finish finish, simd::Floats sum, const float* centreInput, float centreTap,
                                            float* out, int i) noexcept
    {
        using namespace simd;
        const Floats centre = load (centreInput + i) * splat (centreTap);

        if (finish == Finish::interleave)
        {
            // Indexes 0 to 7 pick from sum and 8 to 15 from centre, so the first store writes sum
            // 0, centre 0, sum 1, centre 1 and so on; the second takes lanes 4 to 7.
            store (out + 2 * i, __builtin_shuffle (sum, centre, Ints { 0, 8, 1, 9, 2, 10, 3, 11 }));
            store (out + 2 * i + lanes, __builtin_shuffle (sum, centre, Ints { 4, 12, 5, 13, 6, 14, 7, 15 }));
        }
        else
        {
            store (out + i, sum + centre);
        }
    }

    // Runs a half-band FIR over n new samples of a history that holds the
    // previous `length / 2` samples in front of them, and finishes each
    // output with its centre tap. The filter sum of output i is JUCE's "out":
    // the pairs of even taps added from the outside in, starting from zero
    // and taking the taps in order. Groups of outputs keep their sums in
    // registers while every tap passes over them; vectorising across outputs
    // changes no result.
    VELDRA_VECTOR_CLONES
    void convolveEvenTaps (const std::vector<float>& taps, const float* history, int halfLength, int n,
                           Finish finish, const float* centreInput, float centreTap, float* out) noexcept
    {
        using namespace simd;
        const float* tap = taps.data();
        const int numTaps = (int) taps.size();
        int start = 0;

        for (; start + 4 * lanes <= n; start += 4 * lanes)
        {
            Floats sum0 = splat (0.0f), sum1 = sum0, sum2 = sum0, sum3 = sum0;
            const float* older = history + start;
            // The two pointers close in on each other as j grows. With 11 taps halfLength is 5 and
            // there are three even taps: output 0 adds entries 0 + 5, 1 + 4 and 2 + 3, each pair
            // times the tap it shares by symmetry.
            const float* newer = history + start + halfLength;

            for (int j = 0; j < numTaps; ++j)
            {
                const Floats c = splat (tap[j]);
                sum0 += (load (older + j) + load (newer - j)) * c;
                sum1 += (load (older + j + lanes) + load (newer - j + lanes)) * c;
                sum2 += (load (older + j + 2 * lanes) + load (newer - j + 2 * lanes)) * c;
                sum3 += (load (older + j + 3 * lanes) + load (newer - j + 3 * lanes)) * c;
            }

            finishVector (finish, sum0, centreInput, centreTap, out, start);
            finishVector (finish, sum1, centreInput, centreTap, out, start + lanes);
            finishVector (finish, sum2, centreInput, centreTap, out, start + 2 * lanes);
            finishVector (finish, sum3, centreInput, centreTap, out, start + 3 * lanes);
        }

        for (; start + lanes <= n; start += lanes)
        {
            Floats sum = splat (0.0f);

            for (int j = 0; j < numTaps; ++j)
                sum += (load (history + start + j) + load (history + start + halfLength - j)) * splat (tap[j]);

            finishVector (finish, sum, centreInput, centreTap, out, start);
        }

        // Adds in the same order as the vector loops, because a float sum depends on its order and
        // the loop that makes a sample depends only on its place in the block.
        for (; start < n; ++start)
        {
            float sum = 0.0f;

            for (int j = 0; j < numTaps; ++j)
                sum += (history[start + j] + history[start + halfLength - j]) * tap[j];

            const float centre = centreInput[start] * centreTap;

            if (finish == Finish::interleave)
            {
                out[2 * start] = sum;
                out[2 * start + 1] = centre;
            }
            else
            {
                out[start] = sum + centre;
            }
        }
    }

    // Keeps the last `keep` samples of a history for the next block.
    void keepTail (std::vector<float>& history, int keep, int n) noexcept
    {
        // For n below keep the ranges overlap; copying front to back works because the target lies
        // earlier. With keep 5 and n 2, entries 2 to 6 move to 0 to 4.
        std::copy (history.begin() + n, history.begin() + n + keep, history.begin());
    }
}

//==============================================================================
void HalfBandOversampler::Stage::prepare (int numChannels, int maxInputSamples,
                                          float twUp, float dbUp, float twDown, float dbDown)
{
    // Half the filter is enough, as the taps mirror around the centre. An 11-tap design keeps taps
    // 0, 2 and 4 and centre tap 5; its other odd taps are zero.
    auto splitTaps = [] (const juce::dsp::FIR::Coefficients<float>& design, std::vector<float>& even, float& centre, int& length)
    {
        length = (int) design.getFilterOrder() + 1;
        const auto* fir = design.getRawCoefficients();
        const int half = length / 2;
        even.clear();
        for (int k = 0; k < half; k += 2)
            even.push_back (fir[k]);
        centre = fir[half];
    };

    splitTaps (*juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (twUp, dbUp), upTaps, upCentre, upLength);
    splitTaps (*juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (twDown, dbDown), downTaps, downCentre, downLength);

    // A half-band filter of order 4m + 2: the centre tap sits on an odd
    // index, so the odd state entries JUCE keeps stay zero for ever.
    jassert (upLength % 4 == 3 && downLength % 4 == 3);

    const int upKeep = upLength / 2, downKeep = downLength / 2;
    const int oddDelay = downLength / 4 + 1;
    upHistory.assign ((size_t) numChannels, std::vector<float> ((size_t) (maxInputSamples + upKeep), 0.0f));
    downHistory.assign ((size_t) numChannels, std::vector<float> ((size_t) (maxInputSamples + downKeep), 0.0f));
    downOdd.assign ((size_t) numChannels, std::vector<float> ((size_t) (maxInputSamples + oddDelay), 0.0f));
    reset();
}

void HalfBandOversampler::Stage::reset() noexcept
{
    for (auto* histories : { &upHistory, &downHistory, &downOdd })
        for (auto& h : *histories)
            std::fill (h.begin(), h.end(), 0.0f);
}

float HalfBandOversampler::Stage::getLatencyInSamples() const noexcept
{
    // A symmetric filter delays by (length - 1) / 2 samples, counted here at the stage's higher
    // rate: 11 taps up and 7 down give (10 + 6) * 0.5 = 8.
    return static_cast<float> ((upLength - 1) + (downLength - 1)) * 0.5f;
}

void HalfBandOversampler::Stage::up (const float* input, int channel, int n, float* out) noexcept
{
    const int keep = upLength / 2;
    auto& history = upHistory[(size_t) channel];
    // Doubling the rate puts a zero after each sample, which halves the level; the factor 2
    // restores it. The zeros are never stored.
    for (int i = 0; i < n; ++i)
        history[(size_t) (keep + i)] = 2.0f * input[i];

    // the odd outputs: the centre tap alone
    const float* centreInput = history.data() + (upLength / 2 + 1) / 2;
    // With 11 taps centreInput starts at entry 3 of a history that keeps 5, so output 2i + 1 reads
    // input i - 2, the sample that tap 5 meets in the doubled stream.
    convolveEvenTaps (upTaps, history.data(), keep, n, Finish::interleave, centreInput, upCentre, out);

    keepTail (history, keep, n);
}

void HalfBandOversampler::Stage::down (const float* input, int channel, int n, float* output) noexcept
{
    const int keep = downLength / 2;
    // n counts outputs, so input must hold 2n samples. With 11 taps, output i needs input 2i - 5
    // at the centre tap, which is odd sample i - 3: hence a delay of 3.
    const int oddDelay = downLength / 4 + 1;
    auto& even = downHistory[(size_t) channel];
    auto& odd = downOdd[(size_t) channel];
    for (int i = 0; i < n; ++i)
    {
        even[(size_t) (keep + i)] = input[2 * i];
        odd[(size_t) (oddDelay + i)] = input[2 * i + 1];
    }

    // the odd samples meet the centre tap after a short circular delay
    convolveEvenTaps (downTaps, even.data(), keep, n, Finish::addCentre, odd.data(), downCentre, output);

    keepTail (even, keep, n);
    keepTail (odd, oddDelay, n);
}

//==============================================================================
void HalfBandOversampler::prepare (int newNumChannels, int order, int maxBlockSize)
{
    numChannels = std::max (1, newNumChannels);
    stages.assign ((size_t) std::max (1, order), {});

    // JUCE's parameters for half-band equiripple stages without maximum quality
    int stageInput = std::max (1, maxBlockSize);
    for (size_t n = 0; n < stages.size(); ++n)
    {
        // The first stage gets the narrowest transition band, as the signal may fill nearly all of
        // its input's band. After one doubling the upper half is free, so later filters can be
        // shorter. The stop-band targets loosen by 8 dB a stage: -70, -62, -54 going up.
        const float twUp = 0.12f * (n == 0 ? 0.5f : 1.0f);
        const float twDown = 0.15f * (n == 0 ? 0.5f : 1.0f);
        stages[n].prepare (numChannels, stageInput, twUp, -70.0f + 8.0f * (float) n, twDown, -60.0f + 8.0f * (float) n);
        stageInput *= 2;
    }

    delay.prepare ({ 0.0, (juce::uint32) std::max (1, maxBlockSize), (juce::uint32) numChannels });

    // integer latency: a fractional delay tops the filters' latency up
    auto latency = 0.0f;
    int cumulative = 1;
    for (const auto& stage : stages)
    {
        // Brings each stage's latency to the base rate: the first is divided by 2, the second by
        // 4.
        cumulative *= 2;
        latency += stage.getLatencyInSamples() / static_cast<float> (cumulative);
    }
    // The delay ends up zero or between 0.618 and 1.618. A latency of 10.25 needs 0.75 and gives
    // 11; 10.5 needs 0.5, which is too short, so it becomes 1.5 and gives 12; 10.0 yields 1.0,
    // which is dropped.
    fractionalDelay = 1.0f - (latency - std::floor (latency));
    if (fractionalDelay == 1.0f)
        fractionalDelay = 0.0f;
    else if (fractionalDelay < 0.618f)
        fractionalDelay += 1.0f;
    delay.setDelay (fractionalDelay);

    // Reads numChannels and stages, so it must follow their setup.
    ownBuffers = makeBuffers (maxBlockSize);
    reset();
}

HalfBandOversampler::Buffers HalfBandOversampler::makeBuffers (int maxBlockSize) const
{
    Buffers buffers;
    int stageOutput = 2 * std::max (1, maxBlockSize);

    // A block size of 512 gives buffers of 1024, then 2048 samples. They hold no filter history,
    // so using another set does not restart the filters.
    for (size_t s = 0; s < stages.size(); ++s, stageOutput *= 2)
        buffers.stages.emplace_back (numChannels, stageOutput);

    for (auto& buffer : buffers.stages)
        buffer.clear();

    return buffers;
}

void HalfBandOversampler::reset() noexcept
{
    for (auto& stage : stages)
        stage.reset();
    delay.reset();
}

float HalfBandOversampler::getLatencyInSamples() const noexcept
{
    auto latency = 0.0f;
    int cumulative = 1;
    for (const auto& stage : stages)
    {
        cumulative *= 2;
        latency += stage.getLatencyInSamples() / static_cast<float> (cumulative);
    }
    return latency + fractionalDelay;
}

juce::dsp::AudioBlock<float> HalfBandOversampler::processSamplesUp (const juce::dsp::AudioBlock<const float>& input) noexcept
{
    return processSamplesUp (input, ownBuffers);
}

void HalfBandOversampler::processSamplesDown (juce::dsp::AudioBlock<float>& output) noexcept
{
    processSamplesDown (ownBuffers, output);
}

juce::dsp::AudioBlock<float> HalfBandOversampler::processSamplesUp (const juce::dsp::AudioBlock<const float>& input,
                                                                      Buffers& buffers) noexcept
{
    // The input may hold at most the prepared block size. The returned block points into buffers,
    // so the next use of them overwrites it.
    const int channels = std::min ((int) input.getNumChannels(), numChannels);
    int n = (int) input.getNumSamples();

    for (int c = 0; c < channels; ++c)
        stages[0].up (input.getChannelPointer ((size_t) c), c, n, buffers.stages[0].getWritePointer (c));

    for (size_t s = 1; s < stages.size(); ++s)
    {
        // The stage before wrote 2 * n samples. From 512, stage 0 makes 1024 and stage 1 makes
        // 2048; n is then 1024, so the 2 * n below is the final length.
        for (int c = 0; c < channels; ++c)
            stages[s].up (buffers.stages[s - 1].getReadPointer (c), c, 2 * n, buffers.stages[s].getWritePointer (c));
        n *= 2;
    }

    return juce::dsp::AudioBlock<float> (buffers.stages.back()).getSubsetChannelBlock (0, (size_t) channels)
                                                                .getSubBlock (0, (size_t) (2 * n));
}

void HalfBandOversampler::processSamplesDown (Buffers& buffers, juce::dsp::AudioBlock<float>& output) noexcept
{
    const int channels = std::min ((int) output.getNumChannels(), numChannels);
    const int n = (int) output.getNumSamples();

    // Counts the samples a stage writes; it reads twice as many. For 512 outputs and three stages
    // this is 2048, then 1024, and stage 0 writes the last 512.
    int stageInput = n << ((int) stages.size() - 1);
    for (size_t s = stages.size() - 1; s > 0; --s)
    {
        for (int c = 0; c < channels; ++c)
            stages[s].down (buffers.stages[s].getReadPointer (c), c, stageInput, buffers.stages[s - 1].getWritePointer (c));
        stageInput /= 2;
    }

    for (int c = 0; c < channels; ++c)
        stages[0].down (buffers.stages[0].getReadPointer (c), c, n, output.getChannelPointer ((size_t) c));

    if (fractionalDelay > 0.0f)
    {
        juce::dsp::ProcessContextReplacing<float> context (output);
        delay.process (context);
    }
}
