/*
 * Gives random access to samples on top of a decoder that can only seek and decode forwards.
 * nextSample records where the decoder stands, so consecutive reads go on without a seek, and
 * anything that leaves the position in doubt sets it to -1. settleLength has to run before the
 * first read, since it sizes the pointer array and finds the usable length by probing. The
 * DecoderStream functions translate the decoder libraries' I/O calls into calls on the reader's
 * stream.
 */
#include "DecodingAudioReader.h"

#include "InputFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

DecodingAudioReader::DecodingAudioReader (juce::InputStream* stream, const juce::String& name)
    : juce::AudioFormatReader (stream, name)
{
    // With this flag set, the int pointers JUCE hands to readSamples really point to floats, which
    // is why they are cast below.
    usesFloatingPointData = true;
    bitsPerSample = 32;
}

bool DecodingAudioReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                       juce::int64 startSampleInFile, int numSamples)
{
    // Past the end is silence, as with every reader.
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer,
                                       startSampleInFile, numSamples, lengthInSamples);
    if (numSamples <= 0)
        return true;

    // The pointer array has one entry per channel of the file, so a request for more channels must
    // not index past it.
    numDestChannels = std::min (numDestChannels, (int) pointers.size());
    int done = 0;

    if (startSampleInFile == nextSample || seekDecoder (startSampleInFile))
    {
        nextSample = startSampleInFile;

        // A decoder may return fewer frames than asked for, so decoding repeats with the
        // destinations moved on by what is done.
        while (done < numSamples)
        {
            for (int c = 0; c < numDestChannels; ++c)
                pointers[(size_t) c] = destChannels[c] != nullptr
                                         ? reinterpret_cast<float*> (destChannels[c]) + startOffsetInDestBuffer + done
                                         : nullptr;

            const int got = decode (pointers.data(), numDestChannels, numSamples - done);
            if (got <= 0)
                break;

            done += got;
            nextSample += got;
        }
    }

    if (done == numSamples)
        return true;

    // A short read: the rest stays silent, and the next read seeks afresh.
    for (int c = 0; c < numDestChannels; ++c)
        if (destChannels[c] != nullptr)
            juce::FloatVectorOperations::clear (reinterpret_cast<float*> (destChannels[c]) + startOffsetInDestBuffer + done,
                                                numSamples - done);

    nextSample = -1;
    return false;
}

bool DecodingAudioReader::decodesAt (int64_t sample)
{
    // A probe moves the decoder, so the old position no longer holds, whatever the result.
    nextSample = -1;
    return seekDecoder (sample) && decode (nullptr, 0, 1) == 1;
}

void DecodingAudioReader::settleLength (int64_t statedLength)
{
    pointers.assign ((size_t) std::max (1, (int) numChannels), nullptr);
    lengthStated = statedLength;
    lengthInSamples = 0;

    if (statedLength < 1)
        return;

    if (decodesAt (statedLength - 1))
    {
        lengthInSamples = statedLength;
    }
    else
    {
        // lastGood decodes (or is -1: nothing known to), firstBad does not.
        int64_t lastGood = -1, firstBad = statedLength - 1;

        // Each turn keeps that rule and halves the gap. With 10 samples stated and the first 6
        // decodable, the probes at 4, 6 and 5 leave lastGood at 5 and a length of 6. If no probe
        // succeeds, lastGood stays -1 and the length becomes 0.
        while (firstBad - lastGood > 1)
        {
            const auto middle = lastGood + (firstBad - lastGood) / 2;
            (decodesAt (middle) ? lastGood : firstBad) = middle;
        }

        lengthInSamples = lastGood + 1;
    }

    nextSample = -1;
}

//==============================================================================
namespace DecoderStream
{
    static juce::InputStream& streamOf (void* user)    { return *static_cast<juce::InputStream*> (user); }

    size_t read (void* user, void* destination, size_t bytes)
    {
        auto& stream = streamOf (user);
        // The stream takes an int count, so a larger request is cut to the int limit and comes
        // back short.
        const auto wanted = (int) std::min<size_t> (bytes, (size_t) std::numeric_limits<int>::max());
        // A negative result must become 0 here, or the cast to size_t below would turn it into a
        // huge count.
        const auto got = std::max (0, stream.read (destination, wanted));

        // As fread: a short count with errno set is a failure, not the end.
        // libvorbisfile tells the two apart only so, and searches on for a
        // page that an end cannot hold.
        if (got < wanted)
            if (auto* file = dynamic_cast<InputFileStream*> (&stream); file != nullptr && file->hasFailed())
                errno = EIO;

        return (size_t) got;
    }

    juce::int64 seek (void* user, juce::int64 offset, int whence)
    {
        auto& stream = streamOf (user);
        const auto base = whence == SEEK_CUR ? stream.getPosition()
                        : whence == SEEK_END ? stream.getTotalLength()
                                             : (juce::int64) 0;
        const auto target = base + offset;

        // A target before the start is refused without touching the stream, so its position stays
        // as it was.
        if (target < 0 || ! stream.setPosition (target))
            return -1;

        return stream.getPosition();
    }

    juce::int64 tell (void* user)      { return streamOf (user).getPosition(); }
    juce::int64 length (void* user)    { return streamOf (user).getTotalLength(); }

    juce::int64 endOfHoleAt (void* user, juce::int64 position)
    {
        auto* file = dynamic_cast<InputFileStream*> (&streamOf (user));
        return file != nullptr ? file->endOfHoleAt (position) : position;
    }
}
