#include "OutputFile.h"

#include "Mp3AudioFormat.h"
#include "PathText.h"
#include "SndfileAudioFormat.h"
#include "VorbisAudioFormat.h"

namespace
{
    // The WAV writer hands over 12 KB at a time (4096 samples converted at
    // once); gathered into 1 MiB, a 20-minute stereo result takes 330 write
    // calls instead of 28,000, which cost a disk's file system (and more so
    // a FUSE disk) far more time than memory.
    constexpr int streamBufferBytes = 1 << 20;
    constexpr int outputBitsPerSample = 24;

    // Whether finishing could put a new file at this name. A folder never
    // becomes the file; an existing file that cannot even be opened for
    // writing (locked, immutable, read-only medium) will not be replaced.
    bool canTakeFileAt (const juce::File& candidate)
    {
        if (candidate.isDirectory())
            return false;

        if (! candidate.existsAsFile())
            return true;

        // Opening an existing file this way appends: nothing in it changes.
        juce::FileOutputStream probe (candidate, 16);
        return probe.openedOk();
    }

    int64_t expectedWavBytes (int64_t headerBytes, int numChannels, int64_t samples)
    {
        const auto dataBytes = (int64_t) numChannels * (outputBitsPerSample / 8) * samples;
        return headerBytes + dataBytes + (dataBytes & 1);
    }

    // A 24-bit PCM WAV writer on the stream, which it owns once made; no
    // metadata. Nothing (the stream still the caller's) when JUCE refuses.
    juce::AudioFormatWriter* makeWavWriter (juce::OutputStream* stream, double sampleRate, int numChannels)
    {
        juce::WavAudioFormat wav;
        return wav.createWriterFor (stream, sampleRate, (unsigned int) numChannels, outputBitsPerSample,
                                    juce::StringPairArray(), 0);
    }
}

//==============================================================================
OutputWriter::OutputWriter (TemporaryFileCallback onTemporaryFile, FileCalls& callsToUse)
    : temporaryFileCallback (std::move (onTemporaryFile)), calls (callsToUse)
{
}

OutputWriter::~OutputWriter()
{
    discard();
}

juce::File OutputWriter::getTemporaryFile() const
{
    return file != nullptr ? file->getFile() : juce::File();
}

bool OutputWriter::write (const float* const* channels, int numSamples)
{
    if (writer == nullptr)
        return false;

    if (! writer->writeFromFloatArrays (channels, numChannels, numSamples))
    {
        errorText = file->getErrorText();
        return false;
    }

    samplesWritten += numSamples;
    return true;
}

bool OutputWriter::fail()
{
    errorText = file != nullptr ? file->getErrorText() : juce::String ("Write failed (input/output error)");
    discard();
    return false;
}

bool OutputWriter::complete()
{
    if (writer == nullptr)
        return fail();

    // Deleting the writer writes the header with the final sizes and
    // flushes; the file keeps any failure of either.
    writer.reset();

    if (! file->complete (expectedWavBytes (headerBytes, numChannels, samplesWritten)))
        return fail();

    return true;
}

bool OutputWriter::place (EnhanceResult& result)
{
    if (file == nullptr || writer != nullptr)
        return fail();

    const auto how = targetMayBeReplaced ? HiddenFile::Placing::replaceOrNumbered : HiddenFile::Placing::numbered;
    const auto placedAt = file->place (target, how);

    if (placedAt == juce::File())
        return fail();

    target = placedAt;
    result.output = placedAt;
    result.outputStamp = file->getPlacedStamp();
    file.reset();
    return true;
}

void OutputWriter::discard()
{
    writer.reset();   // first: its stream writes to the file
    file.reset();     // removes an unfinished file
    samplesWritten = 0;
}

//==============================================================================
juce::File getOutputFallbackFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("VELDRA");
}

juce::File makeOutputFile (const juce::File& input)
{
    const auto name = nameWithoutExtensionOf (input) + "_VELDRA.wav";
    const auto folder = parentOf (input);

    if (folder.isDirectory() && folder.hasWriteAccess())
        return childOf (folder, name);

    const auto fallback = getOutputFallbackFolder();
    fallback.createDirectory();
    return childOf (fallback, name);
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels)
{
    auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);

    if (! stream->openedOk())
        return {};

    std::unique_ptr<juce::AudioFormatWriter> writer (makeWavWriter (stream.get(), sampleRate, numChannels));

    if (writer != nullptr)
        stream.release();   // the writer owns the stream now

    return writer;
}

bool openOutputWriter (double sampleRate, int numChannels, EnhanceResult& result,
                       const juce::File& requested, OutputWriter& writer)
{
    const auto fallback = childOf (getOutputFallbackFolder(), nameOf (requested));
    const juce::File candidates[] = { requested,
                                      nonexistentSiblingOf (requested),
                                      fallback,
                                      nonexistentSiblingOf (fallback) };

    for (size_t index = 0; index < std::size (candidates); ++index)
    {
        const auto& candidate = candidates[index];

        createFolders (parentOf (candidate));

        if (! canTakeFileAt (candidate))
            continue;

        auto hidden = std::make_unique<HiddenFile> (writer.calls);

        if (! hidden->create (candidate, writer.temporaryFileCallback))
            continue;

        auto stream = hidden->createStream (streamBufferBytes);
        std::unique_ptr<juce::AudioFormatWriter> newWriter (makeWavWriter (stream.get(), sampleRate, numChannels));

        if (newWriter == nullptr)
            continue;

        // The writer owns the stream now; it has put its whole header there.
        const auto headerBytes = stream.release()->getPosition();

        writer.discard();
        writer.file = std::move (hidden);
        writer.writer = std::move (newWriter);
        writer.headerBytes = headerBytes;
        writer.target = candidate;
        writer.targetMayBeReplaced = index % 2 == 0;   // the requested name and its fallback
        writer.numChannels = numChannels;
        writer.samplesWritten = 0;
        writer.errorText = {};
        result.output = candidate;
        return true;
    }

    return false;
}

bool replaceFileWithBytes (const juce::File& file, const void* data, size_t numBytes, juce::String* errorText,
                           const TemporaryFileCallback& onTemporaryFile)
{
    HiddenFile hidden;

    if (hidden.create (file, onTemporaryFile))
    {
        hidden.createStream (streamBufferBytes)->write (data, numBytes);   // flushed as the stream goes

        if (hidden.complete ((int64_t) numBytes) && hidden.place (file, HiddenFile::Placing::replace) != juce::File())
            return true;
    }

    if (errorText != nullptr)
        *errorText = hidden.getErrorText();

    return false;   // the hidden file goes with `hidden`
}

void registerFormats (juce::AudioFormatManager& manager)
{
    manager.registerFormat (new SndfileAudioFormat ("WAV file", { ".wav", ".bwf" },
                                                    { SndfileAudioFormat::wav, SndfileAudioFormat::wavex, SndfileAudioFormat::rf64 }),
                            true);
    manager.registerFormat (new SndfileAudioFormat ("AIFF file", { ".aiff", ".aif" }, { SndfileAudioFormat::aiff }), false);
    manager.registerFormat (new SndfileAudioFormat ("FLAC file", { ".flac" }, { SndfileAudioFormat::flac }), false);
    manager.registerFormat (new VorbisAudioFormat(), false);
    manager.registerFormat (new Mp3AudioFormat(), false);
}
