#pragma once

#include "ui/VeldraAudioProcessorEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The standalone program's one window: the processor's editor on the
// palette's background, with a minimise and a close button. Closing it is a
// quit request like any other.
class VeldraWindow : public juce::DocumentWindow
{
public:
    VeldraWindow();
    ~VeldraWindow() override;

    void closeButtonPressed() override;

    // Shown as the content without passing ownership: the window deletes the
    // editor itself, after taking it out of the content.
    std::unique_ptr<VeldraAudioProcessorEditor> editor;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraWindow)
};
