#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>

/** The byte changes that make a FLAC file's header read as the reference
    decoder reads it; empty for a file that needs none (or is not FLAC).

    libsndfile has libFLAC parse every metadata block and gives up on the
    whole file when one of them cannot be parsed (a cover picture whose
    lengths run past its block, say). The reference decoder parses only the
    stream information and the seek table and passes over the other blocks
    by their size: here they become padding, which libFLAC passes over too.

    libFLAC numbers the frames of a stream of fixed-size blocks by the block
    size STREAMINFO states, and cannot seek in one whose minimum and maximum
    block size differ. A stream whose frames say their blocks are of fixed
    size gets the size of its first frame as both.

    The stream's position is left anywhere. */
std::map<juce::int64, uint8_t> flacHeaderRepairs (juce::InputStream& stream);

//==============================================================================
/** Reads as its source stream with some bytes changed (offset -> new value).
    The source stays the caller's and must outlive it. */
class PatchedInputStream : public juce::InputStream
{
public:
    PatchedInputStream (juce::InputStream& source, std::map<juce::int64, uint8_t> patches);

    juce::int64 getTotalLength() override               { return source.getTotalLength(); }
    bool isExhausted() override                         { return source.isExhausted(); }
    juce::int64 getPosition() override                  { return source.getPosition(); }
    bool setPosition (juce::int64 position) override    { return source.setPosition (position); }
    int read (void* destination, int bytes) override;

private:
    juce::InputStream& source;
    std::map<juce::int64, uint8_t> patches;
};
