#include "engine/DecodingAudioReader.h"
#include "engine/InputFileStream.h"
#include "engine/OutputFile.h"
#include "engine/VorbisAudioFormat.h"
#include "support/AudioFixtures.h"
#include "support/DamagedFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixtures;

namespace
{
    // A signal that is never silent and differs per channel, so a shift, a
    // swap or a gap shows: a slow sweep with a steady tone of its own on each
    // channel. The sweep stays below a quarter of the rate: above that,
    // ffmpeg 5.1 decodes 24 kHz MP3s away from the source (libmpg123 does not).
    juce::AudioBuffer<float> sweep (double rate, int numChannels, double seconds)
    {
        const auto length = (int) (seconds * rate);
        juce::AudioBuffer<float> buffer (numChannels, length);
        const auto low = 100.0, high = 0.25 * rate;

        for (int c = 0; c < numChannels; ++c)
        {
            double phase = 0.0;

            for (int i = 0; i < length; ++i)
            {
                const auto frequency = low * std::pow (high / low, (double) i / length);
                phase += juce::MathConstants<double>::twoPi * frequency / rate;
                const auto steady = std::sin (juce::MathConstants<double>::twoPi * 300.0 * (c + 1) * i / rate);
                buffer.setSample (c, i, (float) (0.3 * std::sin (phase) + 0.1 * steady));
            }
        }

        return buffer;
    }

    // The sweep written as a 32-bit float WAV; false when that failed.
    bool writeSweep (const juce::File& file, double rate, int numChannels, double seconds)
    {
        return writeWav (file, sweep (rate, numChannels, seconds), rate, 32);
    }

    // A reader as the engine opens it; nothing when the file does not open
    // or reading its header failed.
    std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file)
    {
        juce::AudioFormatManager manager;
        registerFormats (manager);
        auto opened = openAudioInput (manager, file);
        return opened.readFailed ? nullptr : std::move (opened.reader);
    }

    // The whole file in one read; an empty buffer when the read fails.
    juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
    {
        juce::AudioBuffer<float> audio ((int) reader.numChannels, (int) reader.lengthInSamples);

        if (! reader.read (audio.getArrayOfWritePointers(), audio.getNumChannels(), 0, audio.getNumSamples()))
            return {};

        return audio;
    }

    float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int numSamples)
    {
        float largest = 0.0f;

        for (int c = 0; c < std::min (a.getNumChannels(), b.getNumChannels()); ++c)
            for (int i = 0; i < numSamples; ++i)
                largest = std::max (largest, std::abs (a.getSample (c, i) - b.getSample (c, i)));

        return largest;
    }

    // The lag (our decode later by that many samples) at which the two
    // decodes match best around the marker.
    int lagAround (const juce::AudioBuffer<float>& ours, const juce::AudioBuffer<float>& reference, int marker)
    {
        constexpr int maxLag = 2048, halfWindow = 1024;
        int bestLag = 0;
        double best = -1.0;

        for (int lag = -maxLag; lag <= maxLag; ++lag)
        {
            double sum = 0.0;

            for (int i = marker - halfWindow; i < marker + halfWindow; ++i)
                sum += (double) ours.getSample (0, i + lag) * reference.getSample (0, i);

            if (sum > best)
                std::tie (best, bestLag) = std::make_pair (sum, lag);
        }

        return bestLag;
    }

    // A quiet sweep with a click at the marker, which two decodes must place alike.
    juce::AudioBuffer<float> sweepWithClick (double rate, int numChannels, double seconds, int marker)
    {
        auto source = sweep (rate, numChannels, seconds);
        source.applyGain (0.3f);

        for (int c = 0; c < numChannels; ++c)
            source.setSample (c, marker, 0.9f);

        return source;
    }

    // Reads at random places (some running past the end, some at `extraStarts`)
    // must give exactly the samples of the straight read, and silence past
    // the end.
    void expectEveryReadMatches (juce::AudioFormatReader& reader, const juce::AudioBuffer<float>& straight,
                                 const juce::String& name, std::vector<int64_t> extraStarts = {})
    {
        const auto length = (int64_t) straight.getNumSamples();
        std::mt19937 random (7);
        auto starts = extraStarts;

        for (int k = 0; k < 30; ++k)
            starts.push_back ((int64_t) (random() % (uint32_t) length));

        starts.push_back (std::max<int64_t> (0, length - 100));

        for (const auto start : starts)
        {
            const auto count = 1 + (int) (random() % 6000u);
            juce::AudioBuffer<float> part (straight.getNumChannels(), count);
            part.clear();
            ASSERT_TRUE (reader.read (part.getArrayOfWritePointers(), part.getNumChannels(), start, count)) << name << " at " << start;

            for (int c = 0; c < part.getNumChannels(); ++c)
                for (int i = 0; i < count; ++i)
                {
                    const auto expected = start + i < length ? straight.getSample (c, (int) (start + i)) : 0.0f;
                    ASSERT_EQ (part.getSample (c, i), expected) << name << " read at " << start << ", sample " << i << ", channel " << c;
                }
        }
    }
}

//==============================================================================
class Mp3Table : public ::testing::TestWithParam<int>
{
};

// CBR and VBR, with and without the LAME/Xing header, mono and stereo: the
// reader decodes what ffmpeg decodes, at the same place.
TEST_P (Mp3Table, LengthAndSamplesAreFfmpegsAndEveryReadGivesTheSameSamples)
{
    const auto rate = GetParam();
    ScratchFolder scratch;

    for (const int channels : { 1, 2 })
    {
        const auto source = scratch.file ("source" + juce::String (channels) + ".wav");
        ASSERT_TRUE (writeSweep (source, rate, channels, 2.0));

        for (const bool vbr : { false, true })
            for (const bool header : { true, false })
            {
                const auto name = juce::String (rate) + (channels == 1 ? " mono" : " stereo") + (vbr ? " VBR" : " CBR")
                                + (header ? " with header" : " without header");
                const auto mp3 = scratch.file (juce::String (channels) + (vbr ? "v" : "c") + (header ? "h" : "n") + ".mp3");
                juce::StringArray arguments { "-c:a", "libmp3lame" };
                arguments.addArray (vbr ? juce::StringArray { "-q:a", "4" } : juce::StringArray { "-b:a", "64k" });
                if (! header)
                    arguments.addArray ({ "-write_xing", "0" });
                ASSERT_TRUE (convertWithFfmpeg (source, mp3, arguments)) << name;

                const auto reader = openInput (mp3);
                ASSERT_NE (reader, nullptr) << name;
                EXPECT_EQ (reader->sampleRate, rate) << name;
                EXPECT_EQ ((int) reader->numChannels, channels) << name;

                const auto reference = decodeWithFfmpeg (mp3, channels);
                ASSERT_GT (reference.getNumSamples(), rate) << name;
                EXPECT_EQ (reader->lengthInSamples, reference.getNumSamples()) << name;

                const auto straight = readAll (*reader);
                ASSERT_EQ (straight.getNumSamples(), reader->lengthInSamples) << name;
                EXPECT_LT (largestDifference (straight, reference, std::min (straight.getNumSamples(), reference.getNumSamples())),
                           2.0e-5f) << name;

                expectEveryReadMatches (*reader, straight, name);
            }
    }
}

INSTANTIATE_TEST_SUITE_P (EverySampleRate, Mp3Table, ::testing::Values (8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000));

TEST (Mp3Reader, ALongFileReadsTheSameWhereverAReadStarts)
{
    // Long enough for several of the decoder's fresh starts; reads across
    // them must match the straight read exactly, and the straight read must
    // run on through them as ffmpeg's continuous decode does.
    ScratchFolder scratch;
    const double rate = 44100;
    const auto source = scratch.file ("long.wav");
    ASSERT_TRUE (writeSweep (source, rate, 2, 14.0));
    const auto mp3 = scratch.file ("long.mp3");
    ASSERT_TRUE (convertWithFfmpeg (source, mp3, { "-c:a", "libmp3lame", "-q:a", "2" }));

    const auto reader = openInput (mp3);
    ASSERT_NE (reader, nullptr);
    const auto straight = readAll (*reader);
    ASSERT_GT (straight.getNumSamples(), 13 * (int) rate);

    const auto reference = decodeWithFfmpeg (mp3, 2);
    ASSERT_EQ (reference.getNumSamples(), straight.getNumSamples());
    EXPECT_LT (largestDifference (straight, reference, straight.getNumSamples()), 2.0e-5f);

    std::vector<int64_t> acrossRestarts;
    for (int64_t boundary = 1 << 18; boundary < straight.getNumSamples(); boundary += 1 << 18)
        for (const int64_t offset : { -3000, -1, 0, 1 })
            acrossRestarts.push_back (boundary + offset);

    expectEveryReadMatches (*reader, straight, "long MP3", acrossRestarts);
}

//==============================================================================
// Copies cut short (an interrupted download or copy), whose LAME header
// counts frames the file no longer holds: the encoder delay at the start is
// still left out, so the audio starts where ffmpeg's decode of the same cut
// file starts; only the end, where the padding would have been, runs on.
class CutMp3Table : public ::testing::TestWithParam<int>
{
};

TEST_P (CutMp3Table, StartsWhereFfmpegsDecodeStartsAndEndsWithinAFrameOfIt)
{
    const auto rate = GetParam();
    const auto samplesPerFrame = rate >= 32000 ? 1152 : 576;
    const auto marker = (int) (0.4 * rate);
    ScratchFolder scratch;

    const auto wav = scratch.file ("source.wav");
    ASSERT_TRUE (writeWav (wav, sweepWithClick (rate, 1, 6.0, marker), rate, 32));

    for (const bool vbr : { false, true })
    {
        const auto whole = scratch.file (vbr ? "vbr.mp3" : "cbr.mp3");
        ASSERT_TRUE (convertWithFfmpeg (wav, whole, { "-c:a", "libmp3lame", vbr ? "-q:a" : "-b:a", vbr ? "4" : "64k" }));
        juce::MemoryBlock bytes;
        ASSERT_TRUE (whole.loadFileAsData (bytes));
        const auto wholeReader = openInput (whole);
        ASSERT_NE (wholeReader, nullptr);
        const auto wholeSamples = readAll (*wholeReader);
        ASSERT_EQ (wholeSamples.getNumSamples(), wholeReader->lengthInSamples);

        for (const int divisor : { 2, 3 })
        {
            const auto name = juce::String (rate) + (vbr ? " VBR" : " CBR") + " cut to 1/" + juce::String (divisor);
            const auto cut = scratch.file ("cut" + juce::String (divisor) + whole.getFileName());
            ASSERT_TRUE (cut.replaceWithData (bytes.getData(), bytes.getSize() / (size_t) divisor));

            const auto reader = openInput (cut);
            ASSERT_NE (reader, nullptr) << name;
            const auto reference = decodeWithFfmpeg (cut, 1);
            ASSERT_GT (reference.getNumSamples(), marker + 4096) << name;
            EXPECT_NEAR ((double) reader->lengthInSamples, (double) reference.getNumSamples(), samplesPerFrame) << name;

            const auto straight = readAll (*reader);
            ASSERT_EQ (straight.getNumSamples(), reader->lengthInSamples) << name;
            ASSERT_GT (straight.getNumSamples(), marker + 4096) << name;
            EXPECT_EQ (lagAround (straight, reference, marker), 0) << name;

            const auto common = std::min (straight.getNumSamples(), reference.getNumSamples());
            EXPECT_LT (largestDifference (straight, reference, common), 2.0e-5f) << name;

            // The samples of the start of the whole file.
            EXPECT_LT (largestDifference (straight, wholeSamples, straight.getNumSamples()), 1.0e-6f) << name;

            expectEveryReadMatches (*reader, straight, name);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (ThreeRates, CutMp3Table, ::testing::Values (8000, 22050, 44100));

// Some encoders write a VBRI header frame where others write a Xing/Info
// frame. It holds no audio: the audio starts where ffmpeg's decode starts,
// as in the same file without that frame, and whatever the header's counts
// and seek table say, it is read to its end.
TEST (Mp3Reader, AVbriHeaderFrameIsPassedOver)
{
    constexpr double rate = 44100;
    constexpr int oneFrame = 1152;
    const auto marker = (int) (0.4 * rate);
    ScratchFolder scratch;

    for (const int channels : { 1, 2 })
    {
        const auto wav = scratch.file ("source.wav");
        const auto plain = scratch.file ("plain.mp3");
        ASSERT_TRUE (writeWav (wav, sweepWithClick (rate, channels, 3.0, marker), rate, 32));
        ASSERT_TRUE (convertWithFfmpeg (wav, plain, { "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0" }));
        const auto plainReader = openInput (plain);
        ASSERT_NE (plainReader, nullptr);
        const auto plainSamples = readAll (*plainReader);
        juce::MemoryBlock plainBytes;
        ASSERT_TRUE (plain.loadFileAsData (plainBytes));

        for (const bool rightCounts : { true, false })
        {
            const auto name = juce::String (channels) + " channels, VBRI header with " + (rightCounts ? "right" : "wrong") + " counts";
            const auto bytes = damaged::withVbriHeaderFrame (plainBytes, rightCounts);
            ASSERT_GT (bytes.getSize(), plainBytes.getSize()) << name;
            const auto mp3 = scratch.file ("vbri.mp3");
            ASSERT_TRUE (mp3.replaceWithData (bytes.getData(), bytes.getSize())) << name;

            const auto reader = openInput (mp3);
            ASSERT_NE (reader, nullptr) << name;
            const auto straight = readAll (*reader);
            ASSERT_EQ (straight.getNumSamples(), reader->lengthInSamples) << name;

            const auto reference = decodeWithFfmpeg (mp3, channels);
            ASSERT_GT (reference.getNumSamples(), marker + 4096) << name;
            EXPECT_NEAR ((double) straight.getNumSamples(), (double) reference.getNumSamples(), oneFrame) << name;
            EXPECT_EQ (lagAround (straight, reference, marker), 0) << name;

            ASSERT_EQ (straight.getNumSamples(), plainSamples.getNumSamples()) << name;
            EXPECT_EQ (largestDifference (straight, plainSamples, straight.getNumSamples()), 0.0f) << name;
        }
    }
}

//==============================================================================
// Every other input format gives exactly the samples JUCE's own readers gave.
TEST (InputReaders, ReadTheSamplesJucesReadersRead)
{
    ScratchFolder scratch;
    const double rate = 44100;
    const auto source = scratch.file ("source.wav");
    ASSERT_TRUE (writeSweep (source, rate, 2, 1.5));

    const auto bwf = scratch.file ("bwf.bwf");
    {
        juce::WavAudioFormat wav;
        auto metadata = juce::WavAudioFormat::createBWAVMetadata ("interview", "VELDRA", "take 1",
                                                                  juce::Time::getCurrentTime(), 0, "");
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (bwf), rate, 2,
                                                                              24, metadata, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (sweep (rate, 2, 1.5), 0, (int) (1.5 * rate)));
    }

    struct Case { juce::String name; juce::StringArray arguments; std::function<juce::AudioFormat*()> before; };
    const std::vector<Case> cases {
        { "pcm16.wav", { "-c:a", "pcm_s16le" }, [] { return new juce::WavAudioFormat(); } },
        { "pcm24.wav", { "-c:a", "pcm_s24le" }, [] { return new juce::WavAudioFormat(); } },
        { "pcm32.wav", { "-c:a", "pcm_s32le" }, [] { return new juce::WavAudioFormat(); } },
        { "float.wav", { "-c:a", "pcm_f32le" }, [] { return new juce::WavAudioFormat(); } },
        { "rf64.wav", { "-c:a", "pcm_s24le", "-rf64", "always" }, [] { return new juce::WavAudioFormat(); } },
        { "pcm16.aiff", { "-c:a", "pcm_s16be" }, [] { return new juce::AiffAudioFormat(); } },
        { "pcm24.aif", { "-c:a", "pcm_s24be" }, [] { return new juce::AiffAudioFormat(); } },
        { "flac16.flac", { "-c:a", "flac", "-sample_fmt", "s16" }, [] { return new juce::FlacAudioFormat(); } },
        { "flac24.flac", { "-c:a", "flac", "-sample_fmt", "s32" }, [] { return new juce::FlacAudioFormat(); } },
        { "vorbis.ogg", { "-c:a", "libvorbis", "-q:a", "5" }, [] { return new juce::OggVorbisAudioFormat(); } },
        { "bwf.bwf", {}, [] { return new juce::WavAudioFormat(); } },
    };

    for (const auto& c : cases)
    {
        const auto file = scratch.file (c.name);
        if (c.arguments.size() > 0)
        {
            ASSERT_TRUE (convertWithFfmpeg (source, file, c.arguments)) << c.name;
        }

        std::unique_ptr<juce::AudioFormat> before (c.before());
        std::unique_ptr<juce::AudioFormatReader> old (before->createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (old, nullptr) << c.name;

        const auto reader = openInput (file);
        ASSERT_NE (reader, nullptr) << c.name;
        EXPECT_EQ (reader->getFormatName(), before->getFormatName()) << c.name;
        EXPECT_EQ (reader->sampleRate, old->sampleRate) << c.name;
        EXPECT_EQ (reader->numChannels, old->numChannels) << c.name;
        ASSERT_EQ (reader->lengthInSamples, old->lengthInSamples) << c.name;

        const auto samples = readAll (*reader);
        const auto oldSamples = readAll (*old);
        ASSERT_EQ (samples.getNumSamples(), reader->lengthInSamples) << c.name;
        EXPECT_EQ (largestDifference (samples, oldSamples, samples.getNumSamples()), 0.0f) << c.name;

        expectEveryReadMatches (*reader, samples, c.name);
    }
}

TEST (InputReaders, OpenOnlyTheKindTheExtensionNames)
{
    ScratchFolder scratch;
    const auto source = scratch.file ("source.wav");
    ASSERT_TRUE (writeWav (source, sweep (44100, 1, 0.5), 44100, 16));

    // Readable audio, but not what the name says: the format chosen by the
    // extension does not open it, and no other format is asked.
    ASSERT_TRUE (convertWithFfmpeg (source, scratch.file ("flac.wav"), { "-f", "flac" }));
    ASSERT_TRUE (convertWithFfmpeg (source, scratch.file ("wave.flac"), { "-f", "wav" }));
    ASSERT_TRUE (convertWithFfmpeg (source, scratch.file ("mulaw.wav"), { "-c:a", "pcm_mulaw" }));
    ASSERT_TRUE (source.copyFileTo (scratch.file ("wave.mp3")));
    ASSERT_TRUE (scratch.file ("folder.wav").createDirectory());

    for (const auto* name : { "flac.wav", "wave.flac", "mulaw.wav", "wave.mp3", "folder.wav" })
        EXPECT_EQ (openInput (scratch.file (name)), nullptr) << name;

    EXPECT_NE (openInput (source), nullptr);
}

//==============================================================================
// Damaged files: refused, or read only as far as they decode. Every sample a
// reader claims decodes, and a truncated file reads as the start of the intact one.
TEST (InputReaders, DamagedFilesNeverClaimAudioTheyDoNotHold)
{
    ScratchFolder scratch;
    const auto files = damaged::makeAll (scratch.getFolder());
    ASSERT_FALSE (files.empty());

    for (const auto& damagedFile : files)
    {
        const auto& name = damagedFile.name;
        const auto reader = openInput (damagedFile.file);

        if (damagedFile.mustBeRefused)
        {
            EXPECT_EQ (reader, nullptr) << name;
            continue;
        }

        ASSERT_NE (reader, nullptr) << name;
        EXPECT_LE (reader->lengthInSamples, damagedFile.mostSamples) << name;

        const auto samples = readAll (*reader);

        if (damagedFile.readFails)
        {
            // It claims audio that fails to read, or none of the audio it states.
            const auto* decoding = dynamic_cast<const DecodingAudioReader*> (reader.get());
            EXPECT_TRUE (reader->lengthInSamples > 0 || (decoding != nullptr && decoding->statesAudioThatDoesNotDecode())) << name;
            EXPECT_EQ (samples.getNumSamples(), 0) << name << ": reading all it claims fails";
            continue;
        }

        EXPECT_GE (reader->lengthInSamples, damagedFile.leastSamples) << name;
        EXPECT_GE (reader->lengthInSamples, 1) << name;

        ASSERT_EQ (samples.getNumSamples(), reader->lengthInSamples) << name << ": every claimed sample decodes";

        if (damagedFile.intact != juce::File())
        {
            const auto intactReader = openInput (damagedFile.intact);
            ASSERT_NE (intactReader, nullptr) << name;
            const auto intact = readAll (*intactReader);
            EXPECT_EQ (largestDifference (samples, intact, samples.getNumSamples()), 0.0f) << name;
            expectEveryReadMatches (*reader, samples, name);
        }
    }
}

TEST (InputReaders, OnlyRegularFilesOpen)
{
    ScratchFolder scratch;
    const auto fifo = scratch.file ("stream.mp3");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // No writer: opening the FIFO would wait forever; it is never waited on.
    EXPECT_EQ (openInput (fifo), nullptr);

    // Whatever is not a regular file is refused, as what was opened is.
    const std::pair<juce::File, const char*> others[] = {
        { fifo, "a FIFO" }, { scratch.getFolder(), "a folder" }, { juce::File ("/dev/zero"), "a device" }
    };

    for (const auto& [file, kind] : others)
    {
        InputOpenFailure failure;
        EXPECT_EQ (InputFileStream::open (file, failure), nullptr) << kind;
        EXPECT_EQ (failure.reason, InputOpenFailure::Reason::notRegular) << kind;
        EXPECT_STREQ (failure.kind, kind);
    }
}

//==============================================================================
// Storage that fails under the readers: every format read through a
// descriptor whose reads (pread) are interrupted, asked to wait, cut short
// anywhere, fail, or find the file cut. What the system may always do reads
// exactly as an undisturbed read; a failure never reads as the end of the file.

namespace
{
    using ReadAt = InputFileStream::ReadAt;

    // Reads of the file of `size` bytes that fail with EIO when they touch
    // the bytes from `first` to `last` (exclusive).
    ReadAt failingBetween (juce::int64 first, juce::int64 last)
    {
        return [=] (int descriptor, void* destination, size_t bytes, off_t offset) -> ssize_t
        {
            if (offset < last && offset + (off_t) bytes > first)
            {
                errno = EIO;
                return -1;
            }

            return ::pread (descriptor, destination, bytes, offset);
        };
    }

    // Before each read that reaches the system, `error` that many times.
    ReadAt refusingFirst (int error, int times)
    {
        return [error, times, count = 0] (int descriptor, void* destination, size_t bytes, off_t offset) mutable -> ssize_t
        {
            if (count++ % (times + 1) < times)
            {
                errno = error;
                return -1;
            }

            return ::pread (descriptor, destination, bytes, offset);
        };
    }

    // Every read gives at most `most` bytes.
    ReadAt shortBy (size_t most)
    {
        return [most] (int descriptor, void* destination, size_t bytes, off_t offset)
        {
            return ::pread (descriptor, destination, std::min (bytes, most), offset);
        };
    }

    // Once its end has been read (a byte of the last kilobyte: a container
    // may end in a byte of padding that no reader reads), the file ends at
    // 60 % of its size.
    ReadAt cutAfterTheEndIsRead (juce::int64 size)
    {
        auto endRead = std::make_shared<bool> (false);

        return [=] (int descriptor, void* destination, size_t bytes, off_t offset) -> ssize_t
        {
            const auto end = size * 6 / 10;

            if (*endRead && offset + (off_t) bytes > end)
                return offset >= end ? 0 : ::pread (descriptor, destination, (size_t) (end - offset), offset);

            const auto got = ::pread (descriptor, destination, bytes, offset);
            *endRead = *endRead || (got > 0 && offset + got > size - 1024);
            return got;
        };
    }

    // The whole file as the engine reads it through these reads, twice (the
    // engine reads it in several passes): the samples, or an empty buffer
    // when the open or a read failed or the stream says it did.
    juce::AudioBuffer<float> readThrough (const juce::File& file, ReadAt readAt)
    {
        juce::AudioFormatManager manager;
        registerFormats (manager);
        auto opened = openAudioInput (manager, file, std::move (readAt));

        if (opened.reader == nullptr || opened.readFailed)
            return {};

        auto samples = readAll (*opened.reader);
        const auto again = readAll (*opened.reader);
        const bool same = again.getNumSamples() == samples.getNumSamples()
                       && largestDifference (again, samples, samples.getNumSamples()) == 0.0f;
        return same && opened.stream->isIntact() ? samples : juce::AudioBuffer<float>();
    }
}

TEST (InputReaders, ReadsThatTheSystemCutsShortOrInterruptsGiveEverySampleAndFailuresFail)
{
    ScratchFolder scratch;
    const auto source = scratch.file ("source.wav");
    ASSERT_TRUE (writeWav (source, speech ("Storage can fail under a recording.", 22050), 22050, 16));

    const std::pair<const char*, juce::StringArray> formats[] = {
        { "talk.wav", {} },
        { "talk.bwf", { "-c:a", "pcm_s16le", "-write_bext", "1", "-f", "wav" } },
        { "rf64.wav", { "-c:a", "pcm_s24le", "-rf64", "always" } },
        { "talk.aiff", { "-c:a", "pcm_s16be" } },
        { "talk.flac", { "-c:a", "flac" } },
        { "talk.mp3", { "-c:a", "libmp3lame", "-b:a", "64k" } },
        { "talk.ogg", { "-c:a", "libvorbis", "-q:a", "3" } },
    };

    for (const auto& [name, arguments] : formats)
    {
        const auto file = scratch.file (name);
        if (arguments.isEmpty())
            ASSERT_TRUE (source.copyFileTo (file));
        else
            ASSERT_TRUE (convertWithFfmpeg (source, file, arguments)) << name;

        const auto size = file.getSize();
        const auto intact = readThrough (file, {});
        ASSERT_GT (intact.getNumSamples(), 0) << name;

        const std::pair<const char*, ReadAt> harmless[] = {
            { "EINTR before every read", refusingFirst (EINTR, 1) },
            { "EAGAIN three times before every read", refusingFirst (EAGAIN, 3) },
            { "reads of 1 byte", shortBy (1) },
            { "reads of 7 bytes", shortBy (7) },
            { "reads of 4093 bytes", shortBy (4093) },
        };

        for (const auto& [fault, readAt] : harmless)
        {
            const auto samples = readThrough (file, readAt);
            EXPECT_EQ (samples.getNumSamples(), intact.getNumSamples()) << name << ", " << fault;
            if (samples.getNumSamples() == intact.getNumSamples())
            {
                EXPECT_EQ (largestDifference (samples, intact, samples.getNumSamples()), 0.0f) << name << ", " << fault;
            }
        }

        const std::pair<const char*, ReadAt> failures[] = {
            { "EIO in the header", failingBetween (8, 12) },
            { "EIO in the middle", failingBetween (size / 2, size / 2 + 1) },
            { "EIO in the last 1000 bytes", failingBetween (size - 1000, size) },
            { "EIO 3000 bytes before the end", failingBetween (size - 3000, size - 2999) },
            { "cut once its end was read", cutAfterTheEndIsRead (size) },
        };

        for (const auto& [fault, readAt] : failures)
            EXPECT_EQ (readThrough (file, readAt).getNumSamples(), 0) << name << ", " << fault;
    }
}

//==============================================================================
// Ogg Vorbis: files joined end to end read as one recording, link after
// link; libvorbis never decodes with a setup header it cannot build.

namespace
{
    juce::MemoryBlock joinFiles (const std::vector<juce::File>& files)
    {
        juce::MemoryBlock joined;

        for (const auto& file : files)
        {
            juce::MemoryBlock bytes;
            file.loadFileAsData (bytes);
            joined.append (bytes.getData(), bytes.getSize());
        }

        return joined;
    }

    // The stream keeps its own copy of the bytes: the reader reads them long
    // after the call, and callers hand over blocks that end with the statement.
    std::unique_ptr<juce::AudioFormatReader> openVorbis (const juce::MemoryBlock& bytes)
    {
        VorbisAudioFormat format;
        return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (new juce::MemoryInputStream (bytes, true), true));
    }
}

TEST (VorbisReader, JoinedFilesReadLinkAfterLink)
{
    ScratchFolder scratch;
    const double rate = 44100;
    const auto encode = [&] (const juce::String& name, double seconds, double fileRate, int channels, bool ownSerial)
    {
        const auto source = scratch.file (name + ".wav");
        const auto ogg = scratch.file (name + ".ogg");
        juce::StringArray arguments { "-c:a", "libvorbis", "-q:a", "4" };

        // ffmpeg numbers every stream 0 when asked for exact output, as some
        // recorders do: joined, such files have one serial number throughout.
        if (! ownSerial)
            arguments.addArray ({ "-fflags", "+bitexact" });

        return writeSweep (source, fileRate, channels, seconds) && convertWithFfmpeg (source, ogg, arguments) ? ogg : juce::File();
    };

    const auto first = encode ("first", 1.5, rate, 2, false);
    const auto second = encode ("second", 1.1, rate, 2, false);
    const auto own = encode ("own", 0.7, rate, 2, true);
    const auto otherRate = encode ("rate", 1.0, 48000, 2, false);
    const auto mono = encode ("mono", 1.0, rate, 1, false);

    for (const auto& file : { first, second, own, otherRate, mono })
        ASSERT_TRUE (file.existsAsFile());

    struct Case { juce::String name; std::vector<juce::File> links; bool refused; };
    const std::vector<Case> cases {
        { "the same file twice", { first, first }, false },
        { "two files with one serial number", { first, second }, false },
        { "two files with their own serial numbers", { first, own }, false },
        { "three links", { second, first, own }, false },
        { "a link at another rate", { first, otherRate }, true },
        { "a link with another channel count", { first, mono }, true },
    };

    for (const auto& c : cases)
    {
        const auto joined = scratch.file ("joined.ogg");
        const auto bytes = joinFiles (c.links);
        ASSERT_TRUE (joined.replaceWithData (bytes.getData(), bytes.getSize()));
        const auto reader = openInput (joined);

        if (c.refused)
        {
            EXPECT_EQ (reader, nullptr) << c.name;
            continue;
        }

        ASSERT_NE (reader, nullptr) << c.name;

        // Each link's samples, as the link reads on its own.
        juce::AudioBuffer<float> expected (2, 0);
        std::vector<int64_t> linkStarts;

        for (const auto& link : c.links)
        {
            const auto linkReader = openInput (link);
            ASSERT_NE (linkReader, nullptr) << c.name;
            const auto samples = readAll (*linkReader);
            const auto start = expected.getNumSamples();
            linkStarts.push_back (start);
            expected.setSize (2, start + samples.getNumSamples(), true);

            for (int ch = 0; ch < 2; ++ch)
                expected.copyFrom (ch, start, samples, ch, 0, samples.getNumSamples());
        }

        ASSERT_EQ (reader->lengthInSamples, expected.getNumSamples()) << c.name;
        const auto straight = readAll (*reader);
        ASSERT_EQ (straight.getNumSamples(), expected.getNumSamples()) << c.name;
        EXPECT_EQ (largestDifference (straight, expected, straight.getNumSamples()), 0.0f) << c.name;

        // ffmpeg decodes as much (it keeps a few more samples at the joins).
        const auto reference = decodeWithFfmpeg (joined, 2);
        EXPECT_NEAR ((double) reference.getNumSamples(), (double) straight.getNumSamples(), 1152.0) << c.name;

        std::vector<int64_t> acrossJoins;
        for (const auto start : linkStarts)
            for (const int64_t offset : { -700, -1, 0, 1 })
                if (start + offset >= 0)
                    acrossJoins.push_back (start + offset);

        expectEveryReadMatches (*reader, straight, c.name, acrossJoins);
    }
}

TEST (VorbisReader, LyingGranulePositionsLoseNoAudio)
{
    // libvorbisfile takes the length from the last page's granule position
    // and seeks by them all: lying ones would cut the recording short, or
    // leave nothing of it. Such a file reads all its audio, sample for
    // sample as the intact file, and every read there matches.
    ScratchFolder scratch;
    const auto ogg = scratch.file ("speech.ogg");
    ASSERT_TRUE (damaged::writeSpokenVorbis (ogg));

    juce::MemoryBlock intactBytes;
    ASSERT_TRUE (ogg.loadFileAsData (intactBytes));
    const auto intactReader = openVorbis (intactBytes);
    ASSERT_NE (intactReader, nullptr);
    const auto intact = readAll (*intactReader);
    ASSERT_EQ (intact.getNumSamples(), damaged::spokenSamples);

    const auto lies = damaged::withLyingGranulePositions (intactBytes);
    ASSERT_EQ (lies.size(), 4u);

    for (const auto& lie : lies)
    {
        const auto reader = openVorbis (lie.bytes);
        ASSERT_NE (reader, nullptr) << lie.name;

        // At most the encoder's padding of the last long block is added.
        ASSERT_GE (reader->lengthInSamples, damaged::spokenSamples) << lie.name;
        EXPECT_LE (reader->lengthInSamples, damaged::spokenSamples + 2048) << lie.name;

        const auto straight = readAll (*reader);
        ASSERT_EQ (straight.getNumSamples(), reader->lengthInSamples) << lie.name;
        EXPECT_EQ (largestDifference (straight, intact, intact.getNumSamples()), 0.0f) << lie.name;

        const auto file = scratch.file (lie.fileName);
        ASSERT_TRUE (file.replaceWithData (lie.bytes.getData(), lie.bytes.getSize()));
        EXPECT_NEAR ((double) decodeWithFfmpeg (file, 1).getNumSamples(), (double) straight.getNumSamples(), 2048.0) << lie.name;

        expectEveryReadMatches (*reader, straight, lie.name, { 0, damaged::spokenSamples / 2, damaged::spokenSamples - 1 });
    }
}

TEST (VorbisReader, EveryBitFlippedInTheSetupHeaderIsRefusedOrReadsCleanly)
{
    // A setup header is mostly codeword lengths: nearly any change to one
    // leaves a code libvorbis cannot build, which it only finds when it
    // starts to decode, and decoding on divides by zero or never ends. Each
    // such file is refused at open; the others read without a fault.
    ScratchFolder scratch;
    const auto source = scratch.file ("source.wav");
    const auto ogg = scratch.file ("small.ogg");
    ASSERT_TRUE (writeSweep (source, 8000, 1, 0.5));
    ASSERT_TRUE (convertWithFfmpeg (source, ogg, { "-c:a", "libvorbis", "-q:a", "0" }));

    juce::MemoryBlock intact;
    ASSERT_TRUE (ogg.loadFileAsData (intact));
    const auto intactReader = openVorbis (intact);
    ASSERT_NE (intactReader, nullptr);

    const auto numBits = damaged::vorbisSetupHeaderBits (intact);
    ASSERT_GT (numBits, 10000);
    int64_t refused = 0;

    for (int64_t bit = 0; bit < numBits; ++bit)
    {
        const auto reader = openVorbis (damaged::withVorbisSetupBitFlipped (intact, bit));

        if (reader == nullptr)
        {
            ++refused;
            continue;
        }

        // The pages, and so the length they state, are the intact file's.
        ASSERT_LE (reader->lengthInSamples, intactReader->lengthInSamples) << "bit " << bit;
        juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (audio.getArrayOfWritePointers(), audio.getNumChannels(), 0, audio.getNumSamples());
    }

    EXPECT_GT (refused, numBits / 2);
    EXPECT_LT (refused, numBits);
}

//==============================================================================
namespace
{
    // A file's stream that counts the bytes read through it.
    class CountingStream : public juce::InputStream
    {
    public:
        explicit CountingStream (const juce::File& file) : source (file) {}

        juce::int64 getTotalLength() override           { return source.getTotalLength(); }
        bool isExhausted() override                     { return source.isExhausted(); }
        juce::int64 getPosition() override              { return source.getPosition(); }
        bool setPosition (juce::int64 position) override { return source.setPosition (position); }

        int read (void* destination, int bytes) override
        {
            const auto got = source.read (destination, bytes);
            bytesRead += std::max (0, got);
            return got;
        }

        juce::FileInputStream source;
        int64_t bytesRead = 0;
    };
}

namespace
{
    // Where a frame (MP3) or page (Ogg) starts at or after the middle of the
    // file: a place where a stretch can lie between two of them.
    size_t unitStartAfterMiddle (const juce::MemoryBlock& bytes, const juce::String& extension)
    {
        const auto* data = static_cast<const uint8_t*> (bytes.getData());

        for (auto at = bytes.getSize() / 2; at + 4 < bytes.getSize(); ++at)
        {
            const bool starts = extension == ".ogg" ? std::memcmp (data + at, "OggS", 4) == 0
                                                    : data[at] == 0xff && data[at + 1] == 0xfb;   // MPEG-1 Layer III, no CRC
            if (starts)
                return at;
        }

        return 0;
    }

    // True when the file system keeps the file's bytes after dataEnd as a
    // hole (it says no data follows), as most Linux file systems do for a
    // file made longer by truncate.
    bool keepsHoles (const juce::File& file, juce::int64 dataEnd)
    {
        const auto descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

        if (descriptor < 0)
            return false;

        const auto afterData = (dataEnd / (1 << 20) + 1) * (1 << 20);
        const auto data = ::lseek (descriptor, (off_t) afterData, SEEK_DATA);
        const bool hole = data < 0 && errno == ENXIO;
        ::close (descriptor);
        return hole;
    }
}

TEST (DecodingReaders, LongStretchesOfZerosOrJunkAreReadOnceAndChangeNoSample)
{
    // A recorder that stopped leaves its file filled out with zeros; a
    // damaged copy holds a long stretch of zeros or junk among its audio or
    // after it. Such a file reads the samples of the file without them, and
    // they are read about once: libvorbisfile's search for a page read from
    // each step back to where it began again (time growing with the square
    // of the stretch), and the MP3 decoder stepped through them byte by byte
    // at every look at the frames.
    ScratchFolder scratch;
    const auto source = scratch.file ("sweep.wav");
    ASSERT_TRUE (writeSweep (source, 44100, 2, 1.5));

    struct Codec { juce::String extension; juce::StringArray arguments; };
    const Codec codecs[] = {
        { ".mp3", { "-c:a", "libmp3lame", "-b:a", "128k" } },
        { ".ogg", { "-c:a", "libvorbis", "-q:a", "4" } },
    };

    // A tag is junk that says how long it is (an MP3 decoder passes over it
    // by that size): a cover picture's, say, where two files were joined.
    enum class Stretch { zeros, junk, tag };
    struct Damage { const char* name; bool inside; Stretch stretch; };
    const Damage damages[] = {
        { "zeros to the end", false, Stretch::zeros },
        { "junk to the end", false, Stretch::junk },
        { "zeros inside", true, Stretch::zeros },
        { "junk inside", true, Stretch::junk },
        { "a tag inside", true, Stretch::tag },
    };

    juce::AudioFormatManager formats;
    registerFormats (formats);
    constexpr size_t stretchBytes = 16 << 20;

    for (const auto& c : codecs)
    {
        const auto intact = scratch.file ("intact" + c.extension);
        ASSERT_TRUE (convertWithFfmpeg (source, intact, c.arguments)) << c.extension;
        const auto intactReader = openInput (intact);
        ASSERT_NE (intactReader, nullptr) << c.extension;
        const auto expected = readAll (*intactReader);
        ASSERT_GT (expected.getNumSamples(), 44100) << c.extension;

        juce::MemoryBlock intactBytes;
        ASSERT_TRUE (intact.loadFileAsData (intactBytes));

        for (const auto& damage : damages)
        {
            const auto name = c.extension + ", " + damage.name;
            const auto stretch = damage.stretch == Stretch::zeros ? juce::MemoryBlock (stretchBytes, true)
                               : damage.stretch == Stretch::junk  ? damaged::junkBytes (stretchBytes, 5)
                                                                  : damaged::id3TagOfJunk (stretchBytes);

            const auto at = damage.inside ? unitStartAfterMiddle (intactBytes, c.extension) : intactBytes.getSize();
            ASSERT_GT (at, 0u) << name;

            juce::MemoryBlock bytes (intactBytes.getData(), at);
            bytes.append (stretch.getData(), stretch.getSize());
            bytes.append (static_cast<const char*> (intactBytes.getData()) + at, intactBytes.getSize() - at);
            const auto damaged = scratch.file ("damaged" + c.extension);
            ASSERT_TRUE (damaged.replaceWithData (bytes.getData(), bytes.getSize()));

            auto* stream = new CountingStream (damaged);
            const std::unique_ptr<juce::AudioFormatReader> reader (
                formats.findFormatForFileExtension (c.extension)->createReaderFor (stream, true));
            ASSERT_NE (reader, nullptr) << name;
            ASSERT_EQ (reader->lengthInSamples, expected.getNumSamples()) << name;

            const auto straight = readAll (*reader);
            ASSERT_EQ (straight.getNumSamples(), expected.getNumSamples()) << name;
            EXPECT_EQ (largestDifference (straight, expected, expected.getNumSamples()), 0.0f) << name;
            EXPECT_LT (stream->bytesRead, (int64_t) bytes.getSize() * 5 / 4) << name << ": " << stream->bytesRead
                                                                            << " bytes read of " << bytes.getSize();

            expectEveryReadMatches (*reader, straight, name, { expected.getNumSamples() - 1 });
        }
    }
}

TEST (DecodingReaders, HolesAreNotReadAndAFileOfNothingButZerosIsRefusedAtOnce)
{
    // A file filled out to gigabytes (truncate -s, a recorder that reserved
    // its space) holds zeros that the file system keeps as a hole: they are
    // zeros without being read. The holes are told by the file system itself
    // (where it keeps them) or by a stand-in for its answer. A file of
    // nothing but zeros is no audio, and is known to be none after its first
    // 128 KiB, also where no hole is told.
    ScratchFolder scratch;
    const auto source = scratch.file ("sweep.wav");
    ASSERT_TRUE (writeWav (source, sweep (44100, 2, 1.5), 44100, 16));

    struct Codec { juce::String extension; juce::StringArray arguments; };
    const Codec codecs[] = {
        { ".mp3", { "-c:a", "libmp3lame", "-b:a", "128k" } },
        { ".ogg", { "-c:a", "libvorbis", "-q:a", "4" } },
    };

    constexpr juce::int64 zeroBytes = (juce::int64) 1 << 30;
    juce::AudioFormatManager formats;
    registerFormats (formats);

    for (const auto& c : codecs)
    {
        const auto intact = scratch.file ("intact" + c.extension);
        ASSERT_TRUE (convertWithFfmpeg (source, intact, c.arguments)) << c.extension;
        const auto expected = readAll (*openInput (intact));
        const auto audioBytes = intact.getSize();

        for (const bool withAudio : { true, false })
        {
            const auto file = scratch.file (juce::String (withAudio ? "filled-out" : "zeros") + c.extension);
            ASSERT_TRUE (withAudio ? intact.copyFileTo (file) : file.create().wasOk());
            const auto dataEnd = withAudio ? audioBytes : 0;
            std::filesystem::resize_file (file.getFullPathName().toStdString(), (uintmax_t) (dataEnd + zeroBytes));

            // A stand-in that finds the hole where the zeros were added.
            const InputFileStream::FindData holeAfterData = [dataEnd] (int, off_t offset) -> off_t
            {
                if (offset < dataEnd)
                    return offset;

                errno = ENXIO;
                return -1;
            };

            // A stand-in that tells of no hole: every byte is stored.
            const InputFileStream::FindData noHoles = [] (int, off_t offset) { return offset; };

            enum class Teller { fileSystem, standIn, nobody };

            for (const auto teller : { Teller::fileSystem, Teller::standIn, Teller::nobody })
            {
                const auto name = file.getFileName() + (teller == Teller::fileSystem ? ", holes told by the file system"
                                                        : teller == Teller::standIn  ? ", holes told by a stand-in"
                                                                                     : ", no holes told");

                // Without holes, zeros after the audio are read to find where the audio ends.
                if (teller == Teller::nobody && withAudio)
                    continue;

                if (teller == Teller::fileSystem && ! keepsHoles (file, dataEnd))
                {
                    std::printf ("(%s: the file system here keeps no holes)\n", name.toRawUTF8());
                    continue;
                }

                auto bytesRead = std::make_shared<juce::int64> (0);
                const InputFileStream::ReadAt counting = [bytesRead] (int d, void* destination, size_t bytes, off_t offset)
                {
                    const auto got = ::pread (d, destination, bytes, offset);
                    *bytesRead += std::max<ssize_t> (0, got);
                    return got;
                };

                auto opened = openAudioInput (formats, file, counting, teller == Teller::fileSystem ? InputFileStream::FindData()
                                                                       : teller == Teller::standIn  ? holeAfterData
                                                                                                    : noHoles);

                if (! withAudio)
                {
                    EXPECT_EQ (opened.reader, nullptr) << name;
                    EXPECT_LE (*bytesRead, 1 << 17) << name;
                    continue;
                }

                ASSERT_NE (opened.reader, nullptr) << name;
                ASSERT_EQ (opened.reader->lengthInSamples, expected.getNumSamples()) << name;
                const auto samples = readAll (*opened.reader);
                ASSERT_EQ (samples.getNumSamples(), expected.getNumSamples()) << name;
                EXPECT_EQ (largestDifference (samples, expected, samples.getNumSamples()), 0.0f) << name;
                EXPECT_LT (*bytesRead, 4 << 20) << name << ": " << *bytesRead << " bytes read";
            }
        }
    }
}
