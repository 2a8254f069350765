/*
 * Lets JUCE read plain PCM and floating-point audio with libsndfile, whose read, seek, tell and
 * length callbacks go to DecoderStream on a JUCE stream. createReaderFor passes the accepted
 * containers on to SndfileReader, whose open opens a handle, checks what libsndfile found and only
 * then fills in the sample rate, channel count and sample width. From there decode pulls
 * interleaved floats through one buffer and splits them by channel, while seekDecoder moves the
 * same handle and replaces it when a seek fails.
 */
#include "SndfileAudioFormat.h"

#include "FlacHeaderRepair.h"

#include <sndfile.h>

#include <algorithm>

// The reader's open compares these values directly with info.format & SF_FORMAT_TYPEMASK, so a
// constant that differed would make it refuse valid files; the build stops instead.
static_assert ((int) SndfileAudioFormat::wav == (int) SF_FORMAT_WAV && (int) SndfileAudioFormat::aiff == (int) SF_FORMAT_AIFF
               && (int) SndfileAudioFormat::wavex == (int) SF_FORMAT_WAVEX && (int) SndfileAudioFormat::flac == (int) SF_FORMAT_FLAC
               && (int) SndfileAudioFormat::rf64 == (int) SF_FORMAT_RF64, "the containers are libsndfile's major types");

namespace
{
    // libsndfile reads through the reader's JUCE stream.
    sf_count_t streamLength (void* user)    { return (sf_count_t) DecoderStream::length (user); }
    sf_count_t streamTell (void* user)      { return (sf_count_t) DecoderStream::tell (user); }
    sf_count_t streamWrite (const void*, sf_count_t, void*)    { return 0; }

    sf_count_t streamSeek (sf_count_t offset, int whence, void* user)
    {
        return (sf_count_t) DecoderStream::seek (user, (juce::int64) offset, whence);
    }

    sf_count_t streamRead (void* destination, sf_count_t count, void* user)
    {
        // A negative count must become 0 before the cast, since -1 as size_t would ask for a huge
        // read.
        return (sf_count_t) DecoderStream::read (user, destination, (size_t) std::max<sf_count_t> (0, count));
    }

    // The fields are filled by position: length, seek, read, write, tell.
    SF_VIRTUAL_IO streamIo { streamLength, streamSeek, streamRead, streamWrite, streamTell };

    // The bits of plain integer or floating-point samples; 0 for any other
    // coding (compressed or companded WAV, for one), which is not opened.
    unsigned int bitsOfPlainSamples (int format)
    {
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8:   return 8;
            case SF_FORMAT_PCM_16:                          return 16;
            case SF_FORMAT_PCM_24:                          return 24;
            case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT:    return 32;
            case SF_FORMAT_DOUBLE:                          return 64;
            default:                                        return 0;
        }
    }

    //==============================================================================
    class SndfileReader : public DecodingAudioReader
    {
    public:
        using DecodingAudioReader::DecodingAudioReader;

        // Closing in the destructor body comes before repairedInput and the base class are
        // destroyed, so the stream libsndfile points to still exists.
        ~SndfileReader() override
        {
            close();
        }

        /** Opens the stream; false when libsndfile refuses it or it is not
            one of these containers with plain samples. */
        bool open (const std::vector<int>& containers)
        {
            if (std::find (containers.begin(), containers.end(), (int) SF_FORMAT_FLAC) != containers.end())
                if (auto repairs = flacHeaderRepairs (*input); ! repairs.empty())
                    repairedInput = std::make_unique<PatchedInputStream> (*input, std::move (repairs));

            if (! reopen())
                return false;

            if (std::find (containers.begin(), containers.end(), info.format & SF_FORMAT_TYPEMASK) == containers.end()
                || bitsOfPlainSamples (info.format) == 0 || info.channels < 1 || info.samplerate < 1)
            {
                close();
                return false;
            }

            sampleRate = info.samplerate;
            numChannels = (unsigned int) info.channels;
            bitsPerSample = bitsOfPlainSamples (info.format);

            // About 256 KB of interleaved samples, at least one frame.
            framesPerChunk = std::max (1, 65536 / info.channels);
            // Stereo gives 32768 frames and 65536 floats. decode caps each read at framesPerChunk,
            // so sf_readf_float stays inside this buffer.
            interleaved.assign ((size_t) framesPerChunk * (size_t) info.channels, 0.0f);

            settleLength ((int64_t) info.frames);
            return true;
        }

    protected:
        bool seekDecoder (int64_t sample) override
        {
            if (sf_seek (file, (sf_count_t) sample, SEEK_SET) == (sf_count_t) sample)
                return true;

            // A failed seek can leave a decoder stuck (FLAC does): start afresh.
            reopen();
            // The fresh handle stands at frame 0 and not at the requested sample, so this still
            // reports failure.
            return false;
        }

        int decode (float* const* dest, int numDestChannels, int maxFrames) override
        {
            if (file == nullptr)
                return 0;

            // One call returns at most framesPerChunk frames, so a count below maxFrames does not
            // by itself mean the end of the file.
            const auto frames = (int) sf_readf_float (file, interleaved.data(), std::min (maxFrames, framesPerChunk));
            const auto channels = (int) numChannels;

            // In stereo, frame 3 of channel 1 is interleaved[3 * 2 + 1], element 7. Null
            // destination channels are skipped.
            for (int c = 0; c < numDestChannels; ++c)
                if (auto* out = dest[c])
                    for (int i = 0; i < frames; ++i)
                        out[i] = interleaved[(size_t) (i * channels + c)];

            return std::max (0, frames);
        }

    private:
        bool reopen()
        {
            close();
            auto* decoderInput = repairedInput != nullptr ? repairedInput.get() : input;
            // The header repair scan or an earlier handle may have moved the stream, and
            // libsndfile has to find the header at the start.
            decoderInput->setPosition (0);
            // libsndfile expects a zeroed format field when it opens a file for reading.
            info = {};
            file = sf_open_virtual (&streamIo, SFM_READ, &info, decoderInput);
            return file != nullptr;
        }

        void close()
        {
            // The handle is nulled after closing, so a second close, such as the destructor's
            // after a refused open, does nothing.
            if (file != nullptr)
                sf_close (file);

            file = nullptr;
        }

        std::unique_ptr<juce::InputStream> repairedInput;   // a FLAC header as the reference decoder reads it
        SNDFILE* file = nullptr;
        SF_INFO info {};
        std::vector<float> interleaved;
        int framesPerChunk = 1;
    };
}

SndfileAudioFormat::SndfileAudioFormat (const juce::String& name, const juce::StringArray& extensions,
                                        std::initializer_list<Container> containerTypes)
    : DecodingAudioFormat (name, extensions), containers (containerTypes.begin(), containerTypes.end())
{
}

juce::AudioFormatReader* SndfileAudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    return openReader<SndfileReader> (stream, deleteStreamIfOpeningFails, containers);
}
