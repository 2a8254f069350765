/*
 * Sets up and tears down the processor and answers the host's questions about programs, bus
 * layouts and MIDI. Target and quality are choice parameters held by apvts; the constructor
 * fetches pointers to their raw values, and the index methods read through those pointers. A
 * program is a preset of the target alone: selecting one writes that parameter and leaves the
 * quality as it was.
 */
#include "processor/VeldraAudioProcessor.h"

#include "engine/Enhancer.h"
#include "engine/OutputFile.h"
#include "ui/VeldraAudioProcessorEditor.h"

#include <cmath>
#include <iterator>

namespace
{
// A preset offered to the host: its name and the index of the target choice it selects.
struct Program
{
    const char* name;
    int targetIndex;
};

constexpr Program programs[] = {
    { "Podcast (-3 dB peak)", 1 },
    { "Loud (0 dB peak)", 0 },
    { "Headroom (-6 dB peak)", 2 },
};

constexpr int numPrograms = static_cast<int> (std::size (programs));
} // namespace

VeldraAudioProcessor::VeldraAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "VELDRA", createParameterLayout()),
      renderFunction (renderEnhancedFile)
{
    // The IDs must be those given in createParameterLayout; for an unknown one the call returns
    // null, which the index methods would dereference.
    targetParam = apvts.getRawParameterValue ("target");
    oversamplingParam = apvts.getRawParameterValue ("oversampling");
    registerFormats (formatManager);
    // 2 is an index into the qualities, not a factor: it means the 4x one.
    setLatencySamples (liveLatencyForOversampling (2));
}

VeldraAudioProcessor::~VeldraAudioProcessor()
{
    // A job still held here is stopped without being collected; its result is dropped.
    if (job != nullptr)
    {
        // The job holds a reference to this processor, so its thread has to end before the members
        // go. The request comes first so that the engine can stop by itself within the 20 seconds
        // stopThread waits.
        cancelRequested.exchange (true);
        job->stopThread (20000);
        job.reset();
    }

    // The transports let go of their reader sources here, before the members holding either are
    // destroyed.
    previewPlaying.exchange (false);
    originalTransport.setSource (nullptr);
    enhancedTransport.setSource (nullptr);
    previewThread.stopThread (2000);
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout VeldraAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "target", 1 },
                                                              "Target Output Level",
                                                              namesOf (targetChoices, &TargetChoice::label),
                                                              defaultTargetIndex));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "oversampling", 1 },
                                                              "Quality",
                                                              namesOf (qualityChoices, &QualityChoice::label),
                                                              defaultQualityIndex));
    return layout;
}

int VeldraAudioProcessor::choiceIndex (float rawValue) noexcept
{
    // NaN would pass through the clamp, and converting it to int is undefined. Infinities leave
    // here too, so plus infinity gives 0, not 2.
    if (! std::isfinite (rawValue))
        return 0;

    // std::round rounds halves away from zero.
    return static_cast<int> (std::round (juce::jlimit (0.0f, 2.0f, rawValue)));
}

int VeldraAudioProcessor::currentTargetIndex() const noexcept
{
    return choiceIndex (targetParam->load());
}

int VeldraAudioProcessor::currentOversamplingIndex() const noexcept
{
    return choiceIndex (oversamplingParam->load());
}

//==============================================================================
const juce::String VeldraAudioProcessor::getName() const { return "VELDRA"; }
double VeldraAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool VeldraAudioProcessor::acceptsMidi() const { return false; }
bool VeldraAudioProcessor::producesMidi() const { return false; }
bool VeldraAudioProcessor::isMidiEffect() const { return false; }
bool VeldraAudioProcessor::hasEditor() const { return true; }

juce::AudioProcessorEditor* VeldraAudioProcessor::createEditor()
{
    return new VeldraAudioProcessorEditor (*this);
}

int VeldraAudioProcessor::getNumPrograms() { return numPrograms; }
int VeldraAudioProcessor::getCurrentProgram() { return currentProgram; }

void VeldraAudioProcessor::setCurrentProgram (int index)
{
    currentProgram = juce::jlimit (0, numPrograms - 1, index);

    // The parameter is set on a scale of 0 to 1: program 0 carries index 1, the middle of three
    // targets, which becomes 0.5.
    if (auto* target = apvts.getParameter ("target"))
        target->setValueNotifyingHost (target->convertTo0to1 (static_cast<float> (programs[currentProgram].targetIndex)));
}

const juce::String VeldraAudioProcessor::getProgramName (int index)
{
    // An index outside the table gives an empty name, whereas setCurrentProgram clamps it to the
    // nearest program.
    if (index < 0 || index >= numPrograms)
        return {};

    return programs[index].name;
}

// The names are constants, so a request to rename one is ignored.
void VeldraAudioProcessor::changeProgramName (int, const juce::String&) {}

// Accepts mono to mono and stereo to stereo; mono in with stereo out fails the last comparison.
bool VeldraAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    // An absent input bus counts as disabled, which never equals the output.
    return layouts.getMainInputChannelSet() == output;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The caller takes ownership of the new processor.
    return new VeldraAudioProcessor();
}
