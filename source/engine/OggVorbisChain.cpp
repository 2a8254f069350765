#include "OggVorbisChain.h"

#include "VorbisSetupHeader.h"

#include <ogg/ogg.h>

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

    // How the checksum of a page of pageLength bytes changes when the four
    // bytes of its serial number (bytes 14 to 17) change by `difference`
    // (old xor new). The checksum is linear, so it changes by the checksum of
    // a page that holds only the difference; leading zeros leave a checksum
    // that starts from 0 at 0.
    uint32_t checksumChange (uint32_t difference, int64_t pageLength)
    {
        static const ChecksumTable table;
        uint32_t r = 0;

        for (int k = 0; k < 4; ++k)
            r = (r << 8) ^ table.entries[((r >> 24) ^ (difference >> (8 * k))) & 0xff];

        for (int64_t k = 18; k < pageLength; ++k)
            r = (r << 8) ^ table.entries[r >> 24];

        return r;
    }

    uint32_t littleEndian32 (const unsigned char* bytes)
    {
        return (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    }

    void writeLittleEndian32 (uint32_t value, uint8_t* bytes)
    {
        for (int k = 0; k < 4; ++k)
            bytes[k] = (uint8_t) (value >> (8 * k));
    }

    bool isVorbisHeader (const unsigned char* bytes, long numBytes, int type)
    {
        return numBytes >= 7 && bytes[0] == type && std::memcmp (bytes + 1, "vorbis", 6) == 0;
    }

    //==============================================================================
    // One logical stream, from its first page: a Vorbis stream's three
    // headers are taken from its pages and checked.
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
                headers = std::make_unique<ogg_stream_state>();
                ogg_stream_init (headers.get(), (int) serial);
            }
        }

        ~Stream()    { stopTakingHeaders(); }

        void takeHeaders (ogg_page& page)
        {
            if (headers == nullptr)
                return;

            ogg_stream_pagein (headers.get(), &page);
            ogg_packet packet;

            while (numHeaders < 3)
            {
                const auto result = ogg_stream_packetout (headers.get(), &packet);

                if (result == 0)
                    return;

                // A gap among the headers, or the wrong packet in a header's place.
                if (result < 0 || ! isVorbisHeader (packet.packet, packet.bytes, 1 + 2 * numHeaders))
                    break;

                if (numHeaders == 2 && ! vorbisCodebooksDecode (packet.packet, (size_t) packet.bytes))
                    break;

                ++numHeaders;
            }

            stopTakingHeaders();
        }

        /** Gives up on headers not complete by now. */
        void stopTakingHeaders()
        {
            if (headers != nullptr)
                ogg_stream_clear (headers.get());

            headers.reset();
        }

        bool isVorbisWithoutDecodableHeaders() const noexcept    { return isVorbis && numHeaders < 3; }

        const uint32_t serial;
        const bool restarted;
        uint32_t renumbered = 0;

    private:
        const bool isVorbis;
        std::unique_ptr<ogg_stream_state> headers;   // while headers are expected
        int numHeaders = 0;
    };

    // More streams than this starting together are not a recording.
    constexpr size_t mostStreamsStartingTogether = 64;
}

//==============================================================================
bool OggVorbisChain::scan (juce::InputStream& stream)
{
    rewrites.clear();

    std::deque<Stream> streams;
    std::map<uint32_t, Stream*> latest;     // the stream each serial number now stands for
    std::set<uint32_t> serialsInFile;

    struct PageOfRestartedStream
    {
        int64_t offset, length;
        uint32_t checksum;
        Stream* stream;
    };

    std::vector<PageOfRestartedStream> restartedPages;
    std::vector<Stream*> startingTogether;  // the streams of the current link

    ogg_sync_state sync;
    ogg_sync_init (&sync);
    int64_t offset = 0;
    bool lastPageBegan = false;
    bool tooManyStreams = false;

    while (! tooManyStreams)
    {
        ogg_page page;
        const auto step = ogg_sync_pageseek (&sync, &page);

        if (step < 0)
        {
            offset -= step;   // bytes that are not a page
            continue;
        }

        if (step == 0)
        {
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
                    s->stopTakingHeaders();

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

        if (owner->restarted)
            restartedPages.push_back ({ pageOffset, step, littleEndian32 (page.header + 22), owner });

        owner->takeHeaders (page);
    }

    ogg_sync_clear (&sync);

    for (auto& s : streams)
        s.stopTakingHeaders();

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

    for (const auto& page : restartedPages)
    {
        const auto difference = page.stream->serial ^ page.stream->renumbered;
        PageRewrite rewrite { page.offset, {}, {} };
        writeLittleEndian32 (page.stream->renumbered, rewrite.serial);
        writeLittleEndian32 (page.checksum ^ checksumChange (difference, page.length), rewrite.checksum);
        rewrites.push_back (rewrite);
    }

    return true;
}

void OggVorbisChain::renumber (int64_t position, uint8_t* bytes, size_t numBytes) const
{
    const auto end = position + (int64_t) numBytes;

    // The first page whose checksum field ends after `position`.
    auto page = std::upper_bound (rewrites.begin(), rewrites.end(), position,
                                  [] (int64_t p, const PageRewrite& r) { return p < r.offset + 26; });

    for (; page != rewrites.end() && page->offset + 14 < end; ++page)
    {
        const auto put = [&] (int64_t fieldStart, const uint8_t* field)
        {
            for (int k = 0; k < 4; ++k)
                if (fieldStart + k >= position && fieldStart + k < end)
                    bytes[fieldStart + k - position] = field[k];
        };

        put (page->offset + 14, page->serial);
        put (page->offset + 22, page->checksum);
    }
}
