#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// A painted control that follows the mouse the way a button does: hover
// while the pointer is over it, pressed while a button is held on it, and
// onClick once a press is released over it. Each change repaints; what the
// states look like is the subclass's paint.
class ClickableSurface : public juce::Component,
                         public juce::SettableTooltipClient
{
public:
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    std::function<void()> onClick;
    bool hover = false;
    bool pressed = false;
};
