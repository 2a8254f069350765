#include "engine/OutputFile.h"
#include "engine/PathText.h"
#include "support/AudioFixtures.h"
#include "support/CaseFoldingDisk.h"
#include "support/FaultyFileCalls.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixtures;

namespace
{
    // A folder that cannot be created or written: its parent is a file.
    juce::File unwritableFolder (const ScratchFolder& scratch)
    {
        const auto blocker = scratch.file ("blocker");
        blocker.replaceWithText ("a file, not a folder");
        return blocker.getChildFile ("folder");
    }

    bool writeSeconds (OutputWriter& writer, int numChannels, int numSamples)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        buffer.clear();
        return writer.write (buffer.getArrayOfReadPointers(), numSamples);
    }
}

TEST (OutputFileName, IsTheSourceNameWithoutExtensionBesideTheSource)
{
    ScratchFolder scratch;
    const std::pair<const char*, const char*> cases[] = { { "talk.mp3", "talk_VELDRA.wav" },
                                                          { "interview.final.wav", "interview.final_VELDRA.wav" },
                                                          { "take1", "take1_VELDRA.wav" } };

    for (const auto& [source, expected] : cases)
        EXPECT_EQ (makeOutputFile (scratch.file (source)), scratch.file (expected)) << source;
}

TEST (OutputFileName, FallsBackToTheDocumentsFolderWhenTheSourceFolderIsUnusable)
{
    ScratchFolder scratch;
    ScopedHome home (scratch.file ("home"));
    const auto expected = scratch.file ("home").getChildFile ("Documents/VELDRA/talk_VELDRA.wav");

    EXPECT_EQ (makeOutputFile (unwritableFolder (scratch).getChildFile ("talk.mp3")), expected);
    EXPECT_TRUE (expected.getParentDirectory().isDirectory());
}

TEST (OutputWriter, WritesATemporaryFileAndReplacesTheTargetOnlyWhenFinished)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("talk_VELDRA.wav");
    target.replaceWithText ("the earlier result");

    EnhanceResult result;
    OutputWriter writer;
    ASSERT_TRUE (openOutputWriter (48000, 2, result, target, writer));
    EXPECT_EQ (result.output, target);
    EXPECT_EQ (writer.getTemporaryFile().getParentDirectory(), scratch.getFolder());
    EXPECT_TRUE (writer.getTemporaryFile().getFileName().startsWithChar ('.'));

    ASSERT_TRUE (writeSeconds (writer, 2, 48001));
    EXPECT_EQ (target.loadFileAsString(), "the earlier result");

    ASSERT_TRUE (writer.finish (result));
    EXPECT_EQ (result.output, target);
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);

    // 24-bit PCM of the size the samples need, padded to an even length.
    const auto audio = readAudio (target);
    EXPECT_EQ (audio.bitsPerSample, 24);
    EXPECT_EQ (audio.buffer.getNumSamples(), 48001);
    EXPECT_EQ (target.getSize(), 104 + 3 * 2 * 48001);
}

TEST (OutputWriter, DiscardKeepsTheEarlierFileAndRemovesTheTemporaryOne)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("talk_VELDRA.wav");
    target.replaceWithText ("the earlier result");

    EnhanceResult result;
    {
        OutputWriter writer;
        ASSERT_TRUE (openOutputWriter (44100, 1, result, target, writer));
        ASSERT_TRUE (writeSeconds (writer, 1, 44100));
        // going out of scope unfinished, as a failed or cancelled render does
    }

    EXPECT_EQ (target.loadFileAsString(), "the earlier result");
    EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0);
}

TEST (OutputWriter, CreatesAMissingFolder)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("new/deeper/talk_VELDRA.wav");
    EnhanceResult result;
    OutputWriter writer;

    ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer));
    ASSERT_TRUE (writer.finish (result));
    EXPECT_TRUE (target.existsAsFile());
    EXPECT_EQ (result.output, target);
}

TEST (OutputWriter, TellsTheTemporaryFileBeforeMakingIt)
{
    ScratchFolder scratch;
    std::vector<std::pair<juce::File, bool>> told;   // the file, and whether it existed then

    EnhanceResult result;
    OutputWriter writer ([&told] (const juce::File& file) { told.push_back ({ file, file.exists() }); });
    ASSERT_TRUE (openOutputWriter (48000, 1, result, scratch.file ("talk_VELDRA.wav"), writer));

    ASSERT_EQ (told.size(), 1u);
    EXPECT_EQ (told[0].first, writer.getTemporaryFile());
    EXPECT_FALSE (told[0].second);
    EXPECT_TRUE (writer.getTemporaryFile().existsAsFile());
}

TEST (OutputWriter, AFolderAtTheNameLeadsToTheFirstFreeNumberedSibling)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("talk_VELDRA.wav");
    target.createDirectory();

    EnhanceResult result;
    OutputWriter writer;
    ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer));
    ASSERT_TRUE (writer.finish (result));
    EXPECT_EQ (result.output, scratch.file ("talk_VELDRA(2).wav"));
    EXPECT_TRUE (result.output.existsAsFile());

    // With (2) taken as well, the next number.
    EnhanceResult again;
    OutputWriter second;
    ASSERT_TRUE (openOutputWriter (48000, 1, again, target, second));
    EXPECT_EQ (again.output, scratch.file ("talk_VELDRA(3).wav"));
}

TEST (OutputWriter, AnUnwritableFolderLeadsToTheDocumentsFolder)
{
    ScratchFolder scratch;
    ScopedHome home (scratch.file ("home"));
    const auto target = unwritableFolder (scratch).getChildFile ("talk_VELDRA.wav");

    EnhanceResult result;
    OutputWriter writer;
    ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer));
    ASSERT_TRUE (writer.finish (result));
    EXPECT_EQ (result.output, scratch.file ("home/Documents/VELDRA/talk_VELDRA.wav"));
    EXPECT_TRUE (result.output.existsAsFile());
}

TEST (OutputWriter, WhenNoCandidateWorksNothingChanges)
{
    ScratchFolder scratch;
    const auto blockedHome = unwritableFolder (scratch);
    ScopedHome home (blockedHome);   // the documents folder cannot exist either
    const auto target = blockedHome.getChildFile ("talk_VELDRA.wav");

    EnhanceResult result;
    OutputWriter writer;
    EXPECT_FALSE (openOutputWriter (48000, 1, result, target, writer));
    EXPECT_EQ (result.output, juce::File());
    EXPECT_FALSE (writer.isOpen());
}

TEST (OutputWriter, OpeningAgainDropsTheFirstUnfinishedFile)
{
    ScratchFolder scratch;
    EnhanceResult result;
    OutputWriter writer;
    ASSERT_TRUE (openOutputWriter (48000, 1, result, scratch.file ("a.wav"), writer));
    const auto firstTemporary = writer.getTemporaryFile();
    ASSERT_TRUE (firstTemporary.existsAsFile());

    ASSERT_TRUE (openOutputWriter (48000, 1, result, scratch.file ("b.wav"), writer));
    EXPECT_FALSE (firstTemporary.exists());
    EXPECT_EQ (result.output, scratch.file ("b.wav"));
}

TEST (OutputWriter, CreateWavWriterFailsOnAFolder)
{
    ScratchFolder scratch;
    EXPECT_EQ (createWavWriter (scratch.getFolder(), 48000, 2), nullptr);
    EXPECT_NE (createWavWriter (scratch.file ("x.wav"), 48000, 2), nullptr);
}

TEST (OutputWriter, WritesTheLongestNamesTheFileSystemTakes)
{
    // 255 bytes each: the hidden file's name is cut shorter, the second one
    // inside a three-byte character.
    const auto ascii = repeatToBytes ({}, "a", 251);
    const auto multiByte = repeatToBytes ("ab", juce::String::fromUTF8 ("\xe9\x9f\xb3"), 251);

    // ".<name>.<16 hex>.part" leaves 232 bytes for the name: whole characters only.
    struct Case { const char* what; juce::String name; bool inUnwritableFolder; size_t namePartBytes; };
    const Case cases[] = { { "ASCII", ascii + ".wav", false, 232 },
                           { "UTF-8", multiByte + ".wav", false, 230 },
                           { "ASCII in the documents fallback", ascii + ".wav", true, 232 },
                           { "UTF-8 in the documents fallback", multiByte + ".wav", true, 230 } };

    for (const auto& c : cases)
    {
        ASSERT_EQ (c.name.getNumBytesAsUTF8(), 255u) << c.what;

        ScratchFolder scratch;
        ScopedHome home (scratch.file ("home"));
        const auto folder = c.inUnwritableFolder ? unwritableFolder (scratch) : scratch.getFolder();
        const auto expected = c.inUnwritableFolder ? scratch.file ("home/Documents/VELDRA").getChildFile (c.name)
                                                   : folder.getChildFile (c.name);

        EnhanceResult result;
        OutputWriter writer;
        ASSERT_TRUE (openOutputWriter (48000, 1, result, folder.getChildFile (c.name), writer)) << c.what;

        const auto hiddenName = writer.getTemporaryFile().getFileName();
        const auto namePart = hiddenName.substring (1, hiddenName.length() - 22);
        EXPECT_TRUE (hiddenName.startsWithChar ('.') && hiddenName.endsWith (".part")) << c.what;
        EXPECT_TRUE (c.name.startsWith (namePart)) << c.what;
        EXPECT_EQ (namePart.getNumBytesAsUTF8(), c.namePartBytes) << c.what;
        EXPECT_EQ (hiddenName.getNumBytesAsUTF8(), c.namePartBytes + 23) << c.what;

        ASSERT_TRUE (writeSeconds (writer, 1, 4800)) << c.what;
        ASSERT_TRUE (writer.finish (result)) << c.what;
        EXPECT_EQ (result.output, expected) << c.what;
        EXPECT_EQ (readAudio (expected).buffer.getNumSamples(), 4800) << c.what;
        EXPECT_EQ (countHiddenFiles (expected.getParentDirectory()), 0) << c.what;
    }
}

//==============================================================================
namespace
{
    // Mono noise, by default 9 seconds and 9 samples (1.3 MB), an odd count
    // so that the file ends in the pad byte.
    juce::AudioBuffer<float> noiseSamples (int numSamples = 48000 * 9 + 9)
    {
        juce::AudioBuffer<float> audio (1, numSamples);
        audio.clear();
        addNoise (audio, -12.0f);
        return audio;
    }

    // The bytes of the file, or nothing when it is missing.
    juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    // What JUCE's own file stream makes of the samples, to compare with.
    juce::MemoryBlock plainWavBytes (const juce::File& file, const juce::AudioBuffer<float>& audio)
    {
        {
            auto writer = createWavWriter (file, 48000, audio.getNumChannels());
            writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), audio.getNumChannels(), audio.getNumSamples());
        }

        return bytesOf (file);
    }

    // Every entry in the folder but the ones named, with its size: what a
    // render left there.
    juce::StringArray entriesOf (const juce::File& folder, const juce::StringArray& leaveOut = {})
    {
        juce::StringArray entries;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            if (! leaveOut.contains (entry.getFile().getFileName()))
                entries.add (entry.getFile().getFileName() + (entry.isDirectory() ? "/" : " " + juce::String (entry.getFileSize())));

        entries.sort (false);
        return entries;
    }

    struct WriteRun
    {
        bool opened = false, written = false, finished = false;
        juce::String error;
        juce::File output;
    };

    // Opens a writer on target through calls, writes the audio a second at
    // a time (the last few samples stay in the stream's buffer until the
    // end), calling afterEachSecond after each, and finishes.
    WriteRun writeThrough (FileCalls& calls, const juce::File& target, const juce::AudioBuffer<float>& audio,
                           const std::function<void()>& afterEachSecond = {})
    {
        WriteRun run;
        EnhanceResult result;
        OutputWriter writer ({}, calls);
        run.opened = openOutputWriter (48000, audio.getNumChannels(), result, target, writer);
        run.written = run.opened;

        for (int start = 0; run.written && start < audio.getNumSamples(); start += 48000)
        {
            const float* channels[] = { audio.getReadPointer (0, start) };
            run.written = writer.write (channels, std::min (48000, audio.getNumSamples() - start));

            if (afterEachSecond)
                afterEachSecond();
        }

        run.finished = run.written && writer.finish (result);
        run.error = writer.getErrorText();
        run.output = result.output;
        return run;
    }
}

TEST (OutputWriterStorage, InterruptedAndShortWritesGiveTheSameBytesAsJucesOwnStream)
{
    ScratchFolder scratch;
    const auto audio = noiseSamples();
    const auto expected = plainWavBytes (scratch.file ("plain.wav"), audio);

    struct Case { const char* what; bool interrupt; size_t mostBytes; };
    const Case cases[] = { { "every other write interrupted", true, 0 },
                           { "writes of at most 1000 bytes", false, 1000 },
                           { "both", true, 7 } };

    for (const auto& c : cases)
    {
        FaultyCalls calls;
        calls.interruptEveryOtherWrite = c.interrupt;
        calls.mostBytesPerWrite = c.mostBytes;

        const auto run = writeThrough (calls, scratch.file ("out.wav"), audio);
        ASSERT_TRUE (run.finished) << c.what << ": " << run.error;
        EXPECT_TRUE (bytesOf (scratch.file ("out.wav")) == expected) << c.what;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.what;
    }
}

TEST (OutputWriterStorage, TheDiskIsGivenTheFileAsItIsWrittenNotAllAtTheEnd)
{
    // Every few MB written are handed to the disk at once, without waiting,
    // and a thread of the writer's own forces them to disk while the writer
    // goes on, so that forcing the finished file to disk finds little left
    // to do. Both are only help: where the system has no such call it is
    // asked no more, and the file is the same. A failure the disk reports to
    // that thread fails the file, though: the final fsync is not told it
    // again. No thread is started for a file smaller than a chunk, nor where
    // each sync would hold up the writer.
    ScratchFolder scratch;
    const auto large = noiseSamples (48000 * 200);   // 28.8 MB of 24-bit mono
    const auto small = noiseSamples();               // 1.3 MB
    const auto expectedLarge = plainWavBytes (scratch.file ("large.wav"), large);
    const auto expectedSmall = plainWavBytes (scratch.file ("small.wav"), small);
    const auto chunk = HiddenFile::writeBackBytes;
    const auto countThreads = [] { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); };

    struct Case
    {
        const char* what;
        int writeBackError, dataSyncError, syncError;
        bool syncsHoldWrites, isLarge;
        const char* error;   // nullptr: the file is put in place
    };

    const Case cases[] = {
        { "the calls work", 0, 0, 0, false, true, nullptr },
        { "no write-back (ENOSYS)", ENOSYS, 0, 0, false, true, nullptr },
        { "the write-back fails (EIO)", EIO, 0, 0, false, true, nullptr },
        { "no data sync (ENOSYS)", 0, ENOSYS, 0, false, true, nullptr },
        { "no data sync (EINVAL)", 0, EINVAL, 0, false, true, nullptr },
        { "no data sync (EINVAL), the final fsync fails (EIO)", 0, EINVAL, EIO, false, true, "Write failed (input/output error)" },
        { "the data sync fails (EIO)", 0, EIO, 0, false, true, "Write failed (input/output error)" },
        { "the data sync fails (ENOSPC)", 0, ENOSPC, 0, false, true, "Write failed (disk full?)" },
        { "a disk whose syncs hold up the writes (FUSE)", 0, 0, 0, true, true, nullptr },
        { "a file smaller than a chunk", 0, 0, 0, false, false, nullptr },
    };

    for (const auto& c : cases)
    {
        const auto target = scratch.file ("out.wav");
        target.replaceWithText ("the earlier result");

        FaultyCalls calls;
        calls.writeBackError = c.writeBackError;
        calls.dataSyncError = c.dataSyncError;
        calls.syncError = c.syncError;
        calls.syncsHoldWrites = c.syncsHoldWrites;
        const bool syncsInBackground = c.isLarge && ! c.syncsHoldWrites;

        // Once the first chunk is handed over, the writer waits here until
        // its data sync has begun, however slowly a busy machine starts it.
        const auto threadsBefore = countThreads();
        auto mostThreads = threadsBefore;
        bool waited = false, syncedWhileWriting = false;
        const auto run = writeThrough (calls, target, c.isLarge ? large : small, [&]
        {
            mostThreads = std::max (mostThreads, countThreads());

            if (syncsInBackground && ! calls.writeBacks.empty() && ! std::exchange (waited, true))
                syncedWhileWriting = waitUntil ([&calls] { return calls.dataSyncs.load() > 0; }, 60000);
        });

        EXPECT_FALSE (calls.closedDuringDataSync.load()) << c.what;

        if (c.error != nullptr)
        {
            EXPECT_FALSE (run.finished) << c.what;
            EXPECT_EQ (run.error, c.error) << c.what;
            EXPECT_EQ (entriesOf (scratch.getFolder(), { "large.wav", "small.wav" }), juce::StringArray { "out.wav 18" }) << c.what;
        }
        else
        {
            ASSERT_TRUE (run.finished) << c.what << ": " << run.error;
            EXPECT_TRUE (bytesOf (target) == (c.isLarge ? expectedLarge : expectedSmall)) << c.what;
            EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.what;
        }

        if (! syncsInBackground)
        {
            EXPECT_EQ (calls.dataSyncs.load(), 0) << c.what;
            EXPECT_LE (mostThreads, threadsBefore) << c.what << ": a thread was started";
        }
        else
        {
            // The first data sync came as soon as the first chunk was there.
            EXPECT_TRUE (syncedWhileWriting) << c.what;
            ASSERT_FALSE (calls.dataSyncSizes.empty()) << c.what;
            EXPECT_GE ((int64_t) calls.dataSyncSizes.front(), chunk) << c.what;
            EXPECT_LT ((int64_t) calls.dataSyncSizes.front(), chunk + (int64_t) calls.largestWrite) << c.what;

            if (c.dataSyncError != 0)
                EXPECT_EQ (calls.dataSyncs.load(), 1) << c.what << ": asked again after it failed";
            else
                EXPECT_LE ((int64_t) calls.dataSyncs.load(), (int64_t) expectedLarge.getSize() / chunk) << c.what << ": more syncs than chunks";
        }

        if (! c.isLarge)
        {
            EXPECT_TRUE (calls.writeBacks.empty()) << c.what;
            continue;
        }

        if (c.writeBackError != 0)
        {
            EXPECT_EQ (calls.writeBacks.size(), 1u) << c.what << ": asked again after it failed";
            continue;
        }

        // One range after another from the start, each as soon as a chunk
        // is there, up to less than a chunk (and a write) before the end.
        int64_t handedOver = 0;

        for (const auto& [offset, length] : calls.writeBacks)
        {
            EXPECT_EQ ((int64_t) offset, handedOver) << c.what;
            EXPECT_GE ((int64_t) length, chunk) << c.what;
            EXPECT_LT ((int64_t) length, chunk + (int64_t) calls.largestWrite) << c.what;
            handedOver = (int64_t) offset + (int64_t) length;
        }

        EXPECT_LT ((int64_t) expectedLarge.getSize() - handedOver, chunk + (int64_t) calls.largestWrite) << c.what;
    }
}

TEST (OutputWriterStorage, TellsTheDisksWhoseSyncsHoldUpTheWrites)
{
    // A FUSE disk locks a file for the whole of a sync, so that the writer
    // would wait for each sync in turn; memory does not. (The FUSE half
    // needs FUSE; the table above plays such a disk through the system
    // calls.)
    ScratchFolder scratch;
    scratch.file ("stick").createDirectory();
    const CaseFoldingMount stick (scratch.file ("stick"), scratch.file ("mounted"));

    const auto holdsWrites = [] (const juce::File& folder)
    {
        const auto fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const auto holds = fd >= 0 && FileCalls::system().syncHoldsWrites (fd);

        if (fd >= 0)
            ::close (fd);

        return holds;
    };

    EXPECT_FALSE (holdsWrites (juce::File ("/dev/shm"))) << "memory (tmpfs)";

    if (! stick.isMounted())
        GTEST_SKIP() << stick.getProblem();

    EXPECT_TRUE (holdsWrites (scratch.file ("mounted"))) << "a FUSE disk";
}

TEST (OutputWriterStorage, ASlowDataSyncNeverHoldsTheWriter)
{
    // A disk may take seconds to force a chunk to disk. The writer only tells
    // its thread, and goes on writing: the chunks handed over meanwhile are
    // left to one sync after it. Finishing or discarding the file waits for
    // a sync in progress to return (nothing can leave it sooner) and starts
    // no other; only then is the descriptor closed.
    ScratchFolder scratch;
    const auto audio = noiseSamples (48000 * 200);   // 28.8 MB: three chunks more after the first
    const auto expected = plainWavBytes (scratch.file ("plain.wav"), audio);

    struct Case { const char* what; bool finish; };
    const Case cases[] = { { "finished", true }, { "discarded", false } };

    for (const auto& c : cases)
    {
        const auto target = scratch.file ("out.wav");
        target.replaceWithText ("the earlier result");

        FaultyCalls calls;
        std::atomic<bool> holding { false }, released { false }, ending { false };
        calls.duringDataSync = [&]
        {
            if (calls.dataSyncs.load() > 1)
                return;

            holding = true;
            waitUntil ([&released] { return released.load(); }, 60000);
            holding = false;
        };

        EnhanceResult result;
        OutputWriter writer ({}, calls);
        ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer)) << c.what;

        // Once the first chunk is handed over, its sync is held before the
        // writer goes on; every write after that comes while it is held.
        bool held = false, writtenWhileHeld = true;

        for (int start = 0; start < audio.getNumSamples(); start += 48000)
        {
            const float* channels[] = { audio.getReadPointer (0, start) };
            ASSERT_TRUE (writer.write (channels, std::min (48000, audio.getNumSamples() - start))) << c.what;

            if (! calls.writeBacks.empty() && ! std::exchange (held, true))
            {
                ASSERT_TRUE (waitUntil ([&holding] { return holding.load(); }, 60000)) << c.what;
            }

            writtenWhileHeld = writtenWhileHeld && (! held || holding);
        }

        EXPECT_TRUE (writtenWhileHeld) << c.what << ": the writer waited for the sync";
        EXPECT_GE (calls.writeBacks.size(), 3u) << c.what;

        // Let go once the writer is finishing or discarding the file.
        std::thread releaser ([&] { waitUntil ([&ending] { return ending.load(); }, 60000); released = true; });
        ending = true;
        const auto finished = c.finish && writer.finish (result);

        if (! c.finish)
            writer.discard();

        releaser.join();

        EXPECT_FALSE (holding.load()) << c.what;
        EXPECT_FALSE (calls.closedDuringDataSync.load()) << c.what;
        EXPECT_LE (calls.dataSyncs.load(), 2) << c.what << ": a sync for every chunk handed over meanwhile";

        if (c.finish)
        {
            ASSERT_TRUE (finished) << c.what << ": " << writer.getErrorText();
            EXPECT_TRUE (bytesOf (target) == expected) << c.what;
        }
        else
        {
            EXPECT_EQ (target.loadFileAsString(), "the earlier result") << c.what;
        }

        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.what;
    }
}

TEST (OutputWriterStorage, EveryFailureOfTheStorageFailsTheRunAndKeepsTheEarlierFile)
{
    const auto audio = noiseSamples();

    struct Case
    {
        const char* what;
        std::function<void (FaultyCalls&)> fault;
        const char* error;
        bool failsInWrite;   // seen while writing, or only in finish
    };

    const Case cases[] = {
        { "EIO from 256 KiB", [] (FaultyCalls& f) { f.writeError = EIO; f.failWritesFrom = 256 << 10; }, "Write failed (input/output error)", true },
        { "ENOSPC from 256 KiB", [] (FaultyCalls& f) { f.writeError = ENOSPC; f.failWritesFrom = 256 << 10; }, "Write failed (disk full?)", true },
        { "EDQUOT in the last buffer", [] (FaultyCalls& f) { f.writeError = EDQUOT; f.failWritesFrom = 104 + 3 * (48000 * 9 + 9) - 10; }, "Write failed (disk full?)", false },
        { "EIO rewriting the header", [] (FaultyCalls& f) { f.headerError = EIO; }, "Write failed (input/output error)", false },
        { "ENOSPC rewriting the header", [] (FaultyCalls& f) { f.headerError = ENOSPC; }, "Write failed (disk full?)", false },
        { "EIO at fsync", [] (FaultyCalls& f) { f.syncError = EIO; }, "Write failed (input/output error)", false },
        { "EIO at close", [] (FaultyCalls& f) { f.closeError = EIO; }, "Write failed (input/output error)", false },
        { "ENOSPC at close", [] (FaultyCalls& f) { f.closeError = ENOSPC; }, "Write failed (disk full?)", false },
        { "every rename refused (EXDEV)", [] (FaultyCalls& f) { f.renameError = f.noReplaceError = f.linkError = EXDEV; },
          "Write failed (the file could not be renamed into place)", false },
        // A refused replace falls back to a numbered sibling; when that fails
        // too, the text says why the replace was refused.
        { "replace refused (EXDEV), the sibling's rename fails (EIO)",
          [] (FaultyCalls& f) { f.renameError = EXDEV; f.noReplaceError = EIO; },
          "Write failed (the file could not be renamed into place)", false },
        { "replace refused (EACCES), the sibling's rename fails (EROFS)",
          [] (FaultyCalls& f) { f.renameError = EACCES; f.noReplaceError = EROFS; }, "Write failed (permission denied)", false },
        { "replace refused (EACCES), no such rename, no links (EROFS), the placeholder's rename refused too",
          [] (FaultyCalls& f) { f.renameError = EACCES; f.noReplaceError = EINVAL; f.linkError = EROFS; },
          "Write failed (permission denied)", false },
    };

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        const auto target = scratch.file ("talk_VELDRA.wav");
        target.replaceWithText ("the earlier result");

        FaultyCalls calls;
        c.fault (calls);
        const auto run = writeThrough (calls, target, audio);

        ASSERT_TRUE (run.opened) << c.what;
        EXPECT_EQ (run.written, ! c.failsInWrite) << c.what;
        EXPECT_FALSE (run.finished) << c.what;
        EXPECT_EQ (run.error, c.error) << c.what;
        EXPECT_EQ (run.output, target) << c.what;
        EXPECT_EQ (target.loadFileAsString(), "the earlier result") << c.what;
        EXPECT_EQ (entriesOf (scratch.getFolder()), juce::StringArray { "talk_VELDRA.wav 18" }) << c.what;
    }
}

TEST (OutputWriterStorage, ARefusedReplaceGoesToANumberedSiblingAndReplacesNothing)
{
    const auto audio = noiseSamples (4800);

    // How the numbered sibling is taken depends on what the file system has:
    // a rename that refuses to replace, a hard link, or neither.
    struct Case { const char* what; int noReplaceError, linkError; };
    // Any refused link but EEXIST means there are no hard links here (EROFS
    // is what a FUSE disk that leaves links out answers, on a writable disk).
    const Case cases[] = { { "rename without replacing", 0, 0 },
                           { "no such rename: a hard link", EINVAL, 0 },
                           { "no such rename and no hard links (EPERM)", EINVAL, EPERM },
                           { "no such rename and no hard links (ENOTSUP)", EINVAL, ENOTSUP },
                           { "no such rename and no hard links (EROFS)", EINVAL, EROFS },
                           { "no such rename and no hard links (EMLINK)", EINVAL, EMLINK } };

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        const auto target = scratch.file ("talk_VELDRA.wav");
        target.replaceWithText ("the earlier result");
        scratch.file ("talk_VELDRA(2).wav").replaceWithText ("another result");

        FaultyCalls calls;
        calls.renameError = EACCES;   // no replacing it, e.g. another user's file in a sticky folder
        calls.refusedName = target.getFullPathName().toStdString();
        calls.noReplaceError = c.noReplaceError;
        calls.linkError = c.linkError;
        const auto run = writeThrough (calls, target, audio);

        ASSERT_TRUE (run.finished) << c.what << ": " << run.error;
        EXPECT_EQ (run.output, scratch.file ("talk_VELDRA(3).wav")) << c.what;
        EXPECT_EQ (readAudio (run.output).buffer.getNumSamples(), 4800) << c.what;
        EXPECT_EQ (target.loadFileAsString(), "the earlier result") << c.what;
        EXPECT_EQ (scratch.file ("talk_VELDRA(2).wav").loadFileAsString(), "another result") << c.what;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.what;
    }
}

TEST (OutputWriterStorage, AFileThatCannotBeRemovedIsEmptied)
{
    // A folder made read-only while the file was written: the file can be
    // neither renamed nor removed, but its space is given back.
    ScratchFolder scratch;
    const auto target = scratch.file ("talk_VELDRA.wav");
    target.replaceWithText ("the earlier result");

    FaultyCalls calls;
    calls.renameError = calls.noReplaceError = calls.linkError = calls.unlinkError = EACCES;
    const auto run = writeThrough (calls, target, noiseSamples());

    EXPECT_FALSE (run.finished);
    EXPECT_EQ (run.error, "Write failed (permission denied)");
    EXPECT_EQ (target.loadFileAsString(), "the earlier result");

    const auto left = entriesOf (scratch.getFolder(), { "talk_VELDRA.wav" });
    ASSERT_EQ (left.size(), 1);
    EXPECT_TRUE (left[0].startsWithChar ('.') && left[0].endsWith (".part 0")) << left[0];
}

TEST (OutputWriterStorage, AFolderMadeAtTheNameStaysAndTheResultGoesBesideIt)
{
    ScratchFolder scratch;
    const auto target = scratch.file ("talk_VELDRA.wav");
    const auto audio = noiseSamples (4800);

    EnhanceResult result;
    OutputWriter writer;
    ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer));
    ASSERT_TRUE (writer.write (audio.getArrayOfReadPointers(), audio.getNumSamples()));

    ASSERT_TRUE (target.createDirectory());   // another program's, made while the file is written
    ASSERT_TRUE (writer.finish (result)) << writer.getErrorText();

    EXPECT_EQ (result.output, scratch.file ("talk_VELDRA(2).wav"));
    EXPECT_EQ (readAudio (result.output).buffer.getNumSamples(), 4800);
    EXPECT_TRUE (target.isDirectory());
    EXPECT_EQ (entriesOf (scratch.getFolder()), (juce::StringArray { "talk_VELDRA(2).wav " + juce::String (104 + 3 * 4800), "talk_VELDRA.wav/" }));
}

TEST (OutputWriterStorage, AMovedOrDeletedFolderOrFileIsToldAndLeavesNothingBehind)
{
    // What another program leaves at the hidden name stays where it is, as
    // it is (its entry: "/" for a folder, or the size of a file).
    struct Case { const char* what; const char* shell; const char* error; const char* movedTo; const char* leftAtHiddenName; };
    const Case cases[] = {
        { "folder renamed", "mv out moved", "Write failed (the folder of the file was moved or deleted)", "moved", nullptr },
        { "folder removed", "rm -r out", "Write failed (the folder of the file was moved or deleted)", nullptr, nullptr },
        { "hidden file deleted", "rm out/.*.part", "Write failed (the file being written was deleted)", "out", nullptr },
        { "hidden file swapped for a folder", "for f in out/.*.part; do mv \"$f\" away.part && mkdir \"$f\"; done",
          "Write failed (the file being written was replaced)", "out", "/" },
        { "hidden file swapped for another file", "for f in out/.*.part; do mv \"$f\" away.part && printf theirs > \"$f\"; done",
          "Write failed (the file being written was replaced)", "out", " 6" },
    };

    const auto audio = noiseSamples (4800);

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        const auto target = scratch.file ("out/talk_VELDRA.wav");
        createFolders (target.getParentDirectory());
        target.replaceWithText ("the earlier result");

        EnhanceResult result;
        OutputWriter writer;
        ASSERT_TRUE (openOutputWriter (48000, 1, result, target, writer)) << c.what;
        ASSERT_TRUE (writer.write (audio.getArrayOfReadPointers(), audio.getNumSamples())) << c.what;

        const auto hiddenName = writer.getTemporaryFile().getFileName();
        ASSERT_TRUE (runCommand ({ "/bin/bash", "-c", "cd " + scratch.getFolder().getFullPathName().quoted ('\'') + " && " + c.shell })) << c.what;
        EXPECT_FALSE (writer.finish (result)) << c.what;
        EXPECT_EQ (writer.getErrorText(), c.error) << c.what;
        EXPECT_EQ (result.output, target) << c.what;

        // The earlier file, where the folder now is, and nothing more but
        // what another program put there.
        juce::StringArray expected { "talk_VELDRA.wav 18" };

        if (c.leftAtHiddenName != nullptr)
            expected.insert (0, hiddenName + c.leftAtHiddenName);

        if (c.movedTo != nullptr)
            EXPECT_EQ (entriesOf (scratch.file (c.movedTo)), expected) << c.what;
        else
            EXPECT_FALSE (scratch.file ("out").exists()) << c.what;
    }
}

TEST (OutputWriterStorage, WritersSideBySideEachEndWithAFileOfTheirOwn)
{
    // A folder stands at the name, so every writer goes to a numbered
    // sibling; all of them choose one before any has finished. So also on a
    // disk with neither a rename that refuses to replace nor hard links (a
    // FUSE disk: EINVAL, and EROFS for the link).
    struct Case { const char* what; int noReplaceError, linkError; };
    const Case cases[] = { { "rename without replacing", 0, 0 },
                           { "no such rename and no hard links (EROFS)", EINVAL, EROFS } };

    for (const auto& c : cases)
    {
        ScratchFolder scratch;
        const auto target = scratch.file ("talk_VELDRA.wav");
        target.createDirectory();

        FaultyCalls calls;
        calls.noReplaceError = c.noReplaceError;
        calls.linkError = c.linkError;

        constexpr int numWriters = 5;
        std::vector<std::unique_ptr<OutputWriter>> writers;
        std::vector<EnhanceResult> results (numWriters);

        for (int i = 0; i < numWriters; ++i)
        {
            writers.push_back (std::make_unique<OutputWriter> (TemporaryFileCallback(), calls));
            ASSERT_TRUE (openOutputWriter (48000, 1, results[(size_t) i], target, *writers.back())) << c.what;
            const auto audio = noiseSamples (4800 + i);   // each writer's own length
            ASSERT_TRUE (writers.back()->write (audio.getArrayOfReadPointers(), audio.getNumSamples())) << c.what;
        }

        std::set<juce::String> names;

        for (int i = 0; i < numWriters; ++i)
        {
            ASSERT_TRUE (writers[(size_t) i]->finish (results[(size_t) i])) << c.what << ": " << writers[(size_t) i]->getErrorText();
            names.insert (results[(size_t) i].output.getFileName());
            EXPECT_EQ (readAudio (results[(size_t) i].output).buffer.getNumSamples(), 4800 + i) << c.what << ": " << i;
        }

        EXPECT_EQ (names, (std::set<juce::String> { "talk_VELDRA(2).wav", "talk_VELDRA(3).wav", "talk_VELDRA(4).wav",
                                                    "talk_VELDRA(5).wav", "talk_VELDRA(6).wav" })) << c.what;
        EXPECT_TRUE (target.isDirectory()) << c.what;
        EXPECT_EQ (countHiddenFiles (scratch.getFolder()), 0) << c.what;
    }
}
