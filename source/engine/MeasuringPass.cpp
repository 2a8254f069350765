#include "MeasuringPass.h"

#include "BlockPipeline.h"
#include "Compressor.h"
#include "HighPassFilter.h"
#include "MeasuringDecisions.h"
#include "SpectralDenoiser.h"

#include <cmath>
#include <cstring>
#include <chrono>
#include <thread>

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
                        int64_t inputLength, int64_t firstMeasured = 0)
            : maxMeanSquare (meanSquares), maxPeak (peaks),
              coefficient ((float) (1.0 - std::exp (-1.0 / (0.005 * sampleRate)))),
              hop (hopSize), length (inputLength), from (std::max<int64_t> (0, firstMeasured))
        {
        }

        // y holds the samples of output positions q0 .. q0 + n - 1.
        void measure (const float* y, int n, int64_t q0) noexcept
        {
            for (int i = 0; i < n; ++i)
            {
                const float x = y[i];
                meanSquare = meanSquare + (x * x - meanSquare) * coefficient;

                const auto q = q0 + i;
                if (q < from || q >= length)
                    continue;

                const auto f = (size_t) (q / hop);
                maxMeanSquare[f] = std::max (maxMeanSquare[f], meanSquare);
                maxPeak[f] = std::max (maxPeak[f], std::abs (x));
            }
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
        const int64_t from;     // outputs before this position belong to another chain
        float meanSquare = 1.0e-9f;
    };

    template <typename T>
    bool sameBits (const std::vector<T>& a, const std::vector<T>& b)
    {
        return a.size() == b.size() && (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (T)) == 0);
    }

    template <typename T>
    bool sameBits (const T& a, const T& b)
    {
        return std::memcmp (&a, &b, sizeof (T)) == 0;
    }

    //==============================================================================
    /** The measuring chain on one stretch of the file, with its own reader and
        its own copy of the per-frame results. Several of them measure a long
        file at once; see measureInSegments. */
    struct MeasuringChain
    {
        MeasuringChain (const EngineContext& context, std::unique_ptr<juce::AudioFormatReader> ownReader,
                        juce::AudioFormatReader& readerToUse, int64_t startSample, int64_t firstMeasured)
            : ctx (context), privateReader (std::move (ownReader)), reader (readerToUse),
              postMs ((size_t) context.frameCount, 0.0f), postPeak ((size_t) context.frameCount, 0.0f),
              meter (postMs, postPeak, context.sampleRate, context.hop, context.length, firstMeasured),
              position (startSample)
        {
            highPass.prepare (ctx.sampleRate, 1, 70.0f);
            prepareEngineDenoiser (denoiser, ctx, 1);
            denoiser.samplePosition = startSample;   // the noise profile is read by time in the file
            compressor.prepare (ctx.sampleRate);
            compressor.thresholdDb = ctx.result.compThresholdDb;
            compressor.ratio = ctx.settings.compressorOff ? 1.0f : 3.0f;

            audio.setSize (ctx.numChannels, ctx.blockSize);
            for (auto* v : { &mono, &gains, &voice })
                v->assign ((size_t) ctx.blockSize, 0.0f);
        }

        /** Runs the input up to sample `end` (or the pass's end) through the
            chain, block by block. False when the cancel flag was seen. */
        bool runTo (int64_t end, std::atomic<int64_t>& samplesDone)
        {
            const int delay = denoiser.fftSize;
            while (position < end)
            {
                if (ctx.cancel.load())
                    return false;

                const int n = (int) std::min<int64_t> (ctx.blockSize, end - position);
                ctx.readBlock (position, n, audio, reader);
                ctx.applyPlainStereoMatrix (n, audio);

                float* monoChannel[] = { mono.data() };
                mixToMono (audio.getArrayOfReadPointers(), ctx.numChannels, n, mono.data());
                highPass.process (monoChannel, 1, n);

                fillCurveSamples (ctx.levellingGain, ctx.hop, position, n, gains.data());
                juce::FloatVectorOperations::multiply (mono.data(), gains.data(), n);
                fillCurveSamples (ctx.frameVoiceMap, ctx.hop, position, n, voice.data());

                denoiser.process (monoChannel, 1, n, gains.data(), voice.data());
                compressor.process (monoChannel, 1, n);
                meter.measure (mono.data(), n, position - delay);

                position += n;
                samplesDone += n;
            }
            return true;
        }

        /** Everything that carries from one block to the next. */
        struct State
        {
            HighPassFilter highPass;
            Compressor compressor;
            float meterMeanSquare = 0.0f;
            int32_t fifoPosition = 0;
            int64_t samplePosition = 0;
            std::vector<std::vector<float>> vectors;
        };

        std::vector<std::vector<float>> denoiserVectors() const
        {
            const auto& d = denoiser;
            return { d.inputFifo[0], d.outputAccumulator[0], d.gainHistory, d.voiceMap, d.rawGains,
                     d.appliedGains, d.prevPosteriorSnr, d.smoothedPriorSnr, d.smoothedPower };
        }

        State snapshot() const
        {
            return { highPass, compressor, meter.meanSquare, denoiser.fifoPosition, denoiser.samplePosition, denoiserVectors() };
        }

        bool hasState (const State& other) const
        {
            const auto& c = compressor;
            const auto& o = other.compressor;
            return sameBits (highPass.state, other.highPass.state)
                && sameBits (c.meanSquare, o.meanSquare) && sameBits (c.fastReductionDb, o.fastReductionDb)
                && sameBits (c.slowReductionDb, o.slowReductionDb) && sameBits (c.gain, o.gain)
                && sameBits (c.targetGain, o.targetGain) && sameBits (c.gainStep, o.gainStep)
                && c.counter == o.counter
                && sameBits (meter.meanSquare, other.meterMeanSquare)
                && denoiser.fifoPosition == other.fifoPosition
                && denoiser.samplePosition == other.samplePosition
                && denoiser.adaptiveFrameCount == 0
                && [&] { const auto mine = denoiserVectors();
                         for (size_t i = 0; i < mine.size(); ++i)
                             if (! sameBits (mine[i], other.vectors[i]))
                                 return false;
                         return true; }();
        }

        const EngineContext& ctx;
        std::unique_ptr<juce::AudioFormatReader> privateReader;
        juce::AudioFormatReader& reader;
        std::vector<float> postMs, postPeak;
        PostLevelMeter meter;
        HighPassFilter highPass;
        SpectralDenoiser denoiser;
        Compressor compressor;
        juce::AudioBuffer<float> audio;
        std::vector<float> mono, gains, voice;
        int64_t position;
    };
}

namespace
{
    bool readsExactlyAnywhere (const EngineContext& ctx)
    {
        // Uncompressed files read the same samples wherever a read starts.
        const auto* format = ctx.formatManager.findFormatForFileExtension (ctx.input.getFileExtension());
        return dynamic_cast<const juce::WavAudioFormat*> (format) != nullptr
            || dynamic_cast<const juce::AiffAudioFormat*> (format) != nullptr;
    }

    int64_t roundUpTo (int64_t x, int64_t unit)    { return (x + unit - 1) / unit * unit; }
    int64_t roundDownTo (int64_t x, int64_t unit)  { return x / unit * unit; }

    /** Measures a long file in several stretches at once, each on its own
        thread with its own chain and reader.

        A chain that starts in the middle of the file starts `warm-up` samples
        before its stretch: by the time it reaches the stretch, its filters,
        denoiser, compressor and meter have usually settled to exactly the
        state the chain from the beginning has there. That is checked, bit for
        bit, once every chain is done: where the states agree, the later
        chain's measurements are exactly the ones a single chain would have
        made; where they do not, the earlier chain simply goes on through the
        next stretch itself. Either way the result is that of one chain over
        the whole file.

        Leaves the largest linear levels per frame in ctx.postRmsDb and
        ctx.postPeakDb. */
    enum class Outcome { measured, cancelled, notStarted };

    Outcome measureInSegments (EngineContext& ctx, int numSegments, int64_t warmUp)
    {
        const int delay = SpectralDenoiser::frameSizeForSampleRate (ctx.sampleRate);
        const auto total = ctx.length + delay;

        // Every stage works the same whatever the block sizes, so a late
        // chain only has to start on one of the denoiser's hops (which are
        // also whole compressor steps) to line up with the first chain.
        const auto unit = (int64_t) (delay / 4);
        warmUp = roundUpTo (warmUp, unit);

        std::vector<int64_t> starts { 0 };
        for (int k = 1; k < numSegments; ++k)
        {
            const auto start = roundDownTo ((int64_t) ((double) total * k / numSegments), unit);
            if (start - warmUp <= starts.back())
                return Outcome::notStarted;
            starts.push_back (start);
        }
        starts.push_back (total);

        std::vector<std::unique_ptr<MeasuringChain>> chains;
        for (int k = 0; k < numSegments; ++k)
        {
            if (k == 0)
            {
                chains.push_back (std::make_unique<MeasuringChain> (ctx, nullptr, *ctx.reader, 0, 0));
                continue;
            }

            std::unique_ptr<juce::AudioFormatReader> reader (ctx.formatManager.createReaderFor (ctx.input));
            if (reader == nullptr)
                return Outcome::notStarted;
            auto& r = *reader;
            chains.push_back (std::make_unique<MeasuringChain> (ctx, std::move (reader), r, starts[(size_t) k] - warmUp,
                                                                starts[(size_t) k] - delay));
        }

        std::vector<MeasuringChain::State> settled ((size_t) numSegments);
        std::atomic<int64_t> samplesDone { 0 };
        std::atomic<int> running { numSegments };
        std::atomic<bool> cancelled { false };

        const auto work = [&] (int k)
        {
            auto& chain = *chains[(size_t) k];
            bool ok = true;
            if (k > 0)
            {
                ok = chain.runTo (starts[(size_t) k], samplesDone);
                settled[(size_t) k] = chain.snapshot();
            }
            ok = ok && chain.runTo (starts[(size_t) k + 1], samplesDone);
            if (! ok)
                cancelled = true;
            --running;
        };

        std::vector<std::thread> threads;
        try
        {
            for (int k = 0; k < numSegments; ++k)
                threads.emplace_back (work, k);
        }
        catch (...)
        {
            // No stage of the context has been touched: the caller measures
            // with one chain instead.
            cancelled = true;
            for (auto& t : threads)
                t.join();
            return Outcome::notStarted;
        }

        const auto expected = total + warmUp * (numSegments - 1);
        while (running.load() > 0)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            ctx.reportPassProgress (0.28f, 0.27f, std::min (samplesDone.load(), expected - 1), expected, "Measuring speech");
        }
        for (auto& t : threads)
            t.join();

        if (cancelled)
            return Outcome::cancelled;

        // Hand over from chain to chain where the states agree; elsewhere the
        // earlier chain carries on.
        std::vector<MeasuringChain*> used { chains[0].get() };
        for (int k = 1; k < numSegments; ++k)
        {
            auto* current = used.back();
            if (current->hasState (settled[(size_t) k]))
            {
                used.push_back (chains[(size_t) k].get());
                continue;
            }

            if (! current->runTo (starts[(size_t) k + 1], samplesDone))
                return Outcome::cancelled;
        }

        for (const auto* chain : used)
        {
            for (size_t f = 0; f < chain->postMs.size(); ++f)
            {
                ctx.postRmsDb[f] = std::max (ctx.postRmsDb[f], chain->postMs[f]);
                ctx.postPeakDb[f] = std::max (ctx.postPeakDb[f], chain->postPeak[f]);
            }
        }

        ctx.reportPassProgress (0.28f, 0.27f, 1, 1, "Measuring speech");
        return Outcome::measured;
    }

    // Stretches measured at once: only for files read exactly from anywhere,
    // up to six at once, and long enough that the warm-ups cost little.
    constexpr double warmUpSeconds = 15.0;
    constexpr int maxSegments = 6;

    int segmentsFor (const EngineContext& ctx)
    {
        const int cores = (int) std::thread::hardware_concurrency();
        const auto warmUp = (int64_t) (warmUpSeconds * ctx.sampleRate);
        const auto bySize = (int) std::min<int64_t> ((int64_t) maxSegments, ctx.length / (4 * warmUp));
        if (! readsExactlyAnywhere (ctx))
            return 1;
        return std::max (1, std::min ({ bySize, std::max (2, cores - 1), maxSegments }));
    }
}

void prepareEngineDenoiser (SpectralDenoiser& denoiser, const EngineContext& ctx, int numChannels)
{
    denoiser.prepare (ctx.sampleRate, numChannels);
    denoiser.floorGain = std::pow (10.0f, 0.05f * ctx.result.nrFloorDb);
    denoiser.voiceFloorGain = std::pow (10.0f, 0.05f * ctx.result.nrVoiceFloorDb);
    denoiser.minLsaGain = 0.17782794f;
    denoiser.noiseOverestimate = ctx.settings.noiseOverestimate;
    denoiser.adaptiveTracking = false;
    denoiser.enabled = ctx.noiseLearned;
    denoiser.globalNoiseProfile = ctx.globalNoiseProfile;

    const auto& timeline = ctx.noiseTimeline;
    denoiser.noiseProfile = (timeline.numSegments > 0 && timeline.numBins != 0 && timeline.numBins == denoiser.numBins)
                                ? &timeline : nullptr;
}

bool runMeasuringPass (EngineContext& ctx)
{
    auto& result = ctx.result;
    result.compThresholdDb = result.levelTargetDb - 2.0f;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    ctx.postRmsDb.assign ((size_t) ctx.frameCount, 0.0f);
    ctx.postPeakDb.assign ((size_t) ctx.frameCount, 0.0f);

    auto outcome = Outcome::notStarted;
    if (const int segments = segmentsFor (ctx); segments > 1)
        outcome = measureInSegments (ctx, segments, (int64_t) (warmUpSeconds * ctx.sampleRate));

    if (outcome == Outcome::cancelled)
        return ctx.fail ("Cancelled");

    if (outcome == Outcome::notStarted)
    {
        HighPassFilter highPass;
        highPass.prepare (ctx.sampleRate, 1, 70.0f);

        // the denoiser's per-bin work shared with helper threads
        ParallelRanges binWorkers (ParallelRanges::helpersForThisMachine (3));
        SpectralDenoiser denoiser;
        prepareEngineDenoiser (denoiser, ctx, 1);
        denoiser.binWorkers = &binWorkers;

        Compressor compressor;
        compressor.prepare (ctx.sampleRate);
        compressor.thresholdDb = result.compThresholdDb;
        compressor.ratio = ctx.settings.compressorOff ? 1.0f : 3.0f;

        const int delay = denoiser.fftSize;
        const auto total = ctx.length + delay;
        PostLevelMeter meter (ctx.postRmsDb, ctx.postPeakDb, ctx.sampleRate, ctx.hop, ctx.length);

        // An assembly line of three threads (reading and the front of the
        // chain; the denoiser; the compressor and the meter on this thread),
        // each seeing every block in order.
        struct Slot
        {
            juce::AudioBuffer<float> audio;
            std::vector<float> mono, gains, voice;
            int64_t pos = 0;
            int n = 0;
        };

        const int numStages = 3;
        std::vector<Slot> slots ((size_t) BlockPipeline::slotsFor (numStages));
        for (auto& slot : slots)
        {
            slot.audio.setSize (ctx.numChannels, ctx.blockSize);
            for (auto* v : { &slot.mono, &slot.gains, &slot.voice })
                v->assign ((size_t) ctx.blockSize, 0.0f);
        }

        const auto numBlocks = (total + ctx.blockSize - 1) / ctx.blockSize;
        std::atomic<bool> cancelled { false };

        const auto readAndPrepare = [&] (int64_t b, int s)
        {
            auto& slot = slots[(size_t) s];
            if (! ctx.readPipelinedBlock (b, total, slot.audio, slot.pos, slot.n, cancelled))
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

        const auto denoise = [&] (int64_t, int s)
        {
            auto& slot = slots[(size_t) s];
            float* monoChannel[] = { slot.mono.data() };
            denoiser.process (monoChannel, 1, slot.n, slot.gains.data(), slot.voice.data());
            return true;
        };

        const auto compressAndMeasure = [&] (int64_t, int s)
        {
            if (ctx.cancelSeen (cancelled))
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

        const bool completed = BlockPipeline::run (numBlocks, (int) slots.size(), { readAndPrepare, denoise, compressAndMeasure });
        if (! completed && cancelled)
            return ctx.fail ("Cancelled");

        if (! completed)
            return false;
    }

    PostLevelMeter (ctx.postRmsDb, ctx.postPeakDb, ctx.sampleRate, ctx.hop, ctx.length).convertToDecibels();

    result.tPass2 = EngineContext::secondsSince (startMs);

    const MeasuredFrames frames { ctx.postRmsDb, ctx.postPeakDb, ctx.thresholdMask, ctx.speechMask,
                                  ctx.wordMap, ctx.wordCandidates, result.stereoExtraDb };
    auto decisions = decideFromMeasurements (frames, ctx.settings);
    storeDecisions (decisions, result);
    ctx.gateCurveDb = std::move (decisions.gateCurveDb);
    ctx.gateGain = std::move (decisions.gateGain);
    return true;
}
