#pragma once

#include "EnhanceTypes.h"
#include "FrameStats.h"

#include <vector>

struct EngineContext;

// Where the signal stands clearly above the learned noise, as two per-frame
// maps built from the analysis-pass frame levels (no audio is read):
//  - frameVoiceMap, 0..1 per frame: how much of its gentler in-voice floor
//    the noise reduction uses (1 inside voice, ramps on either side);
//  - wordMap, 0/1 per frame: bursts of voice long enough to be words, which
//    may open the gate.
struct VoiceMaps
{
    std::vector<float> frameVoiceMap;
    FrameMask wordMap;
    float voiceMapPct = 0.0f;     // sum of frameVoiceMap over the frame count, in percent
};

// Voice frames are those more than voiceMarginDb above learnedNoiseDb.
// Voice runs of at least two frames, joined across gaps of up to 20
// frames, start 3 frames early and end voiceHangoverMs late; after them the
// map falls over voiceReleaseMs, before them by 0.5 per frame. A word is a
// raw run of voice frames at least minWordMs long.
VoiceMaps buildVoiceMaps (const std::vector<float>& frameRmsDb, float learnedNoiseDb, const EnhanceSettings& settings);

// The voice-map stage of renderEnhancedFile, after noise learning: builds
// the maps on the context's learnedNoiseDb, leaves frameVoiceMap and wordMap
// in the context and voiceMapPct in the result. Reads no audio; cannot fail.
void runVoiceMaps (EngineContext& ctx);
