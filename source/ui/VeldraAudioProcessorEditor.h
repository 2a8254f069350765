#pragma once

#include "ui/ThemeLookAndFeel.h"
#include "ui/VeldraMainPanel.h"

#include <juce_audio_processors/juce_audio_processors.h>

class VeldraAudioProcessor;

// The processor's editor in the plug-in and in the desktop program. It holds
// the 860 x 600 main panel, scales it uniformly to fit whatever size it is
// given (centred, on the palette's background where the proportions differ:
// a window manager may size the window freely), keeps its width in the
// processor's state and drives the panel from one 30 Hz timer
// with a fixed step, so every animation and meter advances the same way
// whatever the machine's timing.
class VeldraAudioProcessorEditor : public juce::AudioProcessorEditor,
                                   private juce::Timer
{
public:
    explicit VeldraAudioProcessorEditor (VeldraAudioProcessor& processor);
    ~VeldraAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // One tick of the panel: update with the fixed step.
    void timerCallback() override;

    static constexpr double tickSeconds = 1.0 / 30.0;
    static constexpr int minimumWidth = 602, minimumHeight = 420;
    static constexpr int maximumWidth = 1720, maximumHeight = 1200;
    static constexpr double aspectRatio = 860.0 / 600.0;

    // The editor size for a stored width: clamped to the limits, height
    // following the panel's aspect ratio.
    static juce::Rectangle<int> sizeForWidth (int width);

    // Where the panel goes in an editor of this size: scaled by the smaller
    // of the two ratios to the panel's size, and centred.
    static juce::AffineTransform panelTransformFor (int width, int height);

    VeldraAudioProcessor& processor;
    Theme::LookAndFeel lookAndFeel;
    VeldraMainPanel mainPanel;
    juce::TooltipWindow tooltipWindow;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraAudioProcessorEditor)
};
