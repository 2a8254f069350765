#include "Mp3StreamView.h"

#include "DecodingAudioReader.h"

#include <algorithm>
#include <cstring>

namespace
{
    // An ID3v2 header whose stated size (and footer) is exactly `skip` bytes.
    bool isTagHeaderOfSize (const uint8_t* header, juce::int64 skip)
    {
        if (std::memcmp (header, "ID3", 3) != 0 || header[3] == 0xff || header[4] == 0xff
            || ((header[6] | header[7] | header[8] | header[9]) & 0x80) != 0)
            return false;

        const auto size = ((juce::int64) header[6] << 21) | (header[7] << 14) | (header[8] << 7) | header[9];
        const auto footer = (header[5] & 0x10) != 0 ? 10 : 0;
        return size + footer == skip;
    }

    // The start of an ID3v2, ID3v1 or APE tag.
    bool isTag (const uint8_t* bytes)
    {
        return std::memcmp (bytes, "ID3", 3) == 0 || std::memcmp (bytes, "TAG", 3) == 0
            || std::memcmp (bytes, "APET", 4) == 0;
    }

    // What a stream may go on with after a tag: a frame header, another tag,
    // or zero padding.
    bool isWhereAStreamGoesOn (const uint8_t* bytes)
    {
        const bool frameHeader = bytes[0] == 0xff && (bytes[1] & 0xe0) == 0xe0
                              && ((bytes[1] >> 3) & 3) != 1 && ((bytes[1] >> 1) & 3) != 0
                              && (bytes[2] >> 4) != 15 && ((bytes[2] >> 2) & 3) != 3;

        return frameHeader || isTag (bytes) || (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0;
    }

    // Of a run of zeros at the end of the file, this much stays: more than
    // the largest frame (under 4 KiB) and the junk the decoder passes before
    // a first frame (1 KiB), so that what is found in the file stays the same.
    constexpr juce::int64 zeroTailKept = 1 << 16;

    // The file's length without the part of a run of zeros at its end that
    // lies more than zeroTailKept bytes after its last other byte. The run
    // is read backwards, once; a hole in the file is zeros without being
    // read, and is passed in steps that double. The whole length when the
    // file cannot be read.
    juce::int64 lengthBeforeLongZeroTail (juce::InputStream& file)
    {
        constexpr int chunk = 1 << 18;
        static const std::vector<uint8_t> zeros ((size_t) chunk, 0);
        std::vector<uint8_t> bytes ((size_t) chunk);

        const auto length = file.getTotalLength();
        auto zerosFrom = length;   // every byte from here to the end is zero

        while (zerosFrom > 0)
        {
            for (juce::int64 step = chunk; zerosFrom > 0; step *= 2)
            {
                const auto start = std::max<juce::int64> (0, zerosFrom - step);

                if (DecoderStream::endOfHoleAt (&file, start) < zerosFrom)
                    break;

                zerosFrom = start;
            }

            if (zerosFrom == 0)
                break;

            const auto start = std::max<juce::int64> (0, zerosFrom - chunk);
            const auto wanted = (int) (zerosFrom - start);

            if (! file.setPosition (start) || file.read (bytes.data(), wanted) != wanted)
                return length;

            if (std::memcmp (bytes.data(), zeros.data(), (size_t) wanted) != 0)
            {
                auto end = wanted;

                while (bytes[(size_t) end - 1] == 0)
                    --end;

                zerosFrom = start + end;
                break;
            }

            zerosFrom = start;
        }

        file.setPosition (0);
        return std::min (length, zerosFrom + zeroTailKept);
    }
}

Mp3StreamView::Mp3StreamView (juce::InputStream& file)
    : fileLength (lengthBeforeLongZeroTail (file)), buffered (file, 32768)
{
}

void Mp3StreamView::hideHeadersAt (const std::vector<juce::int64>& filePositions)
{
    hiddenHeaders.insert (hiddenHeaders.end(), filePositions.begin(), filePositions.end());
    std::sort (hiddenHeaders.begin(), hiddenHeaders.end());
}

void Mp3StreamView::revealHeadersBefore (juce::int64 filePosition)
{
    hiddenHeaders.erase (hiddenHeaders.begin(), std::lower_bound (hiddenHeaders.begin(), hiddenHeaders.end(), filePosition));
}

void Mp3StreamView::keepOnly (const std::vector<Range>& ranges)
{
    stretches.set (ranges);
    position = 0;
}

void Mp3StreamView::leaveOut (const std::vector<Range>& ranges)
{
    std::vector<Range> kept;
    juce::int64 from = 0;

    for (const auto& range : ranges)
    {
        kept.push_back ({ from, range.start });
        from = range.end;
    }

    kept.push_back ({ from, fileLength });
    keepOnly (kept);
}

juce::int64 Mp3StreamView::getTotalLength()
{
    return stretches.length (fileLength);
}

bool Mp3StreamView::isExhausted()
{
    return position >= getTotalLength();
}

bool Mp3StreamView::setPosition (juce::int64 newPosition)
{
    position = std::max<juce::int64> (0, newPosition);
    return true;
}

int Mp3StreamView::readFromFile (juce::int64 filePosition, uint8_t* destination, int bytes)
{
    bytes = (int) std::min<juce::int64> (bytes, fileLength - filePosition);

    if (bytes <= 0)
        return 0;

    buffered.setPosition (filePosition);
    const auto got = std::max (0, buffered.read (destination, bytes));
    const auto end = filePosition + got;

    for (auto h = std::lower_bound (hiddenHeaders.begin(), hiddenHeaders.end(), filePosition - 3);
         h != hiddenHeaders.end() && *h < end; ++h)
        for (auto b = std::max (*h, filePosition); b < std::min (*h + 4, end); ++b)
            destination[b - filePosition] = 0;

    return got;
}

int Mp3StreamView::read (void* destination, int bytes)
{
    const auto got = stretches.read (position, static_cast<uint8_t*> (destination), bytes, fileLength,
                                     [this] (juce::int64 filePosition, uint8_t* out, int count)
                                     { return readFromFile (filePosition, out, count); });
    position += got;
    return got;
}

int Mp3StreamView::peek (juce::int64 viewPosition, uint8_t* destination, int bytes)
{
    const auto here = position;
    position = viewPosition;
    const auto got = read (destination, bytes);
    position = here;
    return got;
}

bool Mp3StreamView::skipsPastALyingTag (juce::int64 skip)
{
    uint8_t header[10] {};

    if (position < 10 || peek (position - 10, header, 10) != 10 || ! isTagHeaderOfSize (header, skip))
        return false;

    const auto end = position + skip;
    uint8_t next[4] {};
    return end > getTotalLength() || (peek (end, next, 4) == 4 && ! isWhereAStreamGoesOn (next));
}

bool Mp3StreamView::holdsTagAt (juce::int64 viewPosition)
{
    uint8_t bytes[4] {};
    return peek (viewPosition, bytes, 4) == 4 && isTag (bytes);
}
