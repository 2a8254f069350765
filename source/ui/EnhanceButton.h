#pragma once

#include "ui/ClickableSurface.h"

// The large square control in the middle of the panel. It shows the whole
// life of an enhancement: an invitation to load a file, the call to action,
// a progress ring with percentage and stage while the job runs, and a tick
// when the result is current. The panel chooses its state and advances its
// animation clock; the button only paints and detects clicks.
class EnhanceButton : public ClickableSurface
{
public:
    enum State
    {
        noFile = 0,
        ready = 1,
        working = 2,
        done = 3
    };

    EnhanceButton();
    ~EnhanceButton() override;

    // Called once per panel update. Repaints only when something visible
    // changed; the step from working to done starts the completion flash.
    void setState (int newState, float newProgress, const juce::String& newText);

    void paint (juce::Graphics&) override;

    int state = noFile;
    float progress = 0.0f;
    float flash = 0.0f;         // seconds left of the completion flash
    juce::String text;          // the job's stage text
    double phase = 0.0;         // animation clock in seconds

    static constexpr float flashSeconds = 1.2f;
    static constexpr float progressRepaintThreshold = 0.0005f;

    static const juce::Colour enhanceRed;
    static const juce::Colour enhanceRedMid;
    static const juce::Colour enhanceRedDark;

    // The rounded rectangle the progress ring runs along, for a given size.
    static juce::Path ringPath (juce::Rectangle<float> bounds);

private:
    void paintHalo (juce::Graphics&, juce::Rectangle<float> face, float corner) const;
    void paintFace (juce::Graphics&, juce::Rectangle<float> face, float corner) const;
    void paintWorking (juce::Graphics&, juce::Rectangle<float> bounds, juce::Rectangle<float> face, float corner) const;
    void paintGloss (juce::Graphics&, juce::Rectangle<float> face, float corner) const;
    void paintContent (juce::Graphics&, juce::Rectangle<float> face, float corner) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EnhanceButton)
};

// A polyline of segments + 1 points along the outline of a path, from
// startFraction to endFraction of its length. A stretch that runs past the
// end of the outline continues from its start. Empty for an empty path or
// when the start is not before the end.
juce::Path pathSection (const juce::Path& path, float startFraction, float endFraction, int segments);
