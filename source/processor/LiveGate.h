#pragma once

#include <vector>

// A look-ahead noise gate for the live chain. Its thresholds follow a
// tracked noise level (open 9 dB above it, close 5 dB lower), it holds open
// for 300 ms after the level fell, and closes to -18 dB over 250 ms. The
// detector runs on the undelayed input while the audio is delayed by 10 ms,
// so the gate is already open when a word starts.
class LiveGate
{
public:
    double sampleRate = 48000.0;
    double attackMs = 2.0;          // full opening time
    double releaseMs = 250.0;       // full closing time
    double holdMs = 300.0;
    int lookaheadSamples = 480;     // delay of the audio path, 10 ms
    int holdSamples = 14400;
    int writeIndex = 0;
    int holdCounter = 0;
    int numChannels = 1;            // channels with a delay line
    float openDb = -50.0f;
    float closeDb = -55.0f;
    float rangeDb = -24.0f;         // gain when closed
    float msCoefficient = 0.0f;     // one-pole coefficient of the 5 ms mean square
    float meanSquare = 1.0e-9f;
    float gainDb = 0.0f;            // rangeDb .. 0
    float attackStepDb = 1.0f;      // dB per sample while opening
    float releaseStepDb = 0.01f;    // dB per sample while closing
    float noiseDb = -80.0f;         // tracked noise level
    bool isOpen = true;             // open or holding
    bool adaptiveThreshold = false; // thresholds follow noiseDb
    int counter = 0;                // samples since the last update (0..7)
    float gain = 1.0f;              // linear gain applied to the delayed audio
    float targetGain = 1.0f;        // linear gain the ramp runs to
    float gainStep = 0.0f;          // ramp increment per sample
    std::vector<std::vector<float>> delayLines;

    void prepare (double newSampleRate, int newNumChannels);

    // The delay of the audio path at a rate: 10 ms.
    static int lookaheadForRate (double sampleRate) noexcept;

    // In place on the first min(numChannels given, prepared) channels, which
    // come out delayed by lookaheadSamples; others are left untouched.
    void process (float* const* channels, int numChannelsGiven, int numSamples);

private:
    void update();
    float targetGainDb (float level);
};
