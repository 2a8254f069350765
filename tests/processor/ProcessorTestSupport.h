#pragma once

// Helpers for driving VeldraAudioProcessor headlessly: the test's thread is
// the message thread, it polls the job as the editor's timer does, and it acts
// as the audio thread by calling prepareToPlay and processBlock itself.

#include "processor/VeldraAudioProcessor.h"
#include "support/AudioFixtures.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace processor_test
{

using fixtures::waitUntil;

// A play head whose transport state the test sets.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing.load());
        return info;
    }

    std::atomic<bool> playing { false };
    bool hasPosition = true;
};

// A file holding one constant value per channel, as 32-bit float so that the
// values read back exactly.
inline bool writeDcWav (const juce::File& file, double sampleRate, const std::vector<float>& channelValues, int numSamples)
{
    juce::AudioBuffer<float> buffer (static_cast<int> (channelValues.size()), numSamples);

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), channelValues[static_cast<size_t> (c)], numSamples);

    return fixtures::writeWav (file, buffer, sampleRate, 32);
}

// A quiet 440 Hz tone, the ordinary source of the job tests.
inline bool writeToneWav (const juce::File& file, double sampleRate = 48000.0, int numChannels = 2, double seconds = 0.5)
{
    const auto samples = static_cast<int> (seconds * sampleRate);
    return fixtures::writeWav (file, fixtures::tone (sampleRate, numChannels, samples, 440.0, 0.25f), sampleRate);
}

// Stands in for the engine: reports progress and levels, honours the cancel
// flag, and writes a short DC-valued WAV as its result. A test can hold it at
// its middle step (`hold`) to look at a running job.
struct FakeRender
{
    struct Shared
    {
        std::atomic<bool> hold { false };
        std::atomic<bool> holding { false };
        std::atomic<int> calls { 0 };
        std::atomic<bool> sawCancel { false };
        EnhanceSettings settings;
        juce::File requestedOutput;
        juce::String failure;           // when set, the job fails with this text
        bool removeOutputOnFailure = false;
        float resultValue = 0.5f;
    };

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    VeldraAudioProcessor::RenderFunction function() const
    {
        return [s = shared] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                             ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
        {
            juce::ignoreUnused (input);
            ++s->calls;
            s->settings = settings;
            s->requestedOutput = output;
            EnhanceResult result;
            constexpr int steps = 4;

            for (int step = 0; step < steps; ++step)
            {
                if (progress)
                    progress (static_cast<float> (step) / steps, step < 2 ? "Analysing" : "Enhancing");

                if (level)
                    level (0.5f, 0.25f);

                while (step == steps / 2 && s->hold.load() && ! cancel.load())
                {
                    s->holding = true;
                    juce::Thread::sleep (1);
                }

                s->holding = false;

                if (cancel.load())
                {
                    s->sawCancel = true;
                    result.error = "Cancelled";
                    return result;
                }
            }

            if (s->failure.isNotEmpty())
            {
                if (s->removeOutputOnFailure)
                    output.deleteFile();

                result.error = s->failure;
                return result;
            }

            if (! writeDcWav (output, 48000.0, { s->resultValue, s->resultValue }, 4800))
            {
                result.error = "Cannot write the output file";
                return result;
            }

            result.ok = true;
            result.output = output;
            result.outputStamp = FileStamp::at (output);
            result.sampleRate = 48000.0;
            result.channels = 2;
            result.lengthSamples = 4800;

            if (progress)
                progress (1.0f, "Enhanced");

            return result;
        };
    }

    bool waitUntilHolding (int timeoutMs = 10000) const
    {
        return waitUntil ([this] { return shared->holding.load(); }, timeoutMs);
    }
};

// The surroundings of a test of the processor's job with the stand-in
// engine: JUCE, a scratch folder that is also HOME, the stand-in and the
// name of a short source file in the folder. The test makes the processor.
class FakeRenderTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    fixtures::ScratchFolder scratch;
    fixtures::ScopedHome home { scratch.file ("home") };
    FakeRender fake;
    juce::File source = scratch.file ("talk.wav");
};

// Calls pollJob, as the editor's timer does, until the job has been collected.
inline bool pollUntilCollected (VeldraAudioProcessor& processor, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    while (juce::Time::getMillisecondCounter() < deadline)
    {
        processor.pollJob();

        if (processor.getJobState() != JobState::running)
            return true;

        juce::Thread::sleep (2);
    }

    return false;
}

// Starts a job and polls it until it has been collected.
inline void startAndCollect (VeldraAudioProcessor& processor)
{
    ASSERT_TRUE (processor.startJob());
    ASSERT_TRUE (pollUntilCollected (processor));
}

// Waits until the job thread has ended, without collecting it.
inline bool waitUntilJobFinished (VeldraAudioProcessor& processor, int timeoutMs = 20000)
{
    return waitUntil ([&] { return processor.job != nullptr && processor.job->finished.load(); }, timeoutMs);
}

// Names of this process's threads.
inline juce::StringArray threadNames()
{
    juce::StringArray names;

   #if JUCE_LINUX
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        names.add (entry.getFile().getChildFile ("comm").loadFileAsString().trim());
   #endif

    return names;
}

// A new thread names itself once it runs, which under load can be a moment
// after it was started.
inline bool waitForThreadNamed (const juce::String& name, int timeoutMs = 5000)
{
    return waitUntil ([&] { return threadNames().contains (name); }, timeoutMs);
}

// Sets a choice parameter as the user would.
inline void setChoice (VeldraAudioProcessor& processor, const char* id, int index)
{
    auto* parameter = dynamic_cast<juce::AudioParameterChoice*> (processor.apvts.getParameter (id));
    ASSERT_NE (parameter, nullptr) << id;
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (static_cast<float> (index)));
}

} // namespace processor_test
