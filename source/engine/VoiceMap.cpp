/*
 * Turns frame levels into a soft voice map and a hard word mask. Both start from the same raw runs
 * of frames above the threshold: the voice map takes them filtered, joined, widened and finally
 * ramped, the word mask takes them untouched.
 */
#include "VoiceMap.h"

#include "EngineContext.h"

#include <algorithm>

namespace
{
    constexpr int joinGapFrames = 20;
    constexpr int leadInFrames = 3;
    constexpr float leadInStep = 0.5f;

    void extendVoiceRuns (const RunList& voiceRuns, int hangoverFrames, std::vector<float>& map)
    {
        const int frameCount = (int) map.size();

        // run.end is one past the last voice frame. Widened runs may overlap, which is harmless as
        // they all write 1.
        for (const auto& run : voiceRuns)
            for (int f = std::max (0, run.start - leadInFrames); f < std::min (frameCount, run.end + hangoverFrames); ++f)
                map[(size_t) f] = 1.0f;
    }

    void markWords (const RunList& rawRuns, int minWordFrames, FrameMask& wordMap)
    {
        for (const auto& run : rawRuns)
            if (run.length() >= minWordFrames)
                std::fill (wordMap.begin() + run.start, wordMap.begin() + run.end, (uint8_t) 1);
    }
}

VoiceMaps buildVoiceMaps (const std::vector<float>& frameRmsDb, float learnedNoiseDb, const EnhanceSettings& settings)
{
    const auto frameCount = frameRmsDb.size();
    const float voiceThresholdDb = learnedNoiseDb + settings.voiceMarginDb;

    FrameMask voiceFrameMask (frameCount, 0);

    for (size_t f = 0; f < frameCount; ++f)
        voiceFrameMask[f] = frameRmsDb[f] > voiceThresholdDb ? 1 : 0;

    const RunList rawRuns = findRuns (voiceFrameMask);

    // A single voice frame is a click, not voice.
    RunList kept;
    std::copy_if (rawRuns.begin(), rawRuns.end(), std::back_inserter (kept),
                  [] (const FrameRun& run) { return run.length() >= 2; });

    VoiceMaps maps;
    maps.frameVoiceMap.assign (frameCount, 0.0f);
    maps.wordMap.assign (frameCount, 0);

    // Settings in milliseconds become frames of 10 ms, rounded down: 255 ms is 25 frames.
    extendVoiceRuns (mergeSegments (kept, joinGapFrames, 1), settings.voiceHangoverMs / 10, maps.frameVoiceMap);
    // Uses the runs before joining, so two short bursts with a small gap do not add up to a word.
    markWords (rawRuns, settings.minWordMs / 10, maps.wordMap);

    // 200 ms gives 20 frames and a step of 0.05. Short releases drop in one frame; under 10 ms the
    // integer division would give 0 frames.
    const float releaseStep = settings.voiceReleaseMs > 19 ? 1.0f / (float) (settings.voiceReleaseMs / 10) : 1.0f;
    // The map falls by releaseStep per frame after voice, by 0.5 per frame before it.
    addFallingRamps (maps.frameVoiceMap, releaseStep, leadInStep);

    // An empty input keeps a percentage of 0 rather than dividing by zero.
    if (frameCount > 0)
    {
        double sum = 0.0;

        for (float v : maps.frameVoiceMap)
            sum += (double) v;

        maps.voiceMapPct = (float) (sum * 100.0 / (double) frameCount);
    }

    return maps;
}

void runVoiceMaps (EngineContext& ctx)
{
    auto maps = buildVoiceMaps (ctx.frameRmsDb, ctx.learnedNoiseDb, ctx.settings);
    ctx.frameVoiceMap = std::move (maps.frameVoiceMap);
    ctx.wordMap = std::move (maps.wordMap);
    ctx.result.voiceMapPct = maps.voiceMapPct;
}
