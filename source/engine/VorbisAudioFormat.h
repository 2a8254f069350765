#pragma once

#include "DecodingAudioReader.h"

/** Reads Ogg Vorbis files through libvorbisfile, the reference decoder, which
    seeks to the exact sample. A file whose chained streams change the channel
    count or the sample rate is refused, and so is one with a gap in its pages. */
class VorbisAudioFormat : public DecodingAudioFormat
{
public:
    VorbisAudioFormat();

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
