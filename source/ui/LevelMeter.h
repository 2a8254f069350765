#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

// A two-channel peak and RMS meter on a -60..0 dB scale: per channel an RMS
// bar in three colour zones, a peak line over a translucent peak-to-RMS gap
// and a falling peak-hold line, plus PEAK and RMS readouts. It is fed the
// largest linear peak and mean square since the previous update and applies
// its own ballistics, so the display falls smoothly between louder blocks.
class LevelMeter : public juce::Component
{
public:
    struct ChannelState
    {
        float peakDb = -100.0f;         // displayed peak
        float rmsDb = -100.0f;          // displayed RMS
        float holdDb = -100.0f;         // peak-hold value
        float holdSeconds = 0.0f;       // time since the hold value was last raised
    };

    LevelMeter (const juce::String& label, bool scaleOnRight);
    ~LevelMeter() override;

    // peak and meanSquare hold two linear values each (channel 0, channel 1);
    // both channels are always processed. numChannels (1 or 2) only decides
    // how the bars are labelled and read. dtSeconds is the time since the
    // previous call.
    void setLevels (const float* peak, const float* meanSquare, int numChannels, double dtSeconds);

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    // A readout value: one decimal place, "-inf" below -99 dB.
    static juce::String formatReadout (float db);

    std::array<ChannelState, 2> channelState;
    float maxPeakDb = -100.0f;          // highest peak since creation or the last click
    int numChannels = 2;
    juce::String label;
    bool scaleOnRight;
    juce::Image background;             // glossy panel, cached at the device's pixel size

    static constexpr float peakFallDbPerSecond = 30.0f;
    static constexpr float rmsFallDbPerSecond = 18.0f;
    static constexpr float holdSeconds = 1.5f;
    static constexpr float holdFallDbPerSecond = 20.0f;

private:
    struct Layout;
    Layout computeLayout() const;
    void paintBackground (juce::Graphics&);
    void paintBar (juce::Graphics&, const Layout&, int bar) const;
    void paintScale (juce::Graphics&, const Layout&) const;
    void paintReadouts (juce::Graphics&, const Layout&) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeter)
};
