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

juce::AffineTransform VeldraAudioProcessorEditor::panelTransformFor (int width, int height)
{
    // Never zero: a transform without an inverse breaks every coordinate
    // conversion, and a host may show an empty editor for a moment.
    const auto scale = juce::jmax (0.001f, juce::jmin ((float) width / (float) VeldraMainPanel::logicalWidth,
                                                       (float) height / (float) VeldraMainPanel::logicalHeight));

    // Whole pixels keep the panel's edges and cached images sharp; the
    // margins then differ by at most one pixel.
    const auto left = std::round (0.5f * ((float) width - scale * (float) VeldraMainPanel::logicalWidth));
    const auto top = std::round (0.5f * ((float) height - scale * (float) VeldraMainPanel::logicalHeight));
    return juce::AffineTransform::scale (scale).translated (juce::jmax (0.0f, left), juce::jmax (0.0f, top));
}

void VeldraAudioProcessorEditor::resized()
{
    mainPanel.setTransform (panelTransformFor (getWidth(), getHeight()));
    mainPanel.setBounds (0, 0, VeldraMainPanel::logicalWidth, VeldraMainPanel::logicalHeight);
    processor.apvts.state.setProperty (uiWidthProperty, getWidth(), nullptr);
}

void VeldraAudioProcessorEditor::timerCallback()
{
    mainPanel.update (tickSeconds);
}
