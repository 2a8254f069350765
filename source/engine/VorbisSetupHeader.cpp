#include "VorbisSetupHeader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    // Vorbis packs its fields least significant bit first.
    class BitReader
    {
    public:
        BitReader (const uint8_t* bytes, size_t numBytes, size_t startByte)
            : data (bytes), totalBits ((uint64_t) numBytes * 8), position ((uint64_t) startByte * 8)
        {
        }

        /** The next `bits` bits (at most 32); 0 and overrun() once the packet ends. */
        uint32_t read (int bits)
        {
            if ((uint64_t) bits > totalBits - position)
            {
                position = totalBits;
                ranOut = true;
                return 0;
            }

            uint32_t value = 0;

            for (int i = 0; i < bits; ++i, ++position)
                value |= (uint32_t) ((data[position >> 3] >> (position & 7)) & 1) << i;

            return value;
        }

        void skip (uint64_t bits)
        {
            if (bits > totalBits - position)
            {
                position = totalBits;
                ranOut = true;
            }
            else
            {
                position += bits;
            }
        }

        bool overrun() const noexcept    { return ranOut; }

    private:
        const uint8_t* data;
        uint64_t totalBits, position;
        bool ranOut = false;
    };

    // The number of bits that value needs (0 for 0).
    int bitsFor (uint32_t value)
    {
        int bits = 0;

        for (; value != 0; value >>= 1)
            ++bits;

        return bits;
    }

    // Hands out codewords in entry order, each the lowest one still free at
    // its length, as libvorbis builds its decode tables: markers[n] is the
    // next free codeword of length n.
    class CodeTree
    {
    public:
        /** Claims a codeword of this length (1..32); false when none is left. */
        bool claim (int length)
        {
            auto entry = markers[length];

            if (length < 32 && (entry >> length) != 0)
                return false;

            ++numClaimed;

            // Moving on from the claimed node: up the tree until a branch is free.
            for (int j = length; j > 0; --j)
            {
                if ((markers[j] & 1) != 0)
                {
                    markers[j] = j == 1 ? markers[1] + 1 : markers[j - 1] << 1;
                    break;
                }

                ++markers[j];
            }

            // Longer codewords that hung below the claimed node move to the new one.
            for (int j = length + 1; j <= 32 && (markers[j] >> 1) == entry; ++j)
            {
                entry = markers[j];
                markers[j] = markers[j - 1] << 1;
            }

            return true;
        }

        /** True when the claimed codewords leave no codeword unused, or are
            the single one-bit codeword of a one-entry book. */
        bool isFull() const
        {
            if (numClaimed == 1 && markers[2] == 2)
                return true;

            for (int length = 1; length <= 32; ++length)
                if ((markers[length] & (0xffffffffu >> (32 - length))) != 0)
                    return false;

            return true;
        }

    private:
        uint32_t markers[33] {};
        int64_t numClaimed = 0;
    };

    bool lengthsFillTheTree (BitReader& bits, int64_t numEntries)
    {
        CodeTree tree;

        if (bits.read (1) == 0)
        {
            // One length per entry, each with a flag first when some entries are unused.
            const bool sparse = bits.read (1) != 0;

            for (int64_t i = 0; i < numEntries; ++i)
            {
                if (sparse && bits.read (1) == 0)
                    continue;

                const auto length = (int) bits.read (5) + 1;

                if (bits.overrun() || ! tree.claim (length))
                    return false;
            }
        }
        else
        {
            // Runs of entries, each run one bit longer than the last.
            auto length = (int) bits.read (5) + 1;

            for (int64_t i = 0; i < numEntries; ++length)
            {
                const auto runLength = (int64_t) bits.read (bitsFor ((uint32_t) (numEntries - i)));

                if (bits.overrun() || length > 32 || runLength > numEntries - i
                    || (runLength > 0 && ((runLength - 1) >> (length - 1)) > 1))
                    return false;

                for (int64_t k = 0; k < runLength; ++k, ++i)
                    if (! tree.claim (length))
                        return false;
            }
        }

        return ! bits.overrun() && tree.isFull();
    }

    // The largest v whose dimensions-th power is at most numEntries.
    int64_t latticeValuesPerDimension (int64_t numEntries, int dimensions)
    {
        if (numEntries < 1)
            return 0;

        const auto fits = [&] (int64_t v)
        {
            int64_t power = 1;

            for (int d = 0; d < dimensions; ++d)
            {
                if (power > numEntries / v)
                    return false;

                power *= v;
            }

            return true;
        };

        auto values = std::max<int64_t> (1, (int64_t) std::floor (std::pow ((double) numEntries, 1.0 / dimensions)));

        while (values > 1 && ! fits (values))
            --values;

        while (fits (values + 1))
            ++values;

        return values;
    }

    bool codebookDecodes (BitReader& bits)
    {
        if (bits.read (24) != 0x564342)
            return false;

        const auto dimensions = (int) bits.read (16);
        const auto numEntries = (int64_t) bits.read (24);

        if (bits.overrun() || bitsFor ((uint32_t) dimensions) + bitsFor ((uint32_t) numEntries) > 24
            || ! lengthsFillTheTree (bits, numEntries))
            return false;

        const auto lookupType = bits.read (4);

        if (lookupType == 0)
            return ! bits.overrun();

        // A value lookup gives vectors of `dimensions` values: none is nothing
        // to decode into, and libvorbis divides by it.
        if (lookupType > 2 || dimensions == 0)
            return false;

        bits.skip (64);   // minimum value and step, as floats
        const auto valueBits = (uint64_t) bits.read (4) + 1;
        bits.skip (1);    // values accumulate along the vector

        const auto numValues = lookupType == 1 ? latticeValuesPerDimension (numEntries, dimensions)
                                               : numEntries * dimensions;
        bits.skip ((uint64_t) numValues * valueBits);
        return ! bits.overrun();
    }
}

bool vorbisCodebooksDecode (const uint8_t* packet, size_t numBytes)
{
    if (numBytes < 7 || packet[0] != 5 || std::memcmp (packet + 1, "vorbis", 6) != 0)
        return false;

    BitReader bits (packet, numBytes, 7);
    const auto numCodebooks = (int) bits.read (8) + 1;

    for (int i = 0; i < numCodebooks; ++i)
        if (! codebookDecodes (bits))
            return false;

    return true;
}
