/*
 * Checks that a loop split over helper threads does the same work as a plain one. The first test
 * counts visits per index, the second compares a denoiser's output with and without helpers.
 */
#include "engine/ParallelRanges.h"
#include "engine/SpectralDenoiser.h"

#include <gtest/gtest.h>

#include <cmath>

TEST (ParallelRanges, EveryIndexIsWorkedOnExactlyOnce)
{
    for (int helpers : { 0, 1, 3 })
    {
        ParallelRanges workers (helpers);
        std::vector<std::atomic<int>> visits (1000);

        // many short loops in a row, as a denoiser runs them frame by frame
        for (int round = 0; round < 2000; ++round)
        {
            // 37 shares no factor with 1000, so 2000 rounds go through every count from 1 to 1000
            // twice: 1, 38, 75 and so on.
            const int count = 1 + (round * 37) % 1000;
            // Ranges are half open and may run on several threads at once, hence the atomic
            // counters.
            auto work = [&] (int begin, int end)
            {
                for (int i = begin; i < end; ++i)
                    visits[(size_t) i].fetch_add (1);
            };
            workers.forEachChunk (count, 64, work);

            // The counters are read right after the call, so forEachChunk must not return before
            // all work is done. The exchange also clears them for the next round, and indices from
            // count upwards must stay at 0.
            for (int i = 0; i < 1000; ++i)
                ASSERT_EQ (visits[(size_t) i].exchange (0), i < count ? 1 : 0) << helpers << " " << round << " " << i;
        }
    }
}

TEST (ParallelRanges, DenoiserWithHelpersGivesTheSameSamples)
{
    // speech-like test signal: a tone whose level moves, over noise
    const int length = 48000;
    std::vector<float> signal ((size_t) length);
    juce::Random random (3);
    for (int i = 0; i < length; ++i)
        signal[(size_t) i] = 0.3f * (float) std::sin (0.05 * i) * (0.5f + 0.5f * (float) std::sin (0.0005 * i))
                           + 0.01f * (2.0f * random.nextFloat() - 1.0f);

    // Each run builds its own denoiser, so no state passes between them. The profile needs
    // numBins, which is read after prepare.
    auto runDenoiser = [&] (ParallelRanges* helpers)
    {
        SpectralDenoiser denoiser;
        denoiser.prepare (48000.0, 2);
        denoiser.floorGain = 0.03f;
        denoiser.voiceFloorGain = 0.1f;
        denoiser.globalNoiseProfile.assign ((size_t) denoiser.numBins, 1.0e-3f);
        denoiser.binWorkers = helpers;

        std::vector<float> left = signal, right = signal;
        for (auto& v : right)
            v *= 0.7f;
        float* channels[] = { left.data(), right.data() };
        denoiser.process (channels, 2, length);
        left.insert (left.end(), right.begin(), right.end());
        return left;
    };

    ParallelRanges helpers (3);
    const auto alone = runDenoiser (nullptr);
    const auto shared = runDenoiser (&helpers);
    ASSERT_EQ (alone.size(), shared.size());
    // Exact equality: splitting the bins must not even change the order in which floats are added.
    for (size_t i = 0; i < alone.size(); ++i)
        ASSERT_EQ (alone[i], shared[i]) << i;
}
