#pragma once

#include "EngineContext.h"

// The whole-file stereo analysis of a two-channel recording: decides the 2x2
// matrix that repairs polarity, balance and width, stores the decision in the
// result (stereoFixActive, the stereo fields, stereoMatrix, tStereo) and leaves
// result.stereoMatrix for the later passes. renderEnhancedFile runs it only
// for a two-channel file when skipStereoAnalysis is false; without it the
// matrix stays the identity.
Outcome runStereoAnalysis (EngineContext& ctx);
