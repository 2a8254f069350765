#pragma once

#include "RealFft.h"
#include "VectorMath.h"

#include <cstdint>
#include <memory>
#include <vector>

class WorkerPool;

// Learned noise power per FFT bin for successive stretches of a recording.
//
// The powers are squared magnitudes (re² + im²) of the unnormalised real FFT
// of a mono frame weighted by the denoiser's analysis window, at the
// denoiser's fftSize: the same scale in which SpectralDenoiser measures its
// own frames. Bin k of segment s is power[s * numBins + k]. Segment s covers
// the samples s * segmentLength .. (s + 1) * segmentLength - 1 and its
// profile stands at the segment's middle.
struct NoiseProfileTimeline
{
    int32_t numBins = 0;           // fftSize / 2 + 1 of the denoiser that learned it
    int32_t numSegments = 0;       // 0: nothing was learned
    int64_t segmentLength = 1;     // samples per segment
    std::vector<float> power;      // numSegments x numBins

    // True when a reader with this many bins may use the timeline.
    bool fits (int readerBins) const noexcept;

    // Writes the noise power of every bin at a time given in samples from the
    // start of the file into out (numBins values). Linear between segment
    // middles, held flat before the first middle and after the last one.
    // Only call when fits() holds for the reader.
    void readAt (double timeInSamples, float* out) const noexcept;
};

// Streaming STFT noise suppressor: square-root Hann frames at 75 % overlap,
// a log-spectral-amplitude gain per bin weighted by a speech-presence
// probability, smoothing across frequency and time, and windowed
// overlap-add. Its delay is exactly fftSize samples.
//
// Noise estimate, one of:
//  - learned (adaptiveTracking false): the noiseProfile timeline read at the
//    frame centre, or globalNoiseProfile when no timeline is attached, scaled
//    by the square of the gain the caller applied ahead of the denoiser
//    (gainBefore);
//  - adaptive (adaptiveTracking true, the live chain): the class follows the
//    noise floor itself by minimum tracking. Near-silent frames (below about
//    -100 dBFS, e.g. a stopped host transport) leave the tracker untouched,
//    and the first frames with signal after them initialise it afresh.
//
// The stream starts as a later stretch of the same signal would find it:
// the frames that reach back before the first sample take its gain and
// voice value, and with learned noise the gains start at the floor, as a
// pause leaves them.
//
// A block goes through three steps, each with its own part of the state:
//  1. analyse: the block's samples join the input history, and every frame
//     the block completes is windowed and transformed (the frames side by
//     side on a WorkerPool's threads when one is given);
//  2. computeGains: the gain rule, frame after frame, whose per-bin
//     recursions carry from each frame to the next;
//  3. synthesise: the gains smoothed across frequency and time (a recursion
//     of its own), applied, and the frames transformed back (side by side
//     again), then overlap-added into the block's output.
// The block's frames travel between the steps in a Frames object that the
// caller owns. Since each step touches only its own state, a pipeline may
// run step 1 of one block, step 2 of the block before and step 3 of the one
// before that at the same time. process runs the three in turn.
//
// Usage: prepare (rate, channels); then set floorGain, voiceFloorGain,
// minLsaGain, noiseOverestimate, gainFallWeight, adaptiveTracking, enabled,
// noiseProfile and globalNoiseProfile as needed; then process block after
// block, or the three steps, with any block sizes (the output does not
// depend on them). prepare allocates everything; process and the steps
// allocate nothing and take no lock without a WorkerPool, so the live chain
// runs process on the audio thread. prepare must not overlap the others.
class SpectralDenoiser
{
public:
    SpectralDenoiser() = default;
    ~SpectralDenoiser();

    SpectralDenoiser (const SpectralDenoiser&) = delete;
    SpectralDenoiser& operator= (const SpectralDenoiser&) = delete;
    SpectralDenoiser (SpectralDenoiser&&) noexcept = default;
    SpectralDenoiser& operator= (SpectralDenoiser&&) noexcept = default;

    // Frame size for a sample rate: 1024 up to 50 kHz, 2048 up to 100 kHz,
    // 4096 above. This is also the delay after prepare.
    static int frameSizeForSampleRate (double sampleRate) noexcept;

    // Chooses the frame size, plans the transforms, computes the window and
    // the tables, sizes every buffer and restarts the stream (the first
    // fftSize output samples are silent). Keeps the settable fields, and
    // globalNoiseProfile when it already has numBins entries.
    void prepare (double sampleRate, int channelsToPrepare);

    // Streams numSamples samples in place on the first
    // min(channelsToProcess, numChannels) channels. gainBefore: per-sample
    // linear gain the caller applied ahead of the denoiser (null: 1).
    // voiceValues: per-sample voice-map value 0..1 (null: no value, -1).
    // With no channel to process the call does nothing.
    void process (float* const* channels, int channelsToProcess, int numSamples,
                  const float* gainBefore = nullptr,
                  const float* voiceValues = nullptr) noexcept;

    //==============================================================================
    // The frames of one block on their way through the three steps.
    struct Frames
    {
        // Room for blocks of up to maxBlockSamples samples of the denoiser's
        // channels, once it is prepared.
        void allocate (const SpectralDenoiser& denoiser, int maxBlockSamples);

        int capacity = 0;               // samples a block may have
        int numSamples = 0;             // the block's
        int numChannels = 0;            // channels processed
        int count = 0;                  // frames the block completed
        bool startsStream = false;      // the first block after prepare
        float firstVoiceValue = -1.0f;  // its first sample's voice value

        // Per channel, the input history followed by the block: frame k is
        // the fftSize samples from k x hopSize on.
        SimdFloats input;
        size_t inputStride = 0;
        std::vector<float> gainInput, voiceInput;    // the same for gainBefore and voiceValues

        // Per frame and channel, the spectrum (binsStride floats, bins 0 ..
        // fftSize / 2 as real and imaginary parts); after synthesis the
        // windowed frame, ready for overlap-add.
        SimdFloats spectra;
        size_t spectrumStride = 0;

        // Per frame: the power of the channels' mean spectrum, the gains
        // (gainsStride floats each: the rule's, then the smoothed ones that
        // are applied), and the frame's centre: the gain and voice value
        // there and its time in samples. Then what the smoothing needs: the
        // frame's gain floor and whether it holds strong speech.
        SimdFloats power, gains;
        std::vector<float> centreGain, centreVoice;
        std::vector<double> centreTime;
        std::vector<float> gainFloor;
        std::vector<char> strongSpeech;
        bool enabled = true;            // false: every gain is 1

        float* spectrum (int frame, int channel) noexcept
        {
            return spectra.data() + ((size_t) frame * (size_t) numChannels + (size_t) channel) * spectrumStride;
        }
    };

    // Step 1: takes in a block of at most frames.capacity samples (leaving
    // them as they are) and transforms every frame it completes into frames.
    // workers: optional helpers for the transforms.
    void analyse (const float* const* channels, int channelsToProcess, int numSamples,
                  const float* gainBefore, const float* voiceValues, Frames& frames,
                  WorkerPool* workers = nullptr) noexcept;

    // Step 2: the gain rule for the block's frames, in order.
    void computeGains (Frames& frames) noexcept;

    // Step 3: smooths the gains across frequency and time, applies them and
    // writes the block's output over its samples, the same channels and
    // count that step 1 took in.
    void synthesise (Frames& frames, float* const* channels, WorkerPool* workers = nullptr) noexcept;

    int getLatencySamples() const noexcept { return fftSize; }

    int32_t fftOrder = 10;
    int32_t fftSize = 1024;
    int32_t hopSize = 256;
    int32_t numBins = 513;
    int32_t numChannels = 1;
    int32_t fifoPosition = 0;          // samples of the current hop the input side holds
    int32_t lowBin = 6;                // speech band start (300 Hz)
    int32_t highBin = 85;              // speech band end (4 kHz), exclusive
    int32_t bassBins = 1;              // bins below 60 Hz get the floor gain
    int32_t adaptiveFrameCount = 0;    // tracker frames seen, stops at 4
    int64_t samplePosition = 0;        // samples taken in since prepare
    float overlapAddScale = 0.5f;
    float floorGain = 0.063f;          // lowest gain outside voice
    float voiceFloorGain = 0.126f;     // lowest gain inside voice
    float minLsaGain = 0.178f;
    float noiseOverestimate = 1.0f;
    float noiseRiseFactor = 1.0f;      // adaptive rise per frame (1 dB/s)
    float gainFallWeight = 0.55f;
    bool adaptiveTracking = false;
    bool enabled = true;               // false: a pure delay of fftSize samples
    const NoiseProfileTimeline* noiseProfile = nullptr;   // borrowed

    std::unique_ptr<RealFft> fft;
    std::vector<float> window;
    std::vector<float> globalNoiseProfile;
    std::vector<float> lsaTable;

    // Step 1's state: per channel the input samples not yet in a whole frame
    // (fftSize - hopSize + fifoPosition of them, the latest last), and the
    // gains and voice values that go with them.
    std::vector<SimdFloats> inputFifo;
    std::vector<float> gainHistory, voiceMap;

    // Step 2's state, per bin (gainsStride floats each; the bins past
    // numBins only pad the vectors).
    SimdFloats noiseEstimate, rawGains, framePower, prevPosteriorSnr, priorSnr,
               lsaArgument, lsaGains, presence, smoothedPriorSnr, localSnr, globalSnr, smoothedPower;
    std::vector<double> windowSums, windowWork;     // boxMean's
    size_t gainsStride = 0;

    // Step 3's state: the gains applied to the last frame, and per channel
    // the overlap-add sums, of which the first outputPosition samples of the
    // front hop have been written out.
    SimdFloats appliedGains, smoothingTarget, smoothedGains;
    std::vector<double> smoothingSums, smoothingWork;
    std::vector<SimdFloats> outputAccumulator;
    int32_t outputPosition = 0;

private:
    Frames streamFrames;               // process's, for pieces of up to its capacity
    std::vector<float*> streamChannels;     // and the pieces' channels

    VELDRA_VECTOR_CLONES void analyseFrame (Frames& frames, int frame) const noexcept;
    VELDRA_VECTOR_CLONES void synthesiseFrame (Frames& frames, int frame) const noexcept;
    void startAsInAPause (float firstVoiceValue, SimdFloats& gains) const noexcept;
    void computeFrameGains (Frames& frames, int frame) noexcept;
    bool frameIsNearSilent() const noexcept;
    void trackNoiseAdaptively() noexcept;
    void readLearnedNoise (float centreGain, double centreTime) noexcept;
    float gainFloorFor (float voiceValue) const noexcept;
    float computePresenceEvidence() noexcept;
    void smoothGains (Frames& frames) noexcept;
};
