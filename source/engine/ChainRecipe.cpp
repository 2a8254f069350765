/*
 * Sums the delays of the chain's stages in base-rate samples; a null clipper adds zero, while the
 * limiter always counts.
 */
#include "ChainRecipe.h"

#include "OversampledLimiter.h"
#include "SoftClipper.h"

int chainLatencySamples (int denoiserFrameSize, int gateLookahead,
                         const SoftClipper* clipper, const OversampledLimiter& limiter) noexcept
{
    return denoiserFrameSize
         + gateLookahead
         + (clipper != nullptr ? clipper->getLatencySamples() : 0)
         + limiter.getLatencySamples();
}
