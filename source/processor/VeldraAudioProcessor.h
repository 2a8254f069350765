#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/Compressor.h"
#include "engine/EnhanceTypes.h"
#include "engine/HiddenFile.h"
#include "engine/HighPassFilter.h"
#include "engine/OversampledLimiter.h"
#include "engine/SoftClipper.h"
#include "engine/SpectralDenoiser.h"
#include "engine/StereoFixer.h"
#include "engine/TubeBrightness.h"
#include "engine/UserChoices.h"
#include "processor/LiveGate.h"
#include "processor/LiveLeveller.h"
#include "processor/MeterLevels.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>

// The state of the enhancement job, stored as an int in
// VeldraAudioProcessor::jobState.
enum class JobState : int
{
    idle = 0,       // nothing started since the file was loaded
    running = 1,    // rendering, or ended but not collected by pollJob yet
    done = 2,       // the last job succeeded; resultFile holds its file
    failed = 3,     // the last job failed; errorText says why
    cancelled = 4   // the last job ended without success after a cancel request
};

// Sets the samples of the block that no recording holds to 0, on every
// channel (silenceImpossibleSamples): the preview plays what the engine reads.
void silenceImpossibleSamples (const juce::AudioSourceChannelInfo& block) noexcept;

// The one audio processor of both deliverables: parameters and programs, the
// loaded source file, the background enhancement job and its result, the
// before/after preview, export, saved state and the audio callback.
//
// Threads: everything except processBlock runs on the message thread. The
// audio thread runs processBlock and never takes `lock`; the job thread runs
// the engine and reports through atomics and `lock`. `lock` is held only while
// the members it guards are copied, assigned or tested.
class VeldraAudioProcessor : public juce::AudioProcessor
{
public:
    class JobThread;

    // The function a job runs; renderEnhancedFile unless a test replaces it.
    // A successful result names the file it placed and its stamp there.
    using RenderFunction = std::function<EnhanceResult (const juce::File& input,
                                                        const juce::File& output,
                                                        const EnhanceSettings& settings,
                                                        ProgressCallback& progress,
                                                        const std::atomic<bool>& cancel,
                                                        LevelCallback& level)>;

    VeldraAudioProcessor();
    ~VeldraAudioProcessor() override;

    //==========================================================================
    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==========================================================================
    // Parameters
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // A raw choice value as an index: rounded half away from zero, clamped to 0..2.
    static int choiceIndex (float rawValue) noexcept;
    int currentTargetIndex() const noexcept;
    int currentOversamplingIndex() const noexcept;

    //==========================================================================
    // The enhancement job
    bool startJob();
    void requestCancel();
    void pollJob();
    void finishJob();
    void pushJobLevels (float inputPeak, float outputPeak);
    JobState getJobState() const noexcept;
    juce::String getStatusText() const;
    juce::String getErrorText() const;
    juce::File getResultFile() const;
    // Whether the result file is still the file the job placed (or the saved
    // state re-attached): one deleted, or another put at its name (a render of
    // another instance on the same source), counts as gone.
    bool hasResultFile() const;
    EnhanceResult getLastResult() const;
    bool resultMatchesSettings() const;
    void setJobOutcome (int state, float newProgress, const juce::String& status, const juce::File& result);

    //==========================================================================
    // Source file, preview and export
    bool loadFile (const juce::File& file, juce::String& error);
    void unloadFile();
    void setLoadedFileInfo (const juce::String& fileName, double sampleRate, int numChannels, juce::int64 lengthSamples);
    void rebuildPreviewSources();
    bool isPreviewReady() const;
    bool startPreview();
    void stopPreview();
    double previewPosition() const;
    bool exportTo (const juce::File& destination, juce::String& error);
    juce::File getLastExportFile() const;
    bool hasUnexportedResult() const;

    //==========================================================================
    // Live chain: preparation and latency
    void prepareLiveChain (double sampleRate, int maxBlockSize, int numChannels);
    int liveLatencySamples (int oversamplingIndex) const;
    int liveLatencyForOversampling (int oversamplingIndex) const;

    // The clipper knee follower's value after a live block with this peak
    // (linear, after the make-up gain); the knee sits 1.775 dB below it.
    static float nextKneeFollowerDb (float followerDb, float blockPeak, int numSamples, double sampleRate) noexcept;

    //==========================================================================
    // Members, in the order they are built. Public: the editor and the
    // standalone application read several of them directly.
    juce::AudioProcessorValueTreeState apvts;
    MeterLevels meterLevels;
    std::atomic<float>* targetParam = nullptr;
    std::atomic<float>* oversamplingParam = nullptr;
    int currentProgram = 0;

    // Live chain (audio thread between prepareToPlay and releaseResources).
    // The clipper and limiter exist once per Quality (factor 1, 2, 4); all
    // three are prepared together so that a Quality change only resets the
    // one taken into use.
    double liveSampleRate = 48000.0;
    int liveNumChannels = 2;
    int liveBlockSize = 512;
    int liveOversamplingIndex = -1;
    HighPassFilter liveHighPass;
    StereoFixer liveStereoFixer;
    LiveLeveller liveLeveller;
    SpectralDenoiser liveDenoiser;
    Compressor liveCompressor;
    LiveGate liveGate;
    std::array<SoftClipper, qualityChoices.size()> liveClippers;
    TubeBrightness liveTube;
    std::array<OversampledLimiter, qualityChoices.size()> liveLimiters;
    float liveKneeFollowerDb = -20.0f;
    juce::AudioBuffer<float> previewScratch;

    // The loaded source file; written only as a whole.
    juce::File inputFile;
    double inputSampleRate = 0.0;
    int inputNumChannels = 0;
    juce::int64 inputLengthSamples = 0;
    bool fileLoaded = false;

    // The job.
    std::unique_ptr<JobThread> job;
    std::atomic<int> jobState { static_cast<int> (JobState::idle) };
    std::atomic<float> progress { 0.0f };
    std::atomic<bool> cancelRequested { false };

    // Guards the texts, the result bookkeeping and lastExportFile.
    juce::CriticalSection lock;
    juce::String statusText;
    juce::String errorText;
    juce::File resultFile;
    FileStamp resultStamp;   // resultFile as it was placed
    int resultTarget = -1;   // settings the result was rendered with, -1 when none
    int resultOs = -1;
    EnhanceResult lastResult;

    bool isStandalone = false;
    bool canPlayPreview = true;
    juce::File workFolder;
    juce::File lastExportFile;   // guarded by lock

    // Preview.
    juce::AudioFormatManager formatManager;
    juce::TimeSliceThread previewThread { "VELDRA preview" };
    std::unique_ptr<juce::AudioFormatReaderSource> originalSource;
    std::unique_ptr<juce::AudioFormatReaderSource> enhancedSource;
    juce::AudioTransportSource originalTransport;
    juce::AudioTransportSource enhancedTransport;
    std::atomic<bool> previewPlaying { false };
    std::atomic<bool> listenEnhanced { true };
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> prepared { false };
    // Crossfade position, 0 source .. 1 enhanced. The audio thread moves it;
    // startPreview sets it before raising previewPlaying.
    std::atomic<float> previewMix { 1.0f };

    // The engine call a job makes. Tests replace it to drive the job quickly.
    RenderFunction renderFunction;

    // The system calls through which an export writes and places its file.
    // Tests replace them to fail as storage can.
    FileCalls* exportCalls = &FileCalls::system();

private:
    static constexpr int previewReadAheadSamples = 65536;

    static bool transportHasFinished (const juce::AudioTransportSource& transport);
    bool isHostPlayingNow();
    void renderPreviewBlock (juce::AudioBuffer<float>& buffer, int numSamples);
    void processLiveBlock (juce::AudioBuffer<float>& buffer, int numSamples, int oversamplingIndex, int targetIndex);
    void selectLiveVariant (int oversamplingIndex);
    void updateLiveThresholds (int oversamplingIndex, int targetIndex);
    void followClipperKnee (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples, SoftClipper& clipper);

    void haltPreview();
    void detachPreviewSources();
    void attachSource (juce::AudioTransportSource& transport, juce::AudioFormatReaderSource& source);
    std::unique_ptr<juce::AudioFormatReaderSource> makeReaderSource (const juce::File& file,
                                                                     const FileStamp* mustBe = nullptr);
    FileStamp stampOfReattachableResult (const juce::File& result);
    void reattachResult (const juce::File& result, const FileStamp& stamp, int target, int oversampling);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeldraAudioProcessor)
};

// Runs the engine for one job on the "VELDRA enhance" thread. Each object runs
// once; the processor deletes it only after stopThread has returned for it.
class VeldraAudioProcessor::JobThread : public juce::Thread
{
public:
    JobThread (VeldraAudioProcessor& owner,
               const juce::File& inputFile,
               const juce::File& outputFile,
               const EnhanceSettings& settings,
               RenderFunction render,
               int targetIndex,
               int oversamplingIndex);
    ~JobThread() override;

    void run() override;

    VeldraAudioProcessor& owner;
    juce::File inputFile;
    juce::File outputFile;
    EnhanceSettings settings;
    EnhanceResult jobResult;
    std::atomic<bool> finished { false };

    // What the result will have been rendered with; it becomes the result's
    // bookkeeping only when the job succeeds.
    RenderFunction render;
    int targetIndex = -1;
    int oversamplingIndex = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JobThread)
};
