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

    // Raw 32-bit little-endian floats, one per frame, no header.
    Outcome dumpGateCurve (const EngineContext& ctx)
    {
        juce::MemoryOutputStream bytes;

        for (auto v : ctx.gateCurveDb)
            bytes.writeFloat (v);

        return ctx.writeDump (ctx.settings.gateCurveDumpPath, bytes.getData(), bytes.getDataSize());
    }

    // One block on its way through the chain: every stage finds it here.
    struct Slot
    {
        void allocate (int channels, int blockSize)
        {
            audio.setSize (channels, blockSize);
            gains.assign ((size_t) blockSize, 0.0f);
            voice.assign ((size_t) blockSize, 0.0f);
        }

        juce::dsp::AudioBlock<float> block()    { return juce::dsp::AudioBlock<float> (audio).getSubBlock (0, (size_t) n); }

        juce::AudioBuffer<float> audio;
        std::vector<float> gains, voice;    // levelling gain and voice-map value per sample
        int64_t pos = 0;
        int n = 0;
        float inputPeak = 0.0f;
    };

    //==============================================================================
    // The stages of the chain, each with what it keeps from block to block.

    // High-pass, stereo fixer and levelling; also reads the voice map for the
    // denoiser.
    struct FrontStage
    {
        explicit FrontStage (const EngineContext& context)
            : ctx (context), fixStereo (context.result.stereoFixActive && context.numChannels == 2)
        {
            highPass.prepare (ctx.sampleRate, ctx.numChannels, ChainRecipe::highPassHz);
            stereoFixer.prepare (ctx.sampleRate, ctx.numChannels);
            stereoFixer.currentMatrix = ctx.result.stereoMatrix;
            stereoFixer.targetMatrix = ctx.result.stereoMatrix;
        }

        void process (Slot& slot)
        {
            const int n = slot.n;
            auto* const* buffer = slot.audio.getArrayOfWritePointers();

            highPass.process (buffer, ctx.numChannels, n);
            if (fixStereo)
                stereoFixer.process (buffer[0], buffer[1], n);

            fillCurveSamples (ctx.levellingGain, ctx.hop, slot.pos, n, slot.gains.data());
            for (int c = 0; c < ctx.numChannels; ++c)
                juce::FloatVectorOperations::multiply (buffer[c], slot.gains.data(), n);
            fillCurveSamples (ctx.frameVoiceMap, ctx.hop, slot.pos, n, slot.voice.data());
        }

        const EngineContext& ctx;
        const bool fixStereo;
        HighPassFilter highPass;
        StereoFixer stereoFixer;
    };

    // The denoiser's three steps, each a stage of its own: each touches only
    // its own part of the denoiser, and a block's frames pass between them
    // in a ring of their own (denoiserRing).
    struct DenoiserStages
    {
        DenoiserStages (EngineContext& context, int ringSize) : ctx (context)
        {
            prepareEngineDenoiser (denoiser, ctx, ctx.numChannels);
            frames.resize ((size_t) ringSize);
            for (auto& f : frames)
                f.allocate (denoiser, ctx.blockSize);
        }

        void analyse (int64_t b, Slot& slot)
        {
            denoiser.analyse (slot.audio.getArrayOfReadPointers(), ctx.numChannels, slot.n,
                              slot.gains.data(), slot.voice.data(), framesOf (b), &ctx.workers);
        }

        void computeGains (int64_t b)           { denoiser.computeGains (framesOf (b)); }
        void synthesise (int64_t b, Slot& slot) { denoiser.synthesise (framesOf (b), slot.audio.getArrayOfWritePointers(), &ctx.workers); }

        SpectralDenoiser::Frames& framesOf (int64_t b)    { return frames[(size_t) (b % (int64_t) frames.size())]; }

        EngineContext& ctx;
        SpectralDenoiser denoiser;
        std::vector<SpectralDenoiser::Frames> frames;
    };

    // Compressor, gate curve and normalisation gain.
    struct DynamicsStage
    {
        DynamicsStage (const EngineContext& context, int denoiserDelay)
            : ctx (context), gate ((size_t) context.blockSize),
              gateIndex (-denoiserDelay),
              normGain (std::pow (10.0f, context.result.normGainDb / 20.0f))
        {
            prepareEngineCompressor (compressor, ctx);
        }

        void process (Slot& slot)
        {
            auto* const* buffer = slot.audio.getArrayOfWritePointers();
            const int n = slot.n;
            compressor.process (buffer, ctx.numChannels, n);

            fillCurveSamples (ctx.gateGain, ctx.hop, gateIndex, n, gate.data());
            for (int c = 0; c < ctx.numChannels; ++c)
                juce::FloatVectorOperations::multiply (buffer[c], gate.data(), n);
            gateIndex += n;

            applyGain (buffer, ctx.numChannels, n, normGain);
        }

        const EngineContext& ctx;
        Compressor compressor;
        std::vector<float> gate;
        int64_t gateIndex;      // the gate curve follows the denoiser's output, which is late by its frame size
        const float normGain;
    };

    // The soft clipper, with the statistics the result reports: how much of
    // the signal it changed, and by how much.
    struct ClipStage
    {
        explicit ClipStage (const EngineContext& ctx) : on (! ctx.settings.clipperOff), numChannels (ctx.numChannels)
        {
            clipper.prepare (numChannels, ctx.settings.oversamplingFactor);
            clipper.setKneeDb (ctx.result.clipKneeDb);
            delay = clipper.getLatencySamples();
            inputCopies.assign ((size_t) numChannels, std::vector<float> ((size_t) (ctx.blockSize + delay + 1), 0.0f));
        }

        void process (Slot& slot)
        {
            if (! on)
                return;

            auto* const* channels = slot.audio.getArrayOfWritePointers();
            const int n = slot.n;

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

        void storeStatistics (EnhanceResult& result, int64_t totalSamples) const
        {
            if (! on)
                return;

            result.clipMaxReductionDb = clipper.maxReductionDb;
            result.clipResidualDb = sumInputSquares > 0.0
                ? (float) (10.0 * std::log10 (std::max (1.0e-20, sumChangeSquares / sumInputSquares + 1.0e-30)))
                : -200.0f;
            result.clipActivePct = (float) (100.0 * (double) changedSamples
                                            / (double) std::max<int64_t> (1, numChannels * totalSamples));
        }

        const bool on;
        const int numChannels;
        SoftClipper clipper;
        int delay = 0;
        std::vector<std::vector<float>> inputCopies;
        double sumInputSquares = 0.0, sumChangeSquares = 0.0;
        int64_t changedSamples = 0;
    };

    // The tube stage, its pairs of channels shared out among the call's
    // threads (a pair costs about what one channel alone does).
    struct ColourStage
    {
        explicit ColourStage (EngineContext& context) : ctx (context), on (! context.settings.tubeOff)
        {
            tube.prepare (ctx.sampleRate, ctx.numChannels);
        }

        void process (Slot& slot)
        {
            if (! on)
                return;

            const int channels = std::min (ctx.numChannels, tube.numChannels);
            auto eachPair = [&] (int begin, int end)
            {
                for (int pair = begin; pair < end; ++pair)
                {
                    const int c = 2 * pair;
                    tube.processPair (c, slot.audio.getWritePointer (c),
                                      c + 1 < channels ? slot.audio.getWritePointer (c + 1) : nullptr, slot.n);
                }
            };
            ctx.workers.forEachChunk ((channels + 1) / 2, 1, eachPair);
        }

        EngineContext& ctx;
        const bool on;
        TubeBrightness tube;
    };

    // The limiter's four steps, each a stage of its own: up to the limiter's
    // rate, the main limiter, back down, the safety limiter. The oversampled
    // signal of a block passes between them in a ring of its own
    // (oversampledRing).
    struct LimiterStages
    {
        LimiterStages (const EngineContext& ctx, int ringSize)
        {
            limiter.prepare (ctx.sampleRate, ctx.numChannels, ctx.settings.oversamplingFactor, ctx.blockSize);
            limiter.reset();
            limiter.setThreshold (std::pow (10.0f, ctx.result.limiterCeilingDb / 20.0f));

            oversampled.resize ((size_t) ringSize);
            for (auto& buffers : oversampled)
                buffers = limiter.makeBuffers();
        }

        void upsample (int64_t b, Slot& slot)      { limiter.upsample (slot.block(), oversampledOf (b)); }
        void limit (int64_t b, Slot& slot)         { limiter.limitMain (slot.block(), oversampledOf (b)); }
        void downsample (int64_t b, Slot& slot)    { limiter.downsample (oversampledOf (b), slot.block()); }
        void limitSafety (Slot& slot)              { limiter.limitSafety (slot.block()); }

        HalfBandOversampler::Buffers& oversampledOf (int64_t b)    { return oversampled[(size_t) (b % (int64_t) oversampled.size())]; }

        OversampledLimiter limiter;
        std::vector<HalfBandOversampler::Buffers> oversampled;
    };

    // The file: skips the chain's latency at the start and writes exactly
    // the input's length; reports the levels and the progress.
    struct WriteStage
    {
        WriteStage (EngineContext& context, OutputWriter& outputToUse, int latency, int64_t passLength)
            : ctx (context), output (outputToUse), total (passLength), outputCounter (-latency),
              writePointers ((size_t) context.numChannels)
        {
        }

        bool process (Slot& slot)
        {
            if (ctx.stopRequested())
                return false;

            auto* const* buffer = slot.audio.getArrayOfWritePointers();
            const int n = slot.n;

            // Skip what is still inside the latency window; write no more than
            // the input's length.
            const auto skip = outputCounter < 0 ? (int) std::min<int64_t> (n, -outputCounter) : 0;
            const auto count = (int) std::min<int64_t> (n - skip, ctx.length - std::max<int64_t> (outputCounter, 0));
            if (count > 0)
            {
                for (int c = 0; c < ctx.numChannels; ++c)
                    writePointers[(size_t) c] = buffer[c] + skip;

                if (! output.write (writePointers.data(), count))
                    return ending.stop (Outcome::failed (output.getErrorText()));

                if (ctx.level)
                    ctx.level (slot.inputPeak, peakOf (buffer, ctx.numChannels, skip, count));
            }

            outputCounter += n;
            ctx.reportPassProgress (0.55f, 0.45f, slot.pos + n, total, "Enhancing");
            return true;
        }

        EngineContext& ctx;
        OutputWriter& output;
        const int64_t total;
        int64_t outputCounter;      // output position of the block's first sample
        std::vector<const float*> writePointers;
        PassEnding ending;
    };

    //==============================================================================
    // The chain's stages in their order, as one render sets them up.
    enum Stage { reading, front, analysing, gaining, synthesising, dynamics, clipping, colouring,
                 upsampling, limiting, downsampling, safetyLimiting, writing, numStages };

    const WorkerPool::Ring denoiserRing { analysing, synthesising, synthesising - analysing + 2 };
    const WorkerPool::Ring oversampledRing { upsampling, downsampling, downsampling - upsampling + 2 };

    struct RenderChain
    {
        explicit RenderChain (EngineContext& ctx)
            : frontStage (ctx),
              denoiserStages (ctx, denoiserRing.size),
              dynamicsStage (ctx, denoiserStages.denoiser.getLatencySamples()),
              clipStage (ctx),
              colourStage (ctx),
              limiterStages (ctx, oversampledRing.size)
        {
        }

        int latencySamples() const
        {
            return chainLatencySamples (denoiserStages.denoiser.getLatencySamples(), 0,
                                        clipStage.on ? &clipStage.clipper : nullptr, limiterStages.limiter);
        }

        FrontStage frontStage;
        DenoiserStages denoiserStages;
        DynamicsStage dynamicsStage;
        ClipStage clipStage;
        ColourStage colourStage;
        LimiterStages limiterStages;
    };
}

// Threads: the chain runs as an assembly line of stages (WorkerPool::
// runPipeline), one stage per step of the chain. Writing, the level reports
// and the progress stay on this thread; every other stage runs on whichever
// of the call's threads is free, one block at a time and the blocks in
// order, so what a stage keeps needs no lock. The stages share only the slot
// of the block in hand, the denoiser's frames and the oversampled signal
// (each in a ring of its own), and what they read of the context. Within a
// block the denoiser's transforms and the tube's channels are shared out
// among the threads.
Outcome runRenderPass (EngineContext& ctx)
{
    auto& result = ctx.result;
    const auto& settings = ctx.settings;

    ctx.reportProgress (0.55f, "Enhancing");
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    OutputWriter output (ctx.settings.onTemporaryFile, ctx.outputCalls());   // an unfinished file is removed when this goes
    if (auto opened = ctx.openOutput (output); ! opened.isDone())
        return opened;

    result.outputCeilingDb = settings.ceilingDb;
    result.limiterCeilingDb = limiterCeilingDb (settings.ceilingDb, settings.oversamplingFactor);

    auto chain = std::make_unique<RenderChain> (ctx);
    const int latency = chain->latencySamples();
    result.latencySamples = latency;

    const auto total = ctx.length + latency;
    const auto numBlocks = (total + ctx.blockSize - 1) / ctx.blockSize;
    const int numSlots = WorkerPool::slotsFor (numStages);
    std::vector<Slot> slots ((size_t) numSlots);
    for (auto& slot : slots)
        slot.allocate (ctx.numChannels, ctx.blockSize);

    WriteStage writeStage (ctx, output, latency, total);

    auto& c = *chain;
    const auto inSlot = [&] (int s) -> Slot& { return slots[(size_t) s]; };
    std::vector<WorkerPool::Stage> stages ((size_t) numStages);

    stages[reading] = [&] (int64_t b, int s)
    {
        auto& slot = inSlot (s);
        if (! ctx.readPipelinedBlock (b, total, slot.audio, slot.pos, slot.n))
            return false;

        slot.inputPeak = slot.pos < ctx.length ? peakOf (slot.audio.getArrayOfReadPointers(), ctx.numChannels, 0, slot.n) : 0.0f;
        return true;
    };

    stages[front]           = [&] (int64_t, int s)    { c.frontStage.process (inSlot (s)); return true; };
    stages[analysing]       = [&] (int64_t b, int s)  { c.denoiserStages.analyse (b, inSlot (s)); return true; };
    stages[gaining]         = [&] (int64_t b, int)    { c.denoiserStages.computeGains (b); return true; };
    stages[synthesising]    = [&] (int64_t b, int s)  { c.denoiserStages.synthesise (b, inSlot (s)); return true; };
    stages[dynamics]        = [&] (int64_t, int s)    { c.dynamicsStage.process (inSlot (s)); return true; };
    stages[clipping]        = [&] (int64_t, int s)    { c.clipStage.process (inSlot (s)); return true; };
    stages[colouring]       = [&] (int64_t, int s)    { c.colourStage.process (inSlot (s)); return true; };
    stages[upsampling]      = [&] (int64_t b, int s)  { c.limiterStages.upsample (b, inSlot (s)); return true; };
    stages[limiting]        = [&] (int64_t b, int s)  { c.limiterStages.limit (b, inSlot (s)); return true; };
    stages[downsampling]    = [&] (int64_t b, int s)  { c.limiterStages.downsample (b, inSlot (s)); return true; };
    stages[safetyLimiting]  = [&] (int64_t, int s)    { c.limiterStages.limitSafety (inSlot (s)); return true; };
    stages[writing]         = [&] (int64_t, int s)    { return writeStage.process (inSlot (s)); };

    const bool ranEveryBlock = ctx.workers.runPipeline (numBlocks, numSlots, stages, { denoiserRing, oversampledRing });
    if (auto pass = writeStage.ending.after (ranEveryBlock, ctx); ! pass.isDone())
        return pass;

    // Before the output is put in place: when the dump cannot be written,
    // the unfinished output goes and an earlier file at its name stays.
    if (auto dumped = dumpGateCurve (ctx); ! dumped.isDone())
        return dumped;

    if (auto finished = ctx.finishOutput (output); ! finished.isDone())
        return finished;

    chain->clipStage.storeStatistics (result, total);

    chain.reset();
    result.tPass3 = EngineContext::secondsSince (startMs);
    return Outcome::done();
}
