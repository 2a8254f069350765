#include "Enhancer.h"

#include "AnalysisPass.h"
#include "DecodingAudioReader.h"
#include "EngineContext.h"
#include "InputFileStream.h"
#include "LevellingOnlyPass.h"
#include "MemoryBudget.h"
#include "MeasuringPass.h"
#include "NoiseLearning.h"
#include "OutputFile.h"
#include "PathText.h"
#include "RenderPass.h"
#include "StereoAnalysis.h"
#include "VoiceMap.h"

#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <unistd.h>

namespace
{
    constexpr double lowestSampleRate = 8000.0;
    constexpr double highestSampleRate = 768000.0;
    constexpr int maxChannels = 32;

    // The readers check the length against what decodes, but take the rate
    // on trust: a tiny file can claim gigahertz.
    bool rateIsSupported (const juce::AudioFormatReader& reader)
    {
        return reader.sampleRate >= lowestSampleRate && reader.sampleRate <= highestSampleRate;
    }

    bool headerIsPlausible (const juce::AudioFormatReader& reader)
    {
        const auto length = reader.lengthInSamples;

        if (! rateIsSupported (reader) || length < 1)
            return false;

        // Every per-frame array is indexed by int.
        return makeFrameGrid (reader.sampleRate, length, 0).frameCount <= std::numeric_limits<int>::max();
    }

    // A header that states audio of which nothing decodes belongs to a
    // damaged file, not to an empty one.
    bool statesAudioThatDoesNotDecode (const juce::AudioFormatReader& reader)
    {
        const auto* decoding = dynamic_cast<const DecodingAudioReader*> (&reader);
        return decoding != nullptr && rateIsSupported (reader) && decoding->statesAudioThatDoesNotDecode();
    }

    // Why the input did not open, as the user is told.
    juce::String cannotOpenText (const InputOpenFailure& failure)
    {
        using Reason = InputOpenFailure::Reason;

        if (failure.reason == Reason::permissionDenied)
            return "Could not open this audio file (permission denied)";

        if (failure.reason == Reason::notRegular)
            return juce::String ("Could not open this audio file (") + failure.kind + ", not a regular file)";

        return "Could not open this audio file (unsupported format?)";
    }

    // The reads of the input while it is opened. The open reads what its
    // format needs: a header, or all of an Ogg file's pages and an MP3
    // file's frames, which a long file, or one filled out with junk, makes
    // take a while. It looks at the cancel flag once for every MiB read, as
    // the passes look once a block; a cancel then fails the reads, so that
    // the decoders stop where they are. Once the input is open, reads go on
    // as usual: the passes look at the flag themselves.
    class CancellableOpening
    {
    public:
        explicit CancellableOpening (const std::atomic<bool>& cancelFlag)
            : state (std::make_shared<State> (cancelFlag))
        {
        }

        InputFileStream::ReadAt reads() const
        {
            return [state = state] (int descriptor, void* destination, size_t bytes, off_t offset) -> ssize_t
            {
                if (! state->open.load() && state->cancelSeen (bytes))
                {
                    errno = ECANCELED;
                    return -1;
                }

                return ::pread (descriptor, destination, bytes, offset);
            };
        }

        /** From now on, reads are no longer the open's. */
        void finish()                          { state->open = true; }

        bool wasCancelled() const noexcept     { return state->cancelled; }

    private:
        static constexpr size_t bytesPerLook = 1 << 20;

        struct State
        {
            explicit State (const std::atomic<bool>& flag) : cancel (flag) {}

            bool cancelSeen (size_t bytes)
            {
                if (! cancelled && (sinceLook += bytes) >= bytesPerLook)
                {
                    sinceLook = 0;
                    cancelled = cancel.load();
                }

                return cancelled;
            }

            const std::atomic<bool>& cancel;
            std::atomic<bool> open { false };
            size_t sinceLook = 0;
            bool cancelled = false;
        };

        std::shared_ptr<State> state;
    };

    Outcome openInput (EngineContext& ctx)
    {
        registerFormats (ctx.formatManager);
        CancellableOpening opening (ctx.cancel);
        auto opened = openAudioInput (ctx.formatManager, ctx.input, opening.reads());
        opening.finish();
        ctx.reader = std::move (opened.reader);
        ctx.inputStream = opened.stream;

        if (opening.wasCancelled())
            return Outcome::cancelled();

        // A read that failed while the header was looked at, or a file
        // rewritten meanwhile, is no unsupported format.
        if (opened.readFailed)
            return Outcome::failed (EngineContext::readFailedText);

        if (ctx.reader == nullptr)
            return Outcome::failed (cannotOpenText (opened.failure));

        if (statesAudioThatDoesNotDecode (*ctx.reader))
            return Outcome::failed (EngineContext::readFailedText);

        if (! headerIsPlausible (*ctx.reader))
            return Outcome::failed ("The file is empty or has an unsupported sample rate");

        ctx.sampleRate = ctx.reader->sampleRate;
        ctx.numChannels = juce::jlimit (1, maxChannels, (int) ctx.reader->numChannels);
        ctx.length = ctx.reader->lengthInSamples;

        ctx.result.sampleRate = ctx.sampleRate;
        ctx.result.channels = ctx.numChannels;
        ctx.result.lengthSamples = ctx.length;
        return Outcome::done();
    }

    // A block is a whole number of frames, so no frame ever spans two blocks.
    void setUpFrameGrid (EngineContext& ctx)
    {
        const auto grid = makeFrameGrid (ctx.sampleRate, ctx.length, ctx.settings.readBlockSamples);
        ctx.hop = grid.hop;
        ctx.frameCount = (int) grid.frameCount;
        ctx.blockSize = grid.blockSize;
    }

    // Linux seldom refuses an allocation: a process that takes more than its
    // cgroup or the machine allows is killed without a word. So what the
    // stated length needs is weighed before anything is allocated for it.
    Outcome checkMemory (const EngineContext& ctx)
    {
        if (memoryToEnhance (ctx.frameCount, ctx.numChannels, ctx.blockSize, ctx.sampleRate) > memoryThisProcessMayTake())
            return Outcome::failed (EngineContext::notEnoughMemoryText);

        return Outcome::done();
    }

    // The end of a successful full render: the file is complete on disk.
    Outcome finishEnhancement (EngineContext& ctx)
    {
        ctx.result.outputIsRF64 = ctx.result.output.getSize() > (int64_t) 4294967294LL;
        ctx.result.tTotal = EngineContext::secondsSince (ctx.startMs);
        ctx.reportProgress (1.0f, "Enhanced");
        return Outcome::done();
    }

    // A name longer than a file system takes would fail only once the whole
    // render is done, and every other candidate's is as long or longer (the
    // same name in the documents folder, numbered siblings).
    Outcome checkOutputName (const EngineContext& ctx)
    {
        if (hasNameTooLong (ctx.requestedOutput))
            return Outcome::failed (EngineContext::outputNameTooLongText);

        return Outcome::done();
    }

    // The stages in their order; the call goes on while they are done.
    Outcome runStages (EngineContext& ctx)
    {
        if (auto named = checkOutputName (ctx); ! named.isDone())
            return named;

        if (auto opened = openInput (ctx); ! opened.isDone())
            return opened;

        setUpFrameGrid (ctx);

        if (auto fits = checkMemory (ctx); ! fits.isDone())
            return fits;

        ctx.reportProgress (0.0f, "Analysing");

        if (ctx.reader->numChannels == 2 && ! ctx.settings.skipStereoAnalysis)
            if (auto stereo = runStereoAnalysis (ctx); ! stereo.isDone())
                return stereo;

        if (auto analysis = runAnalysisPass (ctx); ! analysis.isDone())
            return analysis;

        if (ctx.settings.engineMode == EngineMode::levellingOnly)
            return runLevellingOnlyPass (ctx);

        if (auto noise = runNoiseLearning (ctx); ! noise.isDone())
            return noise;

        runVoiceMaps (ctx);

        if (auto measuring = runMeasuringPass (ctx); ! measuring.isDone())
            return measuring;

        if (auto render = runRenderPass (ctx); ! render.isDone())
            return render;

        return finishEnhancement (ctx);
    }
}

EnhanceResult renderEnhancedFile (const juce::File& input,
                                  const juce::File& output,
                                  const EnhanceSettings& settings,
                                  ProgressCallback& progress,
                                  const std::atomic<bool>& cancel,
                                  LevelCallback& level)
{
    EnhanceResult result;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    // Everything the call owns lives in the context and goes with it, on every
    // path. Failing allocations (a huge block setting, per-frame arrays of a
    // very long file) come back as an error text, never as an exception.
    try
    {
        EngineContext ctx (input, output, settings, result, progress, level, cancel, startMs);
        const auto outcome = runStages (ctx);
        result.ok = outcome.isDone();
        result.error = outcome.getErrorText();
    }
    catch (const std::bad_alloc&)
    {
        result.ok = false;
        result.error = EngineContext::notEnoughMemoryText;
    }
    catch (const std::length_error&)
    {
        result.ok = false;
        result.error = EngineContext::notEnoughMemoryText;
    }
    catch (...)
    {
        result.ok = false;
        result.error = "Enhancement failed unexpectedly";
    }

    return result;
}
