#pragma once

#include "DecodingAudioReader.h"

/** Reads WAV (BWF, RF64), AIFF (AIFF-C) and FLAC files through libsndfile.

    One instance stands for one kind of file: it opens only containers of the
    kinds it is given and only plain
    integer or floating-point samples in them, so a file opens as the same
    kind as its extension says. libsndfile checks the headers: a data chunk
    longer than the file is cut to the file, and damaged headers are refused.
*/
class SndfileAudioFormat : public DecodingAudioFormat
{
public:
    /** The containers it can open: libsndfile's major types. */
    enum Container { wav = 0x010000, aiff = 0x020000, wavex = 0x130000, flac = 0x170000, rf64 = 0x220000 };

    SndfileAudioFormat (const juce::String& name, const juce::StringArray& extensions,
                        std::initializer_list<Container> containerTypes);

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;

private:
    std::vector<int> containers;
};
