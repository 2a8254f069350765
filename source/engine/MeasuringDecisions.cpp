/*
 * Turns per-frame measurements into the settings of the gate, the normalisation and the clipper.
 * The order matters: the pause level decides which candidates count as words, the lowest word peak
 * and the pause level set the gate threshold, and the threshold shapes the gate curve.
 * Normalisation depends on the speech peaks and settings, not on the gate. Masks and levels share
 * one frame index.
 */
#include "MeasuringDecisions.h"

#include "FrameStats.h"

#include <algorithm>
#include <cmath>

namespace
{
    // A millisecond setting as whole frames; settings of 9 ms or less mean none.
    int framesAbove9Ms (int32_t ms)
    {
        // Frames are 10 ms and a part frame is dropped: 25 ms gives 2.
        return ms > 9 ? ms / 10 : 0;
    }

    // A mask that is empty or shorter than the levels counts as unset past its end.
    bool anySet (const std::vector<uint8_t>& mask, size_t f)
    {
        return f < mask.size() && mask[f] != 0;
    }

    std::vector<uint8_t> makeGateMap (const MeasuredFrames& frames, float gateThresholdDb, bool opensOnWords)
    {
        const auto count = frames.postRmsDb.size();
        std::vector<uint8_t> gateMap (count, 0);
        for (size_t f = 0; f < count; ++f)
            gateMap[f] = (frames.postRmsDb[f] > gateThresholdDb
                          || anySet (frames.thresholdMask, f)
                          || (opensOnWords && anySet (frames.wordMap, f))) ? 1 : 0;
        return gateMap;
    }

    std::vector<uint8_t> extendAndFill (const std::vector<uint8_t>& gateMap, const EnhanceSettings& settings)
    {
        const int count = (int) gateMap.size();
        const int pre = framesAbove9Ms (settings.gatePreOpenMs);
        const int hold = framesAbove9Ms (settings.gateHoldMs);
        const int fill = framesAbove9Ms (settings.gateGapFillMs);

        std::vector<uint8_t> open (gateMap.size(), 0);
        // Widens the runs of the original map, so an extension is not itself extended. With pre 2
        // and hold 3, a run from 10 up to 15 opens frames 8 to 17.
        for (const auto& run : findRuns (gateMap))
            for (int f = std::max (0, run.start - pre); f < std::min (count, run.end + hold); ++f)
                open[(size_t) f] = 1;

        // Closed stretches shorter than the fill length between two open
        // frames open too; the stretches before the first and after the last
        // opening stay closed.
        int previous = -1;
        for (int f = 0; f < count; ++f)
        {
            if (open[(size_t) f] == 0)
                continue;
            // With a fill of 5, open frames 10 and 15 are joined, but 10 and 16 are not.
            if (previous >= 0 && f - previous > 1 && f - previous <= fill)
                std::fill (open.begin() + previous + 1, open.begin() + f, (uint8_t) 1);
            previous = f;
        }
        return open;
    }
}

// The 90th percentile of the frames outside speech, leaving out near-digital silence, which would
// pull it down. With ten such frames or fewer it falls back to -90 dB.
float decidePauseLevel (const std::vector<float>& postRmsDb, const std::vector<uint8_t>& speechMask)
{
    std::vector<float> pauses;
    for (size_t f = 0; f < postRmsDb.size(); ++f)
        if (! anySet (speechMask, f) && postRmsDb[f] > -150.0f)
            pauses.push_back (postRmsDb[f]);

    return pauses.size() > 10 ? percentile (std::move (pauses), 0.9f) : -90.0f;
}

std::pair<int32_t, float> measureWordPeaks (const std::vector<float>& postRmsDb,
                                            const RunList& wordCandidates,
                                            float pauseLevelDb)
{
    int32_t words = 0;
    float lowest = 1000.0f;
    const int count = (int) postRmsDb.size();

    for (const auto& run : wordCandidates)
    {
        float peak = -200.0f;
        for (int f = std::max (0, run.start); f < std::min (count, run.end); ++f)
            peak = std::max (peak, postRmsDb[(size_t) f]);

        // A candidate must stand 4 dB clear of the pauses to count, so noise does not lower the
        // gate threshold. A run with no frames in range keeps -200 and is not counted.
        if (peak >= pauseLevelDb + 4.0f)
        {
            ++words;
            lowest = std::min (lowest, peak);
        }
    }

    if (lowest > 999.0f)
        lowest = pauseLevelDb + 6.0f;

    return { words, lowest };
}

std::vector<float> buildGateCurve (const MeasuredFrames& frames,
                                   float gateThresholdDb,
                                   float gateRangeDb,
                                   const EnhanceSettings& settings)
{
    const auto count = frames.postRmsDb.size();
    std::vector<float> curve (count, 0.0f);
    // Past this point the range is negative, which makes both ramp steps below positive.
    if (settings.gateOff || gateRangeDb >= 0.0f)
        return curve;

    const auto open = extendAndFill (makeGateMap (frames, gateThresholdDb, settings.gateOpensOnWords), settings);
    for (size_t f = 0; f < count; ++f)
        curve[f] = open[f] != 0 ? 0.0f : gateRangeDb;

    // Steps in dB per frame: a range of -20 dB with a 200 ms release gives 1 dB, and a release
    // under 20 ms covers the range in one frame.
    const float release = settings.gateReleaseMs > 19 ? -gateRangeDb / (float) (settings.gateReleaseMs / 10)
                                                      : -gateRangeDb;
    const float attack = -gateRangeDb / 3.0f;
    addFallingRamps (curve, release, attack);
    return curve;
}

std::pair<float, float> decideNormalisation (const std::vector<float>& postPeakDb,
                                             const std::vector<uint8_t>& speechMask,
                                             float stereoExtraDb,
                                             const EnhanceSettings& settings)
{
    std::vector<float> peaks;
    float maxPeak = -200.0f;
    for (size_t f = 0; f < postPeakDb.size(); ++f)
    {
        if (anySet (speechMask, f) && postPeakDb[f] > -150.0f)
        {
            peaks.push_back (postPeakDb[f]);
            maxPeak = std::max (maxPeak, postPeakDb[f]);
        }
    }

    const float p99 = percentile (std::move (peaks), 0.99f);

    // The mono peaks plus the stereo excess estimate the channel peaks.
    const float typicalPeak = p99 + stereoExtraDb;
    const float largestPeak = maxPeak + stereoExtraDb;
    const float drive = settings.clipperOff ? 0.0f : settings.clipDriveDb;
    // With the clipper off, peaks aim at the ceiling itself.
    const float driveLevel = settings.ceilingDb + drive;

    // The typical speech peak lands at the drive level, but the largest one
    // never more than 4 dB above it.
    const float normGainDb = std::min (4.0f + driveLevel - largestPeak, driveLevel - typicalPeak);
    // The knee sits 1.775 dB below where the typical peak lands. For a drive level of 2, a typical
    // peak of -10 and a largest of -4, the gain is min (10, 12) = 10, so the typical peak lands at
    // 0 and the knee at -1.775.
    const float clipKneeDb = normGainDb + typicalPeak - 1.775f;
    return { normGainDb, clipKneeDb };
}

MeasuringDecisions decideFromMeasurements (const MeasuredFrames& frames, const EnhanceSettings& settings)
{
    MeasuringDecisions d;
    d.pauseLevelDb = decidePauseLevel (frames.postRmsDb, frames.speechMask);

    const auto words = measureWordPeaks (frames.postRmsDb, frames.wordCandidates, d.pauseLevelDb);
    d.wordSegments = words.first;
    d.lowestWordPeakDb = words.second;

    // At least 3 dB under the quietest counted word, so each counted word opens the gate at its
    // peak. With pauses at -60, that word at -50 and a setting of 12, min (-53, -48) gives -53.
    d.gateThresholdDb = std::min (d.lowestWordPeakDb - 3.0f, d.pauseLevelDb + settings.gateAbovePauseDb);
    d.gateRangeDb = settings.gateOff ? 0.0f : settings.gateRangeDefaultDb;
    d.gateCurveDb = buildGateCurve (frames, d.gateThresholdDb, d.gateRangeDb, settings);

    d.gateGain.resize (d.gateCurveDb.size());
    // Decibels to amplitude factor: 0 dB gives 1, -20 dB gives 0.1.
    for (size_t f = 0; f < d.gateCurveDb.size(); ++f)
        d.gateGain[f] = std::pow (10.0f, 0.05f * d.gateCurveDb[f]);

    const auto norm = decideNormalisation (frames.postPeakDb, frames.speechMask, frames.stereoExtraDb, settings);
    d.normGainDb = norm.first;
    d.clipKneeDb = norm.second;
    return d;
}

void storeDecisions (const MeasuringDecisions& decisions, EnhanceResult& result)
{
    result.pauseLevelDb = decisions.pauseLevelDb;
    result.wordSegments = decisions.wordSegments;
    result.lowestWordPeakDb = decisions.lowestWordPeakDb;
    // The gate has one threshold, so the opening and closing levels are reported equal.
    result.gateOpenDb = decisions.gateThresholdDb;
    result.gateCloseDb = decisions.gateThresholdDb;
    result.gateRangeDb = decisions.gateRangeDb;
    result.normGainDb = decisions.normGainDb;
    result.clipKneeDb = decisions.clipKneeDb;
}
