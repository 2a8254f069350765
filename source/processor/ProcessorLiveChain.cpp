#include "processor/VeldraAudioProcessor.h"

#include <cmath>

// The live chain: a real-time version of the enhancement chain that
// processBlock runs over the host's audio while no preview plays. The
// engine's whole-file decisions are replaced by real-time ones: the leveller
// for the levelling curve, the denoiser's own noise tracking for the learned
// profile, the adaptive gate for the gate curve, and a fixed make-up gain
// with a peak-following clipper knee for the normalisation.

namespace
{
constexpr float highPassCutoffHz = 70.0f;
constexpr float kneeBelowFollowerDb = 1.775f;

// Limiter thresholds as powers of ten, by target index: the output ceiling
// (-0.3, -3, -6 dB) less 0.07 dB at the base rate, or less 0.03 dB when
// oversampled (the safety limiter then catches the rest).
constexpr float thresholdExponentBaseRate[3] = { -0.0185f, -0.1535f, -0.3035f };
constexpr float thresholdExponentOversampled[3] = { -0.0165f, -0.1515f, -0.3015f };

// Make-up gain after the gate as a power of ten, by target index: 6 dB plus
// the target's ceiling.
constexpr float makeUpExponent[3] = { 0.285f, 0.15f, 0.0f };
} // namespace

//==============================================================================
void VeldraAudioProcessor::prepareLiveChain (double sampleRate, int maxBlockSize, int numChannels)
{
    liveBlockSize = maxBlockSize;
    liveNumChannels = numChannels;
    liveSampleRate = sampleRate;

    liveHighPass.prepare (sampleRate, numChannels, highPassCutoffHz);

    liveStereoFixer.prepare (sampleRate, numChannels);
    liveStereoFixer.adaptive = true;

    liveLeveller.prepare (sampleRate);

    liveDenoiser.prepare (sampleRate, numChannels);
    liveDenoiser.adaptiveTracking = true;
    liveDenoiser.floorGain = std::pow (10.0f, -12.0f / 20.0f);
    liveDenoiser.minLsaGain = std::pow (10.0f, -10.0f / 20.0f);
    liveDenoiser.noiseOverestimate = 1.6f;

    liveCompressor.prepare (sampleRate);
    liveCompressor.thresholdDb = -24.0f;
    liveCompressor.ratio = 3.0f;
    liveCompressor.makeUpGain = 1.0f;

    liveGate.prepare (sampleRate, numChannels);

    for (int k = 0; k < 3; ++k)
    {
        liveLimiters[(size_t) k].prepare (sampleRate, numChannels, oversamplingFactorForIndex (k), maxBlockSize);
        liveClippers[(size_t) k].prepare (numChannels, oversamplingFactorForIndex (k));
    }

    liveTube.prepare (sampleRate, numChannels);
    liveKneeFollowerDb = -20.0f;
    liveOversamplingIndex = currentOversamplingIndex();

    const int targetIndex = currentTargetIndex();
    for (int k = 0; k < 3; ++k)
        updateLiveThresholds (k, targetIndex);

    // The preview renders the two transports into halves of this buffer, in
    // chunks of at most max (block size, 64) samples.
    previewScratch.setSize (2, 2 * juce::jmax (maxBlockSize, 64));
}

int VeldraAudioProcessor::liveLatencySamples (int oversamplingIndex) const
{
    jassert (oversamplingIndex >= 0 && oversamplingIndex <= 2);
    const auto k = (size_t) oversamplingIndex;

    return liveDenoiser.getLatencySamples()
         + liveGate.lookaheadSamples
         + liveClippers[k].getLatencySamples()
         + liveLimiters[k].getLatencySamples();
}

int VeldraAudioProcessor::liveLatencyForOversampling (int oversamplingIndex) const
{
    // Worked out on throw-away stages, so that it can run before the chain
    // is prepared (the constructor reports it) and never touches the chain.
    const int k = juce::jlimit (0, 2, oversamplingIndex);

    OversampledLimiter limiter;
    limiter.prepare (liveSampleRate, 1, oversamplingFactorForIndex (k), 64);

    SoftClipper clipper;
    clipper.prepare (1, oversamplingFactorForIndex (k));

    return SpectralDenoiser::frameSizeForSampleRate (liveSampleRate)
         + LiveGate::lookaheadForRate (liveSampleRate)
         + clipper.getLatencySamples()
         + limiter.getLatencySamples();
}

//==============================================================================
void VeldraAudioProcessor::selectLiveVariant (int oversamplingIndex)
{
    // A variant taken back into use may still hold audio from long ago:
    // return it to silence (no allocation) before it runs.
    liveOversamplingIndex = oversamplingIndex;
    liveLimiters[(size_t) oversamplingIndex].reset();
    liveClippers[(size_t) oversamplingIndex].reset();
    setLatencySamples (liveLatencySamples (oversamplingIndex));
}

void VeldraAudioProcessor::updateLiveThresholds (int oversamplingIndex, int targetIndex)
{
    const float exponent = oversamplingIndex == 0 ? thresholdExponentBaseRate[targetIndex]
                                                  : thresholdExponentOversampled[targetIndex];
    const float threshold = std::pow (10.0f, exponent);

    auto& limiter = liveLimiters[(size_t) oversamplingIndex];
    limiter.mainLimiter.threshold = threshold;
    limiter.safetyLimiter.threshold = threshold;
}

void VeldraAudioProcessor::processLiveBlock (juce::AudioBuffer<float>& buffer,
                                             int numSamples,
                                             int oversamplingIndex,
                                             int targetIndex)
{
    const int n = juce::jmin (buffer.getNumChannels(), liveNumChannels);

    if (n <= 0)
        return;

    auto* const* channels = buffer.getArrayOfWritePointers();

    liveHighPass.process (channels, n, numSamples);

    if (n == 2 && liveStereoFixer.numChannels == 2)
        liveStereoFixer.process (channels[0], channels[1], numSamples);

    liveLeveller.process (channels, n, numSamples);
    liveDenoiser.process (channels, juce::jmin (n, (int) liveDenoiser.numChannels), numSamples);
    liveCompressor.process (channels, n, numSamples);
    liveGate.process (channels, n, numSamples);

    buffer.applyGain (0, numSamples, std::pow (10.0f, makeUpExponent[targetIndex]));

    auto& clipper = liveClippers[(size_t) oversamplingIndex];
    followClipperKnee (buffer, n, numSamples, clipper);
    clipper.process (channels, n, numSamples);

    liveTube.process (channels, juce::jmin (n, (int) liveTube.numChannels), numSamples);

    // The limiter takes blocks longer than it was prepared for (hosts do
    // pass them now and then) in prepared-size pieces.
    liveLimiters[(size_t) oversamplingIndex].process (
        juce::dsp::AudioBlock<float> (channels, (size_t) n, (size_t) numSamples));

    for (int channel = n; channel < buffer.getNumChannels(); ++channel)
        buffer.copyFrom (channel, 0, buffer, 0, 0, numSamples);
}

float VeldraAudioProcessor::nextKneeFollowerDb (float followerDb, float blockPeak, int numSamples, double sampleRate) noexcept
{
    // The knee rides just under the recent peaks: it rises halfway to a
    // louder block at once and falls by 2 dB per second of audio, never
    // below the block's own peak. Blocks at or below -50 dB (pauses,
    // silence) leave it where it is.
    const float peakDb = 20.0f * std::log10 (juce::jmax (blockPeak, 1.0e-12f));

    if (peakDb > -50.0f)
    {
        if (peakDb > followerDb)
            followerDb += 0.5f * (peakDb - followerDb);
        else
            followerDb = juce::jmax (followerDb - (float) (2.0 * numSamples / sampleRate), peakDb);
    }

    return juce::jlimit (-40.0f, 24.0f, followerDb);
}

void VeldraAudioProcessor::followClipperKnee (juce::AudioBuffer<float>& buffer,
                                              int numChannels,
                                              int numSamples,
                                              SoftClipper& clipper)
{
    float peak = 0.0f;
    for (int channel = 0; channel < numChannels; ++channel)
        peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, numSamples));

    liveKneeFollowerDb = nextKneeFollowerDb (liveKneeFollowerDb, peak, numSamples, liveSampleRate);
    clipper.setKneeDb (liveKneeFollowerDb - kneeBelowFollowerDb);
}
