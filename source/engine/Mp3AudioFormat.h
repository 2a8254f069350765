#pragma once

#include "DecodingAudioReader.h"

/** Reads MP3 files through libmpg123, as players decode them: gapless, so
    the encoder delay and padding that a LAME/Xing header declares are left
    out (for a copy cut short, the delay at the start still is), and with the
    length counted from the frames themselves (a full scan of the file),
    never taken from a header or a bitrate estimate.

    Damage between frames does not end the audio: zeros, junk and ID3v2 tags
    that lie about their size are left out of what the decoder reads. Files of
    different sample rates joined into one cannot come out at one rate: such a
    file opens, but reading past the change fails. */
class Mp3AudioFormat : public DecodingAudioFormat
{
public:
    Mp3AudioFormat();

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
