#include "StereoAnalysis.h"

bool runStereoAnalysis (EngineContext& ctx)
{
    // Until the stereo decision exists the file keeps the identity matrix.
    juce::ignoreUnused (ctx);
    return true;
}
