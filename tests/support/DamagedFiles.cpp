#include "DamagedFiles.h"

#include "AudioFixtures.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

#include <ogg/ogg.h>

namespace damaged
{
namespace
{
    juce::MemoryBlock chunk (const char* id, const juce::MemoryBlock& body, bool bigEndian, int64_t declaredSize = -1)
    {
        juce::MemoryOutputStream out;
        out.write (id, 4);
        const auto size = (int) (uint32_t) (declaredSize < 0 ? (int64_t) body.getSize() : declaredSize);
        bigEndian ? out.writeIntBigEndian (size) : out.writeInt (size);
        out << body;

        if ((body.getSize() & 1) != 0)
            out.writeByte (0);

        return out.getMemoryBlock();
    }

    juce::MemoryBlock container (const char* outer, const char* type, std::initializer_list<juce::MemoryBlock> chunks,
                                 bool bigEndian)
    {
        juce::MemoryOutputStream body;
        body.write (type, 4);

        for (const auto& c : chunks)
            body << c;

        return chunk (outer, body.getMemoryBlock(), bigEndian);
    }

    juce::MemoryBlock wavFmt (int channels, int rate, int bits)
    {
        juce::MemoryOutputStream out;
        out.writeShort (1);
        out.writeShort ((short) channels);
        out.writeInt (rate);
        out.writeInt ((int) ((int64_t) rate * channels * bits / 8));   // thousands of channels pass an int: the 32-bit field keeps the low bits
        out.writeShort ((short) (channels * bits / 8));
        out.writeShort ((short) bits);
        return out.getMemoryBlock();
    }

    juce::MemoryBlock pcm16 (const juce::AudioBuffer<float>& mono)
    {
        juce::MemoryOutputStream out;

        for (int i = 0; i < mono.getNumSamples(); ++i)
            out.writeShort ((short) juce::roundToInt (32767.0f * juce::jlimit (-1.0f, 1.0f, mono.getSample (0, i))));

        return out.getMemoryBlock();
    }

    juce::MemoryBlock zeros (size_t bytes)
    {
        juce::MemoryBlock block (bytes, true);
        return block;
    }

    // AIFF's 80-bit extended float for a whole-number rate.
    juce::MemoryBlock extended80 (int rate)
    {
        int exponent = 0;
        while ((rate >> (exponent + 1)) > 0)
            ++exponent;

        juce::MemoryOutputStream out;
        out.writeShortBigEndian ((short) (16383 + exponent));
        out.writeInt64BigEndian ((juce::int64) ((uint64_t) rate << (63 - exponent)));
        return out.getMemoryBlock();
    }

    juce::MemoryBlock aiffComm (int channels, int frames, int bits, int rate, bool compressionType)
    {
        juce::MemoryOutputStream out;
        out.writeShortBigEndian ((short) channels);
        out.writeIntBigEndian (frames);
        out.writeShortBigEndian ((short) bits);
        out << extended80 (rate);

        if (compressionType)
        {
            out.write ("NONE", 4);
            out.writeByte (14);
            out.write ("not compressed", 14);
            out.writeByte (0);
        }

        return out.getMemoryBlock();
    }

    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    void writeBytes (const juce::File& file, const void* data, size_t size)
    {
        file.replaceWithData (data, size);
    }

    // A few sentences with room noise: the intact recordings the damaged
    // files are made from.
    juce::AudioBuffer<float> talk (double rate, int numChannels)
    {
        const auto spoken = fixtures::speech ("Damaged files must never crash the program or invent audio.", rate);
        juce::AudioBuffer<float> buffer (numChannels, spoken.getNumSamples() * 2 + (int) rate);
        buffer.clear();
        fixtures::addNoise (buffer, -60.0f);
        fixtures::mixIn (buffer, spoken, (int) (0.3 * rate));
        fixtures::mixIn (buffer, spoken, (int) (0.6 * rate) + spoken.getNumSamples());
        return buffer;
    }

    // The length of the MPEG-1 Layer III frame whose header is at `at`, or 0
    // when there is no such header.
    size_t mp3FrameLength (const juce::MemoryBlock& mp3, size_t at)
    {
        const auto* bytes = static_cast<const uint8_t*> (mp3.getData());
        static const int kbits[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
        static const int rates[] = { 44100, 48000, 32000, 0 };

        if (at + 4 > mp3.getSize() || bytes[at] != 0xff || (bytes[at + 1] & 0xfe) != 0xfa)
            return 0;

        const auto kbit = kbits[bytes[at + 2] >> 4];
        const auto rate = rates[(bytes[at + 2] >> 2) & 3];
        return kbit == 0 || rate == 0 ? 0 : (size_t) (144000 * kbit / rate + ((bytes[at + 2] >> 1) & 1));
    }

    // Where the first MPEG-1 Layer III frame at or after `from` starts (one
    // whose length leads to another frame header), or 0 when there is none.
    size_t mp3FrameStartFrom (const juce::MemoryBlock& mp3, size_t from)
    {
        for (auto at = from; at + 4 < mp3.getSize(); ++at)
            if (const auto length = mp3FrameLength (mp3, at); length > 0 && mp3FrameLength (mp3, at + length) > 0)
                return at;

        return 0;
    }

    juce::MemoryBlock withInserted (const juce::MemoryBlock& bytes, size_t at, const juce::MemoryBlock& inserted)
    {
        juce::MemoryBlock joined (bytes.getData(), at);
        joined.append (inserted.getData(), inserted.getSize());
        joined.append (static_cast<const char*> (bytes.getData()) + at, bytes.getSize() - at);
        return joined;
    }

    // An ID3v2.4 tag holding one short title frame, whose header states
    // `statedSize` bytes.
    juce::MemoryBlock id3Tag (int statedSize)
    {
        auto synchsafe = [] (juce::MemoryOutputStream& out, int value)
        {
            for (const int shift : { 21, 14, 7, 0 })
                out.writeByte ((char) ((value >> shift) & 0x7f));
        };

        juce::MemoryOutputStream out;
        out.write ("ID3\x04\x00\x00", 6);
        synchsafe (out, statedSize);
        out.write ("TIT2", 4);
        synchsafe (out, 6);
        out.write ("\x00\x00\x03title", 8);   // flags, then UTF-8 text
        return out.getMemoryBlock();
    }

    // The offset of an MP3's Xing/Info frame count, or -1 without one.
    int xingFrameCountOffset (const juce::MemoryBlock& mp3)
    {
        const auto* bytes = static_cast<const uint8_t*> (mp3.getData());

        for (size_t i = 0; i + 12 < std::min<size_t> (mp3.getSize(), 8192); ++i)
            if (std::memcmp (bytes + i, "Xing", 4) == 0 || std::memcmp (bytes + i, "Info", 4) == 0)
                return (bytes[i + 7] & 1) != 0 ? (int) i + 8 : -1;

        return -1;
    }

    //==============================================================================
    // Where one page's share of a packet lies in an Ogg file.
    struct PacketPiece
    {
        size_t page, offset, length;
    };

    // The pieces of the third packet of the file's first stream (a Vorbis
    // setup header); empty when the file has none.
    std::vector<PacketPiece> setupHeaderPieces (const juce::MemoryBlock& ogg)
    {
        const auto* bytes = static_cast<const uint8_t*> (ogg.getData());
        std::vector<PacketPiece> pieces;
        int packet = 0;

        for (size_t page = 0; page + 27 <= ogg.getSize() && std::memcmp (bytes + page, "OggS", 4) == 0;)
        {
            const int numSegments = bytes[page + 26];
            auto body = page + 27 + (size_t) numSegments;

            for (int s = 0; s < numSegments && body <= ogg.getSize(); ++s)
            {
                const size_t lacing = bytes[page + 27 + (size_t) s];

                if (packet == 2 && lacing > 0)
                    pieces.push_back ({ page, body, lacing });

                body += lacing;

                if (lacing < 255 && ++packet == 3)
                    return pieces;
            }

            page = body;
        }

        return {};
    }

    // Makes the checksum of the Ogg page at this offset right again.
    void setPageChecksum (juce::MemoryBlock& ogg, size_t page)
    {
        auto* header = static_cast<unsigned char*> (ogg.getData()) + page;
        const long headerLength = 27 + header[26];
        long bodyLength = 0;

        for (long s = 27; s < headerLength; ++s)
            bodyLength += header[s];

        ogg_page whole { header, headerLength, header + headerLength, bodyLength };
        ogg_page_checksum_set (&whole);
    }

    //==============================================================================
    // FLAC: "fLaC", metadata blocks (a byte of type and last-block flag, a
    // 24-bit length), then the frames, each ending in a CRC-16 of all of it.
    constexpr size_t streamInfoBody = 8;   // after the marker and STREAMINFO's block header

    size_t flacFirstFrame (const juce::MemoryBlock& flac)
    {
        const auto* bytes = static_cast<const uint8_t*> (flac.getData());
        size_t at = 4;

        for (bool last = false; ! last && at + 4 <= flac.getSize();)
        {
            last = (bytes[at] & 0x80) != 0;
            at += 4 + (size_t) (bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
        }

        return at;
    }

    // Where each frame ends: at the next sync code of a block of fixed size
    // (or the end of the file) once the CRC-16 (polynomial 0x8005, MSB first)
    // of the bytes so far, checksum included, comes to 0.
    std::vector<size_t> flacFrameEnds (const juce::MemoryBlock& flac)
    {
        const auto* bytes = static_cast<const uint8_t*> (flac.getData());
        const auto size = flac.getSize();
        std::vector<size_t> ends;
        unsigned int crc = 0;

        for (auto at = flacFirstFrame (flac); at < size; ++at)
        {
            crc ^= (unsigned int) bytes[at] << 8;

            for (int bit = 0; bit < 8; ++bit)
                crc = ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1) & 0xffff;

            const auto next = at + 1;
            const bool atSync = next == size || (next + 1 < size && bytes[next] == 0xff && bytes[next + 1] == 0xf8);

            if (crc == 0 && atSync)
                ends.push_back (next);
        }

        return ends;
    }

    // A PICTURE block (not the last one) holding a tiny PNG, whose MIME-type
    // and picture-data lengths can be made to lie (0: the true length).
    juce::MemoryBlock flacPicture (uint32_t mimeLength = 0, uint32_t dataLength = 0)
    {
        const juce::String mime ("image/png");
        const juce::MemoryBlock png ("\x89PNG\r\n\x1a\n\0\0\0\0", 12);

        juce::MemoryOutputStream body;
        body.writeIntBigEndian (3);   // front cover
        body.writeIntBigEndian ((int) (mimeLength != 0 ? mimeLength : (uint32_t) mime.length()));
        body.write (mime.toRawUTF8(), (size_t) mime.length());
        body.writeIntBigEndian (0);   // no description
        for (const int value : { 1, 1, 24, 0 })   // width, height, depth, colours
            body.writeIntBigEndian (value);
        body.writeIntBigEndian ((int) (dataLength != 0 ? dataLength : (uint32_t) png.getSize()));
        body << png;

        juce::MemoryOutputStream block;
        block.writeByte (6);
        for (const int shift : { 16, 8, 0 })
            block.writeByte ((char) (body.getDataSize() >> shift));
        block << body.getMemoryBlock();
        return block.getMemoryBlock();
    }

    // Where each page of an Ogg file starts.
    std::vector<size_t> oggPages (const juce::MemoryBlock& ogg)
    {
        const auto* bytes = static_cast<const uint8_t*> (ogg.getData());
        std::vector<size_t> pages;

        for (size_t page = 0; page + 27 <= ogg.getSize() && std::memcmp (bytes + page, "OggS", 4) == 0;)
        {
            pages.push_back (page);
            const size_t numSegments = bytes[page + 26];
            auto next = page + 27 + numSegments;

            for (size_t s = 0; s < numSegments && page + 27 + s < ogg.getSize(); ++s)
                next += bytes[page + 27 + s];

            page = next;
        }

        return pages;
    }

    void setGranulePosition (juce::MemoryBlock& ogg, size_t page, int64_t granule)
    {
        for (size_t k = 0; k < 8; ++k)
            ogg[page + 6 + k] = (char) ((uint64_t) granule >> (8 * k));

        setPageChecksum (ogg, page);
    }
}

int64_t vorbisSetupHeaderBits (const juce::MemoryBlock& ogg)
{
    int64_t bits = 0;

    for (const auto& piece : setupHeaderPieces (ogg))
        bits += 8 * (int64_t) piece.length;

    return bits;
}

juce::MemoryBlock withVorbisSetupBitFlipped (const juce::MemoryBlock& ogg, int64_t bit)
{
    auto damagedBytes = ogg;
    auto byte = (size_t) (bit / 8);

    for (const auto& piece : setupHeaderPieces (ogg))
    {
        if (byte < piece.length)
        {
            damagedBytes[piece.offset + byte] = (char) (damagedBytes[piece.offset + byte] ^ (1 << (bit % 8)));
            setPageChecksum (damagedBytes, piece.page);
            break;
        }

        byte -= piece.length;
    }

    return damagedBytes;
}

juce::MemoryBlock withVbriHeaderFrame (const juce::MemoryBlock& mp3, bool rightCounts)
{
    const auto first = mp3FrameStartFrom (mp3, 0);
    std::vector<size_t> frameLengths;

    for (auto at = first; mp3FrameLength (mp3, at) > 0; at += frameLengths.back())
        frameLengths.push_back (mp3FrameLength (mp3, at));

    if (frameLengths.empty())
        return {};

    // The first frame's header at 128 kbit/s, without padding.
    juce::MemoryBlock frame (static_cast<const char*> (mp3.getData()) + first, 4);
    frame[2] = (char) (0x90 | ((uint8_t) frame[2] & 0x0c));
    frame.setSize (mp3FrameLength (frame, 0), true);

    // The seek table: the bytes of each run of frames, at most 64 entries of two bytes.
    constexpr int maxEntries = 64;
    const auto framesPerEntry = (frameLengths.size() + maxEntries - 1) / maxEntries;
    std::vector<size_t> entries;

    for (size_t f = 0; f < frameLengths.size(); ++f)
    {
        if (f % framesPerEntry == 0)
            entries.push_back (0);

        entries.back() += frameLengths[f];
    }

    const auto totalBytes = mp3.getSize() - first + frame.getSize();
    juce::Random random (37);
    juce::MemoryOutputStream vbri;
    vbri.write ("VBRI", 4);
    vbri.writeShortBigEndian (1);      // version
    vbri.writeShortBigEndian (576);    // encoder delay
    vbri.writeShortBigEndian (75);     // quality
    vbri.writeIntBigEndian (rightCounts ? (int) totalBytes : 1000);
    vbri.writeIntBigEndian (rightCounts ? (int) frameLengths.size() : 10);
    vbri.writeShortBigEndian ((short) entries.size());
    vbri.writeShortBigEndian (1);      // scale of the entries
    vbri.writeShortBigEndian (2);      // bytes per entry
    vbri.writeShortBigEndian ((short) framesPerEntry);

    for (const auto entry : entries)
        vbri.writeShortBigEndian ((short) (rightCounts ? entry : (size_t) random.nextInt (65536)));

    frame.copyFrom (vbri.getData(), 4 + 32, vbri.getDataSize());
    return withInserted (mp3, first, frame);
}

bool writeSpokenWav (const juce::File& wav)
{
    juce::AudioBuffer<float> speech (1, (int) spokenSamples);
    speech.clear();
    fixtures::addNoise (speech, -60.0f);
    fixtures::mixIn (speech, fixtures::speech ("Damaged files must never crash the program.", 44100), 8820);
    return fixtures::writeWav (wav, speech, 44100, 16);
}

bool writeSpokenVorbis (const juce::File& ogg)
{
    const auto wav = ogg.withFileExtension ("wav");
    return writeSpokenWav (wav) && fixtures::convertWithFfmpeg (wav, ogg, { "-c:a", "libvorbis" });
}

std::vector<LyingOgg> withLyingGranulePositions (const juce::MemoryBlock& ogg)
{
    const auto pages = oggPages (ogg);
    const auto headers = setupHeaderPieces (ogg);

    if (headers.empty() || pages.size() < 3 || pages.back() <= headers.back().page)
        return {};

    // The audio pages follow the page where the setup header ends.
    std::vector<size_t> audioPages;
    std::copy_if (pages.begin(), pages.end(), std::back_inserter (audioPages),
                  [&] (size_t page) { return page > headers.back().page; });

    std::vector<LyingOgg> lies { { "Vorbis end granule below the page before", "granule-backwards.ogg", ogg },
                                 { "Vorbis end granule 1000", "granule-1000.ogg", ogg },
                                 { "Vorbis first audio granule 2^40", "granule-huge.ogg", ogg },
                                 { "Vorbis granules all 0", "granule-zero.ogg", ogg } };

    setGranulePosition (lies[0].bytes, audioPages.back(), spokenSamples / 2);
    setGranulePosition (lies[1].bytes, audioPages.back(), 1000);
    setGranulePosition (lies[2].bytes, audioPages.front(), (int64_t) 1 << 40);

    for (const auto page : audioPages)
        setGranulePosition (lies[3].bytes, page, 0);

    return lies;
}

Ending expectedEnding (const DamagedFile& file)
{
    if (file.mustBeRefused)
        return { 1, file.error.isNotEmpty() ? file.error : juce::String ("Could not open this audio file (unsupported format?)") };

    if (file.readFails)
        return { 1, "Could not read the whole audio file (damaged, or changed while enhancing?)" };

    if (file.error.isNotEmpty())
        return { 1, file.error };

    return {};
}

juce::MemoryBlock junkBytes (size_t size, int seed)
{
    juce::MemoryBlock junk (size);
    juce::Random random (seed);

    for (size_t i = 0; i < size; ++i)
        junk[i] = (char) random.nextInt (256);

    return junk;
}

juce::MemoryBlock id3TagOfJunk (size_t size)
{
    auto tag = junkBytes (size, 3);
    const auto body = size - 10;
    const char header[] = { 'I', 'D', '3', 4, 0, 0, (char) ((body >> 21) & 0x7f), (char) ((body >> 14) & 0x7f),
                            (char) ((body >> 7) & 0x7f), (char) (body & 0x7f) };
    tag.copyFrom (header, 0, sizeof (header));
    return tag;
}

std::vector<DamagedFile> makeAll (const juce::File& folder)
{
    std::vector<DamagedFile> files;
    auto add = [&] (const juce::String& name, const juce::String& fileName, bool refused, int64_t mostSamples,
                    const juce::File& intact = {})
    {
        files.push_back ({ name, folder.getChildFile (fileName), refused, mostSamples, intact });
        return files.back().file;
    };

    // WAV with cue markers and their labels, cut inside the label list.
    {
        const auto audio = talk (48000, 1);
        juce::MemoryOutputStream cue, labels;
        cue.writeInt (2);
        for (int i = 0; i < 2; ++i)
        {
            cue.writeInt (i + 1);
            cue.writeInt (i * 1000);
            cue.write ("data", 4);
            cue.writeInt (0);
            cue.writeInt (0);
            cue.writeInt (i * 1000);
        }

        labels.write ("adtl", 4);
        juce::MemoryBlock lastLabel;
        for (int i = 0; i < 2; ++i)
        {
            juce::MemoryOutputStream label;
            label.writeInt (i + 1);
            label.writeString ("marker " + juce::String (i));
            lastLabel = chunk ("labl", label.getMemoryBlock(), false);
            labels << lastLabel;
        }

        const auto whole = container ("RIFF", "WAVE", { chunk ("fmt ", wavFmt (1, 48000, 16), false),
                                                        chunk ("data", pcm16 (audio), false),
                                                        chunk ("cue ", cue.getMemoryBlock(), false),
                                                        chunk ("LIST", labels.getMemoryBlock(), false) }, false);
        const auto intact = folder.getChildFile ("labels-intact.wav");
        writeBytes (intact, whole.getData(), whole.getSize());
        writeBytes (add ("cut cue/label WAV", "labels.wav", false, audio.getNumSamples(), intact),
                    whole.getData(), whole.getSize() - lastLabel.getSize() + 2);
    }

    // More channels than anything can take, 24-bit.
    {
        const auto bytes = container ("RIFF", "WAVE", { chunk ("fmt ", wavFmt (2000, 48000, 24), false),
                                                        chunk ("data", zeros (2000 * 3 * 50), false) }, false);
        writeBytes (add ("2000 channels", "channels.wav", true, 0), bytes.getData(), bytes.getSize());
    }

    // AIFF whose sound data comes before a COMM chunk that says 0 bits per sample.
    {
        juce::MemoryOutputStream ssnd;
        ssnd.writeIntBigEndian (0);
        ssnd.writeIntBigEndian (0);
        ssnd << zeros (2000);
        const auto bytes = container ("FORM", "AIFF", { chunk ("SSND", ssnd.getMemoryBlock(), true),
                                                        chunk ("COMM", aiffComm (1, 1000, 0, 44100, false), true) }, true);
        writeBytes (add ("0 bits per sample", "zerobits.aiff", true, 0), bytes.getData(), bytes.getSize());
    }

    // AIFF-C with no sound-data chunk at all.
    {
        juce::MemoryOutputStream version;
        version.writeIntBigEndian ((int) 0xA2805140);
        const auto bytes = container ("FORM", "AIFC", { chunk ("FVER", version.getMemoryBlock(), true),
                                                        chunk ("COMM", aiffComm (1, 48000, 16, 44100, true), true) }, true);
        writeBytes (add ("no sound-data chunk", "nosound.aif", true, 0), bytes.getData(), bytes.getSize());
    }

    // BWF whose bext chunk claims 2 GB in a file of 48 KB.
    {
        const auto audio = talk (48000, 1);
        auto bext = chunk ("bext", zeros (602), false, 0x7ffffff0);
        const auto bytes = container ("RIFF", "WAVE", { chunk ("fmt ", wavFmt (1, 48000, 16), false), bext,
                                                        chunk ("data", pcm16 (audio), false) }, false);
        writeBytes (add ("lying bext size", "bext.bwf", true, 0), bytes.getData(), bytes.getSize());
    }

    // Encoded files, and copies of them cut short or with lying lengths.
    const auto wav = folder.getChildFile ("talk-source.wav");
    const auto audio = talk (44100, 2);
    const auto flac = folder.getChildFile ("talk.flac");
    const auto vbr = folder.getChildFile ("talk-vbr.mp3");
    const auto cbr = folder.getChildFile ("talk-cbr.mp3");

    if (! fixtures::writeWav (wav, audio, 44100, 24)
        || ! fixtures::convertWithFfmpeg (wav, flac, { "-c:a", "flac", "-sample_fmt", "s16" })
        || ! fixtures::convertWithFfmpeg (wav, vbr, { "-c:a", "libmp3lame", "-q:a", "6" })
        || ! fixtures::convertWithFfmpeg (wav, cbr, { "-c:a", "libmp3lame", "-b:a", "64k" }))
        return {};

    // An MP3 of 1.4 KB whose Xing header counts 40 hours of frames.
    {
        auto bytes = bytesOf (vbr);
        const auto offset = xingFrameCountOffset (bytes);
        if (offset < 0)
            return {};

        const auto frames = (uint32_t) (40.0 * 3600.0 * 44100.0 / 1152.0);
        for (int k = 0; k < 4; ++k)
            bytes[(size_t) offset + (size_t) k] = (char) (frames >> (24 - 8 * k));

        writeBytes (add ("lying Xing frame count", "xing.mp3", false, (1400 / 104 + 1) * 1152, vbr), bytes.getData(), 1400);
        files.back().error = "The file is (almost) silent";   // a few frames, before the talk starts
    }

    // A FLAC of 19 KB whose STREAMINFO says 74 hours.
    {
        auto bytes = bytesOf (flac);
        const auto total = (uint64_t) (74.0 * 3600.0 * 44100.0);

        // The total is the low 36 bits of STREAMINFO's first 18 bytes.
        bytes[21] = (char) (((uint8_t) bytes[21] & 0xf0) | (uint8_t) (total >> 32));
        for (int k = 0; k < 4; ++k)
            bytes[(size_t) (22 + k)] = (char) (total >> (24 - 8 * k));

        writeBytes (add ("lying FLAC total", "total.flac", false, audio.getNumSamples(), flac), bytes.getData(), 19000);
        files.back().error = "The file is (almost) silent";   // the first 0.1 s is left, before the talk starts
    }

    // Incomplete copies: the first half of the bytes.
    {
        const auto bytes = bytesOf (flac);
        writeBytes (add ("half a FLAC", "half.flac", false, audio.getNumSamples() - 1, flac), bytes.getData(), bytes.getSize() / 2);
    }

    {
        const auto bytes = bytesOf (cbr);
        const auto half = bytes.getSize() / 2;
        const auto framesInHalf = (int64_t) (half / 208 + 1);   // 64 kbit/s at 44.1 kHz: 208 or 209 bytes a frame
        writeBytes (add ("half an MP3", "half.mp3", false, framesInHalf * 1152, cbr), bytes.getData(), half);
    }

    // MP3s damaged inside: whatever lies between two frames, the frames on
    // either side still hold all of the intact file's audio.
    {
        const auto bytes = bytesOf (cbr);
        const auto at = [&] (size_t numerator) { return mp3FrameStartFrom (bytes, bytes.getSize() * numerator / 5); };
        const auto intactLength = audio.getNumSamples();

        const auto junk = junkBytes (8000, 21);

        if (at (1) == 0 || at (2) == 0 || at (3) == 0)
            return {};

        const auto zerosInside = withInserted (bytes, at (2), zeros (4000));
        const auto junkInside = withInserted (bytes, at (1), junk);
        const auto hugeTag = withInserted (bytes, at (3), id3Tag (0x0fffffff));
        const auto lyingTag = withInserted (bytes, at (2), id3Tag (20000));

        writeBytes (add ("4000 zero bytes between MP3 frames", "zeros.mp3", false, intactLength, cbr),
                    zerosInside.getData(), zerosInside.getSize());
        writeBytes (add ("8000 bytes of junk between MP3 frames", "junk.mp3", false, intactLength, cbr),
                    junkInside.getData(), junkInside.getSize());
        writeBytes (add ("mid-stream ID3v2 tag claiming 256 MB", "hugetag.mp3", false, intactLength, cbr),
                    hugeTag.getData(), hugeTag.getSize());
        writeBytes (add ("mid-stream ID3v2 tag claiming 20 KB it does not hold", "lyingtag.mp3", false, intactLength, cbr),
                    lyingTag.getData(), lyingTag.getSize());
    }

    // Two MP3s of different sample rates joined into one file: the second
    // cannot be read at the first one's rate. Its length counts both (the
    // second's samples at its own rate, and its frame of encoder delay).
    {
        const auto slower = folder.getChildFile ("talk-22050.mp3");
        if (! fixtures::convertWithFfmpeg (wav, slower, { "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "32k" }))
            return {};

        auto joined = bytesOf (cbr);
        const auto second = bytesOf (slower);
        joined.append (second.getData(), second.getSize());
        writeBytes (add ("MP3s of two rates joined", "joined.mp3", false, audio.getNumSamples() * 3 / 2 + 2 * 1152),
                    joined.getData(), joined.getSize());
        files.back().readFails = true;
    }

    // 3.2 s of mono speech as FLAC in blocks of 1152 samples, with one field
    // of its metadata lying. The reference decoder reads all of the first
    // four (it takes the block sizes from the frames, and passes over a
    // metadata block by its size), and refuses the last two: they state
    // audio of which nothing can be read.
    {
        constexpr int length = (int) spokenSamples;
        const auto monoWav = folder.getChildFile ("talk-mono.wav");
        const auto blocks = folder.getChildFile ("talk-1152.flac");
        if (! writeSpokenWav (monoWav)
            || ! fixtures::convertWithFfmpeg (monoWav, blocks, { "-c:a", "flac", "-frame_size", "1152", "-sample_fmt", "s16" }))
            return {};

        const auto intact = bytesOf (blocks);
        const auto frameEnds = flacFrameEnds (intact);
        if (frameEnds.size() != (length + 1151) / 1152)
            return {};

        auto withBlockSizes = [&] (int smallest, int largest)
        {
            auto bytes = intact;
            for (const auto& [at, value] : { std::pair { 0, smallest }, std::pair { 2, largest } })
            {
                bytes[streamInfoBody + (size_t) at] = (char) (value >> 8);
                bytes[streamInfoBody + (size_t) at + 1] = (char) value;
            }
            return bytes;
        };

        auto stereo = intact;
        stereo[streamInfoBody + 12] = (char) ((uint8_t) stereo[streamInfoBody + 12] | 0x02);   // channels - 1, in bits 3..1

        auto badChecksums = intact;
        for (const auto end : frameEnds)
            badChecksums[end - 1] = (char) (badChecksums[end - 1] ^ 1);

        const auto afterStreamInfo = streamInfoBody + 34;
        const std::pair<const char*, juce::MemoryBlock> readable[] = {
            { "FLAC block sizes 1 to 65535", withBlockSizes (1, 65535) },
            { "FLAC minimum block size 61824", withBlockSizes (61824, 1152) },
            { "FLAC picture data claiming 2 GB", withInserted (intact, afterStreamInfo, flacPicture (0, 0x7fffffff)) },
            { "FLAC picture MIME type claiming 4 GB", withInserted (intact, afterStreamInfo, flacPicture (0xfffffff0, 0)) },
        };

        int number = 0;
        for (const auto& [name, bytes] : readable)
        {
            writeBytes (add (name, "metadata" + juce::String (++number) + ".flac", false, length, blocks), bytes.getData(), bytes.getSize());
            files.back().leastSamples = length - 1152;
        }

        for (const auto& [name, fileName, bytes] : { std::tuple { "FLAC STREAMINFO saying stereo for mono frames", "stereo.flac", stereo },
                                                     std::tuple { "FLAC frames with wrong checksums", "checksums.flac", badChecksums } })
        {
            writeBytes (add (name, fileName, false, length), bytes.getData(), bytes.getSize());
            files.back().readFails = true;
        }
    }

    // Ogg Vorbis whose setup header has the lowest bit of its first codeword
    // length flipped, with the page checksum made right: libvorbis takes the
    // header but cannot build that codebook, and decoding on divides by zero.
    // The bit follows the packet type and "vorbis" (7 bytes), the codebook
    // count (8 bits), and the first codebook's sync pattern, dimensions,
    // entry count (64 bits) and two flags (one length per entry, all used),
    // as libvorbis writes its codebooks.
    {
        const auto ogg = folder.getChildFile ("talk.ogg");
        if (! fixtures::convertWithFfmpeg (wav, ogg, { "-c:a", "libvorbis", "-q:a", "3" }))
            return {};

        const auto intact = bytesOf (ogg);
        const auto broken = withVorbisSetupBitFlipped (intact, 7 * 8 + 8 + 64 + 2);
        writeBytes (add ("broken codebook in a Vorbis setup header", "codebook.ogg", true, 0), broken.getData(), broken.getSize());

        // The same damage in the second of two streams joined end to end.
        juce::MemoryBlock joined (intact);
        joined.append (broken.getData(), broken.getSize());
        writeBytes (add ("broken codebook in a chained Vorbis stream", "chained-codebook.ogg", true, 0),
                    joined.getData(), joined.getSize());
    }

    // Files of other kinds named .mp3: the PCM in them holds bytes that look
    // like MP3 frame headers, even two frames in a row, but no stream.
    {
        const auto aiff = folder.getChildFile ("talk.aiff");
        if (! fixtures::convertWithFfmpeg (wav, aiff, {}))
            return {};

        for (const auto& [kind, source] : { std::make_pair ("WAV", wav), std::make_pair ("AIFF", aiff),
                                            std::make_pair ("FLAC", flac),
                                            std::make_pair ("Ogg Vorbis", folder.getChildFile ("talk.ogg")) })
        {
            const auto bytes = bytesOf (source);
            writeBytes (add (juce::String (kind) + " named .mp3", source.getFileNameWithoutExtension() + "-"
                             + source.getFileExtension().substring (1) + ".mp3", true, 0),
                        bytes.getData(), bytes.getSize());
        }

        const auto pcm = pcm16 (audio);
        writeBytes (add ("PCM without a header named .mp3", "pcm.mp3", true, 0), pcm.getData(), pcm.getSize());
    }

    // Real MP3s of one and two frames of the room noise before the talk
    // (the shortest an encoder writes is two frames; the one-frame files are
    // its first frame, alone and with an ID3v1 tag after it).
    {
        juce::AudioBuffer<float> shortest (1, 500);
        shortest.copyFrom (0, 0, audio, 0, 0, 500);
        const auto shortWav = folder.getChildFile ("shortest.wav");
        const auto twoFrames = folder.getChildFile ("two-frames.mp3");
        const auto bare = folder.getChildFile ("two-bare-frames.mp3");

        if (! fixtures::writeWav (shortWav, shortest, 44100, 16)
            || ! fixtures::convertWithFfmpeg (shortWav, twoFrames, { "-c:a", "libmp3lame", "-b:a", "64k" })
            || ! fixtures::convertWithFfmpeg (shortWav, bare, { "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0" }))
            return {};

        add ("two-frame MP3", twoFrames.getFileName(), false, 2 * 1152);
        files.back().error = "The file is (almost) silent";

        auto oneFrame = bytesOf (bare);
        const auto first = mp3FrameStartFrom (oneFrame, 0);
        if (first == 0)
            return {};

        oneFrame.setSize (first + mp3FrameLength (oneFrame, first));
        writeBytes (add ("one-frame MP3", "one-frame.mp3", false, 1152), oneFrame.getData(), oneFrame.getSize());
        files.back().error = "The file is (almost) silent";

        juce::MemoryBlock id3v1 (128, true);
        id3v1.copyFrom ("TAGtitle", 0, 8);
        oneFrame.append (id3v1.getData(), id3v1.getSize());
        writeBytes (add ("one-frame MP3 with an ID3v1 tag", "one-frame-tag.mp3", false, 1152), oneFrame.getData(), oneFrame.getSize());
        files.back().error = "The file is (almost) silent";
    }

    // 3.2 s of speech in Ogg Vorbis whose granule positions lie. All of it
    // reads, as ffmpeg reads it: the samples it was given, and at most the
    // rest of the last long block (2048 samples) that the encoder padded.
    {
        const auto ogg = folder.getChildFile ("speech.ogg");
        if (! writeSpokenVorbis (ogg))
            return {};

        const auto lies = withLyingGranulePositions (bytesOf (ogg));
        if (lies.empty())
            return {};

        for (const auto& lie : lies)
        {
            writeBytes (add (lie.name, lie.fileName, false, spokenSamples + 2048), lie.bytes.getData(), lie.bytes.getSize());
            files.back().leastSamples = spokenSamples;
        }
    }

    return files;
}
}
