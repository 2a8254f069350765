#include "processor/VeldraAudioProcessor.h"

// The live chain that processBlock runs over the host's audio while no preview
// plays. Until its stages exist the audio passes through unchanged and the
// chain adds no latency.

void VeldraAudioProcessor::prepareLiveChain (double sampleRate, int maxBlockSize, int numChannels)
{
    liveBlockSize = maxBlockSize;
    liveNumChannels = numChannels;
    liveSampleRate = sampleRate;

    liveOversamplingIndex = currentOversamplingIndex();

    // The preview renders the two transports into halves of this buffer, in
    // chunks of at most max (block size, 64) samples.
    previewScratch.setSize (2, 2 * juce::jmax (maxBlockSize, 64));
}

int VeldraAudioProcessor::liveLatencySamples (int oversamplingIndex) const
{
    jassert (oversamplingIndex >= 0 && oversamplingIndex <= 2);
    juce::ignoreUnused (oversamplingIndex);
    return 0;
}

int VeldraAudioProcessor::liveLatencyForOversampling (int oversamplingIndex) const
{
    juce::ignoreUnused (oversamplingIndex);
    return 0;
}

void VeldraAudioProcessor::selectLiveVariant (int oversamplingIndex)
{
    liveOversamplingIndex = oversamplingIndex;
    setLatencySamples (liveLatencySamples (oversamplingIndex));
}

void VeldraAudioProcessor::updateLiveThresholds (int oversamplingIndex, int targetIndex)
{
    juce::ignoreUnused (oversamplingIndex, targetIndex);
}

void VeldraAudioProcessor::processLiveBlock (juce::AudioBuffer<float>& buffer,
                                             int numSamples,
                                             int oversamplingIndex,
                                             int targetIndex)
{
    juce::ignoreUnused (buffer, numSamples, oversamplingIndex, targetIndex);
}
