/*
 * Gives tests a spoken sentence as samples at a chosen rate, scaled to a peak of 0.5. espeak-ng
 * speaks it and sox resamples it into a WAV file, which is kept and reused by later calls for that
 * rate. An empty result means that the file could not be made or read.
 */
#include "support/SpeechFixture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
juce::String quoted (const juce::File& file)
{
    // Inside single quotes the shell takes all but the quote itself literally, so each one closes,
    // escapes and reopens the string: it's becomes 'it'\''s'.
    return "'" + file.getFullPathName().replace ("'", "'\\''") + "'";
}

bool run (const juce::String& command)
{
    return std::system (command.toRawUTF8()) == 0;
}

juce::File makeSpeechFile (double sampleRate)
{
    const auto folder = juce::File (VELDRA_TEST_OUTPUT_DIR).getChildFile ("speech");
    // An existing file is used as it is, so changed text or commands take effect only under a new
    // name.
    const auto file = folder.getChildFile ("speech-v2-" + juce::String ((int) sampleRate) + ".wav");

    if (file.existsAsFile())
        return file;

    folder.createDirectory();

    // Test processes run in parallel: build under a private name, then move.
    const auto unique = juce::String (juce::Time::currentTimeMillis()) + "-" + juce::String (juce::Random::getSystemRandom().nextInt());
    const auto raw = folder.getChildFile ("raw-" + unique + ".wav");
    const auto resampled = folder.getChildFile ("part-" + unique + ".wav");
    const juce::String text = "Welcome back to the show. Sharp consonants and loud voices "
                              "hide peaks between the samples.";

    const bool made = run ("espeak-ng -s 160 -w " + quoted (raw) + " \"" + text + "\" >/dev/null 2>&1")
                   && run ("sox -q " + quoted (raw) + " -r " + juce::String ((int) sampleRate)
                           + " -b 32 -e floating-point " + quoted (resampled) + " >/dev/null 2>&1");
    raw.deleteFile();

    // The outcome is not reported: the caller looks for the file itself, so one that another
    // process put there serves as well.
    if (! made || ! resampled.moveFileTo (file))
        resampled.deleteFile();

    return file;
}
} // namespace

std::vector<float> makeSpeech (double sampleRate)
{
    const auto file = makeSpeechFile (sampleRate);

    if (! file.existsAsFile())
        return {};

    juce::WavAudioFormat wav;
    // The reader takes over the stream; true has it deleted even when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    if (reader == nullptr || reader->lengthInSamples <= 0)
        return {};

    juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, false);

    std::vector<float> samples (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    const float peak = buffer.getMagnitude (0, 0, buffer.getNumSamples());

    // A peak of 0.8 gives a factor of 0.625; silence is left alone, as it would divide by zero.
    if (peak > 0.0f)
        for (auto& x : samples)
            x *= 0.5f / peak;

    return samples;
}
