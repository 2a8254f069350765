#pragma once

class OversampledLimiter;
class SoftClipper;

// The fixed settings of the enhancement chain. The render pass runs the whole
// chain, the measuring pass its front (up to the compressor) to measure what
// the gate and the normalisation will see, and the live chain a real-time
// version of it; all three read their settings here. What the user chooses is
// in UserChoices.h.
namespace ChainRecipe
{
    // Below the voice: rumble, handling noise and hum go before anything is
    // measured or processed.
    constexpr float highPassHz = 70.0f;

    constexpr float compressorRatio = 3.0f;

    // The deepest cut of the denoiser's gain rule before its floors
    // (SpectralDenoiser::minLsaGain). The render's denoiser subtracts a noise
    // profile learned from the whole file; the live chain's only tracks the
    // noise as it goes, and cuts less deep.
    constexpr float denoiserMinGainDb = -15.0f;
    constexpr float liveDenoiserMinGainDb = -10.0f;
}

// The delay from a chain's input to its output, in base-rate samples: the
// denoiser's frame, the gate's look-ahead (the live gate's; the render's gate
// curve adds none), the soft clipper's (none when it is left out) and the
// limiter's.
int chainLatencySamples (int denoiserFrameSize, int gateLookahead,
                         const SoftClipper* clipper, const OversampledLimiter& limiter) noexcept;
