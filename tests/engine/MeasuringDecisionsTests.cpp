/*
 * Checks the rules that turn per-frame levels and masks into a pause level, word peaks, a gate
 * curve in dB and a normalisation gain. Each rule is first called on its own with hand-made
 * arrays, mostly through tables of cases whose name is printed on failure. The last two tests run
 * the whole chain through decideFromMeasurements, so their expected numbers build on the earlier
 * rules. Frame numbers follow from 10 ms per frame, and gate curves hold 0 dB where open and the
 * negative range where closed.
 */
#include "engine/MeasuringDecisions.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    using Runs = RunList;

    // Per-frame arrays of a small made-up file: every frame starts as a quiet
    // pause, and the tests mark what they need.
    struct Frames
    {
        // Gives the five per-frame arrays the same length, so one index means the same frame in
        // all of them. The default -60 dB level is above digital silence, so an untouched frame
        // counts as a pause.
        explicit Frames (int count)
            : postRmsDb ((size_t) count, -60.0f), postPeakDb ((size_t) count, -50.0f),
              thresholdMask ((size_t) count, 0), speechMask ((size_t) count, 0), wordMap ((size_t) count, 0)
        {
        }

        // The values are passed by position and the three masks share one type, so swapping two of
        // them would still compile and feed the wrong mask to the code under test.
        MeasuredFrames view() const
        {
            return { postRmsDb, postPeakDb, thresholdMask, speechMask, wordMap, wordCandidates, stereoExtraDb };
        }

        // Marks the half-open range from start up to but not including end. There is no bounds
        // check, so end must not exceed the frame count; a start at or past end marks nothing.
        void set (std::vector<uint8_t>& mask, int start, int end)
        {
            for (int f = start; f < end; ++f)
                mask[(size_t) f] = 1;
        }

        std::vector<float> postRmsDb, postPeakDb;
        std::vector<uint8_t> thresholdMask, speechMask, wordMap;
        // Half-open start and end pairs used for measuring word peaks. They are independent of
        // wordMap, which is what opens the gate, so a test can fill one and leave the other empty.
        Runs wordCandidates;
        float stereoExtraDb = 0.0f;
    };

    // Settings with no pre-open, hold or gap filling, so a test sees the
    // frames that open the gate directly.
    EnhanceSettings bareGate()
    {
        // Fields not set here keep their defaults, including the release time, so curves built
        // from these settings still have a release ramp unless a test sets it to 0.
        EnhanceSettings s;
        s.gatePreOpenMs = 0;
        s.gateHoldMs = 0;
        s.gateGapFillMs = 0;
        return s;
    }

    std::vector<int> openFrames (const std::vector<float>& curve)
    {
        // The exact comparison with 0 is intended: ramp frames are below 0 dB, so even a frame one
        // small step from open is left out. Indices come back in ascending order.
        std::vector<int> open;
        for (size_t f = 0; f < curve.size(); ++f)
            if (curve[f] == 0.0f)
                open.push_back ((int) f);
        return open;
    }
}

TEST (PauseLevel, NinetiethPercentileOfPauseFramesOrMinus90)
{
    struct Case { const char* name; int pauses; int speechFrames; float quiet; float expected; };
    const Case cases[] = {
        // 11 pause frames at -70..-60: index round(10 * 0.9) = 9 of the sorted list
        { "eleven pauses", 11, 0, -150.0f, -61.0f },
        { "ten pauses are too few", 10, 0, -150.0f, -90.0f },
        // speech frames never count as pauses, whatever their level
        { "speech ignored", 11, 20, -150.0f, -61.0f },
        // frames at exactly -150 dB are digital silence, not pause
        { "silence ignored", 10, 0, -150.0f, -90.0f },
    };

    for (const auto& c : cases)
    {
        // Five extra frames at the end take the quiet level. With ten pauses they show that
        // silence is skipped: if counted, there would be 15 values, enough for a percentile, and
        // the result would be -62 instead of the -90 fallback.
        Frames frames (c.pauses + c.speechFrames + 5);
        for (int f = 0; f < c.pauses; ++f)
            frames.postRmsDb[(size_t) f] = -70.0f + (float) f;
        for (int f = c.pauses; f < c.pauses + c.speechFrames; ++f)
        {
            // Loud enough to show up if the mask were ignored: 31 values would put the percentile
            // at index 27, which is -10 dB.
            frames.postRmsDb[(size_t) f] = -10.0f;
            frames.speechMask[(size_t) f] = 1;
        }
        for (int f = c.pauses + c.speechFrames; f < (int) frames.postRmsDb.size(); ++f)
            frames.postRmsDb[(size_t) f] = c.quiet;

        EXPECT_EQ (decidePauseLevel (frames.postRmsDb, frames.speechMask), c.expected) << c.name;
    }
}

TEST (WordPeaks, CountsCandidatesAtLeastFourDecibelsAbovePauses)
{
    struct Case { const char* name; std::vector<float> peaks; int words; float lowest; };
    const float pause = -50.0f;
    // The limit is pause + 4 = -46 dB, inclusive. In the third row -47 is dropped, and the lowest
    // of -30, -40 and -20 is -40. With nothing counted the lowest peak falls back to pause + 6 =
    // -44.
    const Case cases[] = {
        { "exactly 4 dB above counts", { -46.0f }, 1, -46.0f },
        { "just under 4 dB does not", { -46.01f }, 0, pause + 6.0f },
        { "lowest of the counted words", { -30.0f, -47.0f, -40.0f, -20.0f }, 3, -40.0f },
        { "no candidates", {}, 0, pause + 6.0f },
    };

    for (const auto& c : cases)
    {
        // each candidate is a 3-frame run whose middle frame holds its peak
        std::vector<float> rms (c.peaks.size() * 4 + 1, -80.0f);
        Runs candidates;
        for (size_t i = 0; i < c.peaks.size(); ++i)
        {
            // A stride of four leaves one quiet frame between the 3-frame runs, so neighbouring
            // candidates stay separate. The extra element in rms keeps the array non-empty when
            // there are no candidates.
            const int start = (int) i * 4;
            rms[(size_t) start + 1] = c.peaks[i];
            candidates.push_back ({ start, start + 3 });
        }

        const auto result = measureWordPeaks (rms, candidates, pause);
        EXPECT_EQ (result.first, c.words) << c.name;
        EXPECT_EQ (result.second, c.lowest) << c.name;
    }
}

TEST (WordPeaks, EmptyRunPeaksAtMinus200)
{
    const std::vector<float> rms (10, -20.0f);
    // A run with equal ends holds no frame, so the -20 dB at frame 4 must not be read. The pause
    // level of -210 puts the limit at -206, low enough for the -200 starting value to count as a
    // word.
    const auto result = measureWordPeaks (rms, { { 4, 4 } }, -210.0f);
    EXPECT_EQ (result.first, 1);
    EXPECT_EQ (result.second, -200.0f);
}

TEST (GateCurve, OpensOnLevelSpeechMaskAndWords)
{
    struct Case { const char* name; bool opensOnWords; std::vector<int> open; };
    const Case cases[] = {
        { "words open the gate", true, { 2, 5, 8 } },
        { "words ignored when switched off", false, { 2, 5 } },
    };

    for (const auto& c : cases)
    {
        Frames frames (12);
        frames.postRmsDb[2] = -39.0f;   // above the threshold
        frames.postRmsDb[3] = -40.0f;   // at the threshold: stays closed
        // This frame and the word frame stay at -60 dB, well under the threshold, so the mask or
        // the word map alone must open them.
        frames.thresholdMask[5] = 1;
        frames.wordMap[8] = 1;

        auto settings = bareGate();
        settings.gateOpensOnWords = c.opensOnWords;
        settings.gateReleaseMs = 0;     // ramps of one full range per frame
        const auto curve = buildGateCurve (frames.view(), -40.0f, -22.0f, settings);
        EXPECT_EQ (openFrames (curve), c.open) << c.name;
    }
}

TEST (GateCurve, PreOpenHoldAndRampsAroundOneOpenFrame)
{
    Frames frames (100);
    frames.thresholdMask[50] = 1;
    const EnhanceSettings settings;     // 80 ms pre-open, 300 ms hold, 200 ms release
    // A threshold of 0 dB keeps the -60 dB frames from opening by level, which leaves frame 50 as
    // the single cause of everything in the curve.
    const auto curve = buildGateCurve (frames.view(), 0.0f, -22.0f, settings);

    // open from 8 frames ahead to 30 frames behind the opening frame
    std::vector<int> expectedOpen;
    // 80 ms is 8 frames and 300 ms is 30, so the open stretch runs from 50 - 8 = 42 to 50 + 30 =
    // 80, both included.
    for (int f = 42; f < 81; ++f)
        expectedOpen.push_back (f);
    EXPECT_EQ (openFrames (curve), expectedOpen);

    // attack: two steps of 22 / 3 dB ahead of the opening
    EXPECT_FLOAT_EQ (curve[41], -22.0f / 3.0f);
    EXPECT_FLOAT_EQ (curve[40], -2.0f * 22.0f / 3.0f);
    EXPECT_NEAR (curve[39], -22.0f, 1e-5f);

    // release: 1.1 dB per frame, closed at the 20th frame
    EXPECT_FLOAT_EQ (curve[81], -1.1f);
    // Frame 99 is the 19th release step, 19 * 1.1 = 20.9 dB down, and also the last frame of this
    // array.
    EXPECT_NEAR (curve[99], -20.9f, 1e-4f);
    for (int f = 0; f < 39; ++f)
        EXPECT_NEAR (curve[(size_t) f], -22.0f, 1e-5f) << f;

    // Twenty more frames make room for the 20th step at frame 100, where the ramp reaches the full
    // range.
    Frames longer (120);
    longer.thresholdMask[50] = 1;
    const auto longCurve = buildGateCurve (longer.view(), 0.0f, -22.0f, settings);
    EXPECT_NEAR (longCurve[99], -20.9f, 1e-4f);
    EXPECT_NEAR (longCurve[100], -22.0f, 1e-5f);
}

TEST (GateCurve, FillsClosedGapsShorterThanFillLength)
{
    struct Case { const char* name; int closedBetween; bool joined; };
    const Case cases[] = {
        { "49 closed frames are filled", 49, true },
        { "50 closed frames stay", 50, false },
        { "one closed frame is filled", 1, true },
    };

    for (const auto& c : cases)
    {
        Frames frames (200);
        // For 49 closed frames the openings are 20 and 70, for 50 they are 20 and 71. The fill
        // length of 500 ms is 50 frames, and a gap must be strictly shorter to be filled.
        const int first = 20, second = first + c.closedBetween + 1;
        frames.thresholdMask[(size_t) first] = 1;
        frames.thresholdMask[(size_t) second] = 1;

        auto settings = bareGate();
        settings.gateGapFillMs = 500;
        const auto curve = buildGateCurve (frames.view(), 0.0f, -22.0f, settings);

        const auto open = openFrames (curve);
        // A filled gap counts both openings and everything between, for example 70 - 20 + 1 = 51
        // frames; an unfilled one leaves just the two openings.
        EXPECT_EQ (open.size(), c.joined ? (size_t) (second - first + 1) : (size_t) 2) << c.name;
        // the stretches before the first and after the last opening are never filled
        EXPECT_LT (curve[(size_t) first - 3], -7.0f) << c.name;
        // One frame after the last opening the default release has dropped the curve by a single
        // step of 1.1 dB, so the check can ask only for a value below 0.
        EXPECT_LT (curve[(size_t) second + 1], 0.0f) << c.name;
    }
}

TEST (GateCurve, SettingsBelowTenMsMeanNoFrames)
{
    Frames frames (40);
    frames.thresholdMask[20] = 1;
    auto settings = bareGate();
    settings.gatePreOpenMs = 9;
    settings.gateHoldMs = 9;
    settings.gateGapFillMs = 9;
    EXPECT_EQ (openFrames (buildGateCurve (frames.view(), 0.0f, -22.0f, settings)), std::vector<int> { 20 });

    settings.gatePreOpenMs = 10;
    // Milliseconds are cut down to whole frames, not rounded: 29 ms gives 2 frames of hold, so the
    // gate stays open to frame 22 and not 23.
    settings.gateHoldMs = 29;
    EXPECT_EQ (openFrames (buildGateCurve (frames.view(), 0.0f, -22.0f, settings)), (std::vector<int> { 19, 20, 21, 22 }));
}

TEST (GateCurve, OffOrNonNegativeRangeLeavesCurveOpen)
{
    Frames frames (30);
    EnhanceSettings off;
    off.gateOff = true;
    // No frame here would open by level, mask or word, so 30 open frames can come only from the
    // gate being bypassed.
    EXPECT_EQ (openFrames (buildGateCurve (frames.view(), 0.0f, -22.0f, off)).size(), 30u);

    const EnhanceSettings on;
    EXPECT_EQ (openFrames (buildGateCurve (frames.view(), 0.0f, 0.0f, on)).size(), 30u);
    // A positive range must not turn into a boost of closed frames; it is handled like 0.
    EXPECT_EQ (openFrames (buildGateCurve (frames.view(), 0.0f, 3.0f, on)).size(), 30u);
}

TEST (GateCurve, OneFrameGetsNoRamps)
{
    Frames closed (1);
    const EnhanceSettings settings;
    // The comparison is exact because a lone frame has no neighbour to ramp towards and keeps the
    // plain range value.
    EXPECT_EQ (buildGateCurve (closed.view(), 0.0f, -22.0f, settings), std::vector<float> { -22.0f });

    Frames open (1);
    open.thresholdMask[0] = 1;
    // The default pre-open and hold reach 8 frames before and 30 after frame 0, so this also needs
    // the opening to be clipped to the array.
    EXPECT_EQ (buildGateCurve (open.view(), 0.0f, -22.0f, settings), std::vector<float> { 0.0f });
}

TEST (Normalisation, PutsTypicalPeakAtDriveLevelWithinFourDecibelsOfLargest)
{
    struct Case
    {
        const char* name;
        float ceiling; bool clipperOff; float extra;
        std::vector<float> peaks;   // speech frame peaks
        float gain; float knee;
    };
    // 100 peaks at -20 dB, optionally one more: the 99th percentile of 100 or
    // 101 values is -20 either way.
    std::vector<float> even (100, -20.0f);
    auto withLoud = even;
    withLoud.push_back (-16.5f);
    auto withVeryLoud = even;
    withVeryLoud.push_back (-5.0f);

    // The drive level is the ceiling, plus 1 dB with the clipper on. Gain is drive minus p99 minus
    // extra: -2 + 20 = 18. It is capped so that the largest peak ends at most 4 dB above drive:
    // with -5 that is 2 + 5 = 7. The knee sits 1.775 dB below the p99 after gain and extra, as in
    // -20 + 18 - 1.775 = -3.775.
    const Case cases[] = {
        { "p99 lands 1 dB over the ceiling", -3.0f, false, 0.0f, even, 18.0f, -3.775f },
        { "clipper off drives to the ceiling", -3.0f, true, 0.0f, even, 17.0f, -4.775f },
        { "stereo excess counts", -6.0f, false, 2.0f, even, 13.0f, -6.775f },
        { "largest peak within reach", -3.0f, false, 0.0f, withLoud, 18.0f, -3.775f },
        { "largest peak limits the gain", -3.0f, false, 0.0f, withVeryLoud, 7.0f, -14.775f },
        // no speech peak: p99 = 0, largest = -200
        { "no speech", -0.3f, false, 1.5f, {}, 0.7f - 1.5f, 0.7f - 1.775f },
    };

    for (const auto& c : cases)
    {
        std::vector<float> postPeak = c.peaks;
        std::vector<uint8_t> speech (c.peaks.size(), 1);
        // pause frames and silent speech frames never count
        postPeak.push_back (10.0f);
        speech.push_back (0);
        postPeak.push_back (-150.0f);
        // In the no speech row this frame is the only one marked as speech. Were it counted, p99
        // would be -150 and the gain would be about 149 dB.
        speech.push_back (1);

        EnhanceSettings settings;
        settings.ceilingDb = c.ceiling;
        settings.clipperOff = c.clipperOff;
        const auto result = decideNormalisation (postPeak, speech, c.extra, settings);
        EXPECT_NEAR (result.first, c.gain, 1e-5f) << c.name;
        EXPECT_NEAR (result.second, c.knee, 1e-5f) << c.name;
    }
}

TEST (MeasuringDecisions, ThresholdIsLowerOfWordAndPauseRules)
{
    struct Case { const char* name; float wordPeak; float threshold; int words; };
    // pause level -61 dB (see PauseLevel); pause + 6 = -55
    const Case cases[] = {
        { "quiet word sets the threshold", -56.0f, -59.0f, 1 },
        { "loud words: pause + 6", -20.0f, -55.0f, 1 },
        { "no word: pause + 3", -58.0f, -58.0f, 0 },
    };

    for (const auto& c : cases)
    {
        Frames frames (40);
        for (int f = 0; f < 11; ++f)
            frames.postRmsDb[(size_t) f] = -70.0f + (float) f;
        for (int f = 11; f < 40; ++f)
            frames.postRmsDb[(size_t) f] = -150.0f;
        // Frame 25 must be marked as speech, or its level would become a twelfth pause value and
        // move the pause level from -61 to -60.
        frames.set (frames.speechMask, 20, 30);
        frames.postRmsDb[25] = c.wordPeak;
        frames.wordCandidates = { { 22, 28 } };

        const EnhanceSettings settings;
        const auto d = decideFromMeasurements (frames.view(), settings);
        EXPECT_EQ (d.pauseLevelDb, -61.0f) << c.name;
        EXPECT_EQ (d.wordSegments, c.words) << c.name;
        EXPECT_EQ (d.gateThresholdDb, c.threshold) << c.name;
        EXPECT_EQ (d.gateRangeDb, -22.0f) << c.name;

        EnhanceResult result;
        storeDecisions (d, result);
        // One threshold is stored as both the opening and the closing level, so the two reported
        // values must be equal.
        EXPECT_EQ (result.gateOpenDb, c.threshold) << c.name;
        EXPECT_EQ (result.gateCloseDb, c.threshold) << c.name;
        EXPECT_EQ (result.lowestWordPeakDb, d.lowestWordPeakDb) << c.name;
    }
}

TEST (MeasuringDecisions, GateGainIsLinearCurveAndOffGateReportsZeroRange)
{
    Frames frames (60);
    frames.thresholdMask[30] = 1;
    EnhanceSettings settings;
    // The 60 default frames give a pause level of -60 and, with no words, a threshold of -57, so
    // the pauses stay closed and frame 30 opens by its mask.
    auto d = decideFromMeasurements (frames.view(), settings);
    ASSERT_EQ (d.gateGain.size(), 60u);
    for (size_t f = 0; f < 60; ++f)
        EXPECT_NEAR (d.gateGain[f], std::pow (10.0f, d.gateCurveDb[f] / 20.0f), 1e-7f);
    EXPECT_EQ (d.gateGain[30], 1.0f);
    // Frame 0 lies before the attack ramp, which starts from the opening at frame 22, so it has
    // the full range: about 0.079 as a linear gain.
    EXPECT_NEAR (d.gateGain[0], std::pow (10.0f, -22.0f / 20.0f), 1e-7f);

    settings.gateOff = true;
    d = decideFromMeasurements (frames.view(), settings);
    EXPECT_EQ (d.gateRangeDb, 0.0f);
    // With the gate off the gain is exactly 1 in all frames, so applying it leaves the samples
    // unchanged.
    EXPECT_EQ (d.gateGain, std::vector<float> (60, 1.0f));
    // the threshold is still measured and reported
    EXPECT_EQ (d.gateThresholdDb, std::min (d.lowestWordPeakDb - 3.0f, d.pauseLevelDb + 6.0f));
}
