#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <vector>

// Audio made for the tests: files written in code, speech from espeak-ng, and
// the measurements the tests assert on.
namespace fixtures
{
    // A fresh folder for one test, removed with everything in it afterwards.
    class ScratchFolder
    {
    public:
        ScratchFolder();
        ~ScratchFolder();

        const juce::File& getFolder() const noexcept  { return folder; }
        juce::File file (const juce::String& name) const   { return folder.getChildFile (name); }

    private:
        juce::File folder;
    };

    // Files in the folder whose names start with a dot: the output writer's
    // temporary files are hidden.
    int countHiddenFiles (const juce::File& folder);

    // start followed by piece as many times as fit in maxBytes bytes of UTF-8:
    // names of a given length for the file system's limits.
    juce::String repeatToBytes (const juce::String& start, const juce::String& piece, size_t maxBytes);

    // Sets HOME (and so the documents folder) to a folder for the test's
    // lifetime, restoring the previous value afterwards.
    class ScopedHome
    {
    public:
        explicit ScopedHome (const juce::File& home);
        ~ScopedHome();

    private:
        juce::String previous;
        bool hadPrevious = false;
    };

    struct Audio
    {
        juce::AudioBuffer<float> buffer;
        double sampleRate = 0.0;
        int bitsPerSample = 0;
        bool isFloat = false;
    };

    // Writes the buffer as WAV (bits 16, 24 or 32; 32 writes float).
    bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate, int bits = 24);

    // A 16-bit mono 8-kHz WAV of the given length that starts with `opening`
    // and is digital silence after it, stored sparse: hours of audio cost
    // nothing on disk, and reading them costs no disk time. Data beyond what
    // a RIFF header can state (about 74 hours) is written as RF64.
    void writeSparseWav (const juce::File& file, double seconds, const juce::AudioBuffer<float>& opening = {});

    // Reads any file JUCE's own basic formats read; an empty Audio when it
    // cannot. The check on written files: their header, bits and samples.
    Audio readAudio (const juce::File& file);

    // Reads an input file as the engine does (registerFormats' readers); an
    // empty Audio when it cannot.
    Audio readInput (const juce::File& file);

    // Runs a command (ffmpeg, sox) with its output discarded; true when it
    // finished within a minute with exit code 0.
    bool runCommand (const juce::StringArray& command);

    // Converts a file with ffmpeg: `ffmpeg -i input <arguments> output`.
    bool convertWithFfmpeg (const juce::File& input, const juce::File& output, const juce::StringArray& arguments);

    // ffmpeg's decode of the file as float samples with this many channels;
    // an empty buffer when ffmpeg fails.
    juce::AudioBuffer<float> decodeWithFfmpeg (const juce::File& file, int numChannels);

    // espeak-ng's voice saying the text, mono, resampled to the rate, with its
    // loudest sample at peakGain. Cached per text and rate.
    juce::AudioBuffer<float> speech (const juce::String& text, double sampleRate, float peakGain = 0.5f);

    // A sine of the frequency and peak amplitude on every channel.
    juce::AudioBuffer<float> tone (double sampleRate, int numChannels, int numSamples, double frequency, float amplitude);

    // Adds deterministic white noise of the given RMS level to every channel.
    void addNoise (juce::AudioBuffer<float>& buffer, float rmsDb, int seed = 1);

    // Copies source into every channel of dest from the sample offset, scaled.
    void mixIn (juce::AudioBuffer<float>& dest, const juce::AudioBuffer<float>& source, int offset, float gain = 1.0f);

    // Mean-square level in dB of one channel (or of all, when channel < 0)
    // over [start, start + numSamples).
    float rmsDb (const juce::AudioBuffer<float>& buffer, int start, int numSamples, int channel = -1);

    float peakDb (const juce::AudioBuffer<float>& buffer);

    inline float dbToGain (float db)   { return std::pow (10.0f, 0.05f * db); }
}
