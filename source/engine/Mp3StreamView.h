#pragma once

#include "JoinedStretches.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The bytes of an MP3 file as its decoder reads them.

    The file is read through a buffer (the decoder steps through junk one byte
    at a time). Three kinds of damage can be taken out of the decoder's way:
    - the headers of stray frames found in junk read as zeros (hideHeadersAt);
    - once the real frames are known, only they are kept, with what comes
      before the first and after the last (keepOnly): junk between frames is
      left out, so the decoder never has to resync, and its bit reservoir
      carries on as in an intact file;
    - an ID3v2 tag whose stated size is a lie is told from a true one
      (skipsPastALyingTag), for the decoder to pass over its header alone.

    A long run of zeros at the end of the file, as a recorder that stopped
    leaves it, ends 64 KiB after the last byte that is not zero: no frame can
    lie further in it, and the decoder would otherwise step through all of it
    one byte at a time, again for every look at the frames. What the file
    system keeps as a hole there is known to be zeros without being read.

    Long stretches in which no frame can lie can be left out before the
    frames are looked for (leaveOut), for the same reason.

    Positions are in the view, which is the file itself until leaveOut or
    keepOnly.
*/
class Mp3StreamView : public juce::InputStream
{
public:
    explicit Mp3StreamView (juce::InputStream& file);

    /** A stretch of the file. */
    using Range = JoinedStretches::Range;

    /** The four bytes at each of these file positions read as zeros from now on. */
    void hideHeadersAt (const std::vector<juce::int64>& filePositions);

    /** The bytes hidden before this file position read as they are again. */
    void revealHeadersBefore (juce::int64 filePosition);

    /** The view becomes these stretches of the file, in order, back to back. */
    void keepOnly (const std::vector<Range>& ranges);

    /** The view becomes the file without these stretches (in file order). */
    void leaveOut (const std::vector<Range>& ranges);

    /** The file position of a position in the view. */
    juce::int64 fileOffsetOf (juce::int64 viewPosition) const noexcept    { return stretches.fileOffsetOf (viewPosition); }

    /** The file's length, up to the end of a long run of zeros that ends it. */
    juce::int64 getFileLength() const noexcept                            { return fileLength; }

    /** True when a forward move by `skip` bytes from here passes over an
        ID3v2 tag (its header just read) by a size that is a lie: one that
        would end past the end of the file, or where neither a frame, a tag
        nor padding starts. */
    bool skipsPastALyingTag (juce::int64 skip);

    /** True when a tag (ID3v2, ID3v1, APE) starts at this position. */
    bool holdsTagAt (juce::int64 viewPosition);

    /** Reads bytes at a position without moving the stream's; returns how many it read. */
    int peek (juce::int64 viewPosition, uint8_t* destination, int bytes);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destination, int bytes) override;
    juce::int64 getPosition() override    { return position; }
    bool setPosition (juce::int64 newPosition) override;

private:
    int readFromFile (juce::int64 filePosition, uint8_t* destination, int bytes);

    juce::int64 fileLength = 0;               // up to the end of a long run of zeros that ends it
    juce::BufferedInputStream buffered;
    std::vector<juce::int64> hiddenHeaders;   // sorted file positions
    JoinedStretches stretches;                // of the file, as the view reads them
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (Mp3StreamView)
};
