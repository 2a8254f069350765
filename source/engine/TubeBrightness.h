#pragma once

#include "Biquad.h"
#include "VectorMath.h"

#include <vector>

// Brightens the top of the spectrum. The 2 kHz to 10 kHz band is squared and
// divided by its own peak envelope, which gives an even-harmonic signal at
// the band's level; the part of it above 3 kHz is mixed at a quarter of its
// level onto the input after a gentle high shelf (+1.2 dB from 5 kHz up),
// and a fixed -0.07 dB trim follows. No delay.
class TubeBrightness
{
public:
    // One second-order section (the engine's shared Biquad).
    using Biquad = ::Biquad;

    struct ChannelState
    {
        Biquad bandHighPass;        // 2 kHz
        Biquad bandLowPass;         // min (0.22 x sample rate, 10 kHz)
        Biquad harmonicHighPassA;   // 3 kHz
        Biquad harmonicHighPassB;   // 3 kHz
        Biquad shelf;               // high shelf, shelfGainDb from shelfFrequencyHz up
        float envelope = 0.0f;      // the band's peak envelope
    };

    float amount = 0.25f;           // gain of the harmonic path
    float shelfGainDb = 1.2f;
    float shelfFrequencyHz = 5000.0f;
    float outputGainDb = -0.07f;
    double sampleRate = 48000.0;
    int numChannels = 2;
    float envelopeDecay = 0.999f;   // per sample, an 80 ms release; set by prepare
    float outputGain = 1.0f;        // linear trim; set by prepare
    std::vector<ChannelState> channelStates;

    // Computes the sections for the rate and starts every channel from
    // silence; every call is a complete reset.
    void prepare (double newSampleRate, int newNumChannels);

    // In place on channels 0 .. min (channelCount, numChannels) - 1; further
    // channels are left untouched.
    void process (float* const* channels, int channelCount, int numSamples) noexcept;

    // The same on one channel, numbered as above: the channels are
    // independent, so different threads may process different ones.
    void process (int channel, float* samples, int numSamples) noexcept;

    // Channels `channel` and `channel + 1` together, each exactly as alone:
    // the two run side by side in the lanes of one set of vector operations,
    // which costs little more than one channel. A missing second channel
    // leaves the first to process alone.
    void processPair (int channel, float* first, float* second, int numSamples) noexcept;

    int getLatencySamples() const noexcept { return 0; }

    // The shelf's corner: shelfFrequencyHz, but never above 0.4 x the sample
    // rate, where the shelf's poles would leave the unit circle.
    double shelfCornerHz() const noexcept;

private:
    void processChannel (ChannelState& state, float* samples, int numSamples) const noexcept;
    VELDRA_VECTOR_CLONES void processChannels (ChannelState& firstState, ChannelState& secondState,
                          float* first, float* second, int numSamples) const noexcept;
};
