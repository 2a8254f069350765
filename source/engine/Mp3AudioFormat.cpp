#include "Mp3AudioFormat.h"

#include "Mp3FrameScan.h"
#include "Mp3StreamView.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
    // libmpg123 reads through the reader's view of its file, which it is
    // given as a juce::InputStream*.
    mpg123_ssize_t viewRead (void* view, void* destination, size_t bytes)
    {
        return (mpg123_ssize_t) DecoderStream::read (view, destination, bytes);
    }

    off_t viewSeek (void* view, off_t offset, int whence)
    {
        // libmpg123 passes over an ID3v2 tag by seeking ahead by the size it
        // states. When that size is a lie, the audio it would jump over is
        // kept: only the tag's header is passed, and the decoder resyncs on
        // the frames that follow, as players do.
        auto& stream = static_cast<Mp3StreamView&> (*static_cast<juce::InputStream*> (view));

        if (whence == SEEK_CUR && offset > 0 && stream.skipsPastALyingTag ((juce::int64) offset))
            return (off_t) stream.getPosition();

        return (off_t) DecoderStream::seek (view, (juce::int64) offset, whence);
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

    // A run of this many back-to-back frames of one kind is audio; a shorter
    // one is junk in which something happens to look like frame headers.
    constexpr size_t shortestRealRun = 3;

    // Each pass over the frames hides the stray frames it finds, which can
    // uncover more in the bytes they seemed to hold.
    constexpr int mostJunkPasses = 16;

    // A file of another kind named .mp3. Its audio may hold bytes that look
    // like frame headers, which the decoder would decode as noise.
    bool startsLikeAnotherContainer (juce::InputStream& stream)
    {
        char start[4] {};

        if (! stream.setPosition (0) || stream.read (start, 4) != 4)
            return false;

        stream.setPosition (0);

        for (const auto* signature : { "RIFF", "RF64", "FORM", "fLaC", "OggS" })
            if (std::memcmp (start, signature, 4) == 0)
                return true;

        return false;
    }

    // The decoder looks for the first frame in the first 64 KiB (after the
    // ID3v2 tags it passes over at the start): a file that holds no frame
    // sync in twice that is no MP3 (all zeros, say), and nothing more of it
    // needs to be read to know.
    bool mayHoldAFirstFrame (juce::InputStream& stream)
    {
        constexpr int searched = 1 << 17;
        std::vector<uint8_t> start ((size_t) searched);

        if (! stream.setPosition (0))
            return false;

        const auto got = std::max (0, stream.read (start.data(), searched));
        stream.setPosition (0);

        if (got >= 3 && std::memcmp (start.data(), "ID3", 3) == 0)
            return true;

        for (int i = 0; i + 1 < got; ++i)
            if (start[(size_t) i] == 0xff && (start[(size_t) i + 1] & 0xe0) == 0xe0)
                return true;

        return false;
    }

    // One frame as the decoder parses it.
    struct Frame
    {
        juce::int64 position = 0;
        int size = 0;
        long rate = 0;
        int version = 0, layer = 0;
        bool mono = false;

        // Frames that decode alike (what libmpg123 counts as the same stream).
        bool isKindOf (const Frame& other) const
        {
            return rate == other.rate && version == other.version && layer == other.layer && mono == other.mono;
        }

        bool isFollowedBy (const Frame& next) const    { return position + size == next.position && isKindOf (next); }
    };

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
            if (! mayHoldAFirstFrame (*input))
                return false;

            view = std::make_unique<Mp3StreamView> (*input);

            if (startsLikeAnotherContainer (*view))
                return false;

            int error = MPG123_OK;
            handle = mpg123_new (nullptr, &error);

            if (handle == nullptr
                || mpg123_replace_reader_handle (handle, viewRead, viewSeek, nullptr) != MPG123_OK
                || ! setDecodingParameters())
                return false;

            int channels = 0;

            // The decoder takes a frame for the start of the stream only once
            // the next frame confirms it, which a file of a single frame
            // cannot give: such a file is opened again without that check,
            // and checked here as the start of every file is.
            if (! findFirstFrame (channels))
            {
                readsAhead = false;

                if (! setDecodingParameters() || ! findFirstFrame (channels))
                    return false;
            }

            // Every later frame comes out in the first frame's format.
            channelFormat = channels == 1 ? MPG123_MONO : MPG123_STEREO;
            allowOutputFormat (rate, channelFormat);

            if (! startsWithAStream())
                return false;

            // Once the stream's first frame is found, there is no limit on
            // the junk to skip between frames: a stretch of zeros or garbage
            // inside the file must not end the audio there. (Junk before the
            // first frame keeps the usual limit, so that a file that is no
            // MP3 at all is not searched to its end.)
            if (mpg123_param (handle, MPG123_RESYNC_LIMIT, -1, 0.0) != MPG123_OK)
                return false;

            // Long stretches in which no frame can be found (junk or zeros
            // inside a damaged file) are left out of the decoder's way before
            // it looks for the frames: it would step through them one byte at
            // a time, again at every look.
            if (const auto junk = mp3StretchesWithoutFrames (*input, firstFrame, view->getFileLength()); ! junk.empty())
                view->leaveOut (junk);

            // Junk between frames is left out before the stream is counted.
            endsAtRateChange = keepOnlyTheFrames();

            if (mpg123_open_handle (handle, ioHandle()) != MPG123_OK || mpg123_scan (handle) != MPG123_OK)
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
                gapless = false;
                long encoderDelay = -1;
                double unused = 0.0;

                if (mpg123_getstate (handle, MPG123_ENC_DELAY, &encoderDelay, &unused) == MPG123_OK && encoderDelay >= 0)
                    startTrim = std::min<int64_t> (length, (int64_t) encoderDelay + decoderDelay);

                length -= startTrim;
            }

            if (! setDecodingParameters())
                return false;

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

            // The audio after a change of rate cannot come out at this rate:
            // the decoder stops there, and the length still counts it, so
            // reading it fails rather than the file seeming to end early.
            if (endsAtRateChange)
                lengthInSamples = length;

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
        void* ioHandle()    { return static_cast<juce::InputStream*> (view.get()); }

        bool setDecodingParameters()
        {
            // The decoder stops quietly at a change of rate rather than
            // failing to set up an output for it.
            const long flags = MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2
                             | (gapless ? MPG123_GAPLESS : 0) | (endsAtRateChange ? MPG123_NO_FRANKENSTEIN : 0)
                             | (readsAhead ? 0 : MPG123_NO_READAHEAD);

            return mpg123_param (handle, MPG123_FLAGS, flags, 0.0) == MPG123_OK
                && mpg123_param (handle, MPG123_PREFRAMES, warmUpFrames, 0.0) == MPG123_OK;
        }

        void allowOutputFormat (long allowedRate, int allowedChannels)
        {
            mpg123_format_none (handle);
            const long* rates = nullptr;
            size_t numRates = 0;
            mpg123_rates (&rates, &numRates);

            for (size_t i = 0; i < numRates; ++i)
                if (allowedRate == anyRate || rates[i] == allowedRate)
                    mpg123_format (handle, rates[i], allowedChannels, MPG123_ENC_FLOAT_32);
        }

        // Sets the rate and channel count of the stream's first frame; false
        // when there is none the decoder can give.
        bool findFirstFrame (int& channels)
        {
            allowOutputFormat (anyRate, MPG123_MONO | MPG123_STEREO);
            int encoding = 0;

            return mpg123_open_handle (handle, ioHandle()) == MPG123_OK
                && mpg123_getformat (handle, &rate, &channels, &encoding) == MPG123_OK
                && rate >= 1 && channels >= 1 && channels <= 2;
        }

        // An MP3 starts with a run of frames as long as real audio's, or
        // with a shorter one that ends at a tag or the end of the file (a
        // file of one or two frames, or one cut inside its third). In audio
        // of other kinds (PCM with no header) the decoder finds bytes that
        // look like frame headers, even two in a row (it takes a first frame
        // only when the next one follows it), but what follows them is neither.
        bool startsWithAStream()
        {
            bool reachedEnd = false;
            const auto frames = parseFrames (shortestRealRun, &reachedEnd);

            if (frames.empty())
                return false;

            firstFrame = frames.front().position;
            size_t last = 0;

            while (last + 1 < frames.size() && frames[last].isFollowedBy (frames[last + 1]))
                ++last;

            const auto end = frames[last].position + frames[last].size;
            return last + 1 == shortestRealRun || (last + 1 == frames.size() && reachedEnd)
                || end >= view->getTotalLength() || view->holdsTagAt (end);
        }

        // The frames as the decoder parses them from the start (at most
        // `mostFrames`), any output format allowed meanwhile, at their
        // places in the file. `reachedEnd` tells whether the decoder found
        // the end of the file after them.
        std::vector<Frame> parseFrames (size_t mostFrames = std::numeric_limits<size_t>::max(), bool* reachedEnd = nullptr)
        {
            allowOutputFormat (anyRate, MPG123_MONO | MPG123_STEREO);
            std::vector<Frame> frames;

            if (mpg123_open_handle (handle, ioHandle()) == MPG123_OK)
            {
                mpg123_frameinfo2 info {};
                int status = mpg123_framebyframe_next (handle);

                for (; (status == MPG123_OK || status == MPG123_NEW_FORMAT) && frames.size() < mostFrames;
                     status = mpg123_framebyframe_next (handle))
                    if (mpg123_info2 (handle, &info) == MPG123_OK)
                        frames.push_back ({ view->fileOffsetOf ((juce::int64) mpg123_framepos (handle)), info.framesize, info.rate,
                                            info.version, info.layer, info.mode == MPG123_M_MONO });

                if (reachedEnd != nullptr)
                    *reachedEnd = status == MPG123_DONE;
            }

            allowOutputFormat (rate, channelFormat);
            return frames;
        }

        // Finds the stream's frames, for the view to keep only them: short
        // runs of frames after the first run are junk in which something
        // happens to look like frame headers, and are hidden, which may
        // uncover more frames in the bytes they seemed to hold. True when real
        // frames of another sample rate than the first remain (files of
        // different rates joined into one).
        bool keepOnlyTheFrames()
        {
            std::vector<Frame> frames;

            for (int pass = 0; pass < mostJunkPasses; ++pass)
            {
                frames = parseFrames();

                if (! hideShortRuns (frames))
                    break;
            }

            if (frames.empty())
                return false;

            // What comes before the first frame (tags, the LAME header)
            // stays; between them, only the frames; after the last, nothing:
            // tags there hold no audio, and a long run of junk there (zeros
            // to the end of a file whose recorder stopped) would only be
            // searched for frames once more by the count of the stream. A stray
            // header hidden before the last frame's end was either left out
            // with the junk or lies inside a real frame's data (found while
            // junk-looking frames had swallowed the real headers): that data
            // is read as it is. A VBRI header frame is left out: it holds no
            // audio, and the decoder, which does not know it, would decode it
            // as a frame of silence.
            std::vector<Mp3StreamView::Range> kept;
            const auto keep = [&kept] (juce::int64 start, juce::int64 end)
            {
                if (! kept.empty() && kept.back().end == start)
                    kept.back().end = end;
                else if (end > start)
                    kept.push_back ({ start, end });
            };

            keep (0, frames.front().position);
            const bool firstIsVbriHeader = frames.size() > 1 && isVbriHeaderFrame (frames.front());

            for (auto frame = frames.begin() + (firstIsVbriHeader ? 1 : 0); frame != frames.end(); ++frame)
                keep (frame->position, frame->position + frame->size);

            const auto end = frames.back().position + frames.back().size;
            view->keepOnly (kept);
            view->revealHeadersBefore (end);

            return std::any_of (frames.begin(), frames.end(), [this] (const Frame& f) { return f.rate != rate; });
        }

        // The header frame that some encoders write where others write a
        // Xing/Info frame, as ffmpeg finds it: the tag "VBRI" 32 bytes after
        // the frame header, of version 1, with a byte or a frame count. (Its
        // counts and seek table are not needed: the frames are counted.)
        bool isVbriHeaderFrame (const Frame& frame)
        {
            uint8_t header[18] {};

            if (frame.layer != 3 || view->peek (frame.position + 4 + 32, header, 18) != 18
                || std::memcmp (header, "VBRI", 4) != 0 || header[4] != 0 || header[5] != 1)
                return false;

            // The byte count at 10 and the frame count at 14 (after the
            // version, the delay and the quality).
            return std::any_of (header + 10, header + 18, [] (uint8_t byte) { return byte != 0; });
        }

        // True when it hid any.
        bool hideShortRuns (const std::vector<Frame>& frames)
        {
            std::vector<juce::int64> stray;

            for (size_t runStart = 0, next = 0; runStart < frames.size(); runStart = next)
            {
                for (next = runStart + 1; next < frames.size() && frames[next - 1].isFollowedBy (frames[next]); ++next)
                {
                }

                if (runStart > 0 && next - runStart < shortestRealRun)
                    for (auto i = runStart; i < next; ++i)
                        stray.push_back (frames[i].position);
            }

            view->hideHeadersAt (stray);
            return ! stray.empty();
        }

        bool startSegment (int64_t segment)
        {
            segmentStarted = false;
            const auto start = segment * segmentSamples;

            if (mpg123_open_handle (handle, ioHandle()) != MPG123_OK)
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

        static constexpr long anyRate = 0;

        // libmpg123's own delay in front of the first frame's audio, which
        // gapless decoding leaves out together with the encoder's.
        static constexpr int64_t decoderDelay = 529;

        std::unique_ptr<Mp3StreamView> view;
        mpg123_handle* handle = nullptr;
        long rate = 0;
        int channelFormat = MPG123_STEREO;
        bool gapless = true, endsAtRateChange = false, readsAhead = true;
        int64_t startTrim = 0;   // samples the decoder gives before the first one of the audio
        juce::int64 firstFrame = 0;   // where the stream's first frame starts in the file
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
