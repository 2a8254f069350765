#include "processor/VeldraAudioProcessor.h"

// The audio callback: the preview mix while the user previews a result and the
// host is stopped, the live chain otherwise, and the meters around both.

namespace
{
// Raises the meter pair (peak, mean square) of the first two channels.
void accumulateMeter (const juce::AudioBuffer<float>& buffer,
                      int numSamples,
                      std::atomic<float>* peaks,
                      std::atomic<float>* meanSquares)
{
    const int numChannels = juce::jmin (buffer.getNumChannels(), 2);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const float peak = buffer.getMagnitude (channel, 0, numSamples);
        const float rms = buffer.getRMSLevel (channel, 0, numSamples);
        MeterLevels::raise (peaks[channel], peak);
        MeterLevels::raise (meanSquares[channel], rms * rms);
    }
}
} // namespace

// Whether a preview transport has played past its end. It uses the
// transport's own locked position queries, because the message thread may be
// detaching the source meanwhile; a transport without a source counts as
// finished.
bool VeldraAudioProcessor::transportHasFinished (const juce::AudioTransportSource& transport)
{
    const auto length = transport.getTotalLength();
    return length <= 0 || transport.getNextReadPosition() > length + 1;
}

//==============================================================================
void VeldraAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const int numChannels = juce::jlimit (1, 2, getTotalNumOutputChannels());
    prepareLiveChain (sampleRate, juce::jmax (samplesPerBlock, 1), numChannels);

    meterLevels.inChannels = numChannels;
    meterLevels.outChannels = numChannels;
    setLatencySamples (liveLatencySamples (liveOversamplingIndex));

    originalTransport.prepareToPlay (juce::jmax (samplesPerBlock, 64), sampleRate);
    enhancedTransport.prepareToPlay (juce::jmax (samplesPerBlock, 64), sampleRate);
    prepared.exchange (true);
}

void VeldraAudioProcessor::releaseResources()
{
    prepared.exchange (false);
    originalTransport.releaseResources();
    enhancedTransport.releaseResources();
}

bool VeldraAudioProcessor::isHostPlayingNow()
{
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
            return position->getIsPlaying();

    return false;
}

void VeldraAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int numSamples = buffer.getNumSamples();

    for (int channel = getTotalNumInputChannels(); channel < buffer.getNumChannels(); ++channel)
        buffer.clear (channel, 0, numSamples);

    if (numSamples == 0)
        return;

    const bool hostIsPlaying = isHostPlayingNow();
    hostPlaying.exchange (hostIsPlaying);

    accumulateMeter (buffer, numSamples, meterLevels.inPeak, meterLevels.inMeanSquare);

    const int oversamplingIndex = currentOversamplingIndex();

    if (oversamplingIndex != liveOversamplingIndex)
        selectLiveVariant (oversamplingIndex);

    const int targetIndex = currentTargetIndex();
    updateLiveThresholds (oversamplingIndex, targetIndex);

    if (previewPlaying.load() && ! hostIsPlaying && prepared.load())
        renderPreviewBlock (buffer, numSamples);
    else
        processLiveBlock (buffer, numSamples, oversamplingIndex, targetIndex);

    accumulateMeter (buffer, numSamples, meterLevels.outPeak, meterLevels.outMeanSquare);
}

void VeldraAudioProcessor::renderPreviewBlock (juce::AudioBuffer<float>& buffer, int numSamples)
{
    // The scratch holds the source half and the enhanced half of each chunk.
    const int chunkCapacity = previewScratch.getNumSamples() / 2;

    if (chunkCapacity <= 0 || previewScratch.getNumChannels() < 2)
    {
        buffer.clear();
        return;
    }

    const int numChannels = buffer.getNumChannels();
    auto* const* output = buffer.getArrayOfWritePointers();
    auto* const* scratch = previewScratch.getArrayOfWritePointers();
    const float step = 1.0f / (0.03f * static_cast<float> (liveSampleRate));
    float mix = previewMix.load (std::memory_order_relaxed);

    for (int pos = 0; pos < numSamples;)
    {
        const int chunk = juce::jmin (chunkCapacity, numSamples - pos);
        juce::AudioBuffer<float> sourceView (scratch, 2, 0, chunk);
        juce::AudioBuffer<float> enhancedView (scratch, 2, chunk, chunk);
        const juce::AudioSourceChannelInfo sourceBlock (&sourceView, 0, chunk);
        const juce::AudioSourceChannelInfo enhancedBlock (&enhancedView, 0, chunk);
        originalTransport.getNextAudioBlock (sourceBlock);
        enhancedTransport.getNextAudioBlock (enhancedBlock);

        // The readers' samples are bounded already; a resampler's filter may
        // still carry one at the bound a little beyond it.
        silenceImpossibleSamples (sourceBlock);
        silenceImpossibleSamples (enhancedBlock);

        const float target = listenEnhanced.load() ? 1.0f : 0.0f;
        const float* source[2] = { sourceView.getReadPointer (0), sourceView.getReadPointer (1) };
        const float* enhanced[2] = { enhancedView.getReadPointer (0), enhancedView.getReadPointer (1) };

        for (int i = 0; i < chunk; ++i)
        {
            // A linear 30 ms ramp towards the side listened to; the two
            // weights always sum to 1.
            mix += juce::jlimit (-step, step, target - mix);

            for (int channel = 0; channel < numChannels; ++channel)
            {
                const int side = juce::jmin (channel, 1);
                output[channel][pos + i] = (1.0f - mix) * source[side][i] + mix * enhanced[side][i];
            }
        }

        pos += chunk;
    }

    previewMix.store (mix, std::memory_order_relaxed);

    if (transportHasFinished (originalTransport) && transportHasFinished (enhancedTransport))
        previewPlaying.exchange (false);
}
