#pragma once

#include "EngineContext.h"

// The last pass: opens the output, runs the whole chain (high-pass, stereo
// fixer, levelling, noise reduction, compressor, gate, normalisation, soft
// clipper, tube brightness, true-peak limiter) over the file, compensates the
// chain's latency so that output sample k belongs to input sample k, and
// writes exactly the input's length as 24-bit WAV, and the gate-curve dump
// when one is asked for. Reports "Enhancing" and the level callback per
// block; fills the ceilings, latencySamples, the clipper statistics and
// tPass3. On a cancel, a failed read or a failed write (of the output or the
// dump) the unfinished file is removed and an earlier file at the output's
// name stays as it was.
Outcome runRenderPass (EngineContext& ctx);
