#pragma once

#include "EngineContext.h"

// The single writing pass of EngineMode::levellingOnly: high-pass,
// stereo fixer on two-channel files, the levelling curve, then the 24-bit WAV.
// Sets ok and tTotal on success; reports no progress.
bool runLevellingOnlyPass (EngineContext& ctx);
