#include "engine/Mp3FrameScan.h"
#include "support/AudioFixtures.h"
#include "support/DamagedFiles.h"

#include <gtest/gtest.h>

#include <mpg123.h>

#include <cstring>
#include <memory>

using namespace fixtures;

namespace
{
    // The four header bytes of an MPEG audio frame without a checksum.
    struct HeaderFields
    {
        int versionBits, layerBits, bitrateIndex, rateIndex, padding, mode;

        void writeTo (uint8_t* bytes) const
        {
            bytes[0] = 0xff;
            bytes[1] = (uint8_t) (0xe0 | versionBits << 3 | layerBits << 1 | 1);
            bytes[2] = (uint8_t) (bitrateIndex << 4 | rateIndex << 2 | padding << 1);
            bytes[3] = (uint8_t) (mode << 6);
        }
    };

    // What libmpg123 makes of three such frames back to back, each of
    // `size` bytes (the header, then zeros): false when it takes them for no
    // frame.
    bool libmpg123Frame (const HeaderFields& fields, int size, mpg123_frameinfo2& info)
    {
        static const int initialised = mpg123_init();
        juce::ignoreUnused (initialised);

        int error = MPG123_OK;
        std::unique_ptr<mpg123_handle, decltype (&mpg123_delete)> handle (mpg123_new (nullptr, &error), mpg123_delete);

        if (handle == nullptr || mpg123_param (handle.get(), MPG123_FLAGS, MPG123_QUIET, 0.0) != MPG123_OK
            || mpg123_open_feed (handle.get()) != MPG123_OK)
            return false;

        std::vector<uint8_t> frames ((size_t) size * 3, 0);

        for (int k = 0; k < 3; ++k)
            fields.writeTo (frames.data() + k * size);

        if (mpg123_feed (handle.get(), frames.data(), frames.size()) != MPG123_OK)
            return false;

        const auto status = mpg123_framebyframe_next (handle.get());
        return (status == MPG123_OK || status == MPG123_NEW_FORMAT) && mpg123_info2 (handle.get(), &info) == MPG123_OK;
    }
}

// The scan that finds where MP3 frames can lie sizes frames and tells their
// kinds as libmpg123 does, for every header: a size that differs would make
// it miss a run of real frames and leave out audio.
TEST (Mp3FrameHeader, KindsAndSizesAreLibmpg123s)
{
    int compared = 0;

    for (int versionBits = 0; versionBits < 4; ++versionBits)
        for (int layerBits = 0; layerBits < 4; ++layerBits)
            for (int bitrateIndex = 0; bitrateIndex < 16; ++bitrateIndex)
                for (int rateIndex = 0; rateIndex < 4; ++rateIndex)
                    for (int padding = 0; padding < 2; ++padding)
                        for (const int mode : { 0, 3 })
                        {
                            const HeaderFields fields { versionBits, layerBits, bitrateIndex, rateIndex, padding, mode };
                            uint8_t bytes[4];
                            fields.writeTo (bytes);
                            const auto header = Mp3FrameHeader::at (bytes);
                            const auto name = juce::String::toHexString (bytes, 4);

                            // libmpg123's header check: a layer, a bit rate and a sample rate.
                            const bool valid = layerBits != 0 && bitrateIndex != 15 && rateIndex != 3;
                            ASSERT_EQ (header.valid, valid) << name;

                            if (! valid || bitrateIndex == 0)
                            {
                                EXPECT_TRUE (! valid || header.isFreeFormat()) << name;
                                continue;
                            }

                            mpg123_frameinfo2 info {};

                            // A frame it refuses (smaller than its side information) needs no size.
                            if (! libmpg123Frame (fields, header.size, info))
                                continue;

                            ++compared;
                            EXPECT_EQ (header.size, info.framesize) << name;
                            EXPECT_EQ (header.rate, info.rate) << name;
                            EXPECT_EQ (header.version, (int) info.version) << name;
                            EXPECT_EQ (header.layer, info.layer) << name;
                            EXPECT_EQ (header.mono, info.mode == MPG123_M_MONO) << name;
                        }

    EXPECT_GT (compared, 1000);
}

//==============================================================================
namespace
{
    // Where the MPEG-1 Layer III frame at or after `from` starts.
    size_t frameStartFrom (const juce::MemoryBlock& mp3, size_t from)
    {
        const auto* bytes = static_cast<const uint8_t*> (mp3.getData());

        for (auto at = from; at + 4 < mp3.getSize(); ++at)
            if (bytes[at] == 0xff && bytes[at + 1] == 0xfb)
                return at;

        return 0;
    }

    using Range = JoinedStretches::Range;

    bool overlaps (const std::vector<Range>& ranges, Range range)
    {
        return std::any_of (ranges.begin(), ranges.end(), [range] (const Range& r) { return r.start < range.end && range.start < r.end; });
    }
}

// What the scan leaves out of the decoder's way: long stretches in which no
// frame it would keep can lie, never a byte of a run of frames, nor a tag
// that starts where a frame ends (the decoder passes over it by its size),
// nor what comes near the frames after a stretch.
TEST (Mp3FrameScan, LeavesOutOnlyStretchesWhereNoFrameWorthKeepingCanLie)
{
    ScratchFolder scratch;
    const auto wav = scratch.file ("talk.wav");
    const auto mp3File = scratch.file ("talk.mp3");
    ASSERT_TRUE (writeWav (wav, speech ("A stretch of junk lies among the frames.", 44100), 44100, 16));
    ASSERT_TRUE (convertWithFfmpeg (wav, mp3File, { "-c:a", "libmp3lame", "-b:a", "128k" }));

    juce::MemoryBlock mp3;
    ASSERT_TRUE (mp3File.loadFileAsData (mp3));
    const auto middle = frameStartFrom (mp3, mp3.getSize() / 2);
    const auto first = frameStartFrom (mp3, 0);
    ASSERT_GT (middle, first);

    // Three frames of the file, back to back, lying in junk.
    const auto third = frameStartFrom (mp3, frameStartFrom (mp3, frameStartFrom (mp3, middle + 1) + 1) + 1);
    const juce::MemoryBlock threeFrames (static_cast<const char*> (mp3.getData()) + middle, third - middle);

    constexpr size_t junkSize = 4 << 20;
    const auto junk = damaged::junkBytes (junkSize, 7);

    struct Case
    {
        const char* name;
        juce::MemoryBlock inserted;   // after the frame in the middle; empty: the file as it is
        bool atTheEnd;
        juce::int64 leastLeftOut;     // in all
        std::vector<Range> keptThere; // in the inserted bytes, which must be kept
    };

    auto junkWithFrames = junk;
    junkWithFrames.copyFrom (threeFrames.getData(), (int) (junkSize / 2), threeFrames.getSize());

    const Case cases[] = {
        { "an intact file", {}, false, 0, {} },
        { "junk after the frames", junk, true, junkSize - (128 << 10), {} },
        { "junk among the frames", junk, false, junkSize - (320 << 10),
          { { (juce::int64) junkSize - (256 << 10), (juce::int64) junkSize } } },
        { "three frames in junk", junkWithFrames, false, junkSize - (640 << 10),
          { { (juce::int64) junkSize / 2, (juce::int64) (junkSize / 2 + threeFrames.getSize()) } } },
        { "a tag among the frames", damaged::id3TagOfJunk (junkSize), false, 0, { { 0, (juce::int64) junkSize } } },
    };

    for (const auto& c : cases)
    {
        const auto at = c.atTheEnd ? mp3.getSize() : middle;
        juce::MemoryBlock bytes (mp3.getData(), at);
        bytes.append (c.inserted.getData(), c.inserted.getSize());
        bytes.append (static_cast<const char*> (mp3.getData()) + at, mp3.getSize() - at);

        juce::MemoryInputStream stream (bytes, false);
        stream.setPosition (123);
        const auto leftOut = mp3StretchesWithoutFrames (stream, (juce::int64) first, (juce::int64) bytes.getSize());
        EXPECT_EQ (stream.getPosition(), 123) << c.name << ": the stream's position is put back";

        juce::int64 total = 0;
        for (const auto& range : leftOut)
            total += range.end - range.start;

        EXPECT_GE (total, c.leastLeftOut) << c.name;

        // The file's own frames, and the bytes named, are all kept.
        const auto inserted = (juce::int64) c.inserted.getSize();
        EXPECT_FALSE (overlaps (leftOut, { 0, (juce::int64) at })) << c.name;
        EXPECT_FALSE (overlaps (leftOut, { (juce::int64) at + inserted, (juce::int64) bytes.getSize() })) << c.name;

        for (const auto& kept : c.keptThere)
            EXPECT_FALSE (overlaps (leftOut, { (juce::int64) at + kept.start, (juce::int64) at + kept.end })) << c.name;
    }
}
