/*
 * Turns the quiet parts of a recording into a noise spectrum for the whole file, one for each
 * successive segment, and a mean noise level. Control starts in runNoiseLearning, which picks
 * frames from levels and a speech mask already in the context, then streams the file once through
 * a collector. The collector must be prepared first, then fed consecutive mono samples, then
 * finished, which is where sums become averages and the segments are blended. The results go into
 * the context, and the reduction depths are chosen last because they depend on them.
 */
#include "NoiseLearning.h"

#include "ChainRecipe.h"
#include "DspMath.h"
#include "EngineContext.h"
#include "HighPassFilter.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr float digitalSilenceDb = -100.0f;
    constexpr float loudnessCutQuantile = 0.85f;
    // Three times the sigma of 3 segments used in the blend, where the weight has fallen to
    // exp(-4.5), about 0.011.
    constexpr int blendReachSegments = 9;
    constexpr double globalProfileWeight = 50.0;    // counts as 50 frames
    constexpr int maxSegments = 4000;
    constexpr int defaultSegmentFrames = 400;
}

int noiseSegmentFramesFor (int64_t frameCount) noexcept
{
    // The limit is 400 * 4000 = 1,600,000 frames. Above it the division rounds up, so the segment
    // count cannot exceed 4000: 1,600,001 frames give 401 frames per segment.
    if (frameCount > (int64_t) defaultSegmentFrames * maxSegments)
        return (int) ((frameCount + maxSegments - 1) / maxSegments);

    return defaultSegmentFrames;
}

int noiseWindowReachFrames (int fftSize, int hop) noexcept
{
    // Integer ceiling of half a window over the hop: with fftSize 1024 and hop 480 it is 991 / 480
    // = 2 frames.
    return (hop + fftSize / 2 - 1) / hop;
}

FrameMask selectNoiseFrames (const std::vector<float>& frameRmsDb, const FrameMask& speechMask, int reachFrames)
{
    // speechMask is indexed by the same frame numbers, so it must be at least as long as
    // frameRmsDb.
    const auto frameCount = (int64_t) frameRmsDb.size();

    // blocked[f]: frames before f that are speech or digital silence
    std::vector<int32_t> blocked ((size_t) frameCount + 1, 0);

    for (int64_t f = 0; f < frameCount; ++f)
    {
        const bool excluded = speechMask[(size_t) f] != 0 || frameRmsDb[(size_t) f] <= digitalSilenceDb;
        blocked[(size_t) f + 1] = blocked[(size_t) f] + (excluded ? 1 : 0);
    }

    FrameMask selected ((size_t) frameCount, 0);
    std::vector<float> candidateLevels;

    // The bounds keep both ends of the tested range inside the file, so a file shorter than 2 *
    // reach + 3 frames selects nothing.
    for (int64_t g = reachFrames + 1; g + reachFrames + 2 <= frameCount; ++g)
    {
        // The collector advances two frames at a time from frame 0, so an odd frame marked here
        // would never be measured.
        if (g % 2 != 0)
            continue;

        // Equal running counts mean no excluded frame in between, which tests the whole
        // neighbourhood in one comparison. For g = 10 and a reach of 2, blocked[14] == blocked[7]
        // says that frames 7 to 13 are all usable.
        if (blocked[(size_t) (g + reachFrames + 2)] == blocked[(size_t) (g - reachFrames - 1)])
        {
            selected[(size_t) g] = 1;
            candidateLevels.push_back (frameRmsDb[(size_t) g]);
        }
    }

    // A noise frame must not belong to the loudest 15 % of the quiet frames.
    if ((int) candidateLevels.size() >= minNoiseFrames)
    {
        const float cut = percentile (std::move (candidateLevels), loudnessCutQuantile);

        // The comparison is strict, so frames exactly at the cut stay; if all candidates are
        // equally loud, none is dropped. finish() applies minNoiseFrames again, to the frames
        // actually measured after this cut.
        for (int64_t g = 0; g < frameCount; ++g)
            if (selected[(size_t) g] != 0 && frameRmsDb[(size_t) g] > cut)
                selected[(size_t) g] = 0;
    }

    return selected;
}

//==============================================================================
void NoiseSpectrumCollector::prepare (const SpectralDenoiser& analysisToUse, int hopToUse, int frameCountToUse,
                                      int segmentFramesToUse, const FrameMask& selectedFrames,
                                      const std::vector<float>& frameRmsDb, int expectedBlockSize)
{
    // Only pointers are kept, so the denoiser, the mask and the levels must stay alive and
    // unchanged until the last addSamples().
    analysis = &analysisToUse;
    selected = &selectedFrames;
    rmsDb = &frameRmsDb;
    hop = std::max (1, hopToUse);
    frameCount = frameCountToUse;
    fftSize = analysisToUse.fftSize;
    numBins = analysisToUse.numBins;
    segmentFrames = std::max (1, segmentFramesToUse);
    // Rounded up so that a shorter last segment gets its own slot: 1000 frames at 400 per segment
    // make 3 segments. This also keeps frame / segmentFrames in range in measureFrame().
    numSegments = (frameCount + segmentFrames - 1) / segmentFrames;

    segmentSums.assign ((size_t) numSegments * (size_t) numBins, 0.0f);
    segmentCounts.assign ((size_t) numSegments, 0.0f);
    globalSum.assign ((size_t) numBins, 0.0);
    energySum = 0.0;
    framesUsed = 0;

    nextFrame = 0;
    bufferStart = 0;
    buffer.clear();
    buffer.reserve ((size_t) std::max (0, expectedBlockSize) + (size_t) fftSize + 2 * (size_t) hop);
    windowed.assign ((size_t) fftSize, 0.0f);
    // Room for fftSize / 2 + 1 complex values stored as real and imaginary pairs.
    bins.assign ((size_t) fftSize + 2, 0.0f);
}

int64_t NoiseSpectrumCollector::windowStartOf (int frame) const noexcept
{
    // The window is centred on the middle of the frame. With hop 480 and fftSize 1024, frame 0
    // starts at -272 and frame 2 at 688.
    return (int64_t) frame * hop + hop / 2 - fftSize / 2;
}

void NoiseSpectrumCollector::addSamples (const float* mono, int n)
{
    buffer.insert (buffer.end(), mono, mono + std::max (0, n));
    const int64_t bufferEnd = bufferStart + (int64_t) buffer.size();

    // Pass every window whose end is inside the buffered samples. The first
    // windows start before the file does: they are never selected (a
    // selected frame has whole windows of clean frames around it), so they
    // are passed over, not waited for.
    for (; nextFrame < frameCount; nextFrame += 2)
    {
        const auto start = windowStartOf (nextFrame);

        // A window that is not complete yet is left for a later call; nextFrame stays put, so the
        // window is tried again once more samples are in.
        if (start + fftSize > bufferEnd)
            break;

        if (start >= bufferStart && (*selected)[(size_t) nextFrame] != 0)
            measureFrame (nextFrame, start);
    }

    // Keep only the samples from the next window on.
    const int64_t keepFrom = nextFrame < frameCount ? std::max<int64_t> (0, windowStartOf (nextFrame)) : bufferEnd;
    // The next window may start beyond what has been buffered, when two hops exceed fftSize; the
    // limit then drops just what is there. bufferStart moves by the same amount, so buffer[0]
    // keeps its true file position.
    const auto drop = (size_t) juce::jlimit<int64_t> (0, (int64_t) buffer.size(), keepFrom - bufferStart);
    buffer.erase (buffer.begin(), buffer.begin() + (ptrdiff_t) drop);
    bufferStart += (int64_t) drop;
}

void NoiseSpectrumCollector::measureFrame (int frame, int64_t windowStart)
{
    const auto n = (size_t) fftSize;
    // The caller has checked that the whole window lies in the buffer, so these fftSize samples
    // can be read without further tests.
    const float* samples = buffer.data() + (windowStart - bufferStart);

    for (size_t i = 0; i < n; ++i)
        windowed[i] = samples[i] * analysis->window[i];

    analysis->fft->forward (windowed.data(), bins.data());

    const auto segment = (size_t) (frame / segmentFrames);
    float* segmentSum = segmentSums.data() + segment * (size_t) numBins;

    for (size_t k = 0; k < (size_t) numBins; ++k)
    {
        const float power = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
        segmentSum[k] += power;
        // The whole-file sum is kept in double, as it can take in far more frames than one segment
        // does.
        globalSum[k] += (double) power;
    }

    segmentCounts[segment] += 1.0f;
    // Levels are averaged as power, not as decibels: frames at -60 and -50 dB average to about
    // -52.6 dB, not -55.
    energySum += std::pow (10.0, (double) (*rmsDb)[(size_t) frame] / 10.0);
    ++framesUsed;
}

LearnedNoise NoiseSpectrumCollector::finish() const
{
    LearnedNoise noise;
    noise.framesUsed = framesUsed;

    // Returning here leaves the profile empty and learned false, but framesUsed still reports how
    // many frames were found. It also keeps the divisions below away from zero.
    if (framesUsed < minNoiseFrames)
        return noise;

    noise.learned = true;
    noise.globalProfile.resize ((size_t) numBins);

    for (size_t k = 0; k < (size_t) numBins; ++k)
        noise.globalProfile[k] = (float) (globalSum[k] / (double) framesUsed);

    noise.timeline.numBins = numBins;
    noise.timeline.numSegments = numSegments;
    noise.timeline.segmentLength = (int64_t) segmentFrames * hop;
    blendNoiseTimeline (noise.globalProfile, segmentSums, segmentCounts, numBins, noise.timeline);

    const double meanEnergy = energySum / (double) framesUsed;
    noise.learnedNoiseDb = powerToDb (meanEnergy);
    return noise;
}

//==============================================================================
void blendNoiseTimeline (const std::vector<float>& globalProfile,
                         const std::vector<float>& segmentSums,
                         const std::vector<float>& segmentCounts,
                         int numBins,
                         NoiseProfileTimeline& timeline)
{
    const int numSegments = (int) segmentCounts.size();
    const auto bins = (size_t) numBins;
    timeline.power.assign ((size_t) numSegments * bins, 0.0f);
    std::vector<double> acc (bins);

    for (int s = 0; s < numSegments; ++s)
    {
        // The whole-file profile is a mean per frame, so it is multiplied by its weight to match
        // the segment sums, which are not averaged. The starting weight of 50 means the final
        // division is never by zero, and a segment with no noise frames within reach simply gets
        // the whole-file profile.
        for (size_t k = 0; k < bins; ++k)
            acc[k] = globalProfileWeight * (double) globalProfile[k];

        double weight = globalProfileWeight;

        for (int d = std::max (0, s - blendReachSegments); d <= std::min (numSegments - 1, s + blendReachSegments); ++d)
        {
            if (segmentCounts[(size_t) d] <= 0.0f)
                continue;

            // The divisor 18 is 2 * 3 * 3, for a sigma of 3 segments: a neighbour 3 segments away
            // counts with about 0.61 of its frames.
            const double w = std::exp (-(double) ((d - s) * (d - s)) / 18.0);
            const float* sums = segmentSums.data() + (size_t) d * bins;

            for (size_t k = 0; k < bins; ++k)
                acc[k] += w * (double) sums[k];

            // The weight grows by frames, not by segments, so a segment with many noise frames
            // counts for more. One with 50 frames of its own and empty neighbours comes out half
            // its own mean and half the whole-file profile.
            weight += w * (double) segmentCounts[(size_t) d];
        }

        float* out = timeline.power.data() + (size_t) s * bins;

        for (size_t k = 0; k < bins; ++k)
            out[k] = (float) (acc[k] / weight);
    }
}

NoiseFloors chooseNoiseFloors (bool learned, float speechLevelDb, float learnedNoiseDb,
                               const EnhanceSettings& settings) noexcept
{
    NoiseFloors floors;

    if (! learned)
        return floors;

    // An override of zero or above means automatic. Speech at -20 dB over noise at -70 dB is 50 dB
    // apart and gives -24; a distance of exactly 45 dB still gives -30.
    if (settings.nrFloorOverrideDb < 0.0f)
        floors.nrFloorDb = settings.nrFloorOverrideDb;
    else
        floors.nrFloorDb = speechLevelDb - learnedNoiseDb > 45.0f ? -24.0f : -30.0f;

    // The larger value is the shallower cut: with a voice minimum of -12, a floor of -30 becomes
    // -12 under voice, while a floor of -6 stays -6.
    floors.nrVoiceFloorDb = std::max (settings.nrVoiceFloorMinDb, floors.nrFloorDb);
    return floors;
}

//==============================================================================
namespace
{
    // The reading pass: stops once the last window to measure has been read.
    Outcome collectNoiseSpectra (EngineContext& ctx, const SpectralDenoiser& analysis,
                                 const FrameMask& selected, LearnedNoise& noise)
    {
        // Threads: reading, the mono mix and the collecting are stages of
        // their own (forEachInputBlock). The collecting runs on this thread;
        // the others on whichever of the call's threads is free.
        HighPassFilter highPass;
        highPass.prepare (ctx.sampleRate, ctx.numChannels, ChainRecipe::highPassHz);
        const auto monoScale = 1.0f / (float) ctx.numChannels;

        // The mono mix takes the place of the block's first channel.
        const auto mixToMono = [&] (int64_t, int n, juce::AudioBuffer<float>& block)
        {
            auto* const* channels = block.getArrayOfWritePointers();
            highPass.process (channels, ctx.numChannels, n);
            ctx.applyPlainStereoMatrix (n, block);

            for (int i = 0; i < n; ++i)
            {
                // The sum over the channels is complete before channel 0 is overwritten, so its
                // own sample is still counted.
                float sum = 0.0f;

                for (int c = 0; c < ctx.numChannels; ++c)
                    sum += channels[c][i];

                channels[0][i] = sum * monoScale;
            }

            return true;
        };

        NoiseSpectrumCollector collector;
        collector.prepare (analysis, ctx.hop, ctx.frameCount, noiseSegmentFramesFor (ctx.frameCount),
                           selected, ctx.frameRmsDb, ctx.blockSize);

        // Ends the pass early, as complete, once the last window to measure is in.
        PassEnding ending;
        const auto collect = [&] (int64_t pos, int n, juce::AudioBuffer<float>& block)
        {
            // Channel 0 holds the mono mix only because mixToMono comes before this stage. Blocks
            // must arrive in file order, since the collector appends them without looking at pos.
            collector.addSamples (block.getReadPointer (0), n);
            ctx.reportPassProgress (0.20f, 0.08f, pos + n, ctx.length, "Learning noise");
            return collector.isDone() ? ending.stop (Outcome::done()) : true;
        };

        // A pass that did not complete returns before finish(), so noise keeps its unlearned
        // defaults.
        if (auto pass = ctx.forEachInputBlock ({ mixToMono, collect }, ending); ! pass.isDone())
            return pass;

        noise = collector.finish();
        return Outcome::done();
    }
}

Outcome runNoiseLearning (EngineContext& ctx)
{
    ctx.reportProgress (0.20f, "Learning noise");
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    LearnedNoise noise;

    if (! ctx.settings.skipNoiseLearning)
    {
        // Only the window and the FFT of this denoiser are used: the spectra
        // come out on the scale the later passes' denoisers measure in.
        SpectralDenoiser analysis;
        analysis.prepare (ctx.sampleRate, 1);

        const auto selected = selectNoiseFrames (ctx.frameRmsDb, ctx.speechMask,
                                                 noiseWindowReachFrames (analysis.fftSize, ctx.hop));

        // Returning here leaves the noise fields of the context and the result as they were.
        if (auto collected = collectNoiseSpectra (ctx, analysis, selected, noise); ! collected.isDone())
            return collected;
    }

    ctx.result.noiseFrames = noise.framesUsed;
    ctx.noiseLearned = noise.learned;

    if (noise.learned)
    {
        ctx.learnedNoiseDb = noise.learnedNoiseDb;
        ctx.globalNoiseProfile = std::move (noise.globalProfile);
        ctx.noiseTimeline = std::move (noise.timeline);
    }
    else
    {
        // Without a learned profile the level falls back to the noise floor already in the result,
        // which must therefore be set before this stage. The profile becomes zeros with one entry
        // per bin rather than an empty vector.
        ctx.learnedNoiseDb = ctx.result.noiseFloorDb;
        ctx.globalNoiseProfile.assign ((size_t) SpectralDenoiser::frameSizeForSampleRate (ctx.sampleRate) / 2 + 1, 0.0f);
        ctx.noiseTimeline = {};
    }

    ctx.result.tNoise = EngineContext::secondsSince (startMs);

    // Reads the context rather than noise, whose profile and timeline may have been moved out
    // above, and which lacks the fallback level.
    const auto floors = chooseNoiseFloors (ctx.noiseLearned, ctx.result.speechLevelDb, ctx.learnedNoiseDb, ctx.settings);
    ctx.result.nrFloorDb = floors.nrFloorDb;
    ctx.result.nrVoiceFloorDb = floors.nrVoiceFloorDb;
    return Outcome::done();
}
