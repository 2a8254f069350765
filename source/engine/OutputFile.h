#pragma once

#include "EnhanceTypes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** The enhanced file while it is being written.

    The audio goes to a hidden temporary file in the chosen folder. Only
    finish() puts it at the chosen name, once the writer is closed and the file
    on disk has exactly the size the written samples need. Until then an earlier
    file of that name stays untouched, and an unfinished file (failed write,
    cancel, an error anywhere) is removed by discard() or the destructor.
*/
class OutputWriter
{
public:
    /** onTemporaryFile, when set, is told each hidden file before it is made. */
    explicit OutputWriter (TemporaryFileCallback onTemporaryFile = {})
        : temporaryFileCallback (std::move (onTemporaryFile)) {}

    ~OutputWriter();

    OutputWriter (const OutputWriter&) = delete;
    OutputWriter& operator= (const OutputWriter&) = delete;

    bool isOpen() const noexcept                    { return writer != nullptr; }

    /** The name the finished file will get (the chosen candidate). */
    const juce::File& getTarget() const noexcept    { return target; }

    /** The hidden file the audio is written to until finish(). */
    const juce::File& getTemporaryFile() const noexcept   { return temporary; }

    /** Writes numSamples samples of every channel as 24-bit PCM. */
    bool write (const float* const* channels, int numSamples);

    /** Closes the file, checks its size and moves it to the target name; when
        the target cannot be replaced, to the target's first free numbered
        sibling. Records the file's final place in result.output. Returns false,
        with the temporary file removed, when the file is short (disk full)
        or cannot be put in place; failure then tells which of the two. */
    enum class FinishFailure { none, incomplete, notPlaced };
    bool finish (EnhanceResult& result, FinishFailure* failure = nullptr);

    /** Closes and removes an unfinished file. Nothing at the target changes. */
    void discard();

private:
    friend bool openOutputWriter (double, int, EnhanceResult&, const juce::File&, OutputWriter&);

    TemporaryFileCallback temporaryFileCallback;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::File target, temporary;
    int numChannels = 0;
    int64_t headerBytes = 0;
    int64_t samplesWritten = 0;
};

/** Proposes the output for a source: "<name without extension>_VELDRA.wav"
    beside the source, or inside the "VELDRA" folder of the user's documents
    (created here) when the source's folder is missing or cannot be written. */
juce::File makeOutputFile (const juce::File& input);

/** The "VELDRA" folder of the user's documents. */
juce::File getOutputFallbackFolder();

/** A 24-bit PCM WAV writer on the file (RF64 once the data passes 4 GiB), or
    nothing when the stream cannot be opened or the format refuses. */
std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels);

/** Opens the writer for the first candidate that can take the file: the
    requested file, its first free numbered sibling, the file of the same name
    in the documents fallback folder, and that file's first free numbered
    sibling. On success the writer replaces whatever `writer` held and
    result.output names the chosen candidate; on failure neither changes. */
bool openOutputWriter (double sampleRate, int numChannels, EnhanceResult& result,
                       const juce::File& requested, OutputWriter& writer);

/** A new hidden file in the target's folder, so that a finished file can be
    renamed over the target within one file system: ".<name>.<16 hex>.part",
    with the name shortened when the whole would be too long for the file
    system, so that every name it takes for the target can be written. */
juce::File makeTemporarySibling (const juce::File& target);

/** Puts exactly these bytes at the file, through a hidden temporary file
    beside it that replaces the file only once every byte is on disk. Returns
    false when they could not all be written or put in place (disk full, a
    folder that is missing or cannot be written); an earlier file of that name
    then stays as it was, and no partial file is left. */
bool replaceFileWithBytes (const juce::File& file, const void* data, size_t numBytes);

/** Registers every format the engine reads: WAV (.wav .bwf), AIFF, FLAC, Ogg
    Vorbis and MP3, in that order. */
void registerFormats (juce::AudioFormatManager& manager);
