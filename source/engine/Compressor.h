#pragma once

#include <cstdint>

// Feed-forward RMS compressor with a soft knee and two gain-reduction
// envelopes: a fast one (6 ms attack, 90 ms release) for syllables and a
// slow one (180 ms / 650 ms) for phrases; the larger reduction wins. The
// detector is the mean over the channels of the squared samples, smoothed
// over 10 ms. The gain is decided every 8 samples and ramped linearly to the
// new target over the next 8, never overshooting it.
//
// Usage: prepare (sampleRate), set thresholdDb and ratio (kneeDb and
// makeUpGain keep 8 dB and 1 unless changed), then process blocks of any
// size; the output does not depend on how the signal is cut into blocks.
// No delay. Allocates nothing; plain copyable value.
class Compressor
{
public:
    // Computes the coefficients for the rate and resets the running state.
    // The four parameters are left as they are.
    void prepare (double sampleRate) noexcept;

    // Compresses numSamples samples of numChannels channels in place.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    // Static gain reduction in dB (0 or more) for a detector level in dB.
    float computeReductionDb (float levelDb) const noexcept;

    float thresholdDb = -26.0f;      // centre of the knee
    float ratio = 3.0f;              // 1: no compression
    float kneeDb = 8.0f;
    float makeUpGain = 1.0f;         // linear

    float msCoefficient = 0.0f;              // detector, 10 ms
    float fastAttackCoefficient = 0.0f;      // 6 ms
    float fastReleaseCoefficient = 0.0f;     // 90 ms
    float slowAttackCoefficient = 0.0f;      // 180 ms
    float slowReleaseCoefficient = 0.0f;     // 650 ms
    float meanSquare = 1.0e-9f;
    float fastReductionDb = 0.0f;
    float slowReductionDb = 0.0f;
    float fastAttackStepCoefficient = 0.0f;  // the same filters over one 8-sample step
    float fastReleaseStepCoefficient = 0.0f;
    float slowAttackStepCoefficient = 0.0f;
    float slowReleaseStepCoefficient = 0.0f;
    float gain = 1.0f;
    float targetGain = 1.0f;
    float gainStep = 0.0f;
    int32_t counter = 0;

private:
    void controlStep() noexcept;
};
