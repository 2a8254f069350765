#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** Stretches of a file read back to back, as if the bytes between them were
    not there: a decoder given a damaged file reads it so, with the long runs
    of junk between its frames or pages left out of its way.

    Positions "joined" count the bytes of the stretches back to back; file
    positions count the bytes of the file. Without stretches (the default)
    the two are the same, and the whole file is read. */
class JoinedStretches
{
public:
    /** A stretch of the file, from start up to but not including end. */
    struct Range
    {
        juce::int64 start = 0, end = 0;
    };

    /** The stretches to read, in file order and not overlapping; empty ones
        are dropped. No stretches: the whole file. */
    void set (const std::vector<Range>& stretches);

    bool isWholeFile() const noexcept    { return pieces.empty(); }

    /** The joined length of a file of this length. */
    juce::int64 length (juce::int64 fileLength) const noexcept;

    /** The file position of a joined position inside a stretch (the position
        itself for the whole file); the end of the last stretch for one past it. */
    juce::int64 fileOffsetOf (juce::int64 joinedPosition) const noexcept;

    /** Reads up to `bytes` joined bytes from a joined position, each part
        through readFile (filePosition, destination, count), which returns
        how many bytes it read; a short part ends the read. Returns how many
        bytes were read in all. */
    template <typename ReadFile>
    int read (juce::int64 joinedPosition, uint8_t* destination, int bytes, juce::int64 fileLength, ReadFile&& readFile) const
    {
        int done = 0;

        while (done < bytes)
        {
            const auto part = partAt (joinedPosition + done, fileLength);
            const auto wanted = (int) std::min<juce::int64> (bytes - done, part.bytesLeft);

            if (wanted <= 0)
                break;

            const auto got = readFile (part.filePosition, destination + done, wanted);
            done += std::max (0, got);

            if (got < wanted)
                break;
        }

        return done;
    }

private:
    struct Piece
    {
        juce::int64 joinedStart = 0, fileStart = 0, length = 0;
    };

    // Where a joined position lies in the file, and how many bytes of its
    // stretch follow it there (0 past the end).
    struct Part
    {
        juce::int64 filePosition = 0, bytesLeft = 0;
    };

    Part partAt (juce::int64 joinedPosition, juce::int64 fileLength) const noexcept;

    std::vector<Piece> pieces;   // empty: the whole file
};
