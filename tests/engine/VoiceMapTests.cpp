/*
 * Feeds made-up frame levels to the voice map builder and compares the maps with values worked out
 * by hand. Levels lie either at the noise floor or 30 dB above it, except where the threshold
 * itself is tested. The expected maps show the path of a burst: runs that are too short are
 * dropped, near ones are joined, and each is then widened by a lead-in and a hangover with ramps
 * outside them. Words come from the runs before joining and widening.
 */
#include "engine/VoiceMap.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{
    constexpr float noiseDb = -60.0f;
    constexpr float voiceDb = -30.0f;

    // Frame levels at the noise level with voice bursts [start, end).
    std::vector<float> levels (int frameCount, std::vector<std::pair<int, int>> bursts)
    {
        std::vector<float> rms ((size_t) frameCount, noiseDb);

        // The end is exclusive, and bursts must lie within the frame count, as nothing checks the
        // index.
        for (auto [start, end] : bursts)
            for (int f = start; f < end; ++f)
                rms[(size_t) f] = voiceDb;

        return rms;
    }

    using enginetest::setFrames;

    void expectMap (const std::vector<float>& actual, const std::vector<float>& expected)
    {
        // Ends only this helper, not the calling test, and keeps the loop from reading past a
        // shorter map.
        ASSERT_EQ (actual.size(), expected.size());

        for (size_t f = 0; f < expected.size(); ++f)
            EXPECT_NEAR (actual[f], expected[f], 1e-6f) << "frame " << f;
    }
}

TEST (VoiceMap, ShortBurstsRampsAndWords)
{
    const EnhanceSettings settings;
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> bursts;
        std::vector<float> map;         // 24 frames
        std::vector<int> words;
    };

    // With the default settings, frames 10 and 11 give full voice from 7 (three frames of lead-in)
    // to 16 (five of hangover). Frame 6 is the 0.5 step up, and the release falls by 0.2 a frame
    // to reach 0 at 21. A word needs three frames.
    const Case cases[] = {
        { "one frame is ignored", { { 10, 11 } }, std::vector<float> (24, 0.0f), {} },
        { "two frames: voice, not a word", { { 10, 12 } },
          { 0, 0, 0, 0, 0, 0, 0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0, 0, 0 }, {} },
        { "three frames: voice and a word", { { 10, 13 } },
          { 0, 0, 0, 0, 0, 0, 0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0, 0 }, { 10, 11, 12 } },
        { "lead-in clipped at the start", { { 1, 3 } },
          { 1, 1, 1, 1, 1, 1, 1, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, {} },
        { "hangover clipped at the end", { { 20, 24 } },
          { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 1, 1, 1, 1, 1, 1, 1 }, { 20, 21, 22, 23 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto maps = buildVoiceMaps (levels (24, c.bursts), noiseDb, settings);
        expectMap (maps.frameVoiceMap, c.map);
        EXPECT_EQ (setFrames (maps.wordMap), c.words);

        // The percentage is the mean of the map, so ramp frames count in part: the two-frame case
        // sums to 0.5 + 10 + 2 = 12.5, which is 52.08 % of 24 frames.
        double sum = 0.0;
        for (float v : c.map)
            sum += v;
        EXPECT_NEAR (maps.voiceMapPct, sum * 100.0 / 24.0, 1e-4);
    }
}

TEST (VoiceMap, RunsJoinAcrossGapsOfTwentyFrames)
{
    const EnhanceSettings settings;

    // Gap 20: one run from 7 (lead-in) to 38 (hangover).
    const auto joined = buildVoiceMaps (levels (60, { { 10, 12 }, { 32, 34 } }), noiseDb, settings);
    for (int f = 7; f < 39; ++f)
        EXPECT_EQ (joined.frameVoiceMap[(size_t) f], 1.0f) << f;

    // Gap 21: two runs; the middle falls to 0 between the release and the
    // next lead-in.
    const auto apart = buildVoiceMaps (levels (60, { { 10, 12 }, { 33, 35 } }), noiseDb, settings);
    EXPECT_EQ (apart.frameVoiceMap[16], 1.0f);
    EXPECT_NEAR (apart.frameVoiceMap[17], 0.8f, 1e-6f);
    // The release has reached 0 at frame 21 and the next ramp starts at 29, so the map stays at 0
    // here.
    EXPECT_NEAR (apart.frameVoiceMap[24], 0.0f, 1e-6f);
    EXPECT_EQ (apart.frameVoiceMap[29], 0.5f);
    EXPECT_EQ (apart.frameVoiceMap[30], 1.0f);

    // Words are the raw runs: no joining.
    EXPECT_EQ (setFrames (joined.wordMap), std::vector<int> {});
}

TEST (VoiceMap, ThresholdAndSettings)
{
    EnhanceSettings settings;

    // Exactly at the margin is not voice; just above is.
    auto rms = levels (40, {});
    // Two frames each, because a single frame is ignored whatever its level. The pairs are far
    // enough apart that the ramp before frame 30 does not reach frame 10.
    rms[10] = rms[11] = noiseDb + 3.0f;
    rms[30] = rms[31] = noiseDb + 3.01f;
    auto maps = buildVoiceMaps (rms, noiseDb, settings);
    EXPECT_EQ (maps.frameVoiceMap[10], 0.0f);
    EXPECT_EQ (maps.frameVoiceMap[30], 1.0f);

    // Longer release and hangover, shorter words.
    settings.voiceReleaseMs = 100;    // 0.1 per frame
    settings.voiceHangoverMs = 20;    // 2 frames
    settings.minWordMs = 20;          // 2 frames
    maps = buildVoiceMaps (levels (40, { { 10, 12 } }), noiseDb, settings);
    EXPECT_EQ (maps.frameVoiceMap[13], 1.0f);
    EXPECT_NEAR (maps.frameVoiceMap[14], 0.9f, 1e-6f);
    EXPECT_NEAR (maps.frameVoiceMap[18], 0.5f, 1e-6f);
    EXPECT_EQ (setFrames (maps.wordMap), (std::vector<int> { 10, 11 }));

    // A release under 20 ms drops at once.
    settings.voiceReleaseMs = 10;
    // The 20 ms hangover set above still applies, so frame 13 keeps full voice and the drop falls
    // on frame 14.
    maps = buildVoiceMaps (levels (40, { { 10, 12 } }), noiseDb, settings);
    EXPECT_EQ (maps.frameVoiceMap[13], 1.0f);
    EXPECT_EQ (maps.frameVoiceMap[14], 0.0f);
}

TEST (VoiceMap, EmptyAndTinyInputs)
{
    const EnhanceSettings settings;
    const auto none = buildVoiceMaps ({}, noiseDb, settings);
    EXPECT_TRUE (none.frameVoiceMap.empty());
    // With no frames there is nothing to average; the result must be a plain 0, not 0 / 0.
    EXPECT_EQ (none.voiceMapPct, 0.0f);

    const auto one = buildVoiceMaps ({ voiceDb }, noiseDb, settings);
    // A lone frame is too short a run even when it is the whole input, but the map still has one
    // entry per frame.
    EXPECT_EQ (one.frameVoiceMap, std::vector<float> { 0.0f });
}
