#pragma once

#include "FileStamp.h"
#include "UserChoices.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

// The records that cross the engine's boundary: what the caller asks for,
// what the engine measured and decided, and the reporting callbacks.

class FileCalls;

// Told the path of the hidden file the output is written to, just before that
// file is made, so that a caller who has to stop at once can still remove it.
using TemporaryFileCallback = std::function<void (const juce::File&)>;

// What renderEnhancedFile makes of the file.
enum class EngineMode : int32_t
{
    full,               // analysis, noise learning, measuring and the whole chain
    levellingOnly       // high-pass, stereo repair and levelling, in one pass
};

struct EnhanceSettings
{
    // From the user's choices (UserChoices.h), by default "-3 dB" and "Ultra":
    // the true-peak ceiling, and the oversampling of the clipper and limiter.
    float ceilingDb = targetChoices[defaultTargetIndex].ceilingDb;
    int32_t oversamplingFactor = qualityChoices[defaultQualityIndex].oversamplingFactor;
    float nrFloorOverrideDb = 0.0f;     // < 0 forces the noise-reduction floor
    float nrVoiceFloorMinDb = -20.0f;
    float voiceMarginDb = 3.0f;
    int32_t voiceHangoverMs = 50;
    int32_t voiceReleaseMs = 50;
    bool gateOpensOnWords = true;
    int32_t minWordMs = 30;
    float noiseOverestimate = 1.2f;
    float gateRangeDefaultDb = -22.0f;
    float gateAbovePauseDb = 6.0f;
    int32_t gatePreOpenMs = 80;
    int32_t gateHoldMs = 300;
    int32_t gateGapFillMs = 500;
    int32_t gateReleaseMs = 200;
    int32_t readBlockSamples = 32768;
    EngineMode engineMode = EngineMode::full;
    bool skipNoiseLearning = false;
    bool compressorOff = false;
    bool gateOff = false;
    bool skipStereoAnalysis = false;
    bool clipperOff = false;
    bool tubeOff = false;
    float clipDriveDb = 1.0f;
    juce::File gateCurveDumpPath;
    juce::File speechMaskDumpPath;
    TemporaryFileCallback onTemporaryFile;   // told each hidden file (the output's, the dumps') before it is made; may be empty
    FileCalls* outputCalls = nullptr;        // the system calls the output is written with; the system's own when null
};

struct EnhanceResult
{
    // The error text of a call that stopped at the cancel flag.
    static constexpr const char* cancelledText = "Cancelled";

    // The error text for an input file that is not there.
    static constexpr const char* inputMissingText = "The file does not exist";

    bool ok = false;
    juce::String error;
    juce::File output;
    FileStamp outputStamp;      // the output as it was put in place
    double sampleRate = 0.0;
    int32_t channels = 0;
    int64_t lengthSamples = 0;
    float noiseFloorDb = 0.0f;
    float speechLevelDb = 0.0f;
    float levelTargetDb = 0.0f;
    float speechActivePct = 0.0f;
    float nrFloorDb = 0.0f;
    float nrVoiceFloorDb = 0.0f;
    float voiceMapPct = 0.0f;
    float gateOpenDb = 0.0f;
    float gateCloseDb = 0.0f;
    float gateRangeDb = 0.0f;
    float lowestWordPeakDb = 0.0f;
    float pauseLevelDb = 0.0f;
    float compThresholdDb = 0.0f;
    float normGainDb = 0.0f;
    float stereoExtraDb = 0.0f;
    bool stereoFixActive = false;
    bool stereoFlip = false;
    float stereoCorr = 1.0f;
    float stereoBalanceDb = 0.0f;
    float stereoFold = 0.0f;
    float stereoWidth = 1.0f;
    float stereoSideToMidDb = -100.0f;
    std::array<float, 4> stereoMatrix { 1.0f, 0.0f, 0.0f, 1.0f };
    float clipKneeDb = 0.0f;
    float clipMaxReductionDb = 0.0f;
    float clipResidualDb = -200.0f;
    float clipActivePct = 0.0f;
    float outputCeilingDb = 0.0f;
    float limiterCeilingDb = 0.0f;
    double tStereo = 0.0;
    int32_t noiseFrames = 0;
    int32_t wordSegments = 0;
    int32_t latencySamples = 0;
    double tAnalysis = 0.0;
    double tNoise = 0.0;
    double tPass2 = 0.0;
    double tPass3 = 0.0;
    double tTotal = 0.0;
    bool outputIsRF64 = false;
};

// progress (0..1) and the current stage text
using ProgressCallback = std::function<void (float, const juce::String&)>;

// linear input and output peaks of one rendered block
using LevelCallback = std::function<void (float, float)>;

// The whole result as one line of JSON.
juce::String resultToJson (const EnhanceResult& result);
