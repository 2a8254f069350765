#include "Bench.h"

#include "engine/EngineContext.h"
#include "engine/EnhanceTypes.h"
#include "engine/MemoryBudget.h"

#include <cstdio>

// What the engine's memory check expects a render of 48 kHz audio to take at
// its peak, at the default block size, for the lengths whose real peaks
// bench/20-render.sh measures. One row per length and channel count:
// "estimate MINUTES CHANNELS MIB", which that script reads.
static bench::Registrar memoryEstimates ("memory-estimate", []
{
    constexpr double rate = 48000.0;
    const int defaultBlockSamples = EnhanceSettings().readBlockSamples;

    for (const int minutes : { 10, 60, 180 })
    {
        for (const int channels : { 1, 2 })
        {
            const auto grid = makeFrameGrid (rate, (int64_t) minutes * 60 * (int64_t) rate, defaultBlockSamples);
            const auto bytes = memoryToEnhance (grid.frameCount, channels, grid.blockSize, rate);
            std::printf ("estimate %d %d %.1f\n", minutes, channels, (double) bytes / (1024.0 * 1024.0));
        }
    }
});
