#pragma once

#include "EngineContext.h"

class Compressor;
class SpectralDenoiser;

// The second full read of the input. A mono copy of the programme runs through
// the front of the render chain (stereo matrix, high-pass, levelling, noise
// reduction, compressor) and is measured per frame (ctx.postRmsDb,
// ctx.postPeakDb). From those measurements come the pause level, the gate
// threshold and curve (ctx.gateCurveDb, ctx.gateGain), the normalisation gain
// and the clipper knee. Sets compThresholdDb, tPass2 and the decision fields
// of the result. Ends early only as the context has stopped.
Outcome runMeasuringPass (EngineContext& ctx);

// Prepare a denoiser for the call's learned noise and a compressor for the
// measured speech level, as both the measuring and the render pass run them.
void prepareEngineDenoiser (SpectralDenoiser& denoiser, const EngineContext& ctx, int numChannels);
void prepareEngineCompressor (Compressor& compressor, const EngineContext& ctx);
