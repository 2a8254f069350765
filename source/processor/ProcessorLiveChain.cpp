#include "processor/VeldraAudioProcessor.h"

#include "engine/ChainRecipe.h"
#include "engine/DspMath.h"

#include <cmath>

// The live chain: a real-time version of the enhancement chain that
// processBlock runs over the host's audio while no preview plays. The
// engine's whole-file decisions are replaced by real-time ones: the leveller
// for the levelling curve, the denoiser's own noise tracking for the learned
// profile, the adaptive gate for the gate curve, and a fixed make-up gain
// with a peak-following clipper knee for the normalisation.

namespace
{
constexpr float kneeBelowFollowerDb = 1.775f;

// The make-up gain after the gate lies this far above the target's ceiling.
constexpr float makeUpAboveCeilingDb = 6.0f;

// Both limiters' threshold: 10^x, with x the limiter ceiling over 20 worked
// out in double and rounded once. (The render rounds the limiter ceiling in
// dB first, which can land one step of a float lower.)
float limiterThreshold (int targetIndex, int oversamplingIndex) noexcept
{
    const double ceilingDb = targetChoice (targetIndex).ceilingDb;
    const double marginDb = qualityChoice (oversamplingIndex).limiterMarginDb;
    return std::pow (10.0f, (float) ((ceilingDb - marginDb) / 20.0));
}

float makeUpGain (int targetIndex) noexcept
{
    return std::pow (10.0f, (makeUpAboveCeilingDb + targetChoice (targetIndex).ceilingDb) / 20.0f);
}
} // namespace

//==============================================================================
void VeldraAudioProcessor::prepareLiveChain (double sampleRate, int maxBlockSize, int numChannels)
{
    liveBlockSize = maxBlockSize;
    liveNumChannels = numChannels;
    liveSampleRate = sampleRate;

    liveHighPass.prepare (sampleRate, numChannels, ChainRecipe::highPassHz);

    liveStereoFixer.prepare (sampleRate, numChannels);
    liveStereoFixer.adaptive = true;

    liveLeveller.prepare (sampleRate);

    liveDenoiser.prepare (sampleRate, numChannels);
    liveDenoiser.adaptiveTracking = true;
    liveDenoiser.floorGain = std::pow (10.0f, -12.0f / 20.0f);
    liveDenoiser.minLsaGain = std::pow (10.0f, ChainRecipe::liveDenoiserMinGainDb / 20.0f);
    liveDenoiser.noiseOverestimate = 1.6f;

    liveCompressor.prepare (sampleRate);
    liveCompressor.thresholdDb = -24.0f;
    liveCompressor.ratio = ChainRecipe::compressorRatio;
    liveCompressor.makeUpGain = 1.0f;

    liveGate.prepare (sampleRate, numChannels);

    for (size_t k = 0; k < qualityChoices.size(); ++k)
    {
        const int factor = qualityChoices[k].oversamplingFactor;
        liveLimiters[k].prepare (sampleRate, numChannels, factor, maxBlockSize);
        liveClippers[k].prepare (numChannels, factor);
    }

    liveTube.prepare (sampleRate, numChannels);
    liveKneeFollowerDb = -20.0f;
    liveOversamplingIndex = currentOversamplingIndex();

    const int targetIndex = currentTargetIndex();
    for (int k = 0; k < (int) qualityChoices.size(); ++k)
        updateLiveThresholds (k, targetIndex);

    // The preview renders the two transports into halves of this buffer, in
    // chunks of at most max (block size, 64) samples.
    previewScratch.setSize (2, 2 * juce::jmax (maxBlockSize, 64));
}

int VeldraAudioProcessor::liveLatencySamples (int oversamplingIndex) const
{
    jassert (oversamplingIndex >= 0 && oversamplingIndex <= 2);
    const auto k = (size_t) oversamplingIndex;

    return chainLatencySamples (liveDenoiser.getLatencySamples(), liveGate.lookaheadSamples,
                                &liveClippers[k], liveLimiters[k]);
}

int VeldraAudioProcessor::liveLatencyForOversampling (int oversamplingIndex) const
{
    // Worked out on throw-away stages, so that it can run before the chain
    // is prepared (the constructor reports it) and never touches the chain.
    const int factor = qualityChoice (oversamplingIndex).oversamplingFactor;

    OversampledLimiter limiter;
    limiter.prepare (liveSampleRate, 1, factor, 64);

    SoftClipper clipper;
    clipper.prepare (1, factor);

    return chainLatencySamples (SpectralDenoiser::frameSizeForSampleRate (liveSampleRate),
                                LiveGate::lookaheadForRate (liveSampleRate), &clipper, limiter);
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
    liveLimiters[(size_t) oversamplingIndex].setThreshold (limiterThreshold (targetIndex, oversamplingIndex));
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

    // The host's samples are read as the engine reads a file's: one that no
    // recording holds (a NaN, an infinity, a float broken upstream) enters
    // as silence. Let in, it would stay in the filters' states, and every
    // sample after it would come out as a NaN until the next prepareToPlay.
    for (int channel = 0; channel < n; ++channel)
        silenceImpossibleSamples (channels[channel], numSamples);

    liveHighPass.process (channels, n, numSamples);

    if (n == 2 && liveStereoFixer.numChannels == 2)
        liveStereoFixer.process (channels[0], channels[1], numSamples);

    liveLeveller.process (channels, n, numSamples);
    liveDenoiser.process (channels, juce::jmin (n, (int) liveDenoiser.numChannels), numSamples);
    liveCompressor.process (channels, n, numSamples);
    liveGate.process (channels, n, numSamples);

    buffer.applyGain (0, numSamples, makeUpGain (targetIndex));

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
