#include "VorbisAudioFormat.h"

#include "OggVorbisChain.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>

namespace
{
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
            // Every page is looked at before libvorbis decodes anything.
            if (! chain.scan (*input) || ! input->setPosition (0))
                return false;

            opened = ov_open_callbacks (this, &file, nullptr, 0, callbacks) == 0;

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
        // libvorbisfile reads the reader's JUCE stream, with the chain's
        // streams renumbered and mended, and ending with the last page.
        //
        // What follows the last page holds no audio, and libvorbisfile would
        // pay for it dearly: it looks for the last page backwards from the
        // end, reading from each step back to the end again, so a long run
        // of junk there (zeros to the end of a file whose recorder stopped)
        // costs time growing with the square of its length. The chain's scan
        // has found where that page ends.
        static size_t readFile (void* destination, size_t size, size_t count, void* reader)
        {
            auto& self = *static_cast<VorbisReader*> (reader);
            const auto position = DecoderStream::tell (self.input);
            const auto beforeEnd = std::max<int64_t> (0, self.chain.getEndOfLastPage() - position);
            const auto got = DecoderStream::read (self.input, destination, (size_t) std::min<int64_t> ((int64_t) (size * count), beforeEnd));
            self.chain.rewrite (position, static_cast<uint8_t*> (destination), got);
            return size == 0 ? 0 : got / size;
        }

        static int seekFile (void* reader, ogg_int64_t offset, int whence)
        {
            auto& self = *static_cast<VorbisReader*> (reader);

            if (whence == SEEK_END)
                return DecoderStream::seek (self.input, (juce::int64) (self.chain.getEndOfLastPage() + offset), SEEK_SET) < 0 ? -1 : 0;

            return DecoderStream::seek (self.input, (juce::int64) offset, whence) < 0 ? -1 : 0;
        }

        static long tellFile (void* reader)
        {
            return (long) DecoderStream::tell (static_cast<VorbisReader*> (reader)->input);
        }

        static constexpr ov_callbacks callbacks { readFile, seekFile, nullptr, tellFile };

        OggVorbisChain chain;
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
