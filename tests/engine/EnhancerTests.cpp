#include "engine/EngineContext.h"
#include "engine/Enhancer.h"
#include "engine/EngineTestSupport.h"
#include "support/AudioFixtures.h"
#include "support/FaultyFileCalls.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace enginetest;
using namespace fixtures;

namespace
{
    const juce::String sentence = "The quick brown fox jumps over the lazy dog near the quiet river bank.";

    // Speech with a little room noise: pause, sentence, pause, the sentence
    // again (gain2 relative to the first), pause.
    juce::AudioBuffer<float> conversation (double rate, int numChannels, float gain2Db = 0.0f,
                                           double gapSeconds = 1.0)
    {
        const auto spoken = speech (sentence, rate);
        const auto lead = (int) (0.5 * rate);
        const auto gap = (int) (gapSeconds * rate);
        juce::AudioBuffer<float> buffer (numChannels, lead + spoken.getNumSamples() * 2 + gap + lead);
        buffer.clear();
        addNoise (buffer, -66.0f);
        mixIn (buffer, spoken, lead);
        mixIn (buffer, spoken, lead + spoken.getNumSamples() + gap, dbToGain (gain2Db));
        return buffer;
    }

    juce::File writeConversation (const ScratchFolder& scratch, const juce::String& name, double rate,
                                  int numChannels, int bits = 24)
    {
        const auto file = scratch.file (name);
        writeWav (file, conversation (rate, numChannels), rate, bits);
        return file;
    }

    void writeRawFile (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        file.replaceWithData (bytes.getData(), bytes.getSize());
    }

    // A 16-bit mono PCM WAV whose header says what the test wants, followed
    // by dataBytes bytes of zeros.
    juce::MemoryBlock handMadeWav (uint32_t sampleRate, uint32_t declaredDataBytes, int dataBytes)
    {
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        out.writeInt (36 + dataBytes);
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        out.writeShort (1);
        out.writeShort (1);
        out.writeInt ((int) sampleRate);
        out.writeInt ((int) (sampleRate * 2));
        out.writeShort (2);
        out.writeShort (16);
        out.write ("data", 4);
        out.writeInt ((int) declaredDataBytes);

        for (int i = 0; i < dataBytes; ++i)
            out.writeByte (0);

        return out.getMemoryBlock();
    }
}

//==============================================================================
TEST (EnhancerOpen, RefusesFilesItCannotUseWithTheirTexts)
{
    ScratchFolder scratch;
    const juce::String cannotOpen = "Could not open this audio file (unsupported format?)";
    const juce::String emptyOrRate = "The file is empty or has an unsupported sample rate";
    const juce::String silent = "The file is (almost) silent";

    struct Case { juce::String name; std::function<void (const juce::File&)> make; juce::String error; bool grid; };
    const std::vector<Case> cases {
        { "notes.wav", [] (auto& f) { f.replaceWithText ("These are my notes, not audio.\n"); }, cannotOpen, false },
        { "nothing.wav", [] (auto& f) { f.create(); }, cannotOpen, false },
        { "speech.wave", [] (auto& f) { writeWav (f, conversation (48000, 1), 48000); }, cannotOpen, false },
        { "rate7999.wav", [] (auto& f) { writeWav (f, tone (7999, 1, 8000, 440, 0.5f), 7999); }, emptyOrRate, false },
        { "nosamples.wav", [] (auto& f) { writeWav (f, juce::AudioBuffer<float> (1, 0), 48000); }, emptyOrRate, false },
        { "gigahertz.wav", [] (auto& f) { writeRawFile (f, handMadeWav (2000000000u, 64, 64)); }, emptyOrRate, false },
        // a data chunk longer than its file: read as far as the file goes
        { "overlong.wav", [] (auto& f) { writeRawFile (f, handMadeWav (48000, 0x7ffffff0u, 64)); }, silent, true },
        { "zeros.wav", [] (auto& f) { juce::AudioBuffer<float> z (2, 96000); z.clear(); writeWav (f, z, 48000); }, silent, true },
        { "onesample.wav", [] (auto& f) { writeWav (f, tone (48000, 1, 1, 440, 0.5f), 48000); }, silent, true },
        { "tone.wav", [] (auto& f) { writeWav (f, tone (48000, 1, 144000, 1000, 0.3f), 48000); },
          "No speech found in this file", true },
    };

    for (const auto& c : cases)
    {
        const auto input = scratch.file (c.name);
        c.make (input);
        const auto run = render (input, scratch.file ("out.wav"), levellingOnly());

        EXPECT_FALSE (run.result.ok) << c.name;
        EXPECT_EQ (run.result.error, c.error) << c.name;
        EXPECT_EQ (run.result.output, juce::File()) << c.name;
        EXPECT_EQ (run.result.sampleRate > 0, c.grid) << c.name;
        EXPECT_FALSE (scratch.file ("out.wav").exists()) << c.name;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.name;
    }

    EXPECT_EQ (render (scratch.file ("overlong.wav"), scratch.file ("out.wav"), levellingOnly()).result.lengthSamples, 32);
}

TEST (EnhancerOpen, NamesWhatIsThereWhenItIsNoRegularFile)
{
    ScratchFolder scratch;
    ASSERT_EQ (::mkfifo (scratch.file ("stream.wav").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (scratch.file ("zero.wav"), false));
    ASSERT_TRUE (scratch.file ("folder.wav").createDirectory());

    const std::pair<const char*, const char*> cases[] = {
        { "stream.wav", "Could not open this audio file (a FIFO, not a regular file)" },
        { "zero.wav", "Could not open this audio file (a device, not a regular file)" },
        { "folder.wav", "Could not open this audio file (a folder, not a regular file)" },
    };

    for (const auto& [name, error] : cases)
    {
        // A FIFO with no writer: an open that waits for one would never
        // return. After a minute the test opens it for writing itself, which
        // ends such a wait.
        const auto input = scratch.file (name);
        auto rendering = std::async (std::launch::async, [&] { return render (input, scratch.file ("out.wav"), levellingOnly()); });

        if (rendering.wait_for (std::chrono::minutes (1)) != std::future_status::ready)
        {
            ADD_FAILURE() << name << ": the open waits";
            const auto writer = ::open (input.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            rendering.wait();
            ::close (writer);
            continue;
        }

        const auto run = rendering.get();
        EXPECT_FALSE (run.result.ok) << name;
        EXPECT_EQ (run.result.error, error) << name;
        EXPECT_FALSE (scratch.file ("out.wav").exists()) << name;
    }
}

TEST (EnhancerOpen, AcceptsTheLowestRateAndUsesAtMost32Channels)
{
    ScratchFolder scratch;
    const auto lowRate = writeConversation (scratch, "low.wav", 8000, 1);
    const auto low = render (lowRate, scratch.file ("low_out.wav"), levellingOnly());
    EXPECT_TRUE (low.result.ok) << low.result.error;
    EXPECT_EQ (low.result.sampleRate, 8000.0);

    const auto wide = writeConversation (scratch, "wide.wav", 16000, 40, 16);
    const auto run = render (wide, scratch.file ("wide_out.wav"), levellingOnly());
    ASSERT_TRUE (run.result.ok) << run.result.error;
    EXPECT_EQ (run.result.channels, 32);
    EXPECT_EQ (readAudio (scratch.file ("wide_out.wav")).buffer.getNumChannels(), 32);
}

//==============================================================================
TEST (EnhancerLevellingOnly, WritesA24BitFileOfTheInputsShape)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto output = scratch.file ("talk_VELDRA.wav");
    const auto run = render (input, output, levellingOnly());

    ASSERT_TRUE (run.result.ok) << run.result.error;
    EXPECT_EQ (run.result.error, juce::String());
    EXPECT_EQ (run.result.output, output);
    EXPECT_GT (run.result.tTotal, 0.0);
    EXPECT_GT (run.result.tAnalysis, 0.0);
    EXPECT_LE (run.result.tAnalysis, run.result.tTotal);
    EXPECT_EQ (run.result.tPass3, 0.0);
    EXPECT_FALSE (run.result.outputIsRF64);

    const auto in = readAudio (input);
    const auto out = readAudio (output);
    EXPECT_EQ (out.bitsPerSample, 24);
    EXPECT_FALSE (out.isFloat);
    EXPECT_EQ (out.sampleRate, 48000.0);
    EXPECT_EQ (out.buffer.getNumChannels(), 2);
    EXPECT_EQ (out.buffer.getNumSamples(), in.buffer.getNumSamples());
    EXPECT_EQ (run.result.lengthSamples, in.buffer.getNumSamples());

    // Speech of one steady level is raised or lowered as a whole, by the
    // offset that takes it from its measured level to the level target.
    const auto spokenLength = speech (sentence, 48000).getNumSamples();
    EXPECT_NEAR (rmsDb (out.buffer, 24000, spokenLength) - rmsDb (in.buffer, 24000, spokenLength),
                 run.result.levelTargetDb - run.result.speechLevelDb, 0.5f);
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);

    // Progress: 0 "Analysing", then only the analysis pass, never decreasing,
    // and no report from the writing pass.
    ASSERT_GE (run.reports.size(), 2u);
    EXPECT_EQ (run.reports.front(), std::make_pair (0.0f, juce::String ("Analysing")));

    for (size_t i = 1; i < run.reports.size(); ++i)
    {
        EXPECT_EQ (run.reports[i].second, "Analysing");
        EXPECT_GE (run.reports[i].first, run.reports[i - 1].first);
    }

    EXPECT_FLOAT_EQ (run.reports.back().first, 0.2f);
}

TEST (EnhancerLevellingOnly, BringsASentenceAndItsQuieterCopyToOneLevel)
{
    ScratchFolder scratch;
    const double rate = 48000;
    const auto spoken = speech (sentence, rate);
    const auto input = scratch.file ("two.wav");
    writeWav (input, conversation (rate, 1, -9.0f, 3.0), rate);

    const auto run = render (input, scratch.file ("two_out.wav"), levellingOnly());
    ASSERT_TRUE (run.result.ok) << run.result.error;

    const auto in = readAudio (input).buffer;
    const auto out = readAudio (scratch.file ("two_out.wav")).buffer;
    const auto first = (int) (0.5 * rate);
    const auto second = first + spoken.getNumSamples() + (int) (3.0 * rate);
    const auto n = spoken.getNumSamples();

    EXPECT_NEAR (rmsDb (in, first, n) - rmsDb (in, second, n), 9.0f, 0.2f);
    EXPECT_NEAR (rmsDb (out, first, n), rmsDb (out, second, n), 1.0f);
}

TEST (EnhancerLevellingOnly, NonFiniteSamplesReadAsSilence)
{
    ScratchFolder scratch;
    const double rate = 48000;
    auto audio = conversation (rate, 1);
    const auto clean = scratch.file ("clean.wav");
    writeWav (clean, audio, rate, 32);

    // A burst of NaN and infinities in the lead-in before the speech.
    for (int i = 1000; i < 1100; ++i)
        audio.setSample (0, i, (i & 1) != 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : std::numeric_limits<float>::infinity());

    const auto broken = scratch.file ("broken.wav");
    writeWav (broken, audio, rate, 32);

    const auto cleanRun = render (clean, scratch.file ("clean_out.wav"), levellingOnly());
    const auto brokenRun = render (broken, scratch.file ("broken_out.wav"), levellingOnly());
    ASSERT_TRUE (cleanRun.result.ok) << cleanRun.result.error;
    ASSERT_TRUE (brokenRun.result.ok) << brokenRun.result.error;
    EXPECT_NEAR (brokenRun.result.speechLevelDb, cleanRun.result.speechLevelDb, 0.1f);

    const auto cleanOut = readAudio (scratch.file ("clean_out.wav")).buffer;
    const auto brokenOut = readAudio (scratch.file ("broken_out.wav")).buffer;
    const auto speechStart = (int) (0.5 * rate);
    const auto n = cleanOut.getNumSamples() - speechStart;
    EXPECT_NEAR (rmsDb (brokenOut, speechStart, n), rmsDb (cleanOut, speechStart, n), 0.1f);
}

TEST (EnhancerFullMode, SamplesFarBeyondFullScaleReadAsSilence)
{
    // Damage no recording holds: a float whose exponent lost a bit (3.4e38),
    // a corrupt frame a thousand times full scale. Such a sample must not
    // wipe the recording to silence around one click, nor duck it under one.
    // A hot float recording, 30 dB over full scale at its peaks, is sound.
    ScratchFolder scratch;
    const double rate = 24000;
    const auto audio = conversation (rate, 1);
    const auto clean = scratch.file ("clean.wav");
    ASSERT_TRUE (writeWav (clean, audio, rate, 32));
    const auto cleanRun = render (clean, scratch.file ("clean_out.wav"), EnhanceSettings());
    ASSERT_TRUE (cleanRun.result.ok) << cleanRun.result.error;

    const auto spoken = speech (sentence, rate);
    const auto speechStart = (int) (0.5 * rate);
    const auto damageAt = speechStart + spoken.getNumSamples() / 2;

    struct Case { const char* name; int count; float value; float gainDb; };
    const Case cases[] = {
        { "one sample of 3.4e38", 1, 3.4e38f, 0.0f },
        { "a frame of 1152 samples at 1376 times full scale", 1152, 1376.0f, 0.0f },
        { "a hot recording, 30 dB over full scale", 0, 0.0f, 36.0f },
    };

    for (const auto& c : cases)
    {
        auto damagedAudio = audio;
        damagedAudio.applyGain (dbToGain (c.gainDb));

        for (int i = 0; i < c.count; ++i)
            damagedAudio.setSample (0, damageAt + i, (i & 1) != 0 ? -c.value : c.value);

        const auto input = scratch.file ("damaged.wav");
        ASSERT_TRUE (writeWav (input, damagedAudio, rate, 32));
        const auto run = render (input, scratch.file ("damaged_out.wav"), EnhanceSettings());
        ASSERT_TRUE (run.result.ok) << c.name << ": " << run.result.error;

        EXPECT_NEAR (run.result.speechLevelDb, cleanRun.result.speechLevelDb + c.gainDb, 0.2f) << c.name;
        const auto n = cleanRun.audio.buffer.getNumSamples() - speechStart;
        EXPECT_NEAR (rmsDb (run.audio.buffer, speechStart, n), rmsDb (cleanRun.audio.buffer, speechStart, n), 0.5f) << c.name;
    }
}

TEST (EnhancerLevellingOnly, MakesTheBassOfAStereoFileMono)
{
    // The same speech on both channels, with a 100 Hz hum in opposite
    // polarity: all of the hum is in the side signal.
    ScratchFolder scratch;
    const double rate = 48000;
    auto audio = conversation (rate, 2);
    const auto hum = tone (rate, 1, audio.getNumSamples(), 100.0, 0.05f);
    audio.addFrom (0, 0, hum, 0, 0, audio.getNumSamples());
    audio.addFrom (1, 0, hum, 0, 0, audio.getNumSamples(), -1.0f);
    const auto input = scratch.file ("hum.wav");
    writeWav (input, audio, rate);

    auto settings = levellingOnly();
    settings.skipStereoAnalysis = true;   // the fixer runs even so
    const auto run = render (input, scratch.file ("hum_out.wav"), settings);
    ASSERT_TRUE (run.result.ok) << run.result.error;
    EXPECT_FALSE (run.result.stereoFixActive);

    auto sideOf = [] (const juce::AudioBuffer<float>& stereo)
    {
        juce::AudioBuffer<float> side (1, stereo.getNumSamples());
        side.clear();
        side.addFrom (0, 0, stereo, 0, 0, stereo.getNumSamples(), 0.5f);
        side.addFrom (0, 0, stereo, 1, 0, stereo.getNumSamples(), -0.5f);
        return side;
    };

    const auto out = readAudio (scratch.file ("hum_out.wav")).buffer;
    const auto skip = (int) rate;   // past the filters' settling
    const auto n = out.getNumSamples() - skip;
    const auto levelChange = run.result.levelTargetDb - run.result.speechLevelDb;
    EXPECT_LT (rmsDb (sideOf (out), skip, n), rmsDb (sideOf (audio), skip, n) + levelChange - 30.0f);
}

TEST (EnhancerLevellingOnly, WritesTheSpeechMaskDump)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 1);
    const auto dump = scratch.file ("mask.bin");
    dump.replaceWithText ("an older dump that must go");

    auto settings = levellingOnly();
    settings.speechMaskDumpPath = dump;
    juce::Array<juce::File> told;
    settings.onTemporaryFile = [&told] (const juce::File& hidden) { told.add (hidden); };
    const auto run = render (input, scratch.file ("out.wav"), settings);
    ASSERT_TRUE (run.result.ok) << run.result.error;

    // The dump's hidden file is told too, before the output's: a caller that
    // removes the hidden files when it is stopped removes them all.
    ASSERT_EQ (told.size(), 2);
    EXPECT_EQ (told[0].getParentDirectory(), scratch.getFolder());
    EXPECT_TRUE (told[0].getFileName().startsWith (".mask.bin.")) << told[0].getFileName();
    EXPECT_TRUE (told[1].getFileName().startsWith (".out.wav.")) << told[1].getFileName();

    juce::MemoryBlock bytes;
    ASSERT_TRUE (dump.loadFileAsData (bytes));
    const auto frames = makeFrameGrid (48000, run.result.lengthSamples, 32768).frameCount;
    ASSERT_EQ ((int64_t) bytes.getSize(), frames);

    int set = 0;

    for (size_t i = 0; i < bytes.getSize(); ++i)
    {
        const auto b = (uint8_t) bytes[i];
        ASSERT_LE (b, 1);
        set += b;
    }

    EXPECT_FLOAT_EQ (run.result.speechActivePct, (float) set * 100.0f / (float) frames);
    EXPECT_GT (set, frames / 3);
    EXPECT_LT (set, frames);
    // The lead-in before the first sentence is no speech.
    EXPECT_EQ ((uint8_t) bytes[0], 0);
}

//==============================================================================
TEST (EnhancerCancel, CancelBeforeTheCallStopsAtTheFirstBlock)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto run = render (input, scratch.file ("out.wav"), levellingOnly(), {}, true);

    EXPECT_EQ (run.result.error, "Cancelled");
    ASSERT_EQ (run.reports.size(), 1u);
    EXPECT_EQ (run.reports[0], std::make_pair (0.0f, juce::String ("Analysing")));
    EXPECT_FALSE (scratch.file ("out.wav").exists());
}

TEST (EnhancerCancel, ACancelDuringALongOpenEndsItThere)
{
    // An Ogg file's open reads all of its pages and an MP3 file's open all
    // of its frames: for a long file, or one filled out with zeros to the
    // end, that takes a while. The open looks at the cancel flag as it reads
    // (once a MiB, as the passes look once a block): set before the call,
    // the flag ends it in the open, before any progress is reported.
    ScratchFolder scratch;
    const auto source = writeConversation (scratch, "talk.wav", 44100, 1);

    struct Case { juce::String extension; juce::StringArray arguments; };
    const Case cases[] = {
        { ".mp3", { "-c:a", "libmp3lame", "-b:a", "64k" } },
        { ".ogg", { "-c:a", "libvorbis", "-q:a", "2" } },
    };

    for (const auto& c : cases)
    {
        const auto input = scratch.file ("zeros" + c.extension);
        ASSERT_TRUE (convertWithFfmpeg (source, input, c.arguments)) << c.extension;
        // Zeros written out: a hole, which a file system may keep for zeros
        // never written, is passed over unread.
        {
            juce::FileOutputStream out (input);
            const juce::MemoryBlock zeros (1 << 20, true);

            for (int mib = 0; mib < 16; ++mib)
                ASSERT_TRUE (out.write (zeros.getData(), zeros.getSize())) << c.extension;
        }

        const auto output = scratch.file ("out.wav");
        const auto run = render (input, output, levellingOnly(), {}, true);

        EXPECT_EQ (run.result.error, "Cancelled") << c.extension;
        EXPECT_TRUE (run.reports.empty()) << c.extension << ": cancelled only after the open";
        EXPECT_EQ (run.result.lengthSamples, 0) << c.extension;
        EXPECT_FALSE (output.exists()) << c.extension;
    }
}

TEST (EnhancerCancel, CancelledWritingPassKeepsTheEarlierResult)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto output = scratch.file ("talk_VELDRA.wav");
    output.replaceWithText ("the earlier result");

    // Raised at the analysis pass's last report, the flag is seen at the first
    // block of the writing pass.
    const auto run = render (input, output, levellingOnly(), [] (float p, const juce::String&) { return p > 0.199f; });

    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.error, "Cancelled");
    EXPECT_EQ (output.loadFileAsString(), "the earlier result");
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

TEST (EnhancerCancel, ACancelWhileTheFileGoesToDiskKeepsTheEarlierResult)
{
    // Forcing the finished file to disk takes seconds on a slow or network
    // disk, and the user may cancel meanwhile: once the disk is done, the
    // file is not put in place and goes, and the earlier file stays.
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto output = scratch.file ("talk_VELDRA.wav");

    for (auto settings : { levellingOnly(), EnhanceSettings() })
    {
        const auto* mode = settings.engineMode == EngineMode::levellingOnly ? "levelling only" : "full";
        output.replaceWithText ("the earlier result");

        std::atomic<bool> cancel { false };
        fixtures::FaultyCalls calls;
        calls.duringSync = [&cancel] { cancel = true; };
        settings.outputCalls = &calls;

        juce::StringArray stages;
        ProgressCallback progress = [&stages] (float, const juce::String& stage) { stages.addIfNotAlreadyThere (stage); };
        LevelCallback level;
        const auto result = renderEnhancedFile (input, output, settings, progress, cancel, level);

        EXPECT_FALSE (result.ok) << mode;
        EXPECT_EQ (result.error, "Cancelled") << mode;
        EXPECT_FALSE (stages.contains ("Enhanced")) << mode;
        EXPECT_EQ (output.loadFileAsString(), "the earlier result") << mode;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << mode;
    }
}

//==============================================================================
TEST (EnhancerFullMode, WritesTheEnhancedFileAndReportsEveryPass)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto output = scratch.file ("talk_VELDRA.wav");
    const auto run = render (input, output, EnhanceSettings());

    ASSERT_TRUE (run.result.ok) << run.result.error;
    EXPECT_EQ (run.result.error, "");
    EXPECT_EQ (run.result.output, output);
    EXPECT_FALSE (run.result.outputIsRF64);
    for (const auto seconds : { run.result.tAnalysis, run.result.tNoise, run.result.tPass2, run.result.tPass3 })
    {
        EXPECT_GT (seconds, 0.0);
        EXPECT_LT (seconds, run.result.tTotal);
    }
    EXPECT_EQ (scratch.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 2);
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

TEST (EnhancerThreads, StartsNoMoreThreadsThanTheCpusItMayUse)
{
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto countThreads = [] { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); };

    for (int cpus : { 1, 2 })
    {
        if (cpus > WorkerPool::usableCpuCount())
            continue;

        ScopedAffinity narrowed (cpus);
        const int before = countThreads();
        int most = before;
        ProgressCallback progress = [&] (float, const juce::String&) { most = std::max (most, countThreads()); };
        LevelCallback level;
        std::atomic<bool> cancel { false };

        const auto result = renderEnhancedFile (input, scratch.file ("out.wav"), EnhanceSettings(), progress, cancel, level);
        ASSERT_TRUE (result.ok) << result.error;
        EXPECT_EQ (most - before, cpus - 1) << cpus << " CPUs";
    }
}

//==============================================================================
namespace
{
    // A mono 48 kHz conversation cut so that its last block is short: its
    // bytes stay in the stream's buffer until the file is closed.
    juce::File writeShortTailConversation (const ScratchFolder& scratch, int64_t& expectedOutputBytes)
    {
        auto audio = conversation (48000, 1);
        const auto block = makeFrameGrid (48000, audio.getNumSamples(), 32768).blockSize;
        const auto length = (audio.getNumSamples() / block) * block + 1000;
        audio.setSize (1, length, true);
        expectedOutputBytes = 104 + 3 * (int64_t) length;

        const auto file = scratch.file ("tail.wav");
        writeWav (file, audio, 48000);
        return file;
    }
}

TEST (EnhancerDiskFull, AFailedWriteKeepsTheEarlierResultAndLeavesNoTemporaryFile)
{
    ScratchFolder scratch;
    int64_t expectedBytes = 0;
    const auto input = writeShortTailConversation (scratch, expectedBytes);
    const auto output = scratch.file ("tail_VELDRA.wav");

    // the levelling-only pass and the full render write the same amount
    for (const auto& settings : { levellingOnly(), EnhanceSettings() })
    {
        for (const auto limit : { expectedBytes / 2, expectedBytes - 10 })
        {
            output.replaceWithText ("the earlier result");
            EngineRun run;
            {
                ScopedFileSizeLimit fileSizeLimit ((rlim_t) limit);
                run = render (input, output, settings);
            }

            EXPECT_FALSE (run.result.ok) << limit;
            EXPECT_EQ (run.result.error, "Write failed (file too large)") << limit;
            EXPECT_EQ (output.loadFileAsString(), "the earlier result") << limit;
            EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << limit;
        }
    }

    // With room enough the same render succeeds and has the expected size.
    const auto run = render (input, output, levellingOnly());
    ASSERT_TRUE (run.result.ok) << run.result.error;
    EXPECT_EQ (output.getSize(), expectedBytes);
}

TEST (EnhancerMemory, AnImpossibleBlockSizeComesBackAsAnError)
{
   #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's reserved address space is far above the limit this test sets";
   #endif

    // A block is never longer than the input: a day of audio, so that a block
    // of all of it cannot be had.
    ScratchFolder scratch;
    const auto input = scratch.file ("talk.wav");
    writeSparseWav (input, 24 * 3600);
    auto settings = levellingOnly();
    settings.readBlockSamples = std::numeric_limits<int32_t>::max();

    // Address space limited for the call, so the allocation fails at once
    // rather than relying on how the machine overcommits.
    rlimit previous {};
    getrlimit (RLIMIT_AS, &previous);
    rlimit limit = previous;
    limit.rlim_cur = (rlim_t) 8 << 30;
    setrlimit (RLIMIT_AS, &limit);
    const auto run = render (input, scratch.file ("out.wav"), settings);
    setrlimit (RLIMIT_AS, &previous);

    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.error, "Not enough memory to process this file");
    EXPECT_FALSE (scratch.file ("out.wav").exists());
}

TEST (EnhancerMemory, AnAllocationFailingWhileTheRenderWritesComesBackAsAnError)
{
    // The render pass's last stage calls back into the caller, which may run
    // out of memory there while helpers work on the next blocks.
    ScratchFolder scratch;
    const auto input = writeConversation (scratch, "talk.wav", 48000, 2);
    const auto output = scratch.file ("talk_VELDRA.wav");
    output.replaceWithText ("the earlier result");
    bool thrown = false;

    const auto run = render (input, output, EnhanceSettings(), [&] (float value, const juce::String& text)
    {
        if (text == "Enhancing" && value > 0.6f && ! thrown)
        {
            thrown = true;
            throw std::bad_alloc();
        }
        return false;
    });

    EXPECT_TRUE (thrown);
    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.error, "Not enough memory to process this file");
    EXPECT_EQ (output.loadFileAsString(), "the earlier result");
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

//==============================================================================
TEST (EnhancerDamagedInput, AFileCutWhileItIsReadFailsAndKeepsTheEarlierResult)
{
    const juce::String readFailed = "Could not read the whole audio file (damaged, or changed while enhancing?)";
    ScratchFolder scratch;
    const auto wav = scratch.file ("talk.wav");
    ASSERT_TRUE (writeWav (wav, conversation (44100, 2), 44100, 16));

    struct Case { const char* name; juce::StringArray codec; };
    const Case formats[] = { { "talk.wav", {} },
                             { "talk.flac", { "-c:a", "flac" } },
                             { "talk.mp3", { "-c:a", "libmp3lame", "-b:a", "128k" } } };

    // Cut to a third when a pass that reads the file starts: noise learning,
    // or the render pass that writes the output.
    for (const auto* stage : { "Learning noise", "Enhancing" })
        for (const auto& format : formats)
        {
            const auto name = juce::String (format.name) + " cut at " + stage;
            const auto input = scratch.file (juce::String ("cut-") + format.name);
            if (format.codec.isEmpty())
                ASSERT_TRUE (wav.copyFileTo (input));
            else
                ASSERT_TRUE (convertWithFfmpeg (wav, input, format.codec)) << name;

            const auto output = scratch.file ("cut_VELDRA.wav");
            output.replaceWithText ("the earlier result");
            bool cut = false;

            const auto run = render (input, output, EnhanceSettings(), [&] (float, const juce::String& text)
            {
                if (text == stage && ! cut)
                {
                    cut = true;
                    std::filesystem::resize_file (input.getFullPathName().toStdString(), (uintmax_t) input.getSize() / 3);
                }
                return false;
            });

            EXPECT_TRUE (cut) << name;
            EXPECT_FALSE (run.result.ok) << name;
            EXPECT_EQ (run.result.error, readFailed) << name;
            EXPECT_EQ (output.loadFileAsString(), "the earlier result") << name;
            EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << name;
        }
}

//==============================================================================
// An input changed while it is enhanced. cp, sox, ffmpeg -y and editors
// rewrite a file in place: the engine's open file then reads another
// recording from where it stands. A rename, a delete or a change of
// permissions leaves the open file's bytes as they were.

namespace
{
    // What the progress reports look like at a moment of the job.
    struct Moment
    {
        const char* stage;
        float from;         // the first report of the stage at or above this value
    };

    const Moment momentsOfAJob[] = { { "Analysing", 0.05f }, { "Learning noise", 0.2f },
                                     { "Measuring speech", 0.3f }, { "Enhancing", 0.75f } };

    // Writes the bytes over the file as cp does: the same file, truncated.
    bool rewriteInPlace (const juce::File& file, const juce::MemoryBlock& bytes)
    {
        std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (bytes.getData()), (std::streamsize) bytes.getSize());
        return out.good();
    }

    // A recording made earlier, as inputs are: a rewrite now gets another time.
    void makeOlder (const juce::File& file)
    {
        const auto path = file.getFullPathName().toStdString();
        std::filesystem::last_write_time (path, std::filesystem::last_write_time (path) - std::chrono::hours (1));
    }

    // Renders the input, doing `change` once at the moment; the output's
    // earlier file is "the earlier result".
    EngineRun renderChangedAt (const juce::File& input, const juce::File& output, const Moment& moment,
                               const std::function<void()>& change)
    {
        output.replaceWithText ("the earlier result");
        bool changed = false;

        auto run = render (input, output, EnhanceSettings(), [&] (float value, const juce::String& text)
        {
            if (! changed && text == moment.stage && value >= moment.from)
            {
                changed = true;
                change();
            }
            return false;
        });

        EXPECT_TRUE (changed) << moment.stage;
        return run;
    }
}

TEST (EnhancerChangedInput, ARewriteInPlaceFailsAndKeepsTheEarlierResult)
{
    const juce::String readFailed = EngineContext::readFailedText;
    ScratchFolder scratch;
    const auto source = conversation (44100, 1);
    const auto wav = scratch.file ("talk.wav");
    ASSERT_TRUE (writeWav (wav, source, 44100, 16));

    // Another recording, longer; and one of exactly the same size (the
    // same speech upside down), which only the file's time tells apart.
    ASSERT_TRUE (writeWav (scratch.file ("other.wav"), conversation (44100, 1, -6.0f, 2.0), 44100, 16));
    auto inverted = source;
    inverted.applyGain (-1.0f);
    ASSERT_TRUE (writeWav (scratch.file ("inverted.wav"), inverted, 44100, 16));

    struct Case { const char* name; juce::StringArray codec; const char* replacement; bool everyMoment; };
    const Case cases[] = { { "talk.wav", {}, "other.wav", true },
                           { "talk.wav", {}, "inverted.wav", true },
                           { "talk.aiff", { "-c:a", "pcm_s16be" }, "other.wav", false },
                           { "talk.flac", { "-c:a", "flac" }, "other.wav", false },
                           { "talk.mp3", { "-c:a", "libmp3lame", "-b:a", "128k" }, "other.wav", false } };

    for (const auto& c : cases)
        for (const auto& moment : momentsOfAJob)
        {
            if (! c.everyMoment && juce::String (moment.stage) != "Enhancing")
                continue;

            const auto name = juce::String (c.name) + " rewritten with " + c.replacement + " at " + moment.stage;
            const auto input = scratch.file (juce::String ("in-") + c.name);
            const auto extension = input.getFileExtension();
            const auto replacement = scratch.file (juce::String ("replacement") + extension);
            input.deleteFile();

            if (c.codec.isEmpty())
            {
                ASSERT_TRUE (wav.copyFileTo (input));
                ASSERT_TRUE (scratch.file (c.replacement).copyFileTo (replacement));
            }
            else
            {
                ASSERT_TRUE (convertWithFfmpeg (wav, input, c.codec)) << name;
                ASSERT_TRUE (convertWithFfmpeg (scratch.file (c.replacement), replacement, c.codec)) << name;
            }

            makeOlder (input);
            juce::MemoryBlock bytes;
            ASSERT_TRUE (replacement.loadFileAsData (bytes));

            const auto output = scratch.file ("in_VELDRA.wav");
            const auto run = renderChangedAt (input, output, moment, [&] { ASSERT_TRUE (rewriteInPlace (input, bytes)); });

            EXPECT_FALSE (run.result.ok) << name;
            EXPECT_EQ (run.result.error, readFailed) << name;
            EXPECT_EQ (output.loadFileAsString(), "the earlier result") << name;
            EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << name;
        }
}

TEST (EnhancerChangedInput, ARenamedDeletedOrLockedInputRendersTheOriginalExactly)
{
    ScratchFolder scratch;
    const auto original = scratch.file ("talk.wav");
    ASSERT_TRUE (writeWav (original, conversation (44100, 1), 44100, 16));

    juce::MemoryBlock untouched;
    {
        const auto input = scratch.file ("untouched.wav");
        ASSERT_TRUE (original.copyFileTo (input));
        const auto run = render (input, scratch.file ("untouched_VELDRA.wav"), EnhanceSettings());
        ASSERT_TRUE (run.result.ok) << run.result.error;
        ASSERT_TRUE (scratch.file ("untouched_VELDRA.wav").loadFileAsData (untouched));
    }

    struct Change { const char* name; std::function<void (const juce::File&)> apply; };
    const Change changes[] = {
        { "renamed", [&] (const juce::File& f) { ASSERT_TRUE (f.moveFileTo (scratch.file ("moved.wav"))); } },
        { "deleted", [] (const juce::File& f) { ASSERT_EQ (::unlink (f.getFullPathName().toRawUTF8()), 0); } },
        { "made unreadable", [] (const juce::File& f) { ASSERT_EQ (::chmod (f.getFullPathName().toRawUTF8(), 0), 0); } },
    };

    for (const auto& change : changes)
        for (const auto& moment : { momentsOfAJob[1], momentsOfAJob[3] })
        {
            const auto name = juce::String (change.name) + " at " + moment.stage;
            const auto input = scratch.file ("talk-copy.wav");
            scratch.file ("moved.wav").deleteFile();
            input.deleteFile();
            ASSERT_TRUE (original.copyFileTo (input));

            const auto output = scratch.file ("talk_VELDRA.wav");
            const auto run = renderChangedAt (input, output, moment, [&] { change.apply (input); });

            ASSERT_TRUE (run.result.ok) << name << ": " << run.result.error;
            juce::MemoryBlock rendered;
            ASSERT_TRUE (output.loadFileAsData (rendered));
            EXPECT_TRUE (rendered == untouched) << name;
        }
}
