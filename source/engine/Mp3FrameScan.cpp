#include "Mp3FrameScan.h"

#include "DecodingAudioReader.h"

#include <algorithm>
#include <cstring>

namespace
{
    // libmpg123's tables: kbit/s by [MPEG 1 or not][layer - 1][index], and Hz.
    constexpr int kbitsPerSecond[2][3][16] = {
        { { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },
          { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },
          { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 } },
        { { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } }
    };

    constexpr long rates[9] = { 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000 };

    // The largest frame body libmpg123 takes (its MAXFRAMESIZE); a frame
    // adds its 4-byte header. A free-format frame's size is where the next
    // header of its kind starts, at most this far.
    constexpr int largestBody = 3456;
    constexpr int largestFrame = largestBody + 4 + 1;

    // What a look at one place may need past it: three frames and a tag header.
    constexpr int lookAhead = 1 << 14;

    constexpr int bytesPerRead = 1 << 20;

    // What is kept around the stretches left out, and the shortest one left
    // out. Where the decoder comes out of a stretch left out, it steps
    // through the junk that follows from another place than it would have,
    // finding other frame-like things there; 256 KiB of junk brings its walk
    // back in step with the walk through the whole file before it reaches
    // the frames that follow. After frames, and at the end of the file, it
    // walks as it would anyway.
    constexpr juce::int64 keptAfterFirstFrame = 1 << 16;
    constexpr juce::int64 keptAfterFrames = 1 << 14;
    constexpr juce::int64 keptBeforeFrames = 1 << 18;
    constexpr juce::int64 keptAtTheEnd = 1 << 14;
    constexpr juce::int64 shortestLeftOut = 1 << 16;

    // A chain of tags, one after the other, is followed this far.
    constexpr int mostTagsInARow = 64;

    uint32_t littleEndian32 (const uint8_t* bytes)
    {
        return (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    }

    using Range = JoinedStretches::Range;

    //==============================================================================
    class Scan
    {
    public:
        Scan (juce::InputStream& fileToScan, juce::int64 fileLength)
            : file (fileToScan), length (fileLength), buffer ((size_t) (bytesPerRead + lookAhead))
        {
        }

        // Marks what is kept, from `from` to the end; false when a read failed.
        bool run (juce::int64 from)
        {
            for (auto next = from; next < length;)
            {
                const auto wanted = (int) std::min<juce::int64> (bytesPerRead + lookAhead, length - next);

                if (! file.setPosition (next) || file.read (buffer.data(), wanted) != wanted)
                    return false;

                base = next;
                filled = wanted;
                const auto end = base + filled == length ? length : base + filled - lookAhead;
                lookAt (next, end);
                next = end;
            }

            return true;
        }

        void keep (juce::int64 start, juce::int64 end)
        {
            end = std::min (end, length);

            if (end <= start)
                return;

            // Runs of frames come in file order; tags may reach back before the last run's end.
            if (! kept.empty() && start >= kept.back().start && start <= kept.back().end)
                kept.back().end = std::max (kept.back().end, end);
            else
                kept.push_back ({ start, end });
        }

        // The stretches between the kept ones that are long enough to leave out.
        std::vector<Range> junk()
        {
            std::sort (kept.begin(), kept.end(), [] (const Range& a, const Range& b) { return a.start < b.start; });
            std::vector<Range> leftOut;
            juce::int64 keptUpTo = 0;

            for (const auto& range : kept)
            {
                addJunk (leftOut, keptUpTo + keptAfterFrames, range.start - keptBeforeFrames);
                keptUpTo = std::max (keptUpTo, range.end);
            }

            addJunk (leftOut, keptUpTo + keptAfterFrames, length - keptAtTheEnd);
            return leftOut;
        }

    private:
        static void addJunk (std::vector<Range>& leftOut, juce::int64 start, juce::int64 end)
        {
            if (end - start >= shortestLeftOut)
                leftOut.push_back ({ start, end });
        }

        // Looks at every place from `start` up to `end` where a frame header can start.
        void lookAt (juce::int64 start, juce::int64 end)
        {
            for (auto position = start; position < end; ++position)
            {
                const auto* here = buffer.data() + (position - base);
                const auto* found = static_cast<const uint8_t*> (std::memchr (here, 0xff, (size_t) (end - position)));

                if (found == nullptr)
                    break;

                position += found - here;
                const auto header = headerAt (position);

                if (! header.valid)
                    continue;

                if (! header.isFreeFormat())
                    keepTagsFrom (position + header.size);

                if (const auto runEnd = endOfRunOfThree (position, header); runEnd > position)
                    keep (position, runEnd);
            }
        }

        // The header at a position; not valid where the bytes are not at hand.
        Mp3FrameHeader headerAt (juce::int64 position) const
        {
            if (position < base || position + 4 > base + filled)
                return {};

            return Mp3FrameHeader::at (buffer.data() + (position - base));
        }

        // Where a frame of this header may end: at its size, or for free
        // format anywhere up to the largest frame.
        static juce::int64 furthestEnd (juce::int64 position, const Mp3FrameHeader& header)
        {
            return position + (header.isFreeFormat() ? largestFrame : header.size);
        }

        // The places where the next frame of a run can start after this one.
        template <typename Visit>
        void forEachNext (juce::int64 position, const Mp3FrameHeader& header, Visit&& visit) const
        {
            if (! header.isFreeFormat())
            {
                const auto next = headerAt (position + header.size);

                if (next.valid && next.isKindOf (header))
                    visit (position + header.size, next);

                return;
            }

            const auto windowEnd = std::min (position + largestFrame + 1, base + filled);

            for (auto next = position + 5; next < windowEnd; ++next)
            {
                const auto* here = buffer.data() + (next - base);
                const auto* found = static_cast<const uint8_t*> (std::memchr (here, 0xff, (size_t) (windowEnd - next)));

                if (found == nullptr)
                    break;

                next += found - here;

                if (const auto following = headerAt (next); following.valid && following.isKindOf (header))
                    visit (next, following);
            }
        }

        // The end of the furthest third frame of a run of three that starts
        // here; the position itself when no run of three can start here.
        juce::int64 endOfRunOfThree (juce::int64 position, const Mp3FrameHeader& header) const
        {
            auto end = position;

            forEachNext (position, header, [&] (juce::int64 second, const Mp3FrameHeader& secondHeader)
            {
                forEachNext (second, secondHeader, [&] (juce::int64 third, const Mp3FrameHeader& thirdHeader)
                {
                    end = std::max (end, furthestEnd (third, thirdHeader));
                });
            });

            return end;
        }

        // Tags that start where a frame ends: the decoder passes over them by
        // the sizes they state, so all they say they hold is kept, with what
        // follows them and further tags after them.
        void keepTagsFrom (juce::int64 position)
        {
            for (int tags = 0; tags < mostTagsInARow && position < length; ++tags)
            {
                uint8_t bytes[32] {};
                const auto got = peek (position, bytes, (int) sizeof (bytes));
                juce::int64 end = -1;

                if (got >= 10 && std::memcmp (bytes, "ID3", 3) == 0)
                {
                    // As libmpg123 reads it: 10 bytes at least, then what the size says.
                    end = position + 10;

                    if (bytes[3] != 0xff && bytes[4] != 0xff && ((bytes[6] | bytes[7] | bytes[8] | bytes[9]) & 0x80) == 0)
                        end += ((juce::int64) bytes[6] << 21 | bytes[7] << 14 | bytes[8] << 7 | bytes[9])
                               + ((bytes[5] & 0x10) != 0 ? 10 : 0);
                }
                else if (got >= 3 && std::memcmp (bytes, "TAG", 3) == 0)
                {
                    end = position + 128;
                }
                else if (got == 32 && std::memcmp (bytes, "APETAGEX", 8) == 0 && littleEndian32 (bytes + 8) == 2000
                         && std::all_of (bytes + 24, bytes + 32, [] (uint8_t b) { return b == 0; }))
                {
                    end = position + 32 + littleEndian32 (bytes + 12);
                }

                if (end <= position)
                    return;

                keep (position, end + 4);
                position = end;
            }
        }

        // Bytes at a position, from the buffer when they are in it.
        int peek (juce::int64 position, uint8_t* destination, int bytes)
        {
            bytes = (int) std::min<juce::int64> (bytes, length - position);

            if (bytes <= 0)
                return 0;

            if (position >= base && position + bytes <= base + filled)
            {
                std::memcpy (destination, buffer.data() + (position - base), (size_t) bytes);
                return bytes;
            }

            return file.setPosition (position) ? std::max (0, file.read (destination, bytes)) : 0;
        }

        juce::InputStream& file;
        const juce::int64 length;
        std::vector<uint8_t> buffer;
        juce::int64 base = 0;
        int filled = 0;
        std::vector<Range> kept;
    };
}

//==============================================================================
Mp3FrameHeader Mp3FrameHeader::at (const uint8_t* bytes) noexcept
{
    const auto head = (uint32_t) bytes[0] << 24 | (uint32_t) bytes[1] << 16 | (uint32_t) bytes[2] << 8 | bytes[3];
    const auto layerBits = (head >> 17) & 3, bitrateIndex = (head >> 12) & 15, rateIndex = (head >> 10) & 3;

    // libmpg123's header check.
    if ((head & 0xffe00000) != 0xffe00000 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3)
        return {};

    // Its decoding: the version bits 00 and 01 both mean MPEG 2.5.
    const auto versionBits = (head >> 19) & 3;
    const bool mpeg25 = (versionBits & 2) == 0;
    const int lowRates = mpeg25 || (versionBits & 1) == 0 ? 1 : 0;
    const auto rateEntry = mpeg25 ? 6 + (int) rateIndex : (int) rateIndex + 3 * lowRates;
    const auto padding = (int) ((head >> 9) & 1);

    Mp3FrameHeader header;
    header.valid = true;
    header.layer = 4 - (int) layerBits;
    header.version = mpeg25 ? 2 : lowRates;
    header.rate = rates[rateEntry];
    header.mono = ((head >> 6) & 3) == 3;

    if (bitrateIndex != 0)
    {
        const long bitrate = kbitsPerSecond[lowRates][header.layer - 1][bitrateIndex];

        if (header.layer == 1)
            header.size = (int) ((bitrate * 12000 / header.rate + padding) << 2);
        else if (header.layer == 2)
            header.size = (int) (bitrate * 144000 / header.rate + padding);
        else
            header.size = (int) (bitrate * 144000 / (header.rate << lowRates) + padding);
    }

    return header;
}

std::vector<JoinedStretches::Range> mp3StretchesWithoutFrames (juce::InputStream& file, juce::int64 firstFrame,
                                                               juce::int64 length)
{
    const auto position = file.getPosition();
    Scan scan (file, length);
    scan.keep (0, firstFrame + keptAfterFirstFrame);
    const bool read = scan.run (firstFrame);
    file.setPosition (position);

    return read ? scan.junk() : std::vector<JoinedStretches::Range> {};
}
