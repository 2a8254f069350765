#pragma once

#include "EngineContext.h"

// The first full read of the input: measures every frame of the high-passed,
// stereo-corrected signal, finds the speech, measures its level and builds the
// levelling curve (ctx.levellingGain). Fills the per-frame arrays of the
// context and noiseFloorDb, speechLevelDb, levelTargetDb, speechActivePct,
// stereoExtraDb and tAnalysis. Fails with "The file is (almost) silent" or
// "No speech found in this file", with the write-failure text when the
// speech-mask dump asked for cannot be written, or ends as the context has
// stopped.
Outcome runAnalysisPass (EngineContext& ctx);
