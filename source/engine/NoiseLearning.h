#pragma once

#include "EnhanceTypes.h"
#include "FrameStats.h"
#include "SpectralDenoiser.h"

#include <cstdint>
#include <vector>

class Outcome;
struct EngineContext;

// Noise learning: finds frames that lie well away from speech, measures
// their power spectra and keeps a whole-file noise profile, a timeline of
// profiles for successive stretches of a few seconds and the mean noise
// level. From the noise and speech levels it chooses how deep the noise
// reduction may cut. The spectra are measured with the analysis window and
// FFT of a one-channel SpectralDenoiser at the file's rate, so they are on
// the scale the denoisers of the later passes measure their own frames.

// What the later stages take from noise learning.
struct LearnedNoise
{
    bool learned = false;                  // at least minNoiseFrames frames were used
    int32_t framesUsed = 0;
    float learnedNoiseDb = 0.0f;           // mean level of the frames used (when learned)
    std::vector<float> globalProfile;      // mean power per bin; empty when not learned
    NoiseProfileTimeline timeline;         // numSegments 0 when not learned
};

struct NoiseFloors
{
    float nrFloorDb = 0.0f;
    float nrVoiceFloorDb = 0.0f;
};

constexpr int minNoiseFrames = 20;

// Frames per timeline segment: 400 (4 s), or more for very long files so
// that there are never more than 4000 segments.
int noiseSegmentFramesFor (int64_t frameCount) noexcept;

// Frames on either side of a frame that its analysis window reaches:
// ceil((fftSize / 2) / hop).
int noiseWindowReachFrames (int fftSize, int hop) noexcept;

// The frames that may provide noise: even frames g with g - reach - 1 .. g +
// reach + 1 inside the file and free of speech (speechMask) and of digital
// silence (-100 dB or below), and, when there are at least 20 such frames,
// not among the loudest 15 % of them.
FrameMask selectNoiseFrames (const std::vector<float>& frameRmsDb, const FrameMask& speechMask, int reachFrames);

// Streams the mono signal of a file through the windows of the selected
// frames and sums their power spectra per timeline segment and for the whole
// file. Each window is fftSize samples centred on its frame's centre. The
// collector keeps only the samples from the next window on.
class NoiseSpectrumCollector
{
public:
    // analysis: a one-channel denoiser prepared at the file's rate (only its
    // window and FFT are used, and it must outlive the collector's use).
    // The frame arrays are borrowed as well.
    void prepare (const SpectralDenoiser& analysis, int hop, int frameCount, int segmentFrames,
                  const FrameMask& selectedFrames, const std::vector<float>& frameRmsDb,
                  int expectedBlockSize);

    // Appends the next n mono samples (the first call starts at sample 0) and
    // measures every window that now lies inside the buffered samples.
    void addSamples (const float* mono, int n);

    // True once every frame has been passed: the rest of the file holds no
    // more windows to measure.
    bool isDone() const noexcept    { return nextFrame >= frameCount; }

    // Profiles, timeline and level from the sums (empty when fewer than
    // minNoiseFrames frames were used).
    LearnedNoise finish() const;

    int32_t framesUsed = 0;
    int segmentFrames = 400;
    int numSegments = 0;
    std::vector<float> segmentSums;        // numSegments x numBins
    std::vector<float> segmentCounts;      // frames per segment
    std::vector<double> globalSum;         // numBins
    double energySum = 0.0;

private:
    void measureFrame (int frame, int64_t windowStart);
    int64_t windowStartOf (int frame) const noexcept;

    const SpectralDenoiser* analysis = nullptr;
    const FrameMask* selected = nullptr;
    const std::vector<float>* rmsDb = nullptr;
    int hop = 1;
    int frameCount = 0;
    int fftSize = 1024;
    int numBins = 513;
    int nextFrame = 0;                     // next even frame to pass
    int64_t bufferStart = 0;               // file position of buffer[0]
    std::vector<float> buffer;
    SimdFloats windowed, bins;             // fftSize and fftSize + 2 floats
};

// Blends each segment's noise frames with those of the segments within ±9
// (Gaussian weights, sigma 3 segments) and with the whole-file profile,
// weighted as if it were 50 frames at the segment itself.
void blendNoiseTimeline (const std::vector<float>& globalProfile,
                         const std::vector<float>& segmentSums,
                         const std::vector<float>& segmentCounts,
                         int numBins,
                         NoiseProfileTimeline& timeline);

// How deep the noise reduction may cut: the override when it is negative;
// otherwise -24 dB for a very clean recording (speech more than 45 dB over
// the noise) and -30 dB else. Under voice no deeper than nrVoiceFloorMinDb.
// Nothing learned: 0 and 0, the denoiser only delays the signal.
NoiseFloors chooseNoiseFloors (bool learned, float speechLevelDb, float learnedNoiseDb,
                               const EnhanceSettings& settings) noexcept;

//==============================================================================
// The noise-learning stage of renderEnhancedFile, after the analysis pass:
// reports "Learning noise" at 0.20, reads the file once more (high-passed,
// stereo-matrixed, mixed to mono) up to the last window it needs, and
// leaves noiseLearned, learnedNoiseDb, globalNoiseProfile and noiseTimeline
// in the context and noiseFrames, nrFloorDb, nrVoiceFloorDb and tNoise in
// the result. With skipNoiseLearning it reads nothing and learns nothing.
// Ends early only as the context has stopped.
Outcome runNoiseLearning (EngineContext& ctx);
