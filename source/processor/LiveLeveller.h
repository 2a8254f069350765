#pragma once

// A slow automatic gain for the live chain: it pulls speech towards a fixed
// level of -22 dB, by at most 3 dB per second, within -15 .. +12 dB. It only
// moves while the input stands clearly (10 dB) above a tracked noise floor
// and above -60 dB, so pauses and noise never pump the gain up.
class LiveLeveller
{
public:
    float msCoefficient = 0.0f;     // one-pole coefficient of the 400 ms mean square
    float rateDbPerSample = 0.0f;   // base rate: 3 dB per second
    float meanSquare = 1.0e-9f;     // smoothed mean square of the channel mix
    float gainDb = 0.0f;
    float floorDb = -70.0f;         // tracked noise floor
    float targetDb = -22.0f;
    float gain = 1.0f;              // 10^(gainDb / 20), applied to every channel
    int counter = 0;                // samples since the last update (0..7)

    void prepare (double sampleRate);

    // In place on the first numChannels channels; any block length.
    void process (float* const* channels, int numChannels, int numSamples);

private:
    void update();
};
