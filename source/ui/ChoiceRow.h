#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class VeldraAudioProcessor;

// A centred row of push buttons, one per choice of a choice parameter, that
// works like a radio group bound to the parameter: the button of the current
// choice shows as toggled on, and a click selects its choice as one complete
// host gesture. Toggle states only ever follow the parameter, so a change
// from the host (automation, a restored state, a program) moves them too.
class ChoiceRow : public juce::Component
{
public:
    // labels[i] names button i; choices without a label show the
    // parameter's own choice name.
    ChoiceRow (juce::RangedAudioParameter& parameter, juce::StringArray labels, int buttonWidth, int gap);

    // The processor's parameter with this id ("target" or "oversampling").
    ChoiceRow (VeldraAudioProcessor& processor, const juce::String& parameterId,
               juce::StringArray labels, int buttonWidth, int gap);

    // The parameter with this id in the state's processor. An id that names
    // no parameter leaves the row empty and unbound.
    ChoiceRow (juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
               juce::StringArray labels, int buttonWidth, int gap);

    ~ChoiceRow() override;

    void resized() override;

    // Selects choice index as one gesture; selecting the current choice
    // sends nothing to the host.
    void onChoiceClicked (int index);

    // The attachment's report of the parameter's value, in choice indexes.
    void onParameterChanged (float value);

    juce::OwnedArray<juce::TextButton> buttons;
    std::unique_ptr<juce::ParameterAttachment> attachment;
    int buttonWidth;
    int gap;

private:
    void bindTo (juce::RangedAudioParameter& parameter, const juce::StringArray& labels);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChoiceRow)
};
