/*
 * Carries one render from request to outcome across two threads. startJob fixes the settings and
 * starts a JobThread, whose run calls the render function and raises finished at its end; pollJob
 * has to be called repeatedly, since it is what notices that flag and lets finishJob join the
 * thread, publish the result and leave the running state. Progress, cancelling and the job state
 * travel through atomics, while the texts and the description of the current result are shared
 * under lock.
 */
#include "processor/VeldraAudioProcessor.h"

#include "engine/OutputFile.h"
#include "engine/PathText.h"

// The background enhancement job: starting it, the thread that runs the
// engine, cancelling, and collecting the outcome on the message thread.


//==============================================================================
VeldraAudioProcessor::JobThread::JobThread (VeldraAudioProcessor& ownerToUse,
                                            const juce::File& inputFileToUse,
                                            const juce::File& outputFileToUse,
                                            const EnhanceSettings& settingsToUse,
                                            RenderFunction renderToUse,
                                            int targetIndexToUse,
                                            int oversamplingIndexToUse)
    : juce::Thread ("VELDRA enhance"),
      owner (ownerToUse),
      inputFile (inputFileToUse),
      outputFile (outputFileToUse),
      settings (settingsToUse),
      render (std::move (renderToUse)),
      targetIndex (targetIndexToUse),
      oversamplingIndex (oversamplingIndexToUse)
{
}

VeldraAudioProcessor::JobThread::~JobThread() = default;

void VeldraAudioProcessor::JobThread::run()
{
    // Runs on the job's thread. The number is atomic and needs no lock; the text does, because
    // getStatusText may be copying it at the same moment.
    ProgressCallback progressCallback = [this] (float value, const juce::String& stage)
    {
        owner.progress.exchange (value);
        const juce::ScopedLock sl (owner.lock);
        owner.statusText = stage;
    };

    LevelCallback levelCallback = [this] (float inputPeak, float outputPeak)
    {
        owner.pushJobLevels (inputPeak, outputPeak);
    };

    // An exception leaving this thread would end the program; it becomes a
    // failed job instead.
    try
    {
        // A source deleted, renamed away or replaced by a folder since it was
        // loaded is missing: the engine could only call it unreadable.
        if (! inputFile.existsAsFile())
            jobResult.error = EnhanceResult::inputMissingText;
        else
            jobResult = render (inputFile, outputFile, settings, progressCallback, owner.cancelRequested, levelCallback);
    }
    catch (const std::bad_alloc&)
    {
        // bad_alloc is itself a std::exception, so its handler has to stand before the general one
        // to be reached. Both start from a fresh EnhanceResult, so nothing set before the throw
        // stays beside the error text.
        jobResult = EnhanceResult();
        jobResult.error = "Not enough memory to enhance this file";
    }
    catch (const std::exception&)
    {
        jobResult = EnhanceResult();
        jobResult.error = "The enhancement stopped unexpectedly";
    }

    // Raised last: jobResult has no lock of its own, and pollJob lets finishJob read it only once
    // this flag is set.
    finished.exchange (true);
}

//==============================================================================
JobState VeldraAudioProcessor::getJobState() const noexcept
{
    return static_cast<JobState> (jobState.load());
}

// Returns false when no file is loaded or a job is running. A job whose thread has ended still
// counts as running until finishJob has collected it, so its result is not lost to a new start.
bool VeldraAudioProcessor::startJob()
{
    if (! fileLoaded || getJobState() == JobState::running)
        return false;

    haltPreview();

    if (job != nullptr)
    {
        job->stopThread (5000);
        job.reset();
    }

    // Read once and handed to the job, so that finishJob labels the result with the choices it was
    // rendered with, even if the user changes them meanwhile.
    const int targetIndex = currentTargetIndex();
    const int oversamplingIndex = currentOversamplingIndex();

    EnhanceSettings settings;
    settings.ceilingDb = targetChoice (targetIndex).ceilingDb;
    settings.oversamplingFactor = qualityChoice (oversamplingIndex).oversamplingFactor;

    // Cleared before the thread starts: a cancel left over from the previous job would otherwise
    // reach this one, and finishJob would report its failure as cancelled.
    cancelRequested.exchange (false);
    progress.exchange (0.0f);

    {
        // resultTarget and resultOs keep describing the result that exists
        // until this job succeeds.
        const juce::ScopedLock sl (lock);
        statusText = "Analysing";
        errorText.clear();
    }

    jobState.exchange (static_cast<int> (JobState::running));

    auto output = makeOutputFile (inputFile);

    // Here the output keeps the name makeOutputFile chose but goes into the work folder, not to
    // the place that function picked.
    if (isStandalone && workFolder != juce::File())
    {
        workFolder.createDirectory();
        output = childOf (workFolder, nameOf (output));
    }

    {
        const juce::ScopedLock sl (lock);
        lastExportFile = juce::File();
    }

    job = std::make_unique<JobThread> (*this, inputFile, output, settings, renderFunction, targetIndex, oversamplingIndex);
    job->startThread();
    return true;
}

// Only raises the flag the render function was given. The state stays running until the thread
// ends and pollJob collects it.
void VeldraAudioProcessor::requestCancel()
{
    if (getJobState() == JobState::running)
        cancelRequested.exchange (true);
}

void VeldraAudioProcessor::pollJob()
{
    if (job != nullptr && job->finished.load())
        finishJob();

    // The preview cannot run while the host plays.
    if (previewPlaying.load() && hostPlaying.load())
        haltPreview();
}

void VeldraAudioProcessor::finishJob()
{
    if (job == nullptr)
        return;

    // The thread has finished: this only joins it.
    job->stopThread (5000);
    // These copies are taken before the reset below, which destroys the job that owns them.
    const auto result = job->jobResult;
    const int targetIndex = job->targetIndex;
    const int oversamplingIndex = job->oversamplingIndex;
    job.reset();

    juce::File previousResult;

    {
        const juce::ScopedLock sl (lock);
        lastResult = result;
        previousResult = resultFile;

        // Only a success replaces the result. After a failure resultFile and its labels still
        // describe the earlier one, while lastResult and the texts tell of the failed job.
        if (result.ok)
        {
            resultFile = result.output;
            resultStamp = result.outputStamp;
            resultTarget = targetIndex;
            resultOs = oversamplingIndex;
            statusText = "Enhanced";
        }
        else
        {
            errorText = result.error;
            statusText = result.error;
        }
    }

    if (! result.ok && previousResult != juce::File())
    {
        // The failed job was rendered for the same name: when the previous
        // result's file is gone, no result is left to describe.
        if (! hasResultFile())
        {
            const juce::ScopedLock sl (lock);
            resultFile = juce::File();
            resultStamp = {};
            resultTarget = -1;
            resultOs = -1;
        }
    }

    JobState outcome = JobState::done;

    // The cancel flag counts only for a job that did not succeed: a request that comes too late to
    // stop the render still ends as done.
    if (! result.ok)
        outcome = cancelRequested.load() ? JobState::cancelled : JobState::failed;

    // Set after the fields above, so that a thread which sees the job as done also finds its
    // result in place.
    jobState.exchange (static_cast<int> (outcome));
    rebuildPreviewSources();
}

// Called on the job's thread, with one peak for each side of the render, so both channels of a
// meter show the same level. A peak of 0.5 gives a mean square of 0.0075 on the input meter and
// 0.015 on the output meter.
void VeldraAudioProcessor::pushJobLevels (float inputPeak, float outputPeak)
{
    // The engine reports peaks only; the mean squares are derived from them.
    for (int channel = 0; channel < 2; ++channel)
    {
        MeterLevels::raise (meterLevels.inPeak[channel], inputPeak);
        MeterLevels::raise (meterLevels.outPeak[channel], outputPeak);
        MeterLevels::raise (meterLevels.inMeanSquare[channel], inputPeak * inputPeak * 0.03f);
        MeterLevels::raise (meterLevels.outMeanSquare[channel], outputPeak * outputPeak * 0.06f);
    }
}

//==============================================================================
juce::String VeldraAudioProcessor::getStatusText() const
{
    // The returned copy is made before the lock is released, so the job's thread cannot change the
    // text halfway through.
    const juce::ScopedLock sl (lock);
    return statusText;
}

juce::String VeldraAudioProcessor::getErrorText() const
{
    const juce::ScopedLock sl (lock);
    return errorText;
}

juce::File VeldraAudioProcessor::getResultFile() const
{
    const juce::ScopedLock sl (lock);
    return resultFile;
}

EnhanceResult VeldraAudioProcessor::getLastResult() const
{
    const juce::ScopedLock sl (lock);
    return lastResult;
}

// True only while the file's stamp equals the one stored with the result, so a file changed since
// then no longer counts. The stamp is taken after the lock is released, which keeps a slow disk
// from holding up the other users of the lock.
bool VeldraAudioProcessor::hasResultFile() const
{
    juce::File file;
    FileStamp stamp;

    {
        const juce::ScopedLock sl (lock);
        file = resultFile;
        stamp = resultStamp;
    }

    return file != juce::File() && FileStamp::at (file) == stamp;
}

// Compares the choices alone and does not look at the file; hasResultFile answers for that.
bool VeldraAudioProcessor::resultMatchesSettings() const
{
    const int targetIndex = currentTargetIndex();
    const int oversamplingIndex = currentOversamplingIndex();
    const juce::ScopedLock sl (lock);
    return resultTarget == targetIndex && resultOs == oversamplingIndex;
}

// Puts an outcome in place without running a job. The result is labelled with the current choices,
// so resultMatchesSettings holds until one of them changes; errorText and lastResult keep what
// they had.
void VeldraAudioProcessor::setJobOutcome (int state, float newProgress, const juce::String& status, const juce::File& result)
{
    const auto stamp = FileStamp::at (result);

    {
        const juce::ScopedLock sl (lock);
        jobState.exchange (state);
        progress.exchange (newProgress);
        statusText = status;
        resultFile = result;
        resultStamp = stamp;
        resultTarget = currentTargetIndex();
        resultOs = currentOversamplingIndex();
    }

    rebuildPreviewSources();
}
