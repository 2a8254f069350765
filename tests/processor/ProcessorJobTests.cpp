/*
 * Follows an enhancement job through the processor: startJob runs renderFunction on a thread of
 * its own, and the outcome takes effect only when pollJob, or saving the state, collects it. Some
 * tests use a fake renderer steered through its shared state; others run the real engine on files
 * in a scratch folder, partly with wrappers that disturb the disk or the source in mid-render. A
 * file must be loaded before a start, and a finished job collected before the next one. The last
 * fixture has other files take the result's name and checks who may still claim it.
 */
#include "ProcessorTestSupport.h"

#include "engine/Enhancer.h"
#include "engine/OutputFile.h"
#include "ui/VeldraAudioProcessorEditor.h"

#include <cstdio>

#if JUCE_LINUX || JUCE_MAC
 #include "support/FaultyFileCalls.h"

 #include <sys/stat.h>
#endif

using namespace processor_test;

namespace
{
class ProcessorJob : public FakeRenderTest
{
protected:
    // Held by pointer so that a test can destroy the processor while a job runs, or put another in
    // its place.
    std::unique_ptr<VeldraAudioProcessor> processor = std::make_unique<VeldraAudioProcessor>();

    void SetUp() override
    {
        // Set before any start, so that a test which does not choose another renderer never
        // reaches the engine.
        processor->renderFunction = fake.function();
        ASSERT_TRUE (writeToneWav (source));
        juce::String error;
        ASSERT_TRUE (processor->loadFile (source, error)) << error;
    }

    // Returns with the job collected, so a test can check the final state right after it.
    void runToCompletion() { startAndCollect (*processor); }

    // A sentence spoken at 48 kHz, mono, half a second into faint room
    // noise that lasts a second longer than the speech.
    static bool writeSpokenRecording (const juce::File& file)
    {
        constexpr double rate = 48000.0;
        const auto spoken = fixtures::speech ("The quick brown fox jumps over the lazy dog.", rate);
        // One second longer than the speech, which starts at sample 24000, so 24000 samples of
        // noise alone are left at each end.
        juce::AudioBuffer<float> recording (1, spoken.getNumSamples() + static_cast<int> (rate));
        // A new AudioBuffer does not clear its memory, and noise and speech are added on top of
        // what is there.
        recording.clear();
        fixtures::addNoise (recording, -60.0f);
        fixtures::mixIn (recording, spoken, static_cast<int> (0.5 * rate), 0.5f);
        return fixtures::writeWav (file, recording, rate);
    }
};
} // namespace

TEST_F (ProcessorJob, StartNeedsALoadedFile)
{
    // The fixture's processor already has a file, so this test needs one of its own.
    VeldraAudioProcessor empty;
    // With a renderer in place, the missing file is the only reason left to refuse the start.
    empty.renderFunction = fake.function();
    EXPECT_FALSE (empty.startJob());
    EXPECT_EQ (empty.getJobState(), JobState::idle);
    EXPECT_EQ (empty.job, nullptr);
    // A refused start is not a failed job: the state stays idle and no text appears.
    EXPECT_EQ (empty.getStatusText(), "");
}

TEST_F (ProcessorJob, RunsReportsAndIsCollectedAsDone)
{
    // Both settings leave their defaults, 1 and 2, so the checks at the end show that the job took
    // the current values.
    setChoice (*processor, "target", 0);
    setChoice (*processor, "oversampling", 1);
    // The fake stays inside the render until this is cleared, so the running state can be looked
    // at without racing the job.
    fake.shared->hold = true;

    ASSERT_TRUE (processor->startJob());
    EXPECT_EQ (processor->getJobState(), JobState::running);
    ASSERT_TRUE (fake.waitUntilHolding());

    // While it runs: progress and stage text from the engine, meters fed by
    // its levels, and the job refuses a second start and a new file.
    EXPECT_FLOAT_EQ (processor->progress.load(), 0.5f);
    EXPECT_EQ (processor->getStatusText(), "Enhancing");
    EXPECT_FLOAT_EQ (processor->meterLevels.outPeak[1].load(), 0.25f);
    EXPECT_FALSE (processor->startJob());
    juce::String error;
    EXPECT_FALSE (processor->loadFile (source, error));
    EXPECT_EQ (error, "Wait for the current job to finish");
    EXPECT_EQ (processor->getJobState(), JobState::running);

    fake.shared->hold = false;
    ASSERT_TRUE (pollUntilCollected (*processor));

    EXPECT_EQ (processor->getJobState(), JobState::done);
    EXPECT_EQ (processor->getStatusText(), "Enhanced");
    EXPECT_EQ (processor->getErrorText(), "");
    // The fake reported 0.5 while it was held; a job collected as done shows the full 1.
    EXPECT_FLOAT_EQ (processor->progress.load(), 1.0f);
    EXPECT_EQ (processor->getResultFile(), scratch.file ("talk_VELDRA.wav"));
    EXPECT_TRUE (processor->getResultFile().existsAsFile());
    EXPECT_TRUE (processor->getLastResult().ok);
    // Collecting also removes the job object, which makes room for the next start.
    EXPECT_EQ (processor->job, nullptr);
    EXPECT_TRUE (processor->isPreviewReady());

    // The engine got the two settings of the parameters and the fixed rest.
    EXPECT_FLOAT_EQ (fake.shared->settings.ceilingDb, -0.3f);
    EXPECT_EQ (fake.shared->settings.oversamplingFactor, 2);
    EXPECT_EQ (fake.shared->settings.engineMode, EngineMode::full);
    // No parameter covers the read block, so it keeps the default of EnhanceSettings.
    EXPECT_EQ (fake.shared->settings.readBlockSamples, EnhanceSettings().readBlockSamples);
    EXPECT_EQ (fake.shared->requestedOutput, scratch.file ("talk_VELDRA.wav"));
}

TEST_F (ProcessorJob, RawParameterValuesAreRoundedToChoices)
{
    struct Case
    {
        float target;
        float oversampling;
        float ceilingDb;
        int factor;
    };

    // The choices round first and are then looked up: target 1.6 becomes index 2, a ceiling of -6
    // dB, and quality 0.4 becomes index 0, factor 1. Quality 1.5 becomes index 2, factor 4, while
    // 1.49 stays at index 1, factor 2.
    const Case cases[] = {
        { 1.6f, 0.4f, -6.0f, 1 },
        { 0.4f, 1.5f, -0.3f, 4 },
        { 1.0f, 1.49f, -3.0f, 2 },
    };

    for (const auto& c : cases)
    {
        // Written straight into the raw values, so fractions arrive that setting a choice by its
        // index would not produce.
        processor->targetParam->store (c.target);
        processor->oversamplingParam->store (c.oversampling);
        runToCompletion();
        EXPECT_FLOAT_EQ (fake.shared->settings.ceilingDb, c.ceilingDb) << c.target;
        EXPECT_EQ (fake.shared->settings.oversamplingFactor, c.factor) << c.oversampling;
    }
}

TEST_F (ProcessorJob, AFinishedJobStaysRunningUntilCollected)
{
    ASSERT_TRUE (processor->startJob());
    // The thread is done here but nothing has polled yet, which is the gap this test is about.
    ASSERT_TRUE (waitUntilJobFinished (*processor));

    EXPECT_EQ (processor->getJobState(), JobState::running);
    // A new start is refused as well, since it would drop an outcome that nobody has collected.
    EXPECT_FALSE (processor->startJob());

    processor->pollJob();
    EXPECT_EQ (processor->getJobState(), JobState::done);
}

TEST_F (ProcessorJob, ResultMatchesTheSettingsItWasRenderedWith)
{
    EXPECT_FALSE (processor->resultMatchesSettings()) << "nothing rendered yet";
    // Rendered with the defaults, target 1 and quality 2.
    runToCompletion();
    EXPECT_TRUE (processor->resultMatchesSettings());

    setChoice (*processor, "target", 2);
    EXPECT_FALSE (processor->resultMatchesSettings());
    // Going back to the old choice makes the result fit again: the current indices are compared
    // with the stored ones, and a change in between is not remembered.
    setChoice (*processor, "target", 1);
    EXPECT_TRUE (processor->resultMatchesSettings());
    setChoice (*processor, "oversampling", 0);
    EXPECT_FALSE (processor->resultMatchesSettings());
}

TEST_F (ProcessorJob, CancelKeepsThePreviousResult)
{
    runToCompletion();
    const auto previous = processor->getResultFile();
    ASSERT_TRUE (previous.existsAsFile());

    // Another target than the first render's 1, so the bookkeeping checked below shows which job
    // it belongs to.
    setChoice (*processor, "target", 0);
    fake.shared->hold = true;
    ASSERT_TRUE (processor->startJob());
    ASSERT_TRUE (fake.waitUntilHolding());
    // The fake is still holding and is not released, so the render ends through this request.
    processor->requestCancel();
    ASSERT_TRUE (pollUntilCollected (*processor));

    EXPECT_TRUE (fake.shared->sawCancel.load());
    EXPECT_EQ (processor->getJobState(), JobState::cancelled);
    EXPECT_EQ (processor->getStatusText(), "Cancelled");
    // A cancelled job fills the error text too, not only the status line.
    EXPECT_EQ (processor->getErrorText(), "Cancelled");
    EXPECT_EQ (processor->getResultFile(), previous);
    EXPECT_EQ (processor->getLastResult().error, "Cancelled");

    // The bookkeeping still describes the file that exists, rendered at
    // "-3 dB", not the cancelled job's "0 dB".
    EXPECT_EQ (processor->resultTarget, 1);
    EXPECT_FALSE (processor->resultMatchesSettings());
    setChoice (*processor, "target", 1);
    EXPECT_TRUE (processor->resultMatchesSettings());
}

TEST_F (ProcessorJob, FailureShowsTheEngineTextAndKeepsTheResultThatExists)
{
    runToCompletion();
    const auto previous = processor->getResultFile();

    // The failing job runs at quality 0 and the kept result was made at 2, so storing the failed
    // job's settings would be noticed.
    setChoice (*processor, "oversampling", 0);
    fake.shared->failure = "No speech found in this file";
    runToCompletion();

    EXPECT_EQ (processor->getJobState(), JobState::failed);
    EXPECT_EQ (processor->getStatusText(), "No speech found in this file");
    EXPECT_EQ (processor->getErrorText(), "No speech found in this file");
    EXPECT_FALSE (processor->getLastResult().ok);
    EXPECT_EQ (processor->getLastResult().error, "No speech found in this file");
    EXPECT_EQ (processor->getResultFile(), previous);
    EXPECT_EQ (processor->resultOs, 2);
    // The earlier file is kept, but after a failure at other settings it is not offered for
    // preview.
    EXPECT_FALSE (processor->isPreviewReady());
}

TEST_F (ProcessorJob, AFailedJobThatRemovedThePreviousResultLeavesNoResult)
{
    runToCompletion();
    fake.shared->failure = "Write failed (disk full?)";
    // The fake now deletes the output as it fails, so the file of the first run is gone when the
    // job is collected.
    fake.shared->removeOutputOnFailure = true;
    runToCompletion();

    EXPECT_EQ (processor->getJobState(), JobState::failed);
    EXPECT_EQ (processor->getResultFile(), juce::File());
    // No choice has the index -1, so without a result the settings cannot match by chance.
    EXPECT_EQ (processor->resultTarget, -1);
    EXPECT_EQ (processor->resultOs, -1);
    EXPECT_FALSE (processor->resultMatchesSettings());
}

TEST_F (ProcessorJob, ASourceGoneSinceItWasLoadedIsToldMissing)
{
    // Deleted, renamed away, or a folder of its name in its place: the job
    // fails at once with the reason, in the plug-in and in the standalone,
    // without calling the engine, and the result that exists stays.
    struct Case
    {
        const char* name;
        // Returns whether the file operation worked, so a row whose setup failed stops there and
        // does not test the wrong thing.
        std::function<bool (const juce::File&)> takeAway;
        bool standalone;
    };

    const Case cases[] = {
        { "deleted", [] (const juce::File& f) { return f.deleteFile(); }, false },
        { "renamed away", [] (const juce::File& f) { return f.moveFileTo (f.getSiblingFile ("moved.wav")); }, true },
        { "a folder in its place", [] (const juce::File& f) { return f.deleteFile() && f.createDirectory().wasOk(); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Clears what an earlier row left behind, such as moved.wav. Deleting recursively removes
        // a plain file as well as a folder, so the rows can stand in any order.
        scratch.file ("moved.wav").deleteFile();
        source.deleteRecursively();
        ASSERT_TRUE (writeToneWav (source));

        VeldraAudioProcessor local;
        local.renderFunction = fake.function();
        local.isStandalone = c.standalone;
        // The standalone renders into this folder, while the plug-in has none and renders beside
        // the source.
        local.workFolder = c.standalone ? scratch.file ("work") : juce::File();
        juce::String error;
        ASSERT_TRUE (local.loadFile (source, error)) << error;
        // The first run succeeds and provides the earlier result that the failure below must not
        // touch.
        startAndCollect (local);
        ASSERT_EQ (local.getJobState(), JobState::done) << local.getErrorText();
        const auto previous = local.getResultFile();

        ASSERT_TRUE (c.takeAway (source));
        // The fake is shared by all rows and its count keeps growing, so only the difference
        // across the second start tells whether the engine was called.
        const int calls = fake.shared->calls;
        startAndCollect (local);

        EXPECT_EQ (fake.shared->calls, calls);
        EXPECT_EQ (local.getJobState(), JobState::failed);
        EXPECT_EQ (local.getErrorText(), "The file does not exist");
        EXPECT_EQ (local.getStatusText(), "The file does not exist");
        EXPECT_EQ (local.getResultFile(), previous);
        EXPECT_TRUE (previous.existsAsFile());
    }
}

TEST_F (ProcessorJob, OutcomeFollowsTheCancelFlag)
{
    // A failure that arrives while a cancel was requested counts as
    // cancelled whatever its text; a success after a late cancel counts.
    struct Case
    {
        const char* failure;
        JobState outcome;
    };

    // An empty failure text lets the fake succeed.
    const Case cases[] = { { "Write failed (disk full?)", JobState::cancelled }, { "", JobState::done } };

    for (const auto& c : cases)
    {
        fake.shared->failure = c.failure;
        ASSERT_TRUE (processor->startJob());
        // Waits for the thread to end but does not collect, so the cancel below comes after the
        // render's outcome is settled and before pollJob judges it.
        ASSERT_TRUE (waitUntilJobFinished (*processor));
        // Accepted although the render is over, because an uncollected job still counts as
        // running.
        processor->requestCancel();
        processor->pollJob();
        EXPECT_EQ (processor->getJobState(), c.outcome) << c.failure;
    }
}

#if JUCE_LINUX || JUCE_MAC
TEST_F (ProcessorJob, ACancelWhileTheResultGoesToDiskKeepsTheEarlierResult)
{
    // Cancel pressed, in the plug-in or the program, while the job waits for
    // the disk to take the finished file (seconds on a slow or network
    // disk): the job ends cancelled, and the earlier result stays.
    const auto speech = scratch.file ("speech.wav");
    ASSERT_TRUE (writeSpokenRecording (speech));

    struct Case { const char* what; bool standalone; };
    const Case cases[] = { { "plug-in, beside the source", false }, { "program, in its work folder", true } };

    for (const auto& c : cases)
    {
        VeldraAudioProcessor p;
        p.isStandalone = c.standalone;
        p.workFolder = c.standalone ? scratch.file ("work") : juce::File();
        juce::String error;
        ASSERT_TRUE (p.loadFile (speech, error)) << error;

        // The renderer captures this pointer by reference and reads it at each render. It is null
        // for the first one, which makes the earlier result, and points to the holding calls for
        // the second.
        fixtures::FaultyCalls* calls = nullptr;
        p.renderFunction = [&calls] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                                     ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
        {
            // The settings arrive const, so the mode and the file calls are changed in a copy.
            auto levelling = settings;
            levelling.engineMode = EngineMode::levellingOnly;
            levelling.outputCalls = calls;
            return renderEnhancedFile (input, output, levelling, progress, cancel, level);
        };

        startAndCollect (p);
        ASSERT_EQ (p.getJobState(), JobState::done) << c.what << ": " << p.getErrorText();
        const auto earlier = p.getResultFile();
        juce::MemoryBlock earlierBytes;
        ASSERT_TRUE (earlier.loadFileAsData (earlierBytes)) << c.what;
        // Keeps the file's inode number, which tells the same file from a new one put at its name.
        struct stat earlierInfo {};
        ::stat (earlier.getFullPathName().toRawUTF8(), &earlierInfo);

        // The next job's fsync is held until Cancel has been pressed.
        fixtures::FaultyCalls holding;
        // The first flag tells the test that the engine has reached the sync, the second lets the
        // sync go on.
        std::atomic<bool> syncing { false }, released { false };
        holding.duringSync = [&] { syncing = true; waitUntil ([&] { return released.load(); }, 60000); };
        calls = &holding;

        ASSERT_TRUE (p.startJob()) << c.what;
        ASSERT_TRUE (waitUntil ([&] { return syncing.load(); }, 60000)) << c.what;
        // Requested before the sync is released, so the flag is already set when the engine goes
        // on.
        p.requestCancel();
        released = true;
        ASSERT_TRUE (pollUntilCollected (p, 60000)) << c.what;

        EXPECT_EQ (p.getJobState(), JobState::cancelled) << c.what;
        EXPECT_EQ (p.getStatusText(), "Cancelled") << c.what;
        EXPECT_EQ (p.getResultFile(), earlier) << c.what;

        // The same file, not a new one of the same name and bytes.
        juce::MemoryBlock afterBytes;
        struct stat afterInfo {};
        EXPECT_TRUE (earlier.loadFileAsData (afterBytes) && afterBytes == earlierBytes) << c.what;
        EXPECT_TRUE (::stat (earlier.getFullPathName().toRawUTF8(), &afterInfo) == 0 && afterInfo.st_ino == earlierInfo.st_ino) << c.what;
        // The job's unfinished output must be gone as well, not left hidden beside the result.
        EXPECT_EQ (fixtures::countHiddenFiles (earlier.getParentDirectory()), 0) << c.what;
    }
}
#endif

TEST_F (ProcessorJob, CancelWhileIdleDoesNothingAndStartClearsTheFlag)
{
    // A cancel without a job is not remembered, so it cannot reach the next one.
    processor->requestCancel();
    EXPECT_FALSE (processor->cancelRequested.load());

    // Set directly, because requestCancel ignores the call while idle; this stands for a flag left
    // over from earlier.
    processor->cancelRequested = true;
    runToCompletion();
    EXPECT_EQ (processor->getJobState(), JobState::done);
}

TEST_F (ProcessorJob, StandaloneRendersIntoItsWorkFolder)
{
    // The source is FLAC but the result is a WAV file: talk.flac becomes talk_VELDRA.wav.
    const auto flac = scratch.file ("talk.flac");
    {
        juce::FlacAudioFormat format;
        auto stream = std::make_unique<juce::FileOutputStream> (flac);
        // The writer takes over the stream only if it could be created, so the unique_ptr lets go
        // of it after the check for null. The inner block then destroys the writer, which finishes
        // the file before it is loaded.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        writer->writeFromAudioSampleBuffer (fixtures::tone (48000.0, 1, 4800, 440.0, 0.2f), 0, 4800);
    }

    processor->isStandalone = true;
    processor->workFolder = scratch.file ("work");
    juce::String error;
    ASSERT_TRUE (processor->loadFile (flac, error)) << error;

    // The work folder is made again when it has vanished.
    ASSERT_FALSE (processor->workFolder.exists());
    runToCompletion();
    EXPECT_EQ (fake.shared->requestedOutput, scratch.file ("work").getChildFile ("talk_VELDRA.wav"));
    EXPECT_EQ (processor->getResultFile(), fake.shared->requestedOutput);
    // Nothing has been exported since the render, so the result in the work folder still counts as
    // unsaved by the user.
    EXPECT_TRUE (processor->hasUnexportedResult());
}

TEST_F (ProcessorJob, SavingStateCollectsAFinishedJob)
{
    ASSERT_TRUE (processor->startJob());
    // The job is finished but never polled in this test, so the result can get into the state only
    // if saving collects it.
    ASSERT_TRUE (waitUntilJobFinished (*processor));

    juce::MemoryBlock state;
    processor->getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize()));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("result"), scratch.file ("talk_VELDRA.wav").getFullPathName());
    // The defaults, target 1 and quality 2, are stored with the path, so that a reopened session
    // knows what the file was rendered with.
    EXPECT_EQ (xml->getIntAttribute ("resultTarget"), 1);
    EXPECT_EQ (xml->getIntAttribute ("resultOs"), 2);
    EXPECT_EQ (processor->getJobState(), JobState::done);
}

TEST_F (ProcessorJob, DestroyingTheProcessorStopsARunningJob)
{
    // Never released in this test: the render can end only through the cancel that the destructor
    // requests.
    fake.shared->hold = true;
    ASSERT_TRUE (processor->startJob());
    ASSERT_TRUE (fake.waitUntilHolding());
    // Both threads must have been seen first; otherwise their absence at the end would prove
    // nothing.
    ASSERT_TRUE (waitForThreadNamed ("VELDRA enhance"));
    ASSERT_TRUE (waitForThreadNamed ("VELDRA preview"));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Runs the destructor on this thread, which has to cancel the job and wait for both threads
    // before it returns.
    processor.reset();
    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_TRUE (fake.shared->sawCancel.load());
    EXPECT_LT (elapsedMs, 5000.0);
    EXPECT_FALSE (threadNames().contains ("VELDRA enhance"));
    EXPECT_FALSE (threadNames().contains ("VELDRA preview"));
}

//==============================================================================
// The real engine behind the job.

TEST_F (ProcessorJob, EngineFailureArrivesAsAFailedJob)
{
    const auto lowRate = scratch.file ("low.wav");
    // A WAV file at 7999 Hz still loads, so the refusal comes from the engine during the job and
    // not from loadFile.
    ASSERT_TRUE (writeToneWav (lowRate, 7999.0, 1));
    juce::String error;
    ASSERT_TRUE (processor->loadFile (lowRate, error)) << error;

    // Replaces the fake of SetUp with the real engine.
    processor->renderFunction = renderEnhancedFile;
    runToCompletion();

    EXPECT_EQ (processor->getJobState(), JobState::failed);
    EXPECT_EQ (processor->getStatusText(), "The file is empty or has an unsupported sample rate");
    EXPECT_EQ (processor->getErrorText(), "The file is empty or has an unsupported sample rate");
    EXPECT_FALSE (processor->getLastResult().ok);
    // There was no earlier render, so after the failure there is no result at all.
    EXPECT_EQ (processor->getResultFile(), juce::File());
    EXPECT_FALSE (scratch.file ("low_VELDRA.wav").exists());
}

TEST_F (ProcessorJob, RealEngineRendersThroughTheJob)
{
    // Speech with room noise, two channels. The engine runs in its levelling
    // mode here, which keeps the render short; the job around it is the same
    // for every mode.
    constexpr double rate = 48000.0;
    const auto spoken = fixtures::speech ("The quick brown fox jumps over the lazy dog.", rate);
    // 0.3 seconds are 14400 samples; the recording has that much noise alone before the speech and
    // again after it.
    const int lead = static_cast<int> (0.3 * rate);
    juce::AudioBuffer<float> recording (2, spoken.getNumSamples() + 2 * lead);
    recording.clear();
    fixtures::addNoise (recording, -60.0f);
    fixtures::mixIn (recording, spoken, lead, 0.5f);
    const auto speech = scratch.file ("speech.wav");
    ASSERT_TRUE (fixtures::writeWav (speech, recording, rate));
    juce::String error;
    ASSERT_TRUE (processor->loadFile (speech, error)) << error;

    processor->renderFunction = [] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                                    ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
    {
        // Only the mode differs from what the processor passed on; the ceiling and the
        // oversampling remain as the job set them.
        auto levelling = settings;
        levelling.engineMode = EngineMode::levellingOnly;
        return renderEnhancedFile (input, output, levelling, progress, cancel, level);
    };

    runToCompletion();

    ASSERT_EQ (processor->getJobState(), JobState::done) << processor->getErrorText();
    EXPECT_EQ (processor->getStatusText(), "Enhanced");
    const auto result = processor->getResultFile();
    EXPECT_EQ (result, scratch.file ("speech_VELDRA.wav"));
    const auto rendered = fixtures::readAudio (result);
    EXPECT_EQ (rendered.bitsPerSample, 24);
    EXPECT_EQ (rendered.sampleRate, rate);
    EXPECT_EQ (rendered.buffer.getNumChannels(), 2);
    // The render has to be exactly as long as the source, so no delay of the processing may add or
    // cut samples.
    EXPECT_EQ (rendered.buffer.getNumSamples(), recording.getNumSamples());
    // Measured over the speech alone, so a file of the right format that holds only silence would
    // still fail.
    EXPECT_GT (fixtures::rmsDb (rendered.buffer, lead, spoken.getNumSamples()), -40.0f);
    EXPECT_TRUE (processor->isPreviewReady());
}

#if JUCE_LINUX || JUCE_MAC
TEST_F (ProcessorJob, AResultThatCannotBeWrittenFailsTheJobWithItsTextAndKeepsTheEarlierResult)
{
    // The job runs in the host's process, whose signal handling the plug-in
    // leaves alone: a file size limit (SIGXFSZ at its default, which would
    // end the host) must end only the job. A source whose result's name is
    // longer than a file system takes (246 bytes + "_VELDRA.wav") is refused
    // before the engine reads any audio.
    const auto longName = fixtures::repeatToBytes ({}, "a", 246) + ".wav";

    // The last field tells how far the engine gets and whether an earlier result can exist. In the
    // second row the source name has 246 + 4 = 250 bytes and fits, while the result's has 246 + 11
    // = 257, over the usual limit of 255.
    struct Case { const char* what; juce::String source; rlim_t fileSizeLimit; const char* error; bool readsAudio; };
    const Case cases[] = {
        { "a file size limit of 64 KiB", "speech.wav", 65536, "Write failed (file too large)", true },
        { "a source name of 246 bytes", longName, RLIM_INFINITY, "Cannot write the output file (its name is too long)", false },
    };

    for (const auto& c : cases)
    {
        const auto speech = scratch.file (c.source);
        ASSERT_TRUE (writeSpokenRecording (speech)) << c.what;
        juce::String error;
        ASSERT_TRUE (processor->loadFile (speech, error)) << c.what << ": " << error;
        const auto earlier = makeOutputFile (speech);
        // For the long name this file cannot be created, which is why the check below expects to
        // read an empty text in that row.
        earlier.replaceWithText ("the earlier result");

        // Shared because the processor keeps the render function beyond this round of the loop.
        auto reports = std::make_shared<std::atomic<int>> (0);
        processor->renderFunction = [reports] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                                               ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
        {
            // Counts the engine's reports and passes them on, so the processor still sees its
            // progress.
            ProgressCallback counting = [&] (float value, const juce::String& stage) { ++*reports; progress (value, stage); };
            return renderEnhancedFile (input, output, settings, counting, cancel, level);
        };

        {
            // The limit holds for the whole process, so it is set only after the source is written
            // and is lifted before the checks.
            fixtures::ScopedFileSizeLimit limit (c.fileSizeLimit);
            // Waits for the collected job inside the scope, so all of its writing happens under
            // the limit.
            runToCompletion();
        }

        EXPECT_EQ (processor->getJobState(), JobState::failed) << c.what;
        EXPECT_EQ (processor->getErrorText(), c.error) << c.what;
        // Progress reports stand for the engine having started on the audio; the refused name must
        // not produce a single one.
        EXPECT_EQ (reports->load() > 0, c.readsAudio) << c.what;
        EXPECT_EQ (earlier.loadFileAsString(), c.readsAudio ? "the earlier result" : "") << c.what;
        EXPECT_EQ (fixtures::countHiddenFiles (scratch.getFolder()), 0) << c.what;
    }
}
#endif

TEST_F (ProcessorJob, AWorkFolderDeletedWhileTheResultIsWrittenIsToldAndLeavesNothing)
{
    const auto speech = scratch.file ("speech.wav");
    ASSERT_TRUE (writeSpokenRecording (speech));

    processor->isStandalone = true;
    processor->workFolder = scratch.file ("work");
    juce::String error;
    ASSERT_TRUE (processor->loadFile (speech, error)) << error;

    // The folder goes, hidden file and all, once the render pass has begun
    // writing, as when the system's cleaner empties the temporary folder.
    const auto workFolder = processor->workFolder;
    // The folder is captured by value, since the function runs on the job's thread and the
    // processor's member should not be read from there.
    processor->renderFunction = [workFolder] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                                              ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
    {
        // Set only when the deletion worked, so a failed attempt is repeated at the next report
        // and a successful one is not.
        bool deleted = false;
        ProgressCallback deleting = [&] (float value, const juce::String& stage)
        {
            // The stage is checked as well as the value, so the folder does not disappear before
            // the render pass has begun.
            if (stage == "Enhancing" && value > 0.55f && ! deleted)
                deleted = workFolder.deleteRecursively();

            progress (value, stage);
        };

        return renderEnhancedFile (input, output, settings, deleting, cancel, level);
    };

    runToCompletion();

    EXPECT_EQ (processor->getJobState(), JobState::failed);
    EXPECT_EQ (processor->getErrorText(), "Write failed (the folder of the file was moved or deleted)");
    EXPECT_EQ (processor->getStatusText(), "Write failed (the folder of the file was moved or deleted)");
    // The failing job must not make the folder again, although a start does so when it is missing.
    EXPECT_FALSE (workFolder.exists());
}

TEST_F (ProcessorJob, ASourceRewrittenWhileTheJobRunsFailsAndKeepsTheEarlierResult)
{
    // The job runs the engine, which reads the file it opened: another
    // recording copied over the source in place is seen, as in the renderer.
    constexpr double rate = 48000.0;
    const auto speech = scratch.file ("speech.wav");
    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeSpokenRecording (speech));
    // Longer than the source: read past the source's end, it never runs dry.
    ASSERT_TRUE (fixtures::writeWav (other, fixtures::tone (rate, 1, 8 * static_cast<int> (rate), 300.0, 0.3f), rate));
    // Read into memory beforehand, so that the job's thread only has to write the bytes.
    juce::MemoryBlock otherBytes;
    ASSERT_TRUE (other.loadFileAsData (otherBytes));

    juce::String error;
    ASSERT_TRUE (processor->loadFile (speech, error)) << error;
    const auto earlier = scratch.file ("speech_VELDRA.wav");
    // A plain text is enough for the earlier result: if the job replaced or removed the file,
    // reading it back would show it.
    earlier.replaceWithText ("the earlier result");

    // Shared by the test and the job's thread: it limits the rewriting to one time and tells the
    // test that it took place.
    auto rewritten = std::make_shared<std::atomic<bool>> (false);
    processor->renderFunction = [speech, otherBytes, rewritten] (const juce::File& input, const juce::File& output,
                                                                  const EnhanceSettings& settings, ProgressCallback& progress,
                                                                  const std::atomic<bool>& cancel, LevelCallback& level)
    {
        ProgressCallback rewriting = [&] (float value, const juce::String& stage)
        {
            // exchange returns the old value, so only the first report past 0.6 gets in.
            if (stage == "Enhancing" && value > 0.6f && ! rewritten->exchange (true))
            {
                // As cp does it: the same file, truncated and written anew.
                juce::FileOutputStream out (speech);
                // JUCE opens an existing file for appending, so the position goes back to the
                // start and truncating there empties the file. The engine's open handle still
                // refers to this same file. The stream closes at the end of the block, before the
                // engine goes on.
                out.setPosition (0);
                out.truncate();
                out.write (otherBytes.getData(), otherBytes.getSize());
            }

            progress (value, stage);
        };

        return renderEnhancedFile (input, output, settings, rewriting, cancel, level);
    };

    runToCompletion();

    // Without this, a job that failed earlier for another reason could look like the case meant
    // here.
    EXPECT_TRUE (rewritten->load());
    EXPECT_EQ (processor->getJobState(), JobState::failed);
    EXPECT_EQ (processor->getErrorText(), "Could not read the whole audio file (damaged, or changed while enhancing?)");
    EXPECT_EQ (earlier.loadFileAsString(), "the earlier result");
    EXPECT_EQ (fixtures::countHiddenFiles (scratch.getFolder()), 0);
}

//==============================================================================
// Another render at the result's name. A second instance on the same source
// (a duplicated track) renders too, and the engine's placing replaces
// talk_VELDRA.wav, as it should: the first instance's result is then gone,
// as when it is deleted, and nothing of it hands out the other render.

namespace
{
// Works with the real engine throughout, because these tests depend on what is in the files and on
// how they are put in place.
class TakenOverResult : public ProcessorJob
{
protected:
    // Does not call the base's SetUp: the source is speech instead of a tone, and the processor
    // made there is replaced by one without the fake renderer.
    void SetUp() override
    {
        ASSERT_TRUE (writeSpokenRecording (source));
        processor = instanceRendering (1);
    }

    // A processor on the source whose job renders with the engine at the
    // target index given.
    std::unique_ptr<VeldraAudioProcessor> instanceRendering (int targetIndex)
    {
        auto instance = std::make_unique<VeldraAudioProcessor>();
        instance->renderFunction = renderEnhancedFile;
        setChoice (*instance, "target", targetIndex);
        juce::String error;
        // An expectation and not an assertion, since GoogleTest's assertions need a function that
        // returns nothing.
        EXPECT_TRUE (instance->loadFile (source, error)) << error;
        return instance;
    }

    static juce::MemoryBlock stateOf (VeldraAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    // What the plug-in's panel shows after one update: the status line, and
    // whether the drag-out grip and the preview's buttons are offered.
    struct Panel
    {
        // Copies of the values, because the editor they come from no longer exists when they are
        // compared.
        juce::String status;
        bool dragHandleShown = false;
        juce::File dragFile;
        bool previewShown = false;
    };

    static Panel panelOf (VeldraAudioProcessor& p)
    {
        std::unique_ptr<VeldraAudioProcessorEditor> editor (dynamic_cast<VeldraAudioProcessorEditor*> (p.createEditor()));
        // Called by hand, as no message loop runs the timer here; one call brings the panel up to
        // date.
        editor->timerCallback();
        const auto& zone = editor->mainPanel.dropZone;
        return { editor->mainPanel.statusText, zone.dragHandle.isVisible(), zone.dragHandle.dragFile, zone.playButton.isVisible() };
    }

    // The result gone in every way the user meets it: status, preview,
    // drag-out and export.
    static void expectGone (VeldraAudioProcessor& p, const juce::String& name)
    {
        const auto panel = panelOf (p);
        // A result taken over by another file is reported with the same text as changed settings,
        // and the user is asked to render again.
        EXPECT_EQ (panel.status, "Settings changed - press Enhance Audio to render again") << name;
        EXPECT_FALSE (panel.dragHandleShown) << name;
        EXPECT_EQ (panel.dragFile, juce::File()) << name;
        EXPECT_FALSE (panel.previewShown) << name;
        EXPECT_FALSE (p.hasResultFile()) << name;
        EXPECT_FALSE (p.isPreviewReady()) << name;

        // Asked for directly, since the path still leads to a file that could be opened, only no
        // longer this processor's own.
        p.rebuildPreviewSources();
        EXPECT_EQ (p.enhancedSource, nullptr) << name << ": the other file was opened for the preview";

        juce::String error;
        // The processor still knows the path of its result, so export has to notice by itself that
        // the file there is not its own.
        EXPECT_FALSE (p.exportTo (p.getResultFile().getSiblingFile ("exported.wav"), error)) << name;
        EXPECT_EQ (error, "The enhanced audio is missing - press Enhance Audio again") << name;
    }

    // A fresh instance given the state re-attaches no result and shows the
    // source as ready to render.
    void expectStateReattachesNothing (const juce::MemoryBlock& state, const juce::String& name)
    {
        VeldraAudioProcessor reopened;
        reopened.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        // The source is restored even though the result is not, so the user can render again at
        // once.
        EXPECT_EQ (reopened.inputFile, source) << name;
        EXPECT_EQ (reopened.getJobState(), JobState::idle) << name;
        EXPECT_EQ (reopened.getResultFile(), juce::File()) << name;
        EXPECT_FALSE (reopened.isPreviewReady()) << name;
        EXPECT_EQ (panelOf (reopened).status, "Ready: -3 dB peak ceiling, Quality Ultra") << name;
    }

    // The result's bytes with one sample byte changed, as a file written
    // later: the same size, another modification time.
    static juce::MemoryBlock otherBytesOfTheSameSize (const juce::File& result)
    {
        juce::MemoryBlock bytes;
        EXPECT_TRUE (result.loadFileAsData (bytes));
        // Flipping one bit changes the byte whatever its value was and leaves the length as it is.
        bytes[bytes.getSize() - 2] = static_cast<char> (bytes[bytes.getSize() - 2] ^ 0x40);
        return bytes;
    }

    static void makeLater (const juce::File& file, const juce::File& than)
    {
        // Two seconds apart, so the times differ even on a file system that stores them coarsely.
        // Given the same file twice, it moves that file's own time forward.
        EXPECT_TRUE (file.setLastModificationTime (than.getLastModificationTime() + juce::RelativeTime::seconds (2.0)));
    }

    juce::File result = scratch.file ("talk_VELDRA.wav");
};
} // namespace

TEST_F (TakenOverResult, CountsAsGoneAndIsNeverHandedOut)
{
    struct Case
    {
        const char* name;
        // Returns nothing, so that the rows can use GoogleTest's assertions inside.
        std::function<void()> takeOver;
    };

    const Case cases[] = {
        { "the copy's render at 0 dB", [this]
          {
              auto copy = instanceRendering (0);
              startAndCollect (*copy);
              ASSERT_EQ (copy->getJobState(), JobState::done) << copy->getErrorText();
              ASSERT_EQ (copy->getResultFile(), result);
              EXPECT_TRUE (copy->hasResultFile());
              // The ceiling at target 0 is -0.3 dB and at target 1 it is -3 dB, so a peak above -1
              // dB can only be the copy's render.
              EXPECT_GT (fixtures::peakDb (fixtures::readAudio (result).buffer), -1.0f) << "not the 0 dB render";
          } },
        { "a file of the same size renamed over it", [this]
          {
              const auto other = scratch.file ("other.wav");
              const auto bytes = otherBytesOfTheSameSize (result);
              ASSERT_TRUE (other.replaceWithData (bytes.getData(), bytes.getSize()));
              makeLater (other, result);
              // The rename puts another file at the name in one step, without writing to the old
              // one.
              ASSERT_EQ (std::rename (other.getFullPathName().toRawUTF8(), result.getFullPathName().toRawUTF8()), 0);
          } },
        { "rewritten in place with the same size", [this]
          {
              const auto bytes = otherBytesOfTheSameSize (result);
              {
                  juce::FileOutputStream out (result);
                  // Back to the start and without truncating, so the same file keeps its size
                  // while its bytes are overwritten.
                  ASSERT_TRUE (out.setPosition (0));
                  ASSERT_TRUE (out.write (bytes.getData(), bytes.getSize()));
              }
              // Done after the inner block has closed the stream, since a later write would set
              // the time again.
              makeLater (result, result);
          } },
        { "deleted", [this] { ASSERT_TRUE (result.deleteFile()); } },
    };

    for (const auto& c : cases)
    {
        // A new instance and a new render for each row, because the row before ended by deleting
        // the result.
        processor = instanceRendering (1);
        startAndCollect (*processor);
        ASSERT_EQ (processor->getJobState(), JobState::done) << processor->getErrorText();
        ASSERT_EQ (processor->getResultFile(), result);
        const auto size = result.getSize();
        EXPECT_LT (fixtures::peakDb (fixtures::readAudio (result).buffer), -2.5f) << "not the -3 dB render";
        // Only the part before the separator is compared; the rest of the status line is left
        // open.
        EXPECT_EQ (panelOf (*processor).status.upToFirstOccurrenceOf ("  -  ", false, false), "Saved talk_VELDRA.wav");
        EXPECT_TRUE (processor->isPreviewReady());
        // Saved while the result is still the processor's own, so this state names a file that has
        // changed by the time it is opened again.
        const auto savedBefore = stateOf (*processor);

        c.takeOver();

        if (result.exists())
        {
            // The size is the same in each row that leaves a file, so the size alone cannot give
            // the exchange away.
            EXPECT_EQ (result.getSize(), size) << c.name;
        }

        expectGone (*processor, c.name);
        expectStateReattachesNothing (savedBefore, juce::String (c.name) + ", saved before");
        // Saved after the loss: this state must not pass the other file off as a result either.
        expectStateReattachesNothing (stateOf (*processor), juce::String (c.name) + ", saved after");
        result.deleteFile();
    }
}

TEST_F (TakenOverResult, OfTwoInstancesEnhancingAtOnceOnlyTheOneWhoseFileStaysClaimsIt)
{
    // The fixture's processor renders at target 1 and this one at 0, so the peak shows whose file
    // remained.
    auto copy = instanceRendering (0);

    ASSERT_TRUE (processor->startJob());
    // Started before the first job is collected, so the two jobs can overlap and either may place
    // its file last.
    ASSERT_TRUE (copy->startJob());
    ASSERT_TRUE (pollUntilCollected (*processor));
    ASSERT_TRUE (pollUntilCollected (*copy));
    ASSERT_EQ (processor->getJobState(), JobState::done) << processor->getErrorText();
    ASSERT_EQ (copy->getJobState(), JobState::done) << copy->getErrorText();

    // Both put their file at the one name; the one placed last stays.
    EXPECT_EQ (processor->getResultFile(), result);
    EXPECT_EQ (copy->getResultFile(), result);
    // Exactly one of them may claim the file, although both remember the same path.
    ASSERT_NE (processor->hasResultFile(), copy->hasResultFile());

    // Which instance wins depends on timing, so the test asks them and does not expect a fixed
    // order.
    auto& holder = processor->hasResultFile() ? *processor : *copy;
    auto& other = processor->hasResultFile() ? *copy : *processor;
    // The ceilings lie 2.7 dB apart, so the tolerance of 0.5 dB below cannot confuse the two
    // renders.
    const float holderCeiling = &holder == processor.get() ? -3.0f : -0.3f;
    EXPECT_NEAR (fixtures::peakDb (fixtures::readAudio (result).buffer), holderCeiling, 0.5f);

    EXPECT_TRUE (panelOf (holder).status.startsWith ("Saved talk_VELDRA.wav"));
    EXPECT_TRUE (holder.isPreviewReady());
    expectGone (other, "the instance whose file was replaced");
}
