#include "RenderPass.h"

#include "ChainRecipe.h"
#include "Compressor.h"
#include "DspMath.h"
#include "HighPassFilter.h"
#include "MeasuringPass.h"
#include "OutputFile.h"
#include "OversampledLimiter.h"
#include "SoftClipper.h"
#include "SpectralDenoiser.h"
#include "StereoFixer.h"
#include "TubeBrightness.h"
#include "UserChoices.h"

#include <cmath>
#include <limits>

namespace
{
    // Largest magnitude over n samples from offset on, of every channel.
    float peakOf (const float* const* channels, int numChannels, int offset, int n) noexcept
    {
        float peak = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            peak = std::max (peak, peakMagnitude (channels[c] + offset, n));
        return peak;
    }

    // Applies a fixed gain: exactly unity leaves the samples untouched and a
    // gain too small to represent silences them.
    void applyGain (float* const* channels, int numChannels, int n, float gain)
    {
        const float smallestNormal = std::numeric_limits<float>::min();
        if (std::abs (gain - 1.0f) <= smallestNormal
            || std::abs (gain - 1.0f) <= std::numeric_limits<float>::epsilon() * std::max (1.0f, gain))
            return;

        for (int c = 0; c < numChannels; ++c)
        {
            if (gain <= smallestNormal)
                juce::FloatVectorOperations::clear (channels[c], n);
            else
                juce::FloatVectorOperations::multiply (channels[c], gain, n);
        }
    }

    // The soft clipper with the statistics the result reports: how much of the
    // signal it changed, and by how much.
    struct MeasuredClipper
    {
        void prepare (int numChannels, int factor, int blockSize, float kneeDb)
        {
            clipper.prepare (numChannels, factor);
            clipper.setKneeDb (kneeDb);
            delay = clipper.getLatencySamples();
            inputCopies.assign ((size_t) numChannels, std::vector<float> ((size_t) (blockSize + delay + 1), 0.0f));
        }

        void process (float* const* channels, int numChannels, int n)
        {
            for (int c = 0; c < numChannels; ++c)
                std::copy (channels[c], channels[c] + n, inputCopies[(size_t) c].begin() + delay);

            clipper.process (channels, numChannels, n);

            for (int c = 0; c < numChannels; ++c)
            {
                // the input copy, delayed like the clipper's output
                const float* x = inputCopies[(size_t) c].data();
                const float* y = channels[c];
                double inputEnergy = 0.0, changeEnergy = 0.0;
                int64_t changed = 0;
                for (int i = 0; i < n; ++i)
                {
                    const double xi = x[i], yi = y[i];
                    inputEnergy += xi * xi;
                    changeEnergy += (yi - xi) * (yi - xi);
                    changed += y[i] != x[i] ? 1 : 0;
                }
                sumInputSquares += inputEnergy;
                sumChangeSquares += changeEnergy;
                changedSamples += changed;

                if (delay > 0)
                {
                    auto& copy = inputCopies[(size_t) c];
                    std::copy (copy.begin() + n, copy.begin() + n + delay, copy.begin());
                }
            }
        }

        void storeStatistics (EnhanceResult& result, int numChannels, int64_t totalSamples) const
        {
            result.clipMaxReductionDb = clipper.maxReductionDb;
            result.clipResidualDb = sumInputSquares > 0.0
                ? (float) (10.0 * std::log10 (std::max (1.0e-20, sumChangeSquares / sumInputSquares + 1.0e-30)))
                : -200.0f;
            result.clipActivePct = (float) (100.0 * (double) changedSamples
                                            / (double) std::max<int64_t> (1, numChannels * totalSamples));
        }

        SoftClipper clipper;
        int delay = 0;
        std::vector<std::vector<float>> inputCopies;
        double sumInputSquares = 0.0, sumChangeSquares = 0.0;
        int64_t changedSamples = 0;
    };

    // Raw 32-bit little-endian floats, one per frame, no header. Whether the
    // write works is not checked: the dump is a diagnostic.
    void dumpGateCurve (const juce::File& file, const std::vector<float>& gateCurveDb)
    {
        file.deleteFile();
        juce::FileOutputStream stream (file, 16384);
        if (! stream.openedOk())
            return;
        for (auto v : gateCurveDb)
            stream.writeFloat (v);
    }

    // One block on its way through the chain.
    struct Slot
    {
        void allocate (int channels, int blockSize)
        {
            audio.setSize (channels, blockSize);
            gains.assign ((size_t) blockSize, 0.0f);
            voice.assign ((size_t) blockSize, 0.0f);
        }

        juce::AudioBuffer<float> audio;
        std::vector<float> gains, voice;    // levelling gain and voice-map value per sample
        int64_t pos = 0;
        int n = 0;
        float inputPeak = 0.0f;
    };

    // Everything the chain is made of, set up in the order of the chain's
    // stages for one call.
    struct RenderChain
    {
        RenderChain (const EngineContext& ctx)
        {
            const auto& settings = ctx.settings;
            const auto& result = ctx.result;
            const int channels = ctx.numChannels;

            highPass.prepare (ctx.sampleRate, channels, ChainRecipe::highPassHz);
            prepareEngineDenoiser (denoiser, ctx, channels);

            prepareEngineCompressor (compressor, ctx);

            stereoFixer.prepare (ctx.sampleRate, channels);
            stereoFixer.currentMatrix = result.stereoMatrix;
            stereoFixer.targetMatrix = result.stereoMatrix;

            clipperOn = ! settings.clipperOff;
            tubeOn = ! settings.tubeOff;
            clipper.prepare (channels, settings.oversamplingFactor, ctx.blockSize, result.clipKneeDb);
            tube.prepare (ctx.sampleRate, channels);

            limiter.prepare (ctx.sampleRate, channels, settings.oversamplingFactor, ctx.blockSize);
            limiter.reset();

            normGain = std::pow (10.0f, result.normGainDb / 20.0f);
        }

        int latencySamples() const
        {
            return chainLatencySamples (denoiser.fftSize, 0, clipperOn ? &clipper.clipper : nullptr, limiter);
        }

        HighPassFilter highPass;
        SpectralDenoiser denoiser;
        Compressor compressor;
        StereoFixer stereoFixer;
        MeasuredClipper clipper;
        TubeBrightness tube;
        OversampledLimiter limiter;
        float normGain = 1.0f;
        bool clipperOn = true, tubeOn = true;
    };
}

Outcome runRenderPass (EngineContext& ctx)
{
    auto& result = ctx.result;
    const auto& settings = ctx.settings;
    const int channels = ctx.numChannels;

    ctx.reportProgress (0.55f, "Enhancing");
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    OutputWriter output (ctx.settings.onTemporaryFile);   // an unfinished file is removed when this goes
    if (auto opened = ctx.openOutput (output); ! opened.isDone())
        return opened;

    result.outputCeilingDb = settings.ceilingDb;
    result.limiterCeilingDb = limiterCeilingDb (settings.ceilingDb, settings.oversamplingFactor);

    auto chain = std::make_unique<RenderChain> (ctx);
    chain->limiter.setThreshold (std::pow (10.0f, result.limiterCeilingDb / 20.0f));

    const int latency = chain->latencySamples();
    result.latencySamples = latency;

    const int delay = chain->denoiser.fftSize;
    const auto total = ctx.length + latency;
    const auto numBlocks = (total + ctx.blockSize - 1) / ctx.blockSize;
    int64_t outputCounter = -latency;
    int64_t gateIndex = -delay;

    // The chain runs as an assembly line of stages shared out among the
    // call's threads, the blocks passed on in order through a ring of slots;
    // the denoiser's frames and the oversampled signal only exist between
    // their stages, in rings of their own. The denoiser's transforms and
    // the tube's channels are shared among the threads within a block. The
    // writing, the level reports and the progress stay on this thread.
    enum Stage { reading, front, analysing, gaining, synthesising, dynamics, clipping, colouring,
                 upsampling, limiting, downsampling, safetyLimiting, writing, numStages };
    const int numSlots = WorkerPool::slotsFor (numStages);
    std::vector<Slot> slots ((size_t) numSlots);
    for (auto& slot : slots)
        slot.allocate (channels, ctx.blockSize);

    const WorkerPool::Ring denoiserRing { analysing, synthesising, synthesising - analysing + 2 };
    std::vector<SpectralDenoiser::Frames> frames ((size_t) denoiserRing.size);
    for (auto& f : frames)
        f.allocate (chain->denoiser, ctx.blockSize);

    const WorkerPool::Ring oversampledRing { upsampling, downsampling, downsampling - upsampling + 2 };
    std::vector<HalfBandOversampler::Buffers> oversampled ((size_t) oversampledRing.size);
    for (auto& buffers : oversampled)
        buffers = chain->limiter.makeBuffers();

    const auto framesOf = [&] (int64_t b) -> SpectralDenoiser::Frames& { return frames[(size_t) (b % denoiserRing.size)]; };
    const auto oversampledOf = [&] (int64_t b) -> HalfBandOversampler::Buffers& { return oversampled[(size_t) (b % oversampledRing.size)]; };
    const auto blockOf = [&] (int s) { return juce::dsp::AudioBlock<float> (slots[(size_t) s].audio).getSubBlock (0, (size_t) slots[(size_t) s].n); };

    std::vector<float> gate ((size_t) ctx.blockSize);
    std::vector<const float*> writePointers ((size_t) channels);
    const bool fixStereo = result.stereoFixActive && channels == 2;
    PassEnding ending;

    const auto read = [&] (int64_t b, int s)
    {
        auto& slot = slots[(size_t) s];
        if (! ctx.readPipelinedBlock (b, total, slot.audio, slot.pos, slot.n))
            return false;

        slot.inputPeak = slot.pos < ctx.length ? peakOf (slot.audio.getArrayOfReadPointers(), channels, 0, slot.n) : 0.0f;
        return true;
    };

    const auto prepareFront = [&] (int64_t, int s)
    {
        auto& slot = slots[(size_t) s];
        const int n = slot.n;
        auto* const* buffer = slot.audio.getArrayOfWritePointers();

        chain->highPass.process (buffer, channels, n);
        if (fixStereo)
            chain->stereoFixer.process (buffer[0], buffer[1], n);

        fillCurveSamples (ctx.levellingGain, ctx.hop, slot.pos, n, slot.gains.data());
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::multiply (buffer[c], slot.gains.data(), n);
        fillCurveSamples (ctx.frameVoiceMap, ctx.hop, slot.pos, n, slot.voice.data());
        return true;
    };

    const auto denoiseAnalyse = [&] (int64_t b, int s)
    {
        auto& slot = slots[(size_t) s];
        chain->denoiser.analyse (slot.audio.getArrayOfReadPointers(), channels, slot.n,
                                 slot.gains.data(), slot.voice.data(), framesOf (b), &ctx.workers);
        return true;
    };

    const auto denoiseGains = [&] (int64_t b, int)
    {
        chain->denoiser.computeGains (framesOf (b));
        return true;
    };

    const auto denoiseSynthesise = [&] (int64_t b, int s)
    {
        chain->denoiser.synthesise (framesOf (b), slots[(size_t) s].audio.getArrayOfWritePointers(), &ctx.workers);
        return true;
    };

    const auto shapeDynamics = [&] (int64_t, int s)
    {
        auto& slot = slots[(size_t) s];
        auto* const* buffer = slot.audio.getArrayOfWritePointers();
        const int n = slot.n;
        chain->compressor.process (buffer, channels, n);

        // the gate curve follows the denoiser's output, which is late by its frame size
        fillCurveSamples (ctx.gateGain, ctx.hop, gateIndex, n, gate.data());
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::multiply (buffer[c], gate.data(), n);
        gateIndex += n;

        applyGain (buffer, channels, n, chain->normGain);
        return true;
    };

    const auto clip = [&] (int64_t, int s)
    {
        if (chain->clipperOn)
            chain->clipper.process (slots[(size_t) s].audio.getArrayOfWritePointers(), channels, slots[(size_t) s].n);
        return true;
    };

    const auto colour = [&] (int64_t, int s)
    {
        if (! chain->tubeOn)
            return true;

        auto& slot = slots[(size_t) s];
        auto eachChannel = [&] (int begin, int end)
        {
            for (int c = begin; c < end; ++c)
                chain->tube.process (c, slot.audio.getWritePointer (c), slot.n);
        };
        ctx.workers.forEachChunk (std::min (channels, chain->tube.numChannels), 1, eachChannel);
        return true;
    };

    const auto upsample = [&] (int64_t b, int s)     { chain->limiter.upsample (blockOf (s), oversampledOf (b)); return true; };
    const auto limit = [&] (int64_t b, int s)        { chain->limiter.limitMain (blockOf (s), oversampledOf (b)); return true; };
    const auto downsample = [&] (int64_t b, int s)   { chain->limiter.downsample (oversampledOf (b), blockOf (s)); return true; };
    const auto limitSafety = [&] (int64_t, int s)    { chain->limiter.limitSafety (blockOf (s)); return true; };

    const auto write = [&] (int64_t, int s)
    {
        if (ctx.stopRequested())
            return false;

        auto& slot = slots[(size_t) s];
        auto* const* buffer = slot.audio.getArrayOfWritePointers();
        const int n = slot.n;

        // Skip what is still inside the latency window; write no more than
        // the input's length.
        const auto skip = outputCounter < 0 ? (int) std::min<int64_t> (n, -outputCounter) : 0;
        const auto count = (int) std::min<int64_t> (n - skip, ctx.length - std::max<int64_t> (outputCounter, 0));
        if (count > 0)
        {
            for (int c = 0; c < channels; ++c)
                writePointers[(size_t) c] = buffer[c] + skip;

            if (! output.write (writePointers.data(), count))
                return ending.stop (Outcome::failed (EngineContext::writeFailedText));

            if (ctx.level)
                ctx.level (slot.inputPeak, peakOf (buffer, channels, skip, count));
        }

        outputCounter += n;
        ctx.reportPassProgress (0.55f, 0.45f, slot.pos + n, total, "Enhancing");
        return true;
    };

    const bool ranEveryBlock = ctx.workers.runPipeline (numBlocks, numSlots,
                                                        { read, prepareFront, denoiseAnalyse, denoiseGains, denoiseSynthesise,
                                                          shapeDynamics, clip, colour, upsample, limit, downsample, limitSafety, write },
                                                        { denoiserRing, oversampledRing });
    if (auto pass = ending.after (ranEveryBlock, ctx); ! pass.isDone())
        return pass;

    if (auto finished = ctx.finishOutput (output); ! finished.isDone())
        return finished;

    if (chain->clipperOn)
        chain->clipper.storeStatistics (result, channels, total);

    if (settings.gateCurveDumpPath != juce::File())
        dumpGateCurve (settings.gateCurveDumpPath, ctx.gateCurveDb);

    chain.reset();
    result.tPass3 = EngineContext::secondsSince (startMs);
    return Outcome::done();
}
