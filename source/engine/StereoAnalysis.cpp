#include "StereoAnalysis.h"

#include "ChainRecipe.h"
#include "HighPassFilter.h"
#include "StereoDecision.h"
#include "StereoFixer.h"

#include <algorithm>

namespace
{
struct FrameEnergies
{
    std::vector<float> ll, rr, lr;   // per frame: mean L², mean R², mean L·R

    explicit FrameEnergies (size_t frames) : ll (frames, 0.0f), rr (frames, 0.0f), lr (frames, 0.0f) {}
};

struct EnergySums
{
    double LL = 0.0, RR = 0.0, LR = 0.0;
};

// Sums the energies of the loudest quarter of the frames. Frames without
// any energy never count, even when fewer than a quarter carry some.
EnergySums sumLoudFrames (const FrameEnergies& energies)
{
    const auto frames = energies.ll.size();
    std::vector<float> weight (frames);
    for (size_t f = 0; f < frames; ++f)
        weight[f] = std::max (energies.ll[f], energies.rr[f]);

    // percentile works on its own copy: weight stays in frame order below
    const float threshold = percentile (weight, 0.75f);

    EnergySums sums;
    for (size_t f = 0; f < frames; ++f)
    {
        if (weight[f] >= threshold && weight[f] > 1e-12f)
        {
            sums.LL += energies.ll[f];
            sums.RR += energies.rr[f];
            sums.LR += energies.lr[f];
        }
    }

    return sums;
}

void storeDecision (EnhanceResult& result, const StereoMatrix& matrix, const StereoInfo& info)
{
    result.stereoFixActive = true;
    result.stereoFlip = info.flip;
    result.stereoCorr = info.corr;
    result.stereoBalanceDb = info.balanceDb;
    result.stereoFold = info.fold;
    result.stereoWidth = info.width;
    result.stereoSideToMidDb = info.sideToMidDb;
    result.stereoMatrix = matrix;
}
} // namespace

Outcome runStereoAnalysis (EngineContext& ctx)
{
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    const auto frameCount = ctx.frameCount;
    FrameEnergies energies ((size_t) frameCount);

    // Threads: reading, the high-pass and the measuring are stages of their
    // own (forEachInputBlock). The measuring, which alone writes the frame
    // energies, runs on this thread; the others on whichever of the call's
    // threads is free.
    HighPassFilter highPass;
    highPass.prepare (ctx.sampleRate, 2, ChainRecipe::highPassHz);

    const auto filter = [&] (int64_t, int n, juce::AudioBuffer<float>& block)
    {
        highPass.process (block.getArrayOfWritePointers(), 2, n);
        return true;
    };

    auto detectLeft = StereoFixer::detectionHighPass (ctx.sampleRate);
    auto detectRight = detectLeft;

    const auto measure = [&] (int64_t pos, int n, juce::AudioBuffer<float>& block)
    {
        const auto* left = block.getReadPointer (0);
        const auto* right = block.getReadPointer (1);
        const auto firstFrame = pos / ctx.hop;

        // the block holds whole frames; only the file's last frame is short
        for (int start = 0; start < n; start += ctx.hop)
        {
            const int count = std::min (ctx.hop, n - start);
            double sumLL = 0.0, sumRR = 0.0, sumLR = 0.0;

            for (int i = start; i < start + count; ++i)
            {
                const double l = detectLeft.process (left[i]);
                const double r = detectRight.process (right[i]);
                sumLL += l * l;
                sumRR += r * r;
                sumLR += l * r;
            }

            const auto f = firstFrame + start / ctx.hop;
            if (f < frameCount)
            {
                energies.ll[(size_t) f] = (float) (sumLL / count);
                energies.rr[(size_t) f] = (float) (sumRR / count);
                energies.lr[(size_t) f] = (float) (sumLR / count);
            }
        }

        ctx.reportPassProgress (0.0f, 0.04f, pos + n, ctx.length, "Analysing");
        return true;
    };

    if (auto pass = ctx.forEachInputBlock ({ filter, measure }); ! pass.isDone())
        return pass;

    const auto sums = sumLoudFrames (energies);
    StereoInfo info;
    const auto matrix = decideStereoFix (sums.LL, sums.RR, sums.LR, &info, false, false);

    storeDecision (ctx.result, matrix, info);
    ctx.result.tStereo = EngineContext::secondsSince (startMs);
    return Outcome::done();
}
