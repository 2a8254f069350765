#pragma once

#include <juce_dsp/juce_dsp.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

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
//    (process's gainBefore);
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
// Usage: prepare (rate, channels); then set floorGain, voiceFloorGain,
// minLsaGain, noiseOverestimate, gainFallWeight, adaptiveTracking, enabled,
// noiseProfile and globalNoiseProfile as needed; then process block after
// block, with any block sizes (the output does not depend on them).
// prepare allocates everything; process allocates nothing. One thread at a
// time; prepare must not overlap process.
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

    // Chooses the frame size, builds the FFT, the window and the tables,
    // sizes every buffer and restarts the stream (the first fftSize output
    // samples are silent). Keeps the settable fields, and globalNoiseProfile
    // when it already has numBins entries.
    void prepare (double sampleRate, int channelsToPrepare);

    // Streams numSamples samples in place on the first
    // min(channelsToProcess, numChannels) channels. gainBefore: per-sample
    // linear gain the caller applied ahead of the denoiser (null: 1).
    // voiceValues: per-sample voice-map value 0..1 (null: no value, -1).
    // With no channel to process the call does nothing.
    void process (float* const* channels, int channelsToProcess, int numSamples,
                  const float* gainBefore = nullptr,
                  const float* voiceValues = nullptr) noexcept;

    // process in two halves, for running them one after the other on two
    // threads. Two instances are prepared and set up alike and both are fed
    // the same input blocks. computeFrameGains, on the first, works out the
    // gains of every frame the block completes and writes them as rows of
    // numBins values (room for numSamples / hopSize + 1 rows); it returns the
    // number of rows and leaves the samples alone. applyFrameGains, on the
    // second, turns the same block into exactly what process would have made
    // of it, using those rows instead of working the gains out again.
    int computeFrameGains (const float* const* channels, int channelsToProcess, int numSamples,
                           const float* gainBefore, const float* voiceValues, float* gainRows) noexcept;
    void applyFrameGains (float* const* channels, int channelsToProcess, int numSamples,
                          const float* gainRows) noexcept;

    // computeFrameGains split further: measureFramePowers, on a third
    // instance, writes each completed frame's power spectrum (numBins values
    // a row) from the transforms; computeFrameGainsFromPowers then works out
    // the same gain rows as computeFrameGains from those rows, with no
    // transform of its own. It reads only the levelling gains and voice
    // values of the block, not its samples.
    int measureFramePowers (const float* const* channels, int channelsToProcess, int numSamples,
                            float* powerRows) noexcept;
    int computeFrameGainsFromPowers (const float* const* channels, int channelsToProcess, int numSamples,
                                     const float* gainBefore, const float* voiceValues,
                                     const float* powerRows, float* gainRows) noexcept;

    // Per-frame analysis over the spectra in fftBuffers; leaves the gains in
    // appliedGains. process calls it once per hop with at least one channel.
    void computeGains (int channelsInFrame) noexcept;

    int getLatencySamples() const noexcept { return fftSize; }

    int32_t fftOrder = 10;
    int32_t fftSize = 1024;
    int32_t hopSize = 256;
    int32_t numBins = 513;
    int32_t numChannels = 1;
    int32_t fifoPosition = 0;
    int32_t lowBin = 6;                // speech band start (300 Hz)
    int32_t highBin = 85;              // speech band end (4 kHz), exclusive
    int32_t bassBins = 1;              // bins below 60 Hz get the floor gain
    int32_t adaptiveFrameCount = 0;    // tracker frames seen, stops at 4
    int64_t samplePosition = 0;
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

    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<float> window;
    std::vector<float> gainHistory;    // aligned with the input FIFO
    std::vector<float> voiceMap;       // aligned with the input FIFO
    std::vector<float> noiseEstimate;
    std::vector<float> globalNoiseProfile;
    std::vector<float> rawGains;
    std::vector<float> appliedGains;
    std::vector<float> framePower;
    std::vector<float> prevPosteriorSnr;
    std::vector<float> priorSnr;
    std::vector<float> lsaArgument;
    std::vector<float> lsaGains;
    std::vector<float> smoothedPriorSnr;
    std::vector<float> localSnr;
    std::vector<float> globalSnr;
    std::vector<float> smoothedPower;
    std::vector<float> lsaTable;
    std::vector<std::vector<float>> inputFifo;
    std::vector<std::vector<float>> outputAccumulator;
    std::vector<std::vector<float>> fftBuffers;
    std::vector<std::vector<std::complex<float>>> transformScratch;   // per channel N complex values, out-of-place transforms

private:
    enum class Mode { full, gainsOnly, applyOnly, powerOnly, gainsFromPower };
    const float* powerRowsIn = nullptr;     // while computeFrameGainsFromPowers runs
    void computeGainsFromPower() noexcept;
    int stream (Mode mode, float* const* channels, int channelsToProcess, int numSamples,
                const float* gainBefore, const float* voiceValues, float* rowsOut, const float* rowsIn) noexcept;
    void startAsInAPause (float firstGain, float firstVoiceValue) noexcept;
    void processFrame (int channelsInFrame, Mode mode, float* rowOut, const float* rowIn) noexcept;
    void shiftInput (int ch) noexcept;
    void forwardTransform (float* buffer, std::complex<float>* scratch) noexcept;
    void inverseTransform (float* buffer, std::complex<float>* scratch) noexcept;
    void analyseChannel (int ch) noexcept;
    void synthesiseChannel (int ch) noexcept;
    void measureFramePower (int channelsInFrame) noexcept;
    bool frameIsNearSilent() const noexcept;
    void trackNoiseAdaptively() noexcept;
    void readLearnedNoise() noexcept;
    float lsaFactor (float v) const noexcept;
    void computeLsaGains() noexcept;
    void computeLsaGains (int begin, int end) noexcept;
    float gainFloorForFrame() const noexcept;
    float computePresenceEvidence() noexcept;
    void computeRawGains (float gainFloor, float frameSpeechPresence) noexcept;
    void computeRawGains (float gainFloor, float frameSpeechPresence, int begin, int end) noexcept;

    void smoothGains (float gainFloor, bool strongSpeech) noexcept;
};
