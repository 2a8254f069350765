#include "ui/VeldraAudioProcessorEditor.h"

#include "processor/VeldraAudioProcessor.h"
#include "ui/Theme.h"

#include <cmath>

namespace
{
    const juce::Identifier uiWidthProperty { "uiWidth" };
}

juce::Rectangle<int> VeldraAudioProcessorEditor::sizeForWidth (int width)
{
    const int w = juce::jlimit (minimumWidth, maximumWidth, width);
    const int h = (int) std::round ((double) w * VeldraMainPanel::logicalHeight / VeldraMainPanel::logicalWidth);
    return { w, h };
}

VeldraAudioProcessorEditor::VeldraAudioProcessorEditor (VeldraAudioProcessor& processorToUse)
    : juce::AudioProcessorEditor (processorToUse),
      processor (processorToUse),
      mainPanel (processorToUse),
      tooltipWindow (this, 700)
{
    // Read before the limits are set: applying them resizes the empty editor
    // to the minimum, and that resize stores its width.
    const int storedWidth = processor.apvts.state.getProperty (uiWidthProperty, VeldraMainPanel::logicalWidth);

    setLookAndFeel (&lookAndFeel);
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

    addAndMakeVisible (mainPanel);

    setResizable (true, true);
    setResizeLimits (minimumWidth, minimumHeight, maximumWidth, maximumHeight);

    if (auto* boundsConstrainer = getConstrainer())
        boundsConstrainer->setFixedAspectRatio (aspectRatio);

    const auto size = sizeForWidth (storedWidth);
    setSize (size.getWidth(), size.getHeight());

    mainPanel.update (0.0);
    startTimerHz (30);
}

VeldraAudioProcessorEditor::~VeldraAudioProcessorEditor()
{
    stopTimer();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    setLookAndFeel (nullptr);
}

void VeldraAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);
}

void VeldraAudioProcessorEditor::resized()
{
    const float scale = (float) getWidth() / (float) VeldraMainPanel::logicalWidth;
    mainPanel.setTransform (juce::AffineTransform::scale (scale));
    mainPanel.setBounds (0, 0, VeldraMainPanel::logicalWidth, VeldraMainPanel::logicalHeight);
    processor.apvts.state.setProperty (uiWidthProperty, getWidth(), nullptr);
}

void VeldraAudioProcessorEditor::timerCallback()
{
    mainPanel.update (tickSeconds);
}
