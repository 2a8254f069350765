/*
 * Maps positions in the joined stretches to positions in the file. set() lays the stretches end to
 * end as pieces, and partAt() finds the piece under a joined position by binary search, which
 * relies on joinedStart rising from piece to piece. With no pieces, positions map to themselves.
 */
#include "JoinedStretches.h"

#include <algorithm>

void JoinedStretches::set (const std::vector<Range>& stretches)
{
    pieces.clear();
    juce::int64 joinedEnd = 0;

    for (const auto& stretch : stretches)
    {
        if (stretch.end <= stretch.start)
            continue;

        pieces.push_back ({ joinedEnd, stretch.start, stretch.end - stretch.start });
        joinedEnd += stretch.end - stretch.start;
    }
}

juce::int64 JoinedStretches::length (juce::int64 fileLength) const noexcept
{
    return pieces.empty() ? fileLength : pieces.back().joinedStart + pieces.back().length;
}

JoinedStretches::Part JoinedStretches::partAt (juce::int64 joinedPosition, juce::int64 fileLength) const noexcept
{
    if (joinedPosition < 0)
        return {};

    if (pieces.empty())
        return { joinedPosition, std::max<juce::int64> (0, fileLength - joinedPosition) };

    // The last piece that starts at or before the position.
    auto piece = std::upper_bound (pieces.begin(), pieces.end(), joinedPosition,
                                   [] (juce::int64 p, const Piece& x) { return p < x.joinedStart; });

    if (piece == pieces.begin())
        return {};

    // With stretches 100-150 and 300-340, joined position 60 falls in the second piece at offset
    // 10: file position 310, 30 bytes left.
    --piece;
    const auto offset = joinedPosition - piece->joinedStart;

    if (offset >= piece->length)
        return { piece->fileStart + piece->length, 0 };

    return { piece->fileStart + offset, piece->length - offset };
}

// A file length of 0 will do here, as it affects bytesLeft alone.
juce::int64 JoinedStretches::fileOffsetOf (juce::int64 joinedPosition) const noexcept
{
    return pieces.empty() ? joinedPosition : partAt (joinedPosition, 0).filePosition;
}
