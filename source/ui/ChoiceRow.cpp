/*
 * Builds one button per choice of a parameter and keeps buttons and parameter in step through one
 * attachment. The constructors lead to bindTo, which makes the buttons first and attaches second.
 * A click writes only to the parameter; the toggle states change when the attachment reports back
 * through onParameterChanged.
 */
#include "ui/ChoiceRow.h"

#include "processor/VeldraAudioProcessor.h"

#include <cmath>

namespace
{
    juce::StringArray choiceNamesOf (juce::RangedAudioParameter& parameter)
    {
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&parameter))
            return choice->choices;

        return parameter.getAllValueStrings();
    }
}

ChoiceRow::ChoiceRow (juce::RangedAudioParameter& parameter, juce::StringArray labels, int width, int spacing)
    : buttonWidth (width), gap (spacing)
{
    bindTo (parameter, labels);
}

ChoiceRow::ChoiceRow (juce::AudioProcessorValueTreeState& state, const juce::String& parameterId,
                      juce::StringArray labels, int width, int spacing)
    : buttonWidth (width), gap (spacing)
{
    if (auto* parameter = state.getParameter (parameterId))
        bindTo (*parameter, labels);
}

ChoiceRow::ChoiceRow (VeldraAudioProcessor& processor, const juce::String& parameterId,
                      juce::StringArray labels, int width, int spacing)
    : ChoiceRow (processor.apvts, parameterId, std::move (labels), width, spacing)
{
}

ChoiceRow::~ChoiceRow()
{
    // Unbind before the buttons go, so no late parameter report reaches them.
    attachment.reset();
    buttons.clear();
}

void ChoiceRow::bindTo (juce::RangedAudioParameter& parameter, const juce::StringArray& labels)
{
    const auto names = choiceNamesOf (parameter);

    for (int i = 0; i < names.size(); ++i)
    {
        auto* button = buttons.add (new juce::TextButton (i < labels.size() ? labels[i] : names[i]));
        button->setClickingTogglesState (false);
        button->onClick = [this, i] { onChoiceClicked (i); };
        addAndMakeVisible (button);
    }

    attachment = std::make_unique<juce::ParameterAttachment> (parameter,
                                                              [this] (float value) { onParameterChanged (value); },
                                                              nullptr);
    // Needs the buttons in place: the current value is reported at once, and onParameterChanged
    // marks the matching button.
    attachment->sendInitialUpdate();
}

void ChoiceRow::onChoiceClicked (int index)
{
    if (attachment != nullptr)
        attachment->setValueAsCompleteGesture ((float) index);
}

void ChoiceRow::onParameterChanged (float value)
{
    // The index arrives as a float, so it is rounded: 1.9999 becomes 2, where a plain cast would
    // give 1.
    const auto selected = (int) std::round (value);

    for (int i = 0; i < buttons.size(); ++i)
        buttons[i]->setToggleState (i == selected, juce::dontSendNotification);
}

void ChoiceRow::resized()
{
    const auto n = buttons.size();
    // Centres the row: width 300 with three 80 px buttons and gaps of 10 gives (300 - 20 - 240) /
    // 2 = 20, so the buttons start at 20, 110 and 200.
    const auto x0 = (getWidth() - (n - 1) * gap - n * buttonWidth) / 2;

    for (int k = 0; k < n; ++k)
        buttons[k]->setBounds (x0 + k * (buttonWidth + gap), 0, buttonWidth, getHeight());
}
