/*
 * Reads the input once, measures frame levels and turns them into speech masks and a gain curve
 * that evens out the speech. runAnalysisPass runs the steps in order, and they hand results on
 * mostly through the shared EngineContext: frame levels first, then masks, local speech levels,
 * the correction curve and the gain. Later steps read what earlier ones filled, so the order
 * matters. A failed Outcome ends the pass at once, with the later fields not yet written.
 * levellingGain holds dB until the final loop makes it linear.
 */
#include "AnalysisPass.h"

#include "ChainRecipe.h"
#include "DspMath.h"
#include "HighPassFilter.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Lies below both later cut-offs, -100 dB for active frames and -150 dB for known local
    // levels, so a frame that was never measured counts as inactive and unknown.
    constexpr float silentFrameDb = -200.0f;

    // Frame levels of the samples [0, n) of one block that starts at pos.
    void measureFrames (EngineContext& ctx, int64_t pos, int n, const juce::AudioBuffer<float>& block)
    {
        const auto* const* channels = block.getArrayOfReadPointers();
        const auto numChannels = ctx.numChannels;
        const auto monoScale = 1.0f / (float) numChannels;

        for (int offset = 0; offset < n; offset += ctx.hop)
        {
            // Blocks must start at a multiple of hop: otherwise two blocks would share a frame,
            // and the second write would replace the first.
            const auto frame = (pos + offset) / ctx.hop;

            // The level arrays have frameCount entries, so samples beyond the last frame are left
            // out.
            if (frame >= ctx.frameCount)
                break;

            const auto end = std::min (n, offset + ctx.hop);
            double sumSquares = 0.0;
            float peak = 0.0f;
            float monoPeak = 0.0f;

            for (int i = offset; i < end; ++i)
            {
                float sum = 0.0f;

                for (int c = 0; c < numChannels; ++c)
                {
                    sum += channels[c][i];
                    peak = std::max (peak, std::abs (channels[c][i]));
                }

                const auto mono = sum * monoScale;
                sumSquares += (double) mono * (double) mono;
                monoPeak = std::max (monoPeak, std::abs (mono));
            }

            const auto f = (size_t) frame;
            // Divides by the slice's real length, so a short slice at the end of the input does
            // not read too quiet.
            ctx.frameRmsDb[f] = powerToDb (sumSquares / (double) (end - offset));
            // The floor keeps log10 away from zero: digital silence gives 20 * -12 = -240 dB
            // instead of minus infinity.
            ctx.framePeakDb[f] = 20.0f * std::log10 (std::max (1e-12f, peak));
            ctx.frameMonoPeakDb[f] = 20.0f * std::log10 (std::max (1e-12f, monoPeak));
        }
    }

    Outcome readAndMeasure (EngineContext& ctx)
    {
        const auto frames = (size_t) ctx.frameCount;
        ctx.frameRmsDb.assign (frames, silentFrameDb);
        ctx.framePeakDb.assign (frames, silentFrameDb);
        ctx.frameMonoPeakDb.assign (frames, silentFrameDb);

        // Threads: reading, the high-pass and the measuring are stages of
        // their own (forEachInputBlock). The measuring, which alone writes
        // the frame levels, runs on this thread; the others on whichever of
        // the call's threads is free.
        HighPassFilter highPass;
        highPass.prepare (ctx.sampleRate, ctx.numChannels, ChainRecipe::highPassHz);

        const auto filter = [&] (int64_t, int n, juce::AudioBuffer<float>& block)
        {
            highPass.process (block.getArrayOfWritePointers(), ctx.numChannels, n);
            return true;
        };

        const auto measure = [&] (int64_t pos, int n, juce::AudioBuffer<float>& block)
        {
            // The plain matrix: the glide and the side high-pass belong to the
            // stereo fixer of the writing passes.
            ctx.applyPlainStereoMatrix (n, block);
            measureFrames (ctx, pos, n, block);
            ctx.reportPassProgress (0.04f, 0.16f, pos + n, ctx.length, "Analysing");
            return true;
        };

        return ctx.forEachInputBlock ({ filter, measure });
    }

    // Steps from the frame levels to the speech masks. Returns the 10th
    // percentile of the active frame levels (the noise floor).
    Outcome detectSpeech (EngineContext& ctx, float& noiseFloorDb)
    {
        std::vector<float> active;

        for (auto db : ctx.frameRmsDb)
            if (db > -100.0f)
                active.push_back (db);

        // This also guarantees the percentiles below a non-empty list and the percentage at the
        // end a non-zero frameCount.
        if (active.size() < 50)
            return Outcome::failed ("The file is (almost) silent");

        // p10 has to be taken first, because the next call moves the list away.
        const auto p10 = percentile (active, 0.1f);
        const auto p90 = percentile (std::move (active), 0.9f);
        // The threshold follows the spread between quiet and loud frames, but stays at least 8 dB
        // above the floor. With p10 = -60 and p90 = -20 it is -60 + 14 = -46 dB; with p90 = -45
        // the spread gives only 5.25, so it is -52 dB.
        const auto threshold = p10 + std::max (8.0f, 0.35f * (p90 - p10));
        noiseFloorDb = p10;

        const auto frames = (size_t) ctx.frameCount;
        ctx.thresholdMask.assign (frames, 0);

        for (size_t f = 0; f < frames; ++f)
            ctx.thresholdMask[f] = ctx.frameRmsDb[f] > threshold ? 1 : 0;

        const auto runs = findRuns (ctx.thresholdMask);
        ctx.speechSegments = mergeSegments (runs, 20, 5);
        ctx.wordCandidates = mergeSegments (runs, 5, 6);

        ctx.segmentMask.assign (frames, 0);
        ctx.speechMask.assign (frames, 0);

        for (const auto& run : ctx.speechSegments)
        {
            // segmentMask marks the exact run, speechMask adds 15 frames on either side, clamped
            // to the file. A run from 100 to 140 (end excluded) sets 100..139 in the first and
            // 85..154 in the second.
            std::fill (ctx.segmentMask.begin() + run.start, ctx.segmentMask.begin() + run.end, (uint8_t) 1);
            std::fill (ctx.speechMask.begin() + std::max (0, run.start - 15),
                       ctx.speechMask.begin() + std::min (ctx.frameCount, run.end + 15),
                       (uint8_t) 1);
        }

        const auto speechFrames = std::count (ctx.speechMask.begin(), ctx.speechMask.end(), (uint8_t) 1);
        // Counted from the mask, so the padding is included and overlapping paddings count once.
        ctx.result.speechActivePct = (float) speechFrames * 100.0f / (float) ctx.frameCount;
        // A dump that fails makes the whole analysis fail.
        return ctx.writeDump (ctx.settings.speechMaskDumpPath, ctx.speechMask.data(), ctx.speechMask.size());
    }

    // A core frame is loud itself and also lies in a speech segment; quiet frames inside a segment
    // and loud ones outside do not count.
    bool isCoreSpeech (const EngineContext& ctx, size_t f)
    {
        return ctx.thresholdMask[f] != 0 && ctx.segmentMask[f] != 0;
    }

    // The speech level around every frame: the energy of the core speech
    // frames within about two seconds, over their share of those frames.
    // Fills localLevelDb and returns the values of the core frames where
    // there is enough speech to judge.
    std::vector<float> measureLocalLevel (const EngineContext& ctx, std::vector<float>& localLevelDb)
    {
        const auto frames = (size_t) ctx.frameCount;
        std::vector<double> energy (frames, 0.0), weight (frames, 0.0);

        for (size_t f = 0; f < frames; ++f)
        {
            if (isCoreSpeech (ctx, f))
            {
                energy[f] = std::pow (10.0, (double) ctx.frameRmsDb[f] / 10.0);
                weight[f] = 1.0;
            }
        }

        // Both arrays get the same smoothing, so their ratio is the mean power of the core frames
        // alone. If half the window is core speech at power 0.01, 0.005 / 0.5 gives 0.01, or -20
        // dB, undiluted by the pauses.
        boxSmooth201 (energy);
        boxSmooth201 (weight);

        localLevelDb.assign (frames, silentFrameDb);
        std::vector<float> speechValues;

        for (size_t f = 0; f < frames; ++f)
        {
            if (weight[f] > 0.02)
            {
                localLevelDb[f] = powerToDb (energy[f] / weight[f]);

                if (isCoreSpeech (ctx, f))
                    speechValues.push_back (localLevelDb[f]);
            }
        }

        return speechValues;
    }

    // Unknown frames take the nearer-to-quiet of the known corrections on
    // either side; with none anywhere they stay at 0.
    void holdIntoGaps (std::vector<float>& correction, const std::vector<uint8_t>& known)
    {
        const auto frames = correction.size();
        std::vector<float> fromLeft (frames);
        float carried = 1e9f;

        for (size_t f = 0; f < frames; ++f)
        {
            if (known[f] != 0)
                carried = correction[f];

            fromLeft[f] = carried;
        }

        carried = 1e9f;

        for (size_t f = frames; f-- > 0;)
        {
            if (known[f] != 0)
            {
                carried = correction[f];
                continue;
            }

            // 1e9 means no known value on that side, so min takes the other side's. Between +4 and
            // -3 dB the gap gets -3.
            const auto held = std::min (fromLeft[f], carried);
            correction[f] = held > 1e8f ? 0.0f : held;
        }
    }

    // Needs a non-empty curve. Smoothing forwards and then backwards cancels the delay one
    // direction would add. The two limiting loops only lower values: the first caps rises at 0.06
    // dB per frame, the second caps falls, so 1, 1, 0, 0 becomes 0.12, 0.06, 0, 0.
    void smoothAndLimitSlope (std::vector<float>& x)
    {
        const auto a = (float) std::exp (-1.0 / 40.0);
        const auto b = 1.0f - a;
        const auto frames = x.size();

        auto y = x.front();

        for (size_t f = 0; f < frames; ++f)
            x[f] = y = a * y + b * x[f];

        y = x.back();

        for (size_t f = frames; f-- > 0;)
            x[f] = y = a * y + b * x[f];

        if (frames < 2)
            return;

        for (size_t f = 1; f < frames; ++f)
            x[f] = std::min (x[f - 1] + 0.06f, x[f]);

        for (size_t f = frames - 1; f-- > 0;)
            x[f] = std::min (x[f + 1] + 0.06f, x[f]);
    }

    std::vector<float> makeCorrectionCurve (const std::vector<float>& localLevelDb, float speechLevelDb)
    {
        const auto frames = localLevelDb.size();
        std::vector<float> correction (frames, 0.0f);
        std::vector<uint8_t> known (frames, 0);

        for (size_t f = 0; f < frames; ++f)
        {
            if (localLevelDb[f] > -150.0f)
            {
                // With speech at -25 dB, a passage at -31 gets +6; one at -40 would need +15 and
                // is held at +10.
                correction[f] = juce::jlimit (-12.0f, 10.0f, speechLevelDb - localLevelDb[f]);
                known[f] = 1;
            }
        }

        holdIntoGaps (correction, known);
        smoothAndLimitSlope (correction);
        return correction;
    }

    // The gain curve puts 95 % of the levelled speech peaks at or below -7 dBFS.
    void makeLevellingCurve (EngineContext& ctx, const std::vector<float>& correction, float speechLevelDb)
    {
        const auto frames = correction.size();
        std::vector<float> levelledPeaks;

        for (size_t f = 0; f < frames; ++f)
            if (isCoreSpeech (ctx, f))
                levelledPeaks.push_back (ctx.framePeakDb[f] + correction[f]);

        // One offset for all frames, so the curve keeps its shape. If the 95th percentile is -13
        // dBFS, the offset is +6 dB, and a speech level of -25 gives a target of -19.
        const auto outputOffsetDb = -7.0f - percentile (std::move (levelledPeaks), 0.95f);
        ctx.result.levelTargetDb = outputOffsetDb + speechLevelDb;

        ctx.levellingGain.resize (frames);

        for (size_t f = 0; f < frames; ++f)
            ctx.levellingGain[f] = correction[f] + outputOffsetDb;   // dB until the end of the stage
    }

    // How far the channel peaks rise above the mono-mix peaks on speech frames.
    float measureStereoExtra (const EngineContext& ctx)
    {
        if (ctx.numChannels < 2)
            return 0.0f;

        std::vector<float> excess;

        for (size_t f = 0; f < ctx.thresholdMask.size(); ++f)
            if (ctx.thresholdMask[f] != 0)
                excess.push_back (ctx.framePeakDb[f] - ctx.frameMonoPeakDb[f]);

        // Identical channels give 0 dB. Sound in just one of two channels halves the mono mix,
        // about 6.02 dB, which is limited to 6.
        return juce::jlimit (0.0f, 6.0f, percentile (std::move (excess), 0.95f));
    }
}

Outcome runAnalysisPass (EngineContext& ctx)
{
    if (auto read = readAndMeasure (ctx); ! read.isDone())
        return read;

    float noiseFloorDb = 0.0f;

    if (auto speech = detectSpeech (ctx, noiseFloorDb); ! speech.isDone())
        return speech;

    std::vector<float> localLevelDb;
    auto speechValues = measureLocalLevel (ctx, localLevelDb);

    // Passing this check also means that the peak and excess lists built later are not empty.
    if (speechValues.size() < 20)
        return Outcome::failed ("No speech found in this file");

    const auto speechLevelDb = percentile (std::move (speechValues), 0.5f);
    ctx.result.noiseFloorDb = noiseFloorDb;
    ctx.result.speechLevelDb = speechLevelDb;

    const auto correction = makeCorrectionCurve (localLevelDb, speechLevelDb);
    makeLevellingCurve (ctx, correction, speechLevelDb);
    ctx.result.stereoExtraDb = measureStereoExtra (ctx);

    ctx.result.tAnalysis = EngineContext::secondsSince (ctx.startMs);

    for (auto& gain : ctx.levellingGain)
        gain = std::pow (10.0f, 0.05f * gain);

    return Outcome::done();
}
