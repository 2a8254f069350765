#pragma once

// Helpers for driving VeldraAudioProcessor headlessly: the test's thread is
// the message thread, and the test acts as the audio thread by calling
// prepareToPlay and processBlock itself.

#include "processor/VeldraAudioProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace processor_test
{

// A play head whose transport state the test sets.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing);
        return info;
    }

    bool playing = false;
    bool hasPosition = true;
};

// A scratch folder under the build tree, emptied for each test.
inline juce::File scratchFolder (const juce::String& name)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = juce::File (VELDRA_TEST_OUTPUT_DIR)
                            .getChildFile ("processor")
                            .getChildFile (juce::String (info->test_suite_name()) + "." + info->name())
                            .getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

// Writes a WAV file whose channel c holds generator (c, i) at sample i.
inline bool writeWav (const juce::File& file,
                      double sampleRate,
                      int numChannels,
                      int numSamples,
                      const std::function<float (int, int)>& generator,
                      int bitsPerSample = 24)
{
    file.deleteFile();
    file.getParentDirectory().createDirectory();
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    if (! stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (numChannels), bitsPerSample, {}, 0));

    if (writer == nullptr)
        return false;

    stream.release();
    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (c, i, generator (c, i));

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

// A file holding a constant value per channel.
inline bool writeDcWav (const juce::File& file, double sampleRate, std::vector<float> channelValues, int numSamples)
{
    return writeWav (file, sampleRate, static_cast<int> (channelValues.size()), numSamples,
                     [channelValues] (int c, int) { return channelValues[static_cast<size_t> (c)]; });
}

// A quiet 440 Hz tone, the ordinary source for job tests.
inline bool writeToneWav (const juce::File& file, double sampleRate = 48000.0, int numChannels = 2, double seconds = 1.0)
{
    return writeWav (file, sampleRate, numChannels, static_cast<int> (seconds * sampleRate),
                     [sampleRate] (int, int i)
                     { return 0.25f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / sampleRate)); });
}

// Calls pollJob (as the editor's timer does) until the job has been collected.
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

inline float decibels (float linear)
{
    return 20.0f * std::log10 (std::max (1.0e-12f, std::abs (linear)));
}

} // namespace processor_test
