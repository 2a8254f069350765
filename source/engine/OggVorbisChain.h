#pragma once

#include "JoinedStretches.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** What one pass over all the pages of an Ogg file finds, read as libogg
    reads them (pages whose checksum fails are skipped).

    Every Vorbis stream in the file must have its three headers, and a setup
    header whose codebooks libvorbis can decode with (vorbisCodebooksDecode).

    A stream that begins again under a serial number the file has used
    already (two files joined end to end, `cat a.ogg b.ogg`, when both
    encoders picked the same number) is given a number of its own. Bytes read
    from the file and passed through rewrite() carry the new number, with
    each page's checksum to match, so libvorbisfile sees a plain chain of
    links and reads all of them, where it would otherwise see one stream and
    stop at the end of the first.

    libvorbisfile takes a stream's length from its last granule position and
    seeks by the granule positions of its pages, trusting them. A Vorbis
    stream whose granule positions are damaged (one goes backwards, stays put
    while its page completes audio, or jumps past all that its page's packets
    can hold) gets, through rewrite(), the positions its packets count, as
    decoders that read every packet find: all of its audio reads, and a read
    at any sample is that sample. The last page keeps the end trim it states
    when that is a plausible one (it cuts less than the page holds).

    libvorbisfile looks for a page back from where it seeks, reading from
    each step back (64 KiB) to that place again: across a long stretch that
    holds no page (zeros or junk inside a damaged file) its seeks take time
    growing with the square of the stretch. The decoder is given the pages
    without such stretches (getPages), which hold nothing it would read.
*/
class OggVorbisChain
{
public:
    /** Reads the stream from its start to its end. False when a Vorbis stream
        in it lacks a header or has one that libvorbis cannot decode with, and
        when no page starts in its first 64 KiB, where libvorbisfile looks for
        the first one. A hole in an input file is passed over unread: it
        holds zeros, in which no page starts. */
    bool scan (juce::InputStream& stream);

    /** Rewrites bytes just read from the file at `position` as the renumbered
        and mended streams have them. */
    void rewrite (int64_t position, uint8_t* bytes, size_t numBytes) const;

    /** Where the file's last whole page ends (0 without one). What follows
        it holds no page: a decoder needs none of it. */
    int64_t getEndOfLastPage() const noexcept    { return endOfLastPage; }

    /** The stretches of the file, up to the end of its last page, that the
        decoder reads back to back: all of it, or all but the stretches of at
        least 64 KiB that hold no page after the first one. */
    const JoinedStretches& getPages() const noexcept    { return pages; }

private:
    // The granule position and serial number fields of one page (bytes 6 to
    // 17) and its checksum field, as rewritten.
    struct PageRewrite
    {
        int64_t offset;
        uint8_t granuleAndSerial[12];
        uint8_t checksum[4];
    };

    std::vector<PageRewrite> rewrites;   // in file order
    int64_t endOfLastPage = 0;
    JoinedStretches pages;
};
