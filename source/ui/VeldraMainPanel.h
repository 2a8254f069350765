#pragma once

#include "ui/ChoiceRow.h"
#include "ui/DropZone.h"
#include "ui/EnhanceButton.h"
#include "ui/LevelMeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

class VeldraAudioProcessor;

// The whole interface in one fixed logical space of 860 x 600 pixels, which
// the editor scales: the header, the input and output meters, the target and
// quality rows, the Enhance button, the status line and the drop zone.
// update() polls the processor and brings everything in step with it; the
// processor never pushes anything here.
class VeldraMainPanel : public juce::Component,
                        public juce::FileDragAndDropTarget
{
public:
    explicit VeldraMainPanel (VeldraAudioProcessor& processor);
    ~VeldraMainPanel() override;

    // Polls the job, feeds the meters, chooses the status line and the
    // button's state, advances the animations by dtSeconds and refreshes
    // the drop zone.
    void update (double dtSeconds);

    // The Enhance button: cancel a running job, browse without a file,
    // nothing on a current result, otherwise render.
    void onEnhanceClicked();

    void paint (juce::Graphics&) override;
    void resized() override;

    // Files dragged anywhere over the panel are judged and loaded by the drop zone.
    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // The painters of the two cached images, each given its logical rectangle.
    void paintHeader (juce::Graphics&, juce::Rectangle<float> area);
    void paintControlsBackdrop (juce::Graphics&, juce::Rectangle<float> area);
    void drawLogo (juce::Graphics&, juce::Rectangle<float> area);

    // The status line and the Enhance button's state for what the processor
    // reports now.
    struct Status
    {
        juce::String text;
        int buttonState = EnhanceButton::noFile;
    };
    Status currentStatus() const;

    // The speed of the last render as a multiple of real time ("57x real
    // time"); empty when the last result has no usable timing.
    juce::String speedText() const;

    static constexpr int logicalWidth = 860;
    static constexpr int logicalHeight = 600;

    static inline const juce::Rectangle<int> headerArea { 0, 0, 860, 64 };
    static inline const juce::Rectangle<int> backdropArea { 124, 72, 612, 388 };
    static inline const juce::Rectangle<int> statusTextArea { 134, 376, 592, 20 };
    static inline const juce::Rectangle<int> statusRepaintArea { 124, 372, 612, 28 };

    VeldraAudioProcessor& processor;
    LevelMeter inputMeter { "INPUT", true };
    LevelMeter outputMeter { "OUTPUT", false };
    ChoiceRow targetRow;
    ChoiceRow qualityRow;
    EnhanceButton enhanceButton;
    DropZone dropZone;
    juce::String statusText;
    juce::Image headerImage;
    juce::Image backdropImage;

private:
    bool hasCurrentResult() const;
    void feedMeters (double dtSeconds);
    void setTooltips();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraMainPanel)
};
