#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The plug-in's grip "DRAG INTO YOUR DAW": dragging from it offers the
// enhanced file to the host or any folder as a copy.
class DragHandle : public juce::Component,
                   public juce::SettableTooltipClient
{
public:
    DragHandle();
    ~DragHandle() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    // Called when the external drag has ended.
    void onDragFinished();

    juce::File dragFile;        // the file offered for dragging
    bool hover = false;
    bool dragging = false;      // an external drag of dragFile is in progress

    // What the system's drag and drop is handed for the file: on X11 its
    // URI, every byte a URI reader could misread encoded, elsewhere its path.
    static juce::String dragEntryFor (const juce::File& file);

    // Movement in pixels a press must exceed before a drag starts.
    static constexpr int dragThreshold = 3;

protected:
    // Hands the files to the system's drag and drop, never allowing a move.
    virtual bool startExternalDrag (const juce::StringArray& files);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DragHandle)
};
