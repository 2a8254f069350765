#include "OggVorbisChain.h"

#include "DecodingAudioReader.h"
#include "VorbisSetupHeader.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>

namespace
{
    // Ogg's page checksum: CRC-32 with the polynomial 0x04c11db7, most
    // significant bit first, starting from 0.
    struct ChecksumTable
    {
        ChecksumTable()
        {
            for (uint32_t i = 0; i < 256; ++i)
            {
                auto r = i << 24;

                for (int k = 0; k < 8; ++k)
                    r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;

                entries[i] = r;
            }
        }

        uint32_t entries[256];
    };

    // How the checksum of a page of pageLength bytes changes when its
    // granule position and serial number (bytes 6 to 17) change by
    // `difference` (old xor new). The checksum is linear, so it changes by the
    // checksum of a page that holds only the difference; leading zeros leave
    // a checksum that starts from 0 at 0.
    uint32_t checksumChange (const uint8_t (&difference)[12], int64_t pageLength)
    {
        static const ChecksumTable table;
        uint32_t r = 0;

        for (const auto byte : difference)
            r = (r << 8) ^ table.entries[((r >> 24) ^ byte) & 0xff];

        for (int64_t k = 18; k < pageLength; ++k)
            r = (r << 8) ^ table.entries[r >> 24];

        return r;
    }

    uint32_t littleEndian32 (const unsigned char* bytes)
    {
        return (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    }

    void writeLittleEndian (uint64_t value, uint8_t* bytes, int numBytes)
    {
        for (int k = 0; k < numBytes; ++k)
            bytes[k] = (uint8_t) (value >> (8 * k));
    }

    bool isVorbisHeader (const unsigned char* bytes, long numBytes, int type)
    {
        return numBytes >= 7 && bytes[0] == type && std::memcmp (bytes + 1, "vorbis", 6) == 0;
    }

    //==============================================================================
    // One logical stream, from its first page: a Vorbis stream's three
    // headers are taken from its pages and checked, and then the samples of
    // its audio packets are counted, page by page, as libvorbisfile counts
    // them, to check the granule positions that its pages state.
    class Stream
    {
    public:
        Stream (uint32_t serialNumber, bool beginsAgain, const ogg_page& firstPage)
            : serial (serialNumber),
              restarted (beginsAgain),
              // A Vorbis stream's first page holds its identification header alone.
              isVorbis (isVorbisHeader (firstPage.body, firstPage.body_len, 1))
        {
            if (isVorbis)
            {
                packets = std::make_unique<ogg_stream_state>();
                ogg_stream_init (packets.get(), (int) serial);
                vorbis_info_init (&info);
                vorbis_comment_init (&comment);
            }
        }

        ~Stream()    { stopReading(); }

        /** Takes the page's packets. True when the page states the granule
            position of audio (its counted one is then countedGranule()). */
        bool takePage (ogg_page& page)
        {
            if (packets == nullptr)
                return false;

            ogg_stream_pagein (packets.get(), &page);
            ogg_packet packet;
            int64_t samplesOnPage = 0;
            int64_t packetsOnPage = 0;

            for (int result; (result = ogg_stream_packetout (packets.get(), &packet)) != 0;)
            {
                if (numHeaders < 3)
                {
                    if (! takeHeader (result, packet))
                    {
                        stopReading();
                        return false;
                    }
                }
                else if (const auto blockSize = result > 0 ? vorbis_packet_blocksize (&info, &packet) : -1; blockSize > 0)
                {
                    // A packet completes the overlap of its block with the one before.
                    if (lastBlockSize > 0)
                        samplesOnPage += (lastBlockSize + blockSize) / 4;

                    lastBlockSize = blockSize;
                    ++packetsOnPage;
                    ++numAudioPackets;
                }
            }

            const auto stated = (int64_t) ogg_page_granulepos (&page);

            if (stated == -1 || numAudioPackets == 0)
                return false;

            checkGranule (stated, samplesOnPage, packetsOnPage);
            counted += samplesOnPage;
            ++numAudioPages;

            if (ogg_page_eos (&page) != 0)
                stopReading();

            return true;
        }

        /** Gives up on headers not complete by now, and ends the count. */
        void stopReading()
        {
            if (packets == nullptr)
                return;

            ogg_stream_clear (packets.get());
            vorbis_comment_clear (&comment);
            vorbis_info_clear (&info);
            packets.reset();
        }

        bool isVorbisWithoutDecodableHeaders() const noexcept    { return isVorbis && numHeaders < 3; }

        /** True once a stated granule position is found that cannot be right. */
        bool hasDamagedGranules() const noexcept                 { return damagedGranules; }

        /** The samples counted up to the end of the last page taken. */
        int64_t countedGranule() const noexcept                  { return counted; }

        /** What the last audio page's granule position becomes when the stream's
            are damaged: the count, less a plausible end trim. */
        int64_t mendedEndGranule() const noexcept                { return counted - plausibleEndTrim; }

        int64_t audioPagesTaken() const noexcept                 { return numAudioPages; }

        const uint32_t serial;
        const bool restarted;
        uint32_t renumbered = 0;

    private:
        bool takeHeader (int result, ogg_packet& packet)
        {
            // A gap among the headers, or the wrong packet in a header's place.
            if (result < 0 || ! isVorbisHeader (packet.packet, packet.bytes, 1 + 2 * numHeaders))
                return false;

            if (numHeaders == 2 && ! vorbisCodebooksDecode (packet.packet, (size_t) packet.bytes))
                return false;

            if (vorbis_synthesis_headerin (&info, &comment, &packet) != 0)
                return false;

            ++numHeaders;
            return true;
        }

        // A page's stated position follows the last one by what its packets
        // complete. Whatever the first audio page states is the stream's
        // start; after it, a position that goes backwards, stays put while
        // the page completes audio, or moves further than a long block for
        // each of the page's packets could, is damage.
        void checkGranule (int64_t stated, int64_t samplesOnPage, int64_t packetsOnPage)
        {
            plausibleEndTrim = 0;

            if (stated < 0)
            {
                damagedGranules = true;
            }
            else if (numAudioPages > 0 && lastStated >= 0)
            {
                const auto step = stated - lastStated;
                const auto mostOnPage = packetsOnPage * (int64_t) vorbis_info_blocksize (&info, 1) / 2;

                if (step < 0 || step > mostOnPage || (step == 0 && samplesOnPage > 0))
                    damagedGranules = true;

                // The last page may state less than it holds: the end of the recording.
                if (step > 0 && step <= samplesOnPage)
                    plausibleEndTrim = samplesOnPage - step;
            }

            lastStated = stated;
        }

        const bool isVorbis;
        std::unique_ptr<ogg_stream_state> packets;   // while the stream is read
        vorbis_info info {};
        vorbis_comment comment {};
        int numHeaders = 0;
        long lastBlockSize = 0;
        int64_t numAudioPackets = 0, numAudioPages = 0;
        int64_t counted = 0, lastStated = 0, plausibleEndTrim = 0;
        bool damagedGranules = false;
    };

    // More streams than this starting together are not a recording.
    constexpr size_t mostStreamsStartingTogether = 64;

    // libvorbisfile looks for the first page only in the first 64 KiB, and
    // steps back 64 KiB at a time when it looks for a page before a place.
    constexpr int64_t vorbisfileChunk = 65536;
}

//==============================================================================
bool OggVorbisChain::scan (juce::InputStream& stream)
{
    rewrites.clear();
    endOfLastPage = 0;
    pages.set ({});
    std::vector<JoinedStretches::Range> withPages;
    int64_t stretchStart = 0;

    std::deque<Stream> streams;
    std::map<uint32_t, Stream*> latest;     // the stream each serial number now stands for
    std::set<uint32_t> serialsInFile;

    // A page that may be rewritten: one of a stream that began again, or
    // one that states the granule position of audio.
    struct PageToRewrite
    {
        int64_t offset, length;
        uint32_t checksum;
        Stream* stream;
        int64_t granule;
        int64_t countedGranule;
        int64_t audioPage;      // its place among the stream's audio pages; -1 for others
    };

    std::vector<PageToRewrite> pagesToRewrite;
    std::vector<Stream*> startingTogether;  // the streams of the current link

    ogg_sync_state sync;
    ogg_sync_init (&sync);
    int64_t offset = 0;
    bool lastPageBegan = false;
    bool tooManyStreams = false;
    bool noFirstPage = false;

    while (! tooManyStreams)
    {
        ogg_page page;
        const auto step = ogg_sync_pageseek (&sync, &page);

        if (step < 0)
        {
            offset -= step;   // bytes that are not a page
            noFirstPage = endOfLastPage == 0 && offset >= vorbisfileChunk;

            if (noFirstPage)
                break;

            continue;
        }

        if (step == 0)
        {
            // With every byte read so far taken (no page begun and not yet
            // complete), a hole is passed over: no page starts in its zeros.
            if (offset == stream.getPosition())
            {
                const auto holeEnd = DecoderStream::endOfHoleAt (&stream, offset);

                if (holeEnd > offset && stream.setPosition (holeEnd))
                {
                    offset = holeEnd;
                    noFirstPage = endOfLastPage == 0 && offset >= vorbisfileChunk;

                    if (noFirstPage)
                        break;
                }
            }

            constexpr int chunk = 1 << 16;
            auto* buffer = ogg_sync_buffer (&sync, chunk);
            const auto got = buffer != nullptr ? stream.read (buffer, chunk) : 0;

            if (got <= 0)
                break;

            ogg_sync_wrote (&sync, got);
            continue;
        }

        const auto pageOffset = offset;
        offset += step;

        // A long stretch without a page after the first one is left out of
        // the decoder's way.
        if (endOfLastPage > 0 && pageOffset - endOfLastPage >= vorbisfileChunk)
        {
            withPages.push_back ({ stretchStart, endOfLastPage });
            stretchStart = pageOffset;
        }

        endOfLastPage = offset;

        const auto serial = (uint32_t) ogg_page_serialno (&page);
        serialsInFile.insert (serial);
        Stream* owner = nullptr;

        if (ogg_page_bos (&page) != 0)
        {
            // Streams begin together, before any other page of theirs: a
            // first page after other pages starts the next link, and the
            // streams before it are complete.
            if (! lastPageBegan)
            {
                for (auto* s : startingTogether)
                    s->stopReading();

                startingTogether.clear();
            }

            const bool again = latest.count (serial) != 0;
            streams.emplace_back (serial, again, page);
            owner = latest[serial] = &streams.back();
            startingTogether.push_back (owner);
            lastPageBegan = true;
            tooManyStreams = startingTogether.size() > mostStreamsStartingTogether;
        }
        else
        {
            const auto found = latest.find (serial);
            owner = found != latest.end() ? found->second : nullptr;
            lastPageBegan = false;
        }

        if (owner == nullptr)
            continue;

        const bool statesAudio = owner->takePage (page);

        if (owner->restarted || statesAudio)
            pagesToRewrite.push_back ({ pageOffset, step, littleEndian32 (page.header + 22), owner,
                                        (int64_t) ogg_page_granulepos (&page), owner->countedGranule(),
                                        statesAudio ? owner->audioPagesTaken() - 1 : -1 });
    }

    ogg_sync_clear (&sync);

    for (auto& s : streams)
        s.stopReading();

    if (noFirstPage)
        return false;

    if (! withPages.empty())
    {
        withPages.push_back ({ stretchStart, endOfLastPage });
        pages.set (withPages);
    }

    if (tooManyStreams || std::any_of (streams.begin(), streams.end(),
                                       [] (const Stream& s) { return s.isVorbisWithoutDecodableHeaders(); }))
        return false;

    // Each stream that began again gets the next serial number unused in the file.
    for (auto& s : streams)
    {
        if (! s.restarted)
            continue;

        s.renumbered = s.serial + 1;

        while (! serialsInFile.insert (s.renumbered).second)
            ++s.renumbered;
    }

    for (const auto& page : pagesToRewrite)
    {
        const auto& owner = *page.stream;
        const auto serial = owner.restarted ? owner.renumbered : owner.serial;
        auto granule = page.granule;

        if (page.audioPage >= 0 && owner.hasDamagedGranules())
            granule = page.audioPage == owner.audioPagesTaken() - 1 ? owner.mendedEndGranule() : page.countedGranule;

        if (serial == owner.serial && granule == page.granule)
            continue;

        uint8_t stated[12], difference[12];
        writeLittleEndian ((uint64_t) page.granule, stated, 8);
        writeLittleEndian (owner.serial, stated + 8, 4);

        PageRewrite rewrite { page.offset, {}, {} };
        writeLittleEndian ((uint64_t) granule, rewrite.granuleAndSerial, 8);
        writeLittleEndian (serial, rewrite.granuleAndSerial + 8, 4);

        for (size_t k = 0; k < 12; ++k)
            difference[k] = stated[k] ^ rewrite.granuleAndSerial[k];

        writeLittleEndian (page.checksum ^ checksumChange (difference, page.length), rewrite.checksum, 4);
        rewrites.push_back (rewrite);
    }

    return true;
}

void OggVorbisChain::rewrite (int64_t position, uint8_t* bytes, size_t numBytes) const
{
    const auto end = position + (int64_t) numBytes;

    // The first page whose checksum field ends after `position`.
    auto page = std::upper_bound (rewrites.begin(), rewrites.end(), position,
                                  [] (int64_t p, const PageRewrite& r) { return p < r.offset + 26; });

    for (; page != rewrites.end() && page->offset + 6 < end; ++page)
    {
        const auto put = [&] (int64_t fieldStart, const uint8_t* field, int fieldLength)
        {
            for (int k = 0; k < fieldLength; ++k)
                if (fieldStart + k >= position && fieldStart + k < end)
                    bytes[fieldStart + k - position] = field[k];
        };

        put (page->offset + 6, page->granuleAndSerial, 12);
        put (page->offset + 22, page->checksum, 4);
    }
}
