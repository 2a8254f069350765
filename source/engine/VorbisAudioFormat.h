#pragma once

#include "DecodingAudioReader.h"

/** Reads Ogg Vorbis files through libvorbisfile, the reference decoder, which
    seeks to the exact sample. A chain of streams (files joined end to end)
    reads as one recording, link after link, and a stream whose pages state
    granule positions that cannot be right reads all the audio its packets
    hold. A file whose chained streams change the channel count or the
    sample rate is refused, and so is one with a gap in its pages, and one
    with a Vorbis header that libvorbis cannot decode with (OggVorbisChain). */
class VorbisAudioFormat : public DecodingAudioFormat
{
public:
    VorbisAudioFormat();

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
