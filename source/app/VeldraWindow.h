#pragma once

#include "ui/VeldraAudioProcessorEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The standalone program's one window: the processor's editor on the
// palette's background, with a minimise and a close button. Closing it is a
// quit request like any other. It asks the window system to keep the panel's
// proportion; where that is ignored the editor fits the panel in anyway.
class VeldraWindow : public juce::DocumentWindow
{
public:
    VeldraWindow();
    ~VeldraWindow() override;

    void closeButtonPressed() override;

    // JUCE hands the window manager the size limits again at each of these,
    // or drops them; the window then writes them itself, with the proportion
    // (X11). A new native window gets them as soon as it exists.
    void parentHierarchyChanged() override;
    void moved() override;
    void resized() override;
    void visibilityChanged() override;
    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;

    // Shown as the content without passing ownership: the window deletes the
    // editor itself, after taking it out of the content.
    std::unique_ptr<VeldraAudioProcessorEditor> editor;

private:
    void writeSizeHints();

    // Makes the pointer right where X first reported it wrong: entering a
    // window just shown, the pointer comes at the point it would have in the
    // window before it was placed (at the screen's top left), and the
    // component at that point stays under the mouse, with its tooltip, until
    // the pointer moves. Each entering is checked against the pointer's
    // place on the screen.
    class PointerCheck : public juce::MouseListener
    {
    public:
        explicit PointerCheck (VeldraWindow& windowToCheck) : window (windowToCheck) {}

        void mouseEnter (const juce::MouseEvent&) override;

    private:
        VeldraWindow& window;
    };

    // Tells the components the pointer is at this point of the screen.
    void placeMouseAt (juce::Point<float> pointer);

    PointerCheck pointerCheck { *this };

    bool peerPainted = false;   // the current native window has been painted

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraWindow)
};
