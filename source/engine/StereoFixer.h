#pragma once

#include "Biquad.h"
#include "StereoDecision.h"
#include "VectorMath.h"

// Applies a stereo repair matrix to a two-channel signal and makes the bass
// mono: the side signal goes through an 8th-order Butterworth high-pass at
// 180 Hz, so below it both channels carry the same low end.
//
// The engine sets currentMatrix and targetMatrix to the matrix its whole-file
// analysis decided and leaves adaptive false. The live chain sets adaptive:
// the fixer then measures the incoming audio in 10 ms hops, and once it has
// heard 100 loud hops it re-decides the matrix on every loud hop and glides
// towards it with a 0.5 s time constant.
class StereoFixer
{
public:
    // One second-order section (the engine's shared Biquad).
    using Biquad = ::Biquad;

    double sampleRate = 48000.0;
    int numChannels = 2;                // the fixer only acts on two channels
    int hop = 480;                      // samples per 10 ms analysis hop
    int hopSampleCount = 0;
    int loudHopCount = 0;
    bool adaptive = false;
    bool wasFlipped = false;
    float glideCoefficient = 0.0f;
    float noiseTrackerDb = -70.0f;      // running floor of the hop level
    double hopSumLL = 0.0, hopSumRR = 0.0, hopSumLR = 0.0;
    double avgLL = 0.0, avgRR = 0.0, avgLR = 0.0;
    StereoMatrix currentMatrix = identityStereoMatrix;
    StereoMatrix targetMatrix = identityStereoMatrix;
    StereoInfo info;                    // the last adaptive decision
    Biquad sideHighPass[4];             // 8th-order Butterworth at 180 Hz on the side
    Biquad detectHighPass[2];           // 150 Hz, left and right, for the adaptive analysis

    // Sets up the filters for the rate and returns everything else to its
    // defaults: identity matrices, not adaptive, nothing heard.
    void prepare (double newSampleRate, int newNumChannels);

    // The 150 Hz high-pass the stereo measurements are taken through, in the
    // adaptive analysis here and in the engine's whole-file analysis: it
    // keeps the bass, which the fixer makes mono anyway, out of the decision.
    static Biquad detectionHighPass (double sampleRate) noexcept;

    // Works in place on one block of a two-channel signal.
    void process (float* left, float* right, int numSamples) noexcept;

private:
    VELDRA_VECTOR_CLONES void highPassSide (float* side, int numSamples) noexcept;
    void analyse (float left, float right) noexcept;
    void endHop() noexcept;
};
