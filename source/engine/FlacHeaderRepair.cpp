#include "FlacHeaderRepair.h"

#include <algorithm>
#include <cstring>

namespace
{
    constexpr uint8_t streamInfoType = 0, paddingType = 1, seekTableType = 3;
    constexpr uint8_t lastBlockFlag = 0x80;

    bool readAt (juce::InputStream& stream, juce::int64 position, uint8_t* bytes, int count)
    {
        return stream.setPosition (position) && stream.read (bytes, count) == count;
    }

    // Where the "fLaC" marker lies: at the start, or after an ID3v2 tag (which
    // libFLAC passes over); -1 when there is none.
    juce::int64 flacMarkerPosition (juce::InputStream& stream)
    {
        uint8_t head[10] {};
        if (! readAt (stream, 0, head, 10))
            return -1;

        juce::int64 position = 0;

        if (std::memcmp (head, "ID3", 3) == 0)
        {
            const auto tagSize = (head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f);
            const auto footerSize = (head[5] & 0x10) != 0 ? 10 : 0;
            position = 10 + tagSize + footerSize;

            if (! readAt (stream, position, head, 4))
                return -1;
        }

        return std::memcmp (head, "fLaC", 4) == 0 ? position : -1;
    }

    uint8_t crc8 (const uint8_t* bytes, int count)
    {
        unsigned int crc = 0;

        for (int i = 0; i < count; ++i)
        {
            crc ^= bytes[i];

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1;
        }

        return (uint8_t) crc;
    }

    // The block size of the frame whose header starts here, when the header
    // is whole (its checksum holds) and says its stream has blocks of fixed
    // size; 0 otherwise.
    int fixedBlockSizeOfFrameAt (juce::InputStream& stream, juce::int64 position)
    {
        uint8_t header[16] {};   // the longest header: 4 bytes, a 7-byte number, 2 + 2 bytes of sizes, the checksum
        const auto got = stream.setPosition (position) ? stream.read (header, (int) sizeof (header)) : 0;

        // The sync code, then 0 for fixed-size blocks (1 for variable ones).
        if (got < 6 || header[0] != 0xff || header[1] != 0xf8)
            return 0;

        // The frame number comes coded as UTF-8 is: the leading ones of its
        // first byte count its bytes.
        int leadingOnes = 0;
        while (leadingOnes < 8 && (header[4] & (0x80 >> leadingOnes)) != 0)
            ++leadingOnes;

        if (leadingOnes == 1 || leadingOnes > 7)
            return 0;

        int length = 4 + std::max (1, leadingOnes);
        const int sizeCode = header[2] >> 4, rateCode = header[2] & 15;
        int blockSize = 0;

        if (sizeCode == 1)
            blockSize = 192;
        else if (sizeCode >= 2 && sizeCode <= 5)
            blockSize = 576 << (sizeCode - 2);
        else if (sizeCode >= 8)
            blockSize = 256 << (sizeCode - 8);
        else if (sizeCode == 6)
            blockSize = header[length++] + 1;
        else if (sizeCode == 7)
        {
            blockSize = (header[length] << 8 | header[length + 1]) + 1;
            length += 2;
        }

        length += rateCode == 12 ? 1 : (rateCode == 13 || rateCode == 14) ? 2 : 0;

        if (rateCode == 15 || length >= got || crc8 (header, length) != header[length])
            return 0;

        return blockSize;
    }
}

std::map<juce::int64, uint8_t> flacHeaderRepairs (juce::InputStream& stream)
{
    auto position = flacMarkerPosition (stream);
    if (position < 0)
        return {};

    std::map<juce::int64, uint8_t> repairs;
    juce::int64 streamInfo = -1;
    position += 4;

    // Real files have a handful of blocks; a run of thousands (zeros after
    // the marker read as empty blocks) is not a header worth mending.
    constexpr int mostBlocks = 1024;
    int blocks = 0;

    for (bool last = false; ! last; ++blocks)
    {
        uint8_t header[4] {};
        if (blocks == mostBlocks || ! readAt (stream, position, header, 4))
            return {};

        const auto type = (uint8_t) (header[0] & ~lastBlockFlag);
        const auto length = header[1] << 16 | header[2] << 8 | header[3];
        last = (header[0] & lastBlockFlag) != 0;

        if (type == streamInfoType && length == 34)
            streamInfo = position + 4;
        else if (type != streamInfoType && type != seekTableType && type != paddingType)
            repairs[position] = (uint8_t) ((header[0] & lastBlockFlag) | paddingType);

        position += 4 + length;
    }

    // STREAMINFO begins with the minimum and the maximum block size, 16 bits each.
    const auto blockSize = streamInfo >= 0 ? fixedBlockSizeOfFrameAt (stream, position) : 0;
    uint8_t sizes[4] {};

    if (blockSize > 0 && blockSize <= 0xffff && readAt (stream, streamInfo, sizes, 4))
    {
        const uint8_t stated[] = { (uint8_t) (blockSize >> 8), (uint8_t) blockSize, (uint8_t) (blockSize >> 8), (uint8_t) blockSize };

        for (int k = 0; k < 4; ++k)
            if (sizes[k] != stated[k])
                repairs[streamInfo + k] = stated[k];
    }

    return repairs;
}

//==============================================================================
PatchedInputStream::PatchedInputStream (juce::InputStream& sourceStream, std::map<juce::int64, uint8_t> changes)
    : source (sourceStream), patches (std::move (changes))
{
}

int PatchedInputStream::read (void* destination, int bytes)
{
    const auto start = source.getPosition();
    const auto got = source.read (destination, bytes);
    auto* out = static_cast<uint8_t*> (destination);

    for (auto patch = patches.lower_bound (start); patch != patches.end() && patch->first < start + got; ++patch)
        out[patch->first - start] = patch->second;

    return got;
}
