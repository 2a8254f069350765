#include "VorbisAudioFormat.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>

namespace
{
    // libvorbisfile reads through the reader's JUCE stream.
    size_t streamRead (void* destination, size_t size, size_t count, void* user)
    {
        return size == 0 ? 0 : DecoderStream::read (user, destination, size * count) / size;
    }

    int streamSeek (void* user, ogg_int64_t offset, int whence)
    {
        return DecoderStream::seek (user, (juce::int64) offset, whence) < 0 ? -1 : 0;
    }

    long streamTell (void* user)    { return (long) DecoderStream::tell (user); }

    const ov_callbacks streamCallbacks { streamRead, streamSeek, nullptr, streamTell };

    //==============================================================================
    class VorbisReader : public DecodingAudioReader
    {
    public:
        using DecodingAudioReader::DecodingAudioReader;

        ~VorbisReader() override
        {
            if (opened)
                ov_clear (&file);
        }

        bool open()
        {
            opened = ov_open_callbacks (input, &file, nullptr, 0, streamCallbacks) == 0;

            if (! opened || ! ov_seekable (&file))
                return false;

            const auto* first = ov_info (&file, 0);
            if (first == nullptr || first->channels < 1 || first->rate < 1)
                return false;

            for (int link = 1; link < ov_streams (&file); ++link)
            {
                const auto* other = ov_info (&file, link);
                if (other == nullptr || other->channels != first->channels || other->rate != first->rate)
                    return false;
            }

            sampleRate = (double) first->rate;
            numChannels = (unsigned int) first->channels;
            settleLength ((int64_t) ov_pcm_total (&file, -1));
            return true;
        }

    protected:
        bool seekDecoder (int64_t sample) override
        {
            return ov_pcm_seek (&file, (ogg_int64_t) sample) == 0;
        }

        int decode (float* const* dest, int numDestChannels, int maxFrames) override
        {
            float** pcm = nullptr;
            int link = 0;
            const auto frames = ov_read_float (&file, &pcm, maxFrames, &link);

            // 0 is the end; a negative count is a hole in the data.
            if (frames <= 0)
                return 0;

            for (int c = 0; c < numDestChannels; ++c)
                if (dest[c] != nullptr)
                    std::copy (pcm[c], pcm[c] + frames, dest[c]);

            return (int) frames;
        }

    private:
        OggVorbis_File file {};
        bool opened = false;
    };
}

VorbisAudioFormat::VorbisAudioFormat()
    : DecodingAudioFormat ("Ogg-Vorbis file", juce::StringArray { ".ogg" })
{
}

juce::AudioFormatReader* VorbisAudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    return openReader<VorbisReader> (stream, deleteStreamIfOpeningFails);
}
