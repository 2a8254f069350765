#pragma once

#include "EngineContext.h"

// The single writing pass of EngineMode::levellingOnly: high-pass,
// stereo fixer on two-channel files, the levelling curve, then the 24-bit WAV.
// Sets tTotal on success; reports no progress.
Outcome runLevellingOnlyPass (EngineContext& ctx);
