#pragma once

#include "DecodingAudioReader.h"

/** Reads MP3 files through libmpg123, as players decode them: gapless, so
    the encoder delay and padding that a LAME/Xing header declares are left
    out, and with the length counted from the frames themselves (a full scan
    of the file), never taken from a header or a bitrate estimate. */
class Mp3AudioFormat : public DecodingAudioFormat
{
public:
    Mp3AudioFormat();

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
