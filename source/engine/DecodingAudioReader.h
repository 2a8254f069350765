#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

/** The common part of the input readers built on decoder libraries.

    A reader gives float samples and reads the same samples wherever a read
    starts. It never claims more audio than the file holds: its length is the
    container's stated length, reduced to the last sample that actually
    decodes. A read that comes back short of that length (a damaged file, or
    one cut while it is being read) returns false, with the unread part silent.

    A subclass opens its decoder, sets the sample rate and channel count, and
    calls settleLength with the length the container states. Reads go through
    its two operations, seekDecoder and decode; neither allocates.
*/
class DecodingAudioReader : public juce::AudioFormatReader
{
public:
    DecodingAudioReader (juce::InputStream* stream, const juce::String& formatName);

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** True when the container states audio of which not one sample decodes:
        a damaged file, not an empty one. */
    bool statesAudioThatDoesNotDecode() const noexcept    { return lengthStated > 0 && lengthInSamples < 1; }

protected:
    /** Makes the next decode() start at this sample. False when it cannot. */
    virtual bool seekDecoder (int64_t sample) = 0;

    /** Decodes up to maxFrames frames, channel c into dest[c] for the first
        numDestChannels channels (a null pointer drops that channel; further
        channels are dropped too). Returns how many frames it decoded: 0 at
        the end of the data or on a failure. */
    virtual int decode (float* const* dest, int numDestChannels, int maxFrames) = 0;

    /** Sets lengthInSamples: the stated length when its last sample decodes,
        otherwise the number of samples up to the last one that does (found by
        bisection, so a header that claims days costs a few dozen probes). */
    void settleLength (int64_t statedLength);

private:
    bool decodesAt (int64_t sample);

    std::vector<float*> pointers;       // one per channel, reused by every read
    int64_t lengthStated = 0;           // what the container says, before settleLength checks it
    int64_t nextSample = -1;            // where the decoder stands; -1 when unknown

    JUCE_DECLARE_NON_COPYABLE (DecodingAudioReader)
};

//==============================================================================
/** The common part of the input formats built on decoder libraries: they
    only read. They read the stream they are given; openAudioInput gives
    them one that holds only a regular file (a FIFO, device or folder is
    never waited on). */
class DecodingAudioFormat : public juce::AudioFormat
{
public:
    using juce::AudioFormat::AudioFormat;

    juce::Array<int> getPossibleSampleRates() override    { return {}; }
    juce::Array<int> getPossibleBitDepths() override      { return {}; }
    bool canDoStereo() override                           { return true; }
    bool canDoMono() override                             { return true; }

    using juce::AudioFormat::createWriterFor;

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

protected:
    /** Makes a Reader on the stream and opens it with open (args...). On
        failure returns nullptr and deletes the stream when asked to. */
    template <typename Reader, typename... Args>
    juce::AudioFormatReader* openReader (juce::InputStream* stream, bool deleteStreamIfOpeningFails, Args&&... args)
    {
        if (stream != nullptr)
        {
            auto reader = std::make_unique<Reader> (stream, getFormatName());

            if (reader->open (std::forward<Args> (args)...))
                return reader.release();

            reader->input = nullptr;   // the stream's fate is the caller's
        }

        if (deleteStreamIfOpeningFails)
            delete stream;

        return nullptr;
    }
};

/** What the decoder libraries' I/O callbacks do with a reader's stream
    (passed to them as `user`). */
namespace DecoderStream
{
    /** Reads up to `bytes` bytes; returns how many it read. A short count
        from an input file whose read failed comes with errno set (EIO). */
    size_t read (void* user, void* destination, size_t bytes);

    /** Moves as lseek does (SEEK_SET, SEEK_CUR, SEEK_END); returns the new
        position, or -1 when it cannot. */
    juce::int64 seek (void* user, juce::int64 offset, int whence);

    juce::int64 tell (void* user);
    juce::int64 length (void* user);

    /** Where a hole in an input file that starts at this position ends
        (InputFileStream::endOfHoleAt); the position itself for any other
        stream, whose bytes are all read. */
    juce::int64 endOfHoleAt (void* user, juce::int64 position);
}
