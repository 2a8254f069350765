#pragma once

#include <vector>

// Second-order high-pass (Q = 1/sqrt 2) that takes the rumble out below the
// voice band; the head of every pass over a recording and of the live chain.
// One set of coefficients for all channels, a separate state per channel,
// transposed direct form II with double-precision state on float samples.
class HighPassFilter
{
public:
    // normalised by a0; a default filter passes the signal through
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    // z1 and z2 of channel c at 2c and 2c + 1
    std::vector<double> state;

    // Computes the coefficients and clears the state of every channel.
    void prepare (double sampleRate, int numChannels, float cutoffHz);

    // Filters channels 0..numChannels-1 in place; numChannels is at most the
    // prepared count. The state carries over, so block size does not matter.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;
};
