#pragma once

#include "EnhanceTypes.h"
#include "FrameStats.h"

#include <cstdint>
#include <utility>
#include <vector>

// What the render pass needs that only a measurement of the processed
// speech can tell: how loud the pauses are after noise reduction, where the
// gate opens and how far it closes, and how hard the loud speech peaks are
// driven into the soft clipper. Pure functions of the per-frame arrays, so
// each decision can be checked on a handful of frames.

// Per-frame inputs, one entry per 10-ms frame, in this order.
struct MeasuredFrames
{
    const std::vector<float>& postRmsDb;      // largest 5-ms level of the processed mono signal
    const std::vector<float>& postPeakDb;     // largest processed mono sample
    const FrameMask& thresholdMask;
    const FrameMask& speechMask;
    const FrameMask& wordMap;
    const RunList& wordCandidates;
    float stereoExtraDb;
};

struct MeasuringDecisions
{
    float pauseLevelDb = -90.0f;
    int32_t wordSegments = 0;
    float lowestWordPeakDb = 0.0f;
    float gateThresholdDb = 0.0f;       // one threshold: it both opens and closes the gate
    float gateRangeDb = 0.0f;
    std::vector<float> gateCurveDb;     // 0 = open, gateRangeDb = closed
    std::vector<float> gateGain;        // the same curve as linear gains
    float normGainDb = 0.0f;
    float clipKneeDb = 0.0f;
};

// The 90th percentile of the post levels outside speech, or -90 dB when
// there are too few pause frames to tell.
float decidePauseLevel (const std::vector<float>& postRmsDb, const FrameMask& speechMask);

// Counts the word candidates that stand at least 4 dB above the pauses and
// returns the count and the lowest of their peaks (pause level + 6 when none).
std::pair<int32_t, float> measureWordPeaks (const std::vector<float>& postRmsDb,
                                            const RunList& wordCandidates,
                                            float pauseLevelDb);

// The gate's attenuation per frame: frames that open the gate, extended
// ahead of and behind speech, short closed gaps filled, then a release ramp
// after each opening and an attack ramp ahead of it.
std::vector<float> buildGateCurve (const MeasuredFrames& frames,
                                   float gateThresholdDb,
                                   float gateRangeDb,
                                   const EnhanceSettings& settings);

// The normalisation gain and the clipper knee from the speech peaks.
std::pair<float, float> decideNormalisation (const std::vector<float>& postPeakDb,
                                             const FrameMask& speechMask,
                                             float stereoExtraDb,
                                             const EnhanceSettings& settings);

// Every decision above, in order.
MeasuringDecisions decideFromMeasurements (const MeasuredFrames& frames, const EnhanceSettings& settings);

// Stores the decisions in the result fields that report them.
void storeDecisions (const MeasuringDecisions& decisions, EnhanceResult& result);
