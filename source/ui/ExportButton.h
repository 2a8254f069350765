#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The wide green "EXPORT AUDIO" button of the result area in the desktop
// program; its subtitle names the last exported file or invites saving.
class ExportButton : public juce::Component,
                     public juce::SettableTooltipClient
{
public:
    ExportButton();
    ~ExportButton() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    std::function<void()> onClick;
    juce::String subtitle;
    bool hover = false;
    bool pressed = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ExportButton)
};
