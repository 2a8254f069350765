#include "VorbisAudioFormat.h"

#include "OggVorbisChain.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <limits>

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
        // has found where that page ends, and the long stretches without a
        // page before it, which it leaves out in the same way.
        static size_t readFile (void* destination, size_t size, size_t count, void* reader)
        {
            auto& self = *static_cast<VorbisReader*> (reader);
            const auto wanted = (int) std::min<size_t> (size * count, (size_t) std::numeric_limits<int>::max());

            const auto got = self.chain.getPages().read (self.position, static_cast<uint8_t*> (destination), wanted,
                                                         self.chain.getEndOfLastPage(),
                                                         [&self] (juce::int64 filePosition, uint8_t* bytes, int numBytes)
                                                         {
                                                             if (! self.input->setPosition (filePosition))
                                                                 return 0;

                                                             const auto read = DecoderStream::read (self.input, bytes, (size_t) numBytes);
                                                             self.chain.rewrite (filePosition, bytes, read);
                                                             return (int) read;
                                                         });
            self.position += got;
            return size == 0 ? 0 : (size_t) got / size;
        }

        static int seekFile (void* reader, ogg_int64_t offset, int whence)
        {
            auto& self = *static_cast<VorbisReader*> (reader);
            const auto base = whence == SEEK_CUR ? self.position
                            : whence == SEEK_END ? self.chain.getPages().length (self.chain.getEndOfLastPage())
                                                 : (juce::int64) 0;

            if (base + offset < 0)
                return -1;

            self.position = base + offset;
            return 0;
        }

        static long tellFile (void* reader)
        {
            return (long) static_cast<VorbisReader*> (reader)->position;
        }

        static constexpr ov_callbacks callbacks { readFile, seekFile, nullptr, tellFile };

        OggVorbisChain chain;
        juce::int64 position = 0;   // where libvorbisfile reads, among the chain's pages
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
