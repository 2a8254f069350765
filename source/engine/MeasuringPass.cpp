#include "MeasuringPass.h"

#include "ChainRecipe.h"
#include "Compressor.h"
#include "HighPassFilter.h"
#include "MeasuringDecisions.h"
#include "SpectralDenoiser.h"

#include <cmath>

namespace
{
    void mixToMono (const float* const* channels, int numChannels, int n, float* mono)
    {
        const float scale = 1.0f / (float) numChannels;
        for (int i = 0; i < n; ++i)
        {
            float sum = 0.0f;
            for (int c = 0; c < numChannels; ++c)
                sum += channels[c][i];
            mono[i] = sum * scale;
        }
    }

    // The post levels are the largest smoothed mean square and the largest
    // magnitude of each frame. Both are kept linear while the pass runs and
    // turned into decibels once at the end: the logarithm is monotonic, so the
    // largest level is the level of the largest value.
    struct PostLevelMeter
    {
        PostLevelMeter (std::vector<float>& meanSquares, std::vector<float>& peaks, double sampleRate, int hopSize,
                        int64_t inputLength)
            : maxMeanSquare (meanSquares), maxPeak (peaks),
              coefficient ((float) (1.0 - std::exp (-1.0 / (0.005 * sampleRate)))),
              hop (hopSize), length (inputLength)
        {
        }

        // y holds the samples of output positions q0 .. q0 + n - 1. Taken
        // in runs that share a frame (or lie outside the recording), with
        // the running values in locals.
        void measure (const float* y, int n, int64_t q0) noexcept
        {
            float ms = meanSquare;

            for (int i = 0; i < n;)
            {
                const auto q = q0 + i;
                const bool outside = q < 0 || q >= length;
                const auto f = outside ? (size_t) 0 : (size_t) (q / hop);
                const auto end = q < 0 ? 0 : (outside ? q0 + n : std::min ((int64_t) (f + 1) * hop, length));
                const int run = (int) std::min<int64_t> (n - i, end - q);

                if (outside)
                {
                    for (int k = i; k < i + run; ++k)
                        ms = ms + (y[k] * y[k] - ms) * coefficient;
                }
                else
                {
                    float frameMeanSquare = maxMeanSquare[f];
                    float framePeak = maxPeak[f];

                    for (int k = i; k < i + run; ++k)
                    {
                        const float x = y[k];
                        ms = ms + (x * x - ms) * coefficient;
                        frameMeanSquare = std::max (frameMeanSquare, ms);
                        framePeak = std::max (framePeak, std::abs (x));
                    }

                    maxMeanSquare[f] = frameMeanSquare;
                    maxPeak[f] = framePeak;
                }

                i += run;
            }

            meanSquare = ms;
        }

        void convertToDecibels() const
        {
            for (auto& v : maxMeanSquare)
                v = (float) (10.0 * std::log10 (std::max (1.0e-20, (double) v)));
            for (auto& v : maxPeak)
                v = std::max (-200.0f, 20.0f * std::log10 (std::max (1.0e-12f, v)));
        }

        std::vector<float>& maxMeanSquare;
        std::vector<float>& maxPeak;
        const float coefficient;
        const int hop;
        const int64_t length;
        float meanSquare = 1.0e-9f;
    };

    // One block on its way through the measuring chain: every stage finds it here.
    struct Slot
    {
        juce::AudioBuffer<float> audio;
        std::vector<float> mono, gains, voice;
        SpectralDenoiser::Frames frames;
        int64_t pos = 0;
        int n = 0;
    };

    /** Runs the file through the measuring chain block by block and leaves
        the largest linear levels per frame in ctx.postRmsDb and
        ctx.postPeakDb. Reports progress after every block.

        Threads: an assembly line of five stages (WorkerPool::runPipeline):
        reading with the front of the chain, the denoiser's three steps, and
        the compressor with the meter. The last runs on this thread, the
        others on whichever of the call's threads is free, one block at a
        time and the blocks in order, so what a stage keeps needs no lock.
        The stages share only the slot of the block in hand and the
        denoiser, of which each of its steps touches its own part. The
        denoiser's transforms are shared out among the threads frame by
        frame. */
    Outcome measurePostLevels (EngineContext& ctx)
    {
        SpectralDenoiser denoiser;
        prepareEngineDenoiser (denoiser, ctx, 1);
        const int delay = denoiser.getLatencySamples();
        const auto total = ctx.length + delay;
        const auto numBlocks = (total + ctx.blockSize - 1) / ctx.blockSize;

        const int numStages = 5;
        std::vector<Slot> slots ((size_t) WorkerPool::slotsFor (numStages));
        for (auto& slot : slots)
        {
            slot.audio.setSize (ctx.numChannels, ctx.blockSize);
            for (auto* v : { &slot.mono, &slot.gains, &slot.voice })
                v->assign ((size_t) ctx.blockSize, 0.0f);
            slot.frames.allocate (denoiser, ctx.blockSize);
        }

        // Reading, the plain stereo matrix, the mono mix, the high-pass and
        // the levelling.
        HighPassFilter highPass;
        highPass.prepare (ctx.sampleRate, 1, ChainRecipe::highPassHz);

        const auto readAndPrepare = [&] (int64_t b, int s)
        {
            auto& slot = slots[(size_t) s];
            if (! ctx.readPipelinedBlock (b, total, slot.audio, slot.pos, slot.n))
                return false;

            const int n = slot.n;
            ctx.applyPlainStereoMatrix (n, slot.audio);

            float* monoChannel[] = { slot.mono.data() };
            mixToMono (slot.audio.getArrayOfReadPointers(), ctx.numChannels, n, slot.mono.data());
            highPass.process (monoChannel, 1, n);

            fillCurveSamples (ctx.levellingGain, ctx.hop, slot.pos, n, slot.gains.data());
            juce::FloatVectorOperations::multiply (slot.mono.data(), slot.gains.data(), n);
            fillCurveSamples (ctx.frameVoiceMap, ctx.hop, slot.pos, n, slot.voice.data());
            return true;
        };

        // The denoiser's three steps, the block's frames in its slot.
        const auto analyse = [&] (int64_t, int s)
        {
            auto& slot = slots[(size_t) s];
            const float* monoChannel[] = { slot.mono.data() };
            denoiser.analyse (monoChannel, 1, slot.n, slot.gains.data(), slot.voice.data(), slot.frames, &ctx.workers);
            return true;
        };

        const auto computeGains = [&] (int64_t, int s)
        {
            denoiser.computeGains (slots[(size_t) s].frames);
            return true;
        };

        const auto synthesise = [&] (int64_t, int s)
        {
            auto& slot = slots[(size_t) s];
            float* monoChannel[] = { slot.mono.data() };
            denoiser.synthesise (slot.frames, monoChannel, &ctx.workers);
            return true;
        };

        // The compressor and the meter, and the progress.
        Compressor compressor;
        prepareEngineCompressor (compressor, ctx);
        PostLevelMeter meter (ctx.postRmsDb, ctx.postPeakDb, ctx.sampleRate, ctx.hop, ctx.length);

        const auto compressAndMeasure = [&] (int64_t, int s)
        {
            if (ctx.stopRequested())
                return false;

            auto& slot = slots[(size_t) s];
            float* monoChannel[] = { slot.mono.data() };
            compressor.process (monoChannel, 1, slot.n);

            // The denoiser delays by its frame size: this block holds the
            // output positions pos - delay onwards.
            meter.measure (slot.mono.data(), slot.n, slot.pos - delay);

            ctx.reportPassProgress (0.28f, 0.27f, slot.pos + slot.n, total, "Measuring speech");
            return true;
        };

        if (ctx.workers.runPipeline (numBlocks, (int) slots.size(),
                                     { readAndPrepare, analyse, computeGains, synthesise, compressAndMeasure }))
            return Outcome::done();

        return ctx.stopped();   // no stage stops it for a reason of its own
    }
}

void prepareEngineDenoiser (SpectralDenoiser& denoiser, const EngineContext& ctx, int numChannels)
{
    denoiser.prepare (ctx.sampleRate, numChannels);
    denoiser.floorGain = std::pow (10.0f, 0.05f * ctx.result.nrFloorDb);
    denoiser.voiceFloorGain = std::pow (10.0f, 0.05f * ctx.result.nrVoiceFloorDb);
    denoiser.minLsaGain = std::pow (10.0f, ChainRecipe::denoiserMinGainDb / 20.0f);
    denoiser.noiseOverestimate = ctx.settings.noiseOverestimate;
    denoiser.adaptiveTracking = false;
    denoiser.enabled = ctx.noiseLearned;
    denoiser.globalNoiseProfile = ctx.globalNoiseProfile;

    const auto& timeline = ctx.noiseTimeline;
    denoiser.noiseProfile = (timeline.numSegments > 0 && timeline.numBins != 0 && timeline.numBins == denoiser.numBins)
                                ? &timeline : nullptr;
}

void prepareEngineCompressor (Compressor& compressor, const EngineContext& ctx)
{
    compressor.prepare (ctx.sampleRate);
    compressor.thresholdDb = ctx.result.compThresholdDb;
    compressor.ratio = ctx.settings.compressorOff ? 1.0f : ChainRecipe::compressorRatio;
}

Outcome runMeasuringPass (EngineContext& ctx)
{
    auto& result = ctx.result;
    result.compThresholdDb = result.levelTargetDb - 2.0f;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    ctx.postRmsDb.assign ((size_t) ctx.frameCount, 0.0f);
    ctx.postPeakDb.assign ((size_t) ctx.frameCount, 0.0f);

    if (auto measured = measurePostLevels (ctx); ! measured.isDone())
        return measured;

    PostLevelMeter (ctx.postRmsDb, ctx.postPeakDb, ctx.sampleRate, ctx.hop, ctx.length).convertToDecibels();

    result.tPass2 = EngineContext::secondsSince (startMs);

    const MeasuredFrames frames { ctx.postRmsDb, ctx.postPeakDb, ctx.thresholdMask, ctx.speechMask,
                                  ctx.wordMap, ctx.wordCandidates, result.stereoExtraDb };
    auto decisions = decideFromMeasurements (frames, ctx.settings);
    storeDecisions (decisions, result);
    ctx.gateCurveDb = std::move (decisions.gateCurveDb);
    ctx.gateGain = std::move (decisions.gateGain);
    return Outcome::done();
}
