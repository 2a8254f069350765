#pragma once

#include "JoinedStretches.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** An MPEG audio frame header as libmpg123 reads it: what its header check
    lets pass, and the frame's kind and size as its header decoding gives
    them (the size counts the header; 0 for free format, whose frames are
    sized by where the next one starts). */
struct Mp3FrameHeader
{
    /** The header in these four bytes; `valid` false when libmpg123 takes them for no header. */
    static Mp3FrameHeader at (const uint8_t* bytes) noexcept;

    bool valid = false;
    int layer = 0;
    int version = 0;    // as mpg123_version: 0 MPEG 1, 1 MPEG 2, 2 MPEG 2.5
    long rate = 0;
    bool mono = false;
    int size = 0;

    bool isFreeFormat() const noexcept    { return size == 0; }

    /** Frames that decode alike (what libmpg123 counts as the same stream). */
    bool isKindOf (const Mp3FrameHeader& other) const noexcept
    {
        return rate == other.rate && version == other.version && layer == other.layer && mono == other.mono;
    }
};

/** The stretches of an MP3 file, after its first frame (at firstFrame), in
    which the decoder cannot find a frame worth keeping: left out of its way,
    they spare it stepping through them byte by byte, again at every look at
    the frames (long runs of junk or zeros inside a damaged file).

    A frame worth keeping is one of a run of at least three back to back
    (shorter runs after the first one are junk that looks like frames). So
    every byte of a run of three that could be frames is kept: frames as the
    decoder's header check and sizes find them, a free-format frame followed
    by one of its kind at any distance it could have. So is every tag (ID3v2,
    ID3v1, APE) that starts where any such frame ends, as far as it says it
    reaches, since the decoder passes over it by that size; the first 64 KiB
    from the first frame; 16 KiB after kept bytes and at the end of the file;
    and 256 KiB before kept bytes, where the decoder, coming out of a stretch
    at another place than it would have, falls back in step with its walk
    through the whole file before it reaches the frames. Only stretches of at
    least 64 KiB more are left out, so an intact file keeps every byte.

    `length` is how far the file is read. The stream's position is put back
    where it was. Empty when nothing is to be left out, or the file could
    not be read. */
std::vector<JoinedStretches::Range> mp3StretchesWithoutFrames (juce::InputStream& file, juce::int64 firstFrame,
                                                               juce::int64 length);
