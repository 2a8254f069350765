#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Damaged input files, made byte by byte or by cutting and patching files
// that ffmpeg wrote: the ways real files break (incomplete copies, headers
// that lie about sizes and lengths, impossible formats).
namespace damaged
{
    struct DamagedFile
    {
        juce::String name;          // what is wrong with it
        juce::File file;
        bool mustBeRefused = false; // no reader may open it
        int64_t mostSamples = 0;    // otherwise: the most audio its bytes can hold
        juce::File intact;          // for a cut copy with the same samples: the file it was cut from
        bool readFails = false;     // it opens, but holds audio that cannot be read: reading it fails
        int64_t leastSamples = 0;   // when it reads: at least this much of its audio (what the
                                    // reference decoders find in it)
        juce::String error {};      // the text the renderer ends with although it reads (the
                                    // little audio that is left is silence, say); empty: it renders.
                                    // For a refused file: the reason given, when it is not
                                    // an unsupported format
    };

    // How the renderer must end on a damaged file: its exit status and its
    // exact error text (empty when it renders).
    struct Ending
    {
        int exitCode = 0;
        juce::String error;
    };

    Ending expectedEnding (const DamagedFile& file);

    // Makes the whole table in the folder; empty when a tool failed.
    std::vector<DamagedFile> makeAll (const juce::File& folder);

    // The number of bits in the setup header (the third packet) of an Ogg
    // Vorbis file's first stream; 0 when the file has none.
    int64_t vorbisSetupHeaderBits (const juce::MemoryBlock& ogg);

    // The Ogg Vorbis file with one bit of that setup header flipped (bits
    // counted from the packet's first byte, lowest bit first, as Vorbis packs
    // them) and the checksum of the page that holds it made right again, so
    // the damage reaches the decoder.
    juce::MemoryBlock withVorbisSetupBitFlipped (const juce::MemoryBlock& ogg, int64_t bit);

    // An MPEG-1 Layer III file with no Xing/Info frame (ffmpeg's
    // `-write_xing 0`) with a VBRI header frame put in front of its first
    // frame, as some encoders write one: of 128 kbit/s, holding no audio.
    // Its byte and frame counts and its seek table are the file's, or wrong
    // (10 frames, 1000 bytes, a table of random sizes); empty when the file
    // has no such frames.
    juce::MemoryBlock withVbriHeaderFrame (const juce::MemoryBlock& mp3, bool rightCounts);

    // `size` bytes from a generator of their own: junk that is the same in
    // every run.
    juce::MemoryBlock junkBytes (size_t size, int seed);

    // An ID3v2.4 tag of `size` bytes in all, holding junk after its header:
    // an MP3 decoder passes over it by the size the header states.
    juce::MemoryBlock id3TagOfJunk (size_t size);

    // 3.2 s of speech with room noise (spokenSamples samples, mono at
    // 44.1 kHz) as a 16-bit WAV; false when that failed.
    constexpr int64_t spokenSamples = 141120;
    bool writeSpokenWav (const juce::File& wav);

    // The same speech as ffmpeg's libvorbis encodes it into this file.
    bool writeSpokenVorbis (const juce::File& ogg);

    // Copies of an Ogg Vorbis file whose granule positions lie, each page's
    // checksum made right again: the last page's position below the one
    // before, or at 1000; the first audio page's at 2^40; every audio page's at 0.
    struct LyingOgg
    {
        juce::String name, fileName;
        juce::MemoryBlock bytes;
    };

    std::vector<LyingOgg> withLyingGranulePositions (const juce::MemoryBlock& ogg);
}
