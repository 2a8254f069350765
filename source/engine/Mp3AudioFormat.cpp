#include "Mp3AudioFormat.h"

#include <mpg123.h>

#include <algorithm>

namespace
{
    // libmpg123 reads through the reader's JUCE stream.
    mpg123_ssize_t streamRead (void* user, void* destination, size_t bytes)
    {
        return (mpg123_ssize_t) DecoderStream::read (user, destination, bytes);
    }

    off_t streamSeek (void* user, off_t offset, int whence)
    {
        return (off_t) DecoderStream::seek (user, (juce::int64) offset, whence);
    }

    // A Layer III frame may take its data from up to 511 bytes of the frames
    // before it, and the filter banks carry a frame of history: after a seek
    // the decoder runs this many frames first, so that the first sample it
    // gives is already fully formed.
    constexpr long warmUpFrames = 16;

    // After a seek the decoder's state is never quite the state of a straight
    // run, and its output differs in the last bits. So the audio is decoded in
    // fixed segments, each one always started the same way (the decoder
    // opened afresh and sent to the segment's first sample): a read anywhere
    // gives exactly the samples that a read from the start gives.
    constexpr int64_t segmentSamples = (int64_t) 1 << 18;

    constexpr int framesPerChunk = 4096;

    //==============================================================================
    class Mp3Reader : public DecodingAudioReader
    {
    public:
        using DecodingAudioReader::DecodingAudioReader;

        ~Mp3Reader() override
        {
            if (handle != nullptr)
                mpg123_delete (handle);
        }

        bool open()
        {
            int error = MPG123_OK;
            handle = mpg123_new (nullptr, &error);

            if (handle == nullptr
                || mpg123_replace_reader_handle (handle, streamRead, streamSeek, nullptr) != MPG123_OK
                || ! setDecodingParameters (true))
                return false;

            mpg123_format_none (handle);
            const long* rates = nullptr;
            size_t numRates = 0;
            mpg123_rates (&rates, &numRates);

            for (size_t i = 0; i < numRates; ++i)
                mpg123_format (handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

            long rate = 0;
            int channels = 0, encoding = 0;

            if (mpg123_open_handle (handle, input) != MPG123_OK
                || mpg123_getformat (handle, &rate, &channels, &encoding) != MPG123_OK
                || rate < 1 || channels < 1 || channels > 2)
                return false;

            // Every later frame comes out in the first frame's format.
            mpg123_format_none (handle);
            mpg123_format (handle, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);

            if (mpg123_scan (handle) != MPG123_OK)
                return false;

            auto length = (int64_t) mpg123_length (handle);
            const auto frames = (int64_t) mpg123_framelength (handle);

            // The scan turns gapless decoding off for a stream that has fewer
            // frames than its header counts (an incomplete copy); the decoder
            // opened afresh for every segment must decode it the same way.
            // The encoder's delay at the start is still known from the header:
            // it is left out as before, and only the end keeps its padding.
            if (length == frames * (int64_t) mpg123_spf (handle))
            {
                if (! setDecodingParameters (false))
                    return false;

                long encoderDelay = -1;
                double unused = 0.0;

                if (mpg123_getstate (handle, MPG123_ENC_DELAY, &encoderDelay, &unused) == MPG123_OK && encoderDelay >= 0)
                    startTrim = std::min<int64_t> (length, (int64_t) encoderDelay + decoderDelay);

                length -= startTrim;
            }

            off_t* offsets = nullptr;
            off_t step = 0;
            size_t fill = 0;

            if (mpg123_index (handle, &offsets, &step, &fill) == MPG123_OK && offsets != nullptr && step > 0)
            {
                frameIndex.assign (offsets, offsets + fill);
                indexStep = step;
            }

            sampleRate = (double) rate;
            numChannels = (unsigned int) channels;
            interleaved.assign ((size_t) (framesPerChunk * channels), 0.0f);

            settleLength (length);
            return true;
        }

    protected:
        bool seekDecoder (int64_t sample) override
        {
            const bool inThisSegment = segmentStarted && sample >= position && sample < segmentEnd;

            if (! inThisSegment && ! startSegment (sample / segmentSamples))
                return false;

            // Decode up to the sample, as a straight run through the segment does.
            while (position < sample)
                if (readInterleaved ((int) std::min<int64_t> (framesPerChunk, sample - position)) == 0)
                    return false;

            return true;
        }

        int decode (float* const* dest, int numDestChannels, int maxFrames) override
        {
            if (! segmentStarted || (position == segmentEnd && ! startSegment (position / segmentSamples)))
                return 0;

            const auto wanted = (int) std::min<int64_t> ({ (int64_t) maxFrames, (int64_t) framesPerChunk, segmentEnd - position });
            const int frames = readInterleaved (wanted);
            const auto channels = (int) numChannels;

            for (int c = 0; c < numDestChannels; ++c)
                if (auto* out = dest[c])
                    for (int i = 0; i < frames; ++i)
                        out[i] = interleaved[(size_t) (i * channels + c)];

            return frames;
        }

    private:
        bool setDecodingParameters (bool gaplessDecoding)
        {
            const long flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2
                             | (gaplessDecoding ? MPG123_GAPLESS : 0);

            return mpg123_param (handle, MPG123_FLAGS, flags, 0.0) == MPG123_OK
                && mpg123_param (handle, MPG123_PREFRAMES, warmUpFrames, 0.0) == MPG123_OK;
        }

        bool startSegment (int64_t segment)
        {
            segmentStarted = false;
            const auto start = segment * segmentSamples;

            if (mpg123_open_handle (handle, input) != MPG123_OK)
                return false;

            if (! frameIndex.empty())
                mpg123_set_index (handle, frameIndex.data(), indexStep, frameIndex.size());

            const auto decoderStart = (off_t) (start + startTrim);

            if (mpg123_seek (handle, decoderStart, SEEK_SET) != decoderStart)
                return false;

            position = start;
            segmentEnd = start + segmentSamples;
            segmentStarted = true;
            return true;
        }

        // Decodes up to `frames` frames into `interleaved`; 0 at the end or
        // on a failure.
        int readInterleaved (int frames)
        {
            const auto frameBytes = sizeof (float) * numChannels;
            const auto wanted = (size_t) frames * frameBytes;
            auto* bytes = reinterpret_cast<unsigned char*> (interleaved.data());
            size_t done = 0;

            // A new format is announced once after each opening, with no audio.
            for (int idle = 0; done < wanted && idle < 4;)
            {
                size_t got = 0;
                const auto status = mpg123_read (handle, bytes + done, wanted - done, &got);
                done += got;
                idle = got > 0 ? 0 : idle + 1;

                if (status != MPG123_OK && status != MPG123_NEW_FORMAT)
                    break;
            }

            const auto decoded = (int) (done / frameBytes);
            position += decoded;
            return decoded;
        }

        // libmpg123's own delay in front of the first frame's audio, which
        // gapless decoding leaves out together with the encoder's.
        static constexpr int64_t decoderDelay = 529;

        mpg123_handle* handle = nullptr;
        int64_t startTrim = 0;   // samples the decoder gives before the first one of the audio
        std::vector<off_t> frameIndex;
        off_t indexStep = 1;
        std::vector<float> interleaved;
        bool segmentStarted = false;
        int64_t position = 0, segmentEnd = 0;
    };
}

Mp3AudioFormat::Mp3AudioFormat()
    : DecodingAudioFormat ("MP3 file", juce::StringArray { ".mp3" })
{
}

juce::AudioFormatReader* Mp3AudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    static const int initialised = mpg123_init();
    juce::ignoreUnused (initialised);

    return openReader<Mp3Reader> (stream, deleteStreamIfOpeningFails);
}
