#include "OutputFile.h"

#include "Mp3AudioFormat.h"
#include "PathText.h"
#include "SndfileAudioFormat.h"
#include "VorbisAudioFormat.h"

namespace
{
    constexpr int streamBufferBytes = 16384;
    constexpr int outputBitsPerSample = 24;

    // The longest file name, in bytes, that the file systems take (NAME_MAX).
    constexpr size_t maxFileNameBytes = 255;

    // The text cut to at most maxBytes bytes of UTF-8, never inside a character.
    // A path's text is never shorter than its bytes, so a name cut this way
    // fits on disk too.
    juce::String firstBytesOf (const juce::String& text, size_t maxBytes)
    {
        const auto utf8 = text.toStdString();

        if (utf8.size() <= maxBytes)
            return text;

        auto end = maxBytes;

        while (end > 0 && (static_cast<unsigned char> (utf8[end]) & 0xc0) == 0x80)   // a continuation byte
            --end;

        return juce::String::fromUTF8 (utf8.data(), (int) end);
    }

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
}

juce::File makeTemporarySibling (const juce::File& target)
{
    const auto folder = parentOf (target);

    for (;;)
    {
        const auto tag = juce::String::toHexString (juce::Random().nextInt64()).paddedLeft ('0', 16);
        const auto suffix = "." + tag + ".part";
        const auto room = maxFileNameBytes - 1 - suffix.getNumBytesAsUTF8();
        const auto file = childOf (folder, "." + firstBytesOf (nameOf (target), room) + suffix);

        if (! file.exists())
            return file;
    }
}

//==============================================================================
OutputWriter::~OutputWriter()
{
    discard();
}

bool OutputWriter::write (const float* const* channels, int numSamples)
{
    if (writer == nullptr)
        return false;

    if (! writer->writeFromFloatArrays (channels, numChannels, numSamples))
        return false;

    samplesWritten += numSamples;
    return true;
}

bool OutputWriter::finish (EnhanceResult& result, FinishFailure* failure)
{
    auto fail = [&] (FinishFailure why)
    {
        if (failure != nullptr)
            *failure = why;

        discard();
        return false;
    };

    if (writer == nullptr)
        return fail (FinishFailure::incomplete);

    // Deleting the writer writes the header with the final sizes and flushes
    // the stream, but reports nothing: a full disk shows only as a short file.
    writer.reset();

    if (temporary.getSize() != expectedWavBytes (headerBytes, numChannels, samplesWritten))
        return fail (FinishFailure::incomplete);

    if (! temporary.replaceFileIn (target))
    {
        const auto sibling = nonexistentSiblingOf (target);

        if (! temporary.moveFileTo (sibling))
            return fail (FinishFailure::notPlaced);

        target = sibling;
    }

    result.output = target;
    temporary = juce::File();

    if (failure != nullptr)
        *failure = FinishFailure::none;

    return true;
}

void OutputWriter::discard()
{
    writer.reset();

    if (temporary != juce::File())
        temporary.deleteFile();

    temporary = juce::File();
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

namespace
{
    // headerBytes receives how much the writer wrote when it started: a fresh
    // stream starts at 0, and the WAV writer puts its whole header there first.
    std::unique_ptr<juce::AudioFormatWriter> createWavWriterOn (const juce::File& file, double sampleRate,
                                                                int numChannels, int64_t& headerBytes)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);

        if (! stream->openedOk())
            return {};

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              (unsigned int) numChannels,
                                                                              outputBitsPerSample,
                                                                              juce::StringPairArray(), 0));
        if (writer != nullptr)
            headerBytes = stream.release()->getPosition();   // the writer owns the stream now

        return writer;
    }
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels)
{
    int64_t headerBytes = 0;
    return createWavWriterOn (file, sampleRate, numChannels, headerBytes);
}

bool openOutputWriter (double sampleRate, int numChannels, EnhanceResult& result,
                       const juce::File& requested, OutputWriter& writer)
{
    const auto fallback = childOf (getOutputFallbackFolder(), nameOf (requested));
    const juce::File candidates[] = { requested,
                                      nonexistentSiblingOf (requested),
                                      fallback,
                                      nonexistentSiblingOf (fallback) };

    for (const auto& candidate : candidates)
    {
        createFolders (parentOf (candidate));

        if (! canTakeFileAt (candidate))
            continue;

        const auto temporary = makeTemporarySibling (candidate);

        if (writer.temporaryFileCallback)
            writer.temporaryFileCallback (temporary);

        int64_t headerBytes = 0;
        auto newWriter = createWavWriterOn (temporary, sampleRate, numChannels, headerBytes);

        if (newWriter == nullptr)
        {
            temporary.deleteFile();
            continue;
        }

        writer.discard();
        writer.headerBytes = headerBytes;
        writer.writer = std::move (newWriter);
        writer.target = candidate;
        writer.temporary = temporary;
        writer.numChannels = numChannels;
        writer.samplesWritten = 0;
        result.output = candidate;
        return true;
    }

    return false;
}

bool replaceFileWithBytes (const juce::File& file, const void* data, size_t numBytes)
{
    const auto temporary = makeTemporarySibling (file);
    bool written = false;

    {
        juce::FileOutputStream stream (temporary, streamBufferBytes);

        if (stream.openedOk() && stream.write (data, numBytes))
        {
            stream.flush();
            written = stream.getStatus().wasOk();
        }
    }

    // The size as well, as for the output: a full disk may show only there.
    if (written && temporary.getSize() == (int64_t) numBytes && temporary.replaceFileIn (file))
        return true;

    temporary.deleteFile();
    return false;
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
