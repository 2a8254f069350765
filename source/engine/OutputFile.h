#pragma once

#include "EnhanceTypes.h"
#include "HiddenFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** The enhanced file while it is being written.

    The audio goes to a hidden temporary file in the chosen folder (a
    HiddenFile). Only finish() puts it at the chosen name, once every write,
    the header's final sizes, the flush to disk and the close have
    succeeded. Until then an earlier file of that name stays untouched, and
    an unfinished file (failed write, cancel, an error anywhere) is removed
    by discard() or the destructor.
*/
class OutputWriter
{
public:
    /** onTemporaryFile, when set, is told each hidden file before it is made;
        calls are the system calls the file is written and placed with. */
    explicit OutputWriter (TemporaryFileCallback onTemporaryFile = {}, FileCalls& calls = FileCalls::system());

    ~OutputWriter();

    OutputWriter (const OutputWriter&) = delete;
    OutputWriter& operator= (const OutputWriter&) = delete;

    bool isOpen() const noexcept                    { return writer != nullptr; }

    /** The name the finished file is meant to get (the chosen candidate). */
    const juce::File& getTarget() const noexcept    { return target; }

    /** The hidden file the audio is written to until finish(). */
    juce::File getTemporaryFile() const;

    /** Writes numSamples samples of every channel as 24-bit PCM. False, with
        getErrorText() telling why, when the file system refuses. */
    bool write (const float* const* channels, int numSamples);

    /** Completes the file: the header's final sizes written, every byte
        forced to disk, and closed. Returns false, with the hidden file
        removed and getErrorText() telling why, when anything fails. The
        file then waits for place() or discard(): forcing it to disk can take
        seconds, and the caller may no longer want it afterwards. */
    bool complete();

    /** Renames the completed file to the target name. When that name cannot
        be replaced (a folder is there, the rename is refused), it goes to
        the target's first free numbered sibling, taken in the same step, and
        a target that was a numbered sibling from the start replaces nothing.
        Records the file's final place in result.output, and its stamp there
        in result.outputStamp. Returns false, with the hidden file removed
        and getErrorText() telling why, when anything fails. */
    bool place (EnhanceResult& result);

    /** complete(), then place(). */
    bool finish (EnhanceResult& result)     { return complete() && place (result); }

    /** Closes and removes an unfinished file. Nothing at the target changes. */
    void discard();

    /** Why write() or finish() failed, in the user's words. */
    const juce::String& getErrorText() const noexcept   { return errorText; }

private:
    friend bool openOutputWriter (double, int, EnhanceResult&, const juce::File&, OutputWriter&);

    bool fail();

    TemporaryFileCallback temporaryFileCallback;
    FileCalls& calls;
    std::unique_ptr<HiddenFile> file;                   // outlives the writer, whose stream writes to it
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::File target;
    bool targetMayBeReplaced = true;                    // false for a numbered sibling chosen at the start
    int numChannels = 0;
    int64_t headerBytes = 0;
    int64_t samplesWritten = 0;
    juce::String errorText;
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

/** Puts exactly these bytes at the file, through a hidden temporary file
    beside it that replaces the file only once every byte is on disk. Returns
    false when they could not all be written or put in place (disk full, a
    folder that is missing or cannot be written), with the reason in
    errorText when given; an earlier file of that name then stays as it was,
    and no partial file is left. onTemporaryFile, when set, is told the hidden
    file before it is made. */
bool replaceFileWithBytes (const juce::File& file, const void* data, size_t numBytes, juce::String* errorText = nullptr,
                           const TemporaryFileCallback& onTemporaryFile = {});

/** Registers every format the engine reads: WAV (.wav .bwf), AIFF, FLAC, Ogg
    Vorbis and MP3, in that order. */
void registerFormats (juce::AudioFormatManager& manager);
