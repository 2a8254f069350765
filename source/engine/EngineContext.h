#pragma once

#include "EnhanceTypes.h"
#include "FrameStats.h"
#include "SpectralDenoiser.h"
#include "WorkerPool.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class InputFileStream;
class OutputWriter;
struct EngineContext;

/** How a stage of renderEnhancedFile ends: done (the call goes on, or is
    complete), cancelled (the caller's cancel flag was seen), or failed with
    the text the caller gets. */
class Outcome
{
public:
    static Outcome done()                               { return { Kind::done, {} }; }
    static Outcome cancelled()                          { return { Kind::cancelled, EnhanceResult::cancelledText }; }
    static Outcome failed (const juce::String& text)    { return { Kind::failed, text }; }

    bool isDone() const noexcept                        { return kind == Kind::done; }

    /** What result.error says: empty when done, "Cancelled", or the failure's text. */
    const juce::String& getErrorText() const noexcept   { return errorText; }

private:
    enum class Kind { done, cancelled, failed };

    Outcome (Kind k, const juce::String& text) : kind (k), errorText (text) {}

    Kind kind;
    juce::String errorText;
};

/** How a pass run as a pipeline of stages ends early. Its reading and middle
    stages stop it only when the call has to stop (stopRequested). Its last
    stage, which runs on the calling thread, may end it for a reason of its
    own: `return ending.stop (Outcome::failed (...));`, or with
    Outcome::done() when the pass is complete early. */
class PassEnding
{
public:
    /** Records why the pass ends; returns false, for the stage to return. */
    bool stop (Outcome why)     { reason = std::move (why); return false; }

    /** The pass's outcome once its pipeline has returned ranEveryBlock: done,
        the reason of its last stage, or else ctx.stopped(). */
    Outcome after (bool ranEveryBlock, const EngineContext& ctx) const;

private:
    std::optional<Outcome> reason;
};

// What the stages of one renderEnhancedFile call share: the caller's
// arguments, the open input with its frame grid, the call's helper threads,
// and the per-frame data each stage leaves for the later ones. Each stage is
// a function taking this context and returning its Outcome; the call goes on
// while they are done.
//
// Threads: the stages run one after another on the calling thread. Each pass
// over the file runs as an assembly line of its own steps on the call's
// threads (forEachBlock, or WorkerPool::runPipeline directly), which read the
// input and the per-frame data of earlier stages; a pass's per-frame results
// are written by one step only, and progress, the level reports and the
// output file only by the last step, on the calling thread.
struct EngineContext
{
    EngineContext (const juce::File& inputFile,
                   const juce::File& requestedOutputFile,
                   const EnhanceSettings& settingsToUse,
                   EnhanceResult& resultToFill,
                   ProgressCallback& progressCallback,
                   LevelCallback& levelCallback,
                   const std::atomic<bool>& cancelFlag,
                   double callStartMs)
        : input (inputFile),
          requestedOutput (requestedOutputFile),
          settings (settingsToUse),
          result (resultToFill),
          progress (progressCallback),
          level (levelCallback),
          cancel (cancelFlag),
          startMs (callStartMs)
    {
    }

    //==============================================================================
    // The call's arguments.
    const juce::File input;
    const juce::File requestedOutput;
    const EnhanceSettings& settings;
    EnhanceResult& result;
    ProgressCallback& progress;
    LevelCallback& level;
    const std::atomic<bool>& cancel;
    const double startMs;               // the call's start, high-resolution millisecond counter

    // Raised by a read that came back short of the input's length: the file
    // is damaged, or was changed while it is being read. Passes stop at it as
    // they stop at a cancel, and the call ends with readFailedText.
    std::atomic<bool> readFailed { false };
    static constexpr const char* readFailedText = "Could not read the whole audio file (damaged, or changed while enhancing?)";

    // An input whose stated length needs more memory than the process may
    // take (or an allocation that fails all the same).
    static constexpr const char* notEnoughMemoryText = "Not enough memory to process this file";

    // The text of a writing pass that finds no place it can make its file.
    // Once the file is made, the writer tells what went wrong with it.
    static constexpr const char* cannotWriteText = "Cannot write the output file";

    // An output whose name no file system takes: refused before the input
    // is read, since no candidate has a shorter name.
    static constexpr const char* outputNameTooLongText = "Cannot write the output file (its name is too long)";

    //==============================================================================
    // The input and its frame grid, fixed once the input is open.
    juce::AudioFormatManager formatManager;
    std::unique_ptr<juce::AudioFormatReader> reader;
    InputFileStream* inputStream = nullptr;     // what the reader reads, owned by it
    double sampleRate = 0.0;
    int numChannels = 0;                // the reader's count, clamped to 1..32
    int64_t length = 0;                 // samples
    int hop = 0;                        // samples per 10-ms frame
    int frameCount = 0;
    int blockSize = 0;                  // samples per read block, whole frames

    // The call's helper threads, as many as the CPUs this process may use
    // allow; every pass shares its work with them.
    WorkerPool workers { WorkerPool::helpersForThisProcess() };

    //==============================================================================
    // Per-frame data of the analysis pass and speech detection.
    std::vector<float> frameRmsDb;
    std::vector<float> framePeakDb;
    std::vector<float> frameMonoPeakDb;
    FrameMask thresholdMask;
    FrameMask segmentMask;
    FrameMask speechMask;
    RunList speechSegments;
    RunList wordCandidates;
    std::vector<float> levellingGain;   // linear gain per frame

    //==============================================================================
    // Noise learning: what the denoisers of the later passes subtract.
    bool noiseLearned = false;          // at least 20 noise frames were found
    float learnedNoiseDb = 0.0f;        // mean noise level; noiseFloorDb when nothing was learned
    std::vector<float> globalNoiseProfile;      // power per bin; zeros when nothing was learned
    NoiseProfileTimeline noiseTimeline;         // numSegments 0 when nothing was learned

    // Voice map (0..1 per frame: the denoiser's in-voice floor) and word map
    // (0/1 per frame: bursts long enough to be words).
    std::vector<float> frameVoiceMap;
    FrameMask wordMap;

    //==============================================================================
    // Measuring pass: the processed mono signal's levels per frame, and the
    // gate curve decided from them (dB, 0 = open; and as linear gains).
    std::vector<float> postRmsDb;
    std::vector<float> postPeakDb;
    std::vector<float> gateCurveDb;
    std::vector<float> gateGain;

    //==============================================================================
    /** True once the call has to stop: the cancel flag is set or a read failed. */
    bool stopRequested() const noexcept    { return cancel.load() || readFailed.load(); }

    /** How the call ends once stopRequested(): failed with readFailedText
        when a read failed, otherwise cancelled. */
    Outcome stopped() const;

    /** Calls the progress callback (when set) with the value clamped to 0..1. */
    void reportProgress (float value, const juce::String& stageText);

    /** Reports base + span x (samplesDone / passLength), the progress of a
        pass over passLength samples: the ratio in double, the rest in single
        precision. */
    void reportPassProgress (float base, float span, int64_t samplesDone, int64_t passLength,
                             const juce::String& stageText);

    /** Seconds since a reading of the high-resolution millisecond counter. */
    static double secondsSince (double startMsReading);

    /** Clears the whole of `into` (numChannels x blockSize samples) and reads
        the part of [pos, pos + n) that lies inside the input. Samples that no
        recording holds (not finite, or beyond largestInputSample) are damage
        and read as 0 (silenceImpossibleSamples), so a bad float file or a
        corrupt frame cannot poison the recursive filters or the level
        statistics. A short read, a failed one, or an input whose contents
        have changed since it was opened (inputIsIntact) raises readFailed and
        returns false. Only one thread may read at a time. */
    bool readBlock (int64_t pos, int n, juce::AudioBuffer<float>& into);

    /** The reading stage of a pipelined pass over passLength samples (the
        input, then silence for the chain's delay): reads block b into `into`
        and sets its position and length. False once the call has to stop,
        which a failed read makes it. */
    bool readPipelinedBlock (int64_t b, int64_t passLength, juce::AudioBuffer<float>& into, int64_t& pos, int& n)
    {
        if (stopRequested())
            return false;

        pos = b * blockSize;
        n = (int) std::min<int64_t> (blockSize, passLength - pos);
        return readBlock (pos, n, into);
    }

    /** One step of a pass over the input: works on samples [pos, pos + n) of
        the file, held in block. Returns false to end the pass, which only
        the last step may do, through the pass's PassEnding. */
    using BlockStep = std::function<bool (int64_t pos, int n, juce::AudioBuffer<float>& block)>;

    /** Runs one pass over passLength samples from sample 0, block by block:
        each block is read, then goes through the steps in turn. Reading and
        each step are stages of an assembly line on the call's threads: the
        last step runs on the calling thread, the others on whichever thread
        is free, and each sees every block in order, one at a time, so what a
        step keeps needs no lock. The steps share only the block in hand.
        Before each block the pass checks stopRequested. Samples past the end
        of the input read as silence. The last step may end the pass early
        through `ending`. */
    Outcome forEachBlock (int64_t passLength, const std::vector<BlockStep>& steps, PassEnding& ending);

    /** Applies the stereo matrix of the result to the first n samples of the
        buffer: only for two channels and only when it is not the identity.
        The plain matrix, with no glide and no side high-pass. */
    void applyPlainStereoMatrix (int n, juce::AudioBuffer<float>& buffer) const;

    /** Whole-input pass: forEachBlock over the input's length. */
    Outcome forEachInputBlock (const std::vector<BlockStep>& steps, PassEnding& ending)    { return forEachBlock (length, steps, ending); }

    /** A pass whose steps never end it early. */
    Outcome forEachInputBlock (const std::vector<BlockStep>& steps)
    {
        PassEnding ending;
        return forEachBlock (length, steps, ending);
    }

    //==============================================================================
    /** True while everything read from the input is the file as it was
        opened: no read has failed, and its size and modification time are
        those it had then (a rewrite in place changes them; a rename, delete
        or change of permissions does not). */
    bool inputIsIntact() const;

    /** Opens the writing pass's output (openOutputWriter) for the requested
        file: done, or failed with cannotWriteText. */
    Outcome openOutput (OutputWriter& output);

    /** The system calls the writing pass writes its output with. */
    FileCalls& outputCalls() const;

    /** Completes the written file and puts it in place (OutputWriter::
        complete, then place): done, or failed with the writer's text of
        what went wrong. An input changed meanwhile fails it with
        readFailedText, and a cancel that comes while the file is forced to
        disk cancels it, both before the file is put in place. */
    Outcome finishOutput (OutputWriter& output);

    /** Writes a diagnostic dump the caller asked for (replaceFileWithBytes):
        done, also when no file was asked for (an empty path), or failed with
        the text of what went wrong. */
    Outcome writeDump (const juce::File& file, const void* data, size_t numBytes) const;
};

//==============================================================================
/** The frame grid of an input: one frame is one hop of round(0.01 x rate)
    samples (10 ms); a read block is a whole number of hops, at least 16, and
    no more than the input's frames. */
struct FrameGrid
{
    int hop = 1;
    int64_t frameCount = 0;     // ceil(length / hop)
    int blockSize = 16;
};

FrameGrid makeFrameGrid (double sampleRate, int64_t length, int readBlockSamples);

/** Reads a per-frame curve at samples startSample .. startSample + n - 1 into
    dest: linear between frame centres ((k + 0.5) x hop), held flat before the
    first centre and after the last. An empty curve reads as 1. */
void fillCurveSamples (const std::vector<float>& curve, int hop, int64_t startSample, int n, float* dest);

/** Rounds half away from zero (1.5 -> 2, -1.5 -> -2, 2.5 -> 3). */
inline int64_t roundHalfAway (double x)    { return (int64_t) std::round (x); }
