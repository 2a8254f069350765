/*
 * Checks how an audio processor takes in a source file, drops the result of an earlier render and
 * exports the current one. The usual path is to write a short tone file, load it, run a job with a
 * fake render function, export the result, then compare the files on disk with the processor's own
 * record. Much depends on one flag: as a standalone program the processor keeps results in a work
 * folder and moves them out on export, while as a plug-in it copies them and leaves the result
 * where it is. The export tests add refused destinations, injected file errors and a small full
 * disk, and expect the user's earlier file and the result to survive them.
 */
#include "ProcessorTestSupport.h"

#include <cstring>
#include <functional>

#include <sys/stat.h>

#if JUCE_LINUX || JUCE_MAC
 #include "support/FaultyFileCalls.h"
 #include <unistd.h>
#endif

#if JUCE_LINUX
 #include <sys/mount.h>
 #include <sys/sysmacros.h>
#endif

using namespace processor_test;

namespace
{
// Shared ground for the tests below: one processor wired to the fake renderer, plus a half-second
// stereo tone to load. Tests that need a second configuration in the same run build their own
// processor instead.
class ProcessorSource : public FakeRenderTest
{
protected:
    VeldraAudioProcessor processor;

    // The fake has to be in place before a job starts, so that a render hands back its prepared
    // output instead of doing the real work.
    void SetUp() override
    {
        processor.renderFunction = fake.function();
        ASSERT_TRUE (writeToneWav (source, 44100.0, 2, 0.5));
    }

    // A failed ASSERT ends only this helper, not the test that called it, though the failure is
    // still recorded; the same holds for render().
    void load (const juce::File& file)
    {
        juce::String error;
        ASSERT_TRUE (processor.loadFile (file, error)) << error;
    }

    // Stops at a finished job, so what follows can rely on a result file being there to export or
    // discard.
    void render()
    {
        startAndCollect (processor);
        ASSERT_EQ (processor.getJobState(), JobState::done);
    }

    // Call this before load() and render(): the result goes to the work folder only if the folder
    // is set by the time the job runs.
    void makeStandalone()
    {
        processor.isStandalone = true;
        processor.workFolder = scratch.file ("work");
    }

    // Only builds the path. Tests that need something already lying in the folder create it first;
    // the others expect the export itself to make it.
    juce::File exportedCopy (const juce::String& name) const { return scratch.file ("exports").getChildFile (name); }

    bool exportTo (const juce::File& destination, juce::String& error) { return processor.exportTo (destination, error); }
};
} // namespace

// The first load and render exist to give the second load something to reset: a finished job, a
// result file and a preview. The second tone differs in rate, channel count and length, so a value
// left over from the first would show.
TEST_F (ProcessorSource, LoadRecordsTheFileAndResetsTheResult)
{
    load (source);
    render();
    ASSERT_TRUE (processor.isPreviewReady());

    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeToneWav (other, 48000.0, 1, 0.25));
    load (other);

    EXPECT_TRUE (processor.fileLoaded);
    EXPECT_EQ (processor.inputFile, other);
    EXPECT_EQ (processor.inputSampleRate, 48000.0);
    EXPECT_EQ (processor.inputNumChannels, 1);
    // 48000 samples a second for 0.25 seconds gives 12000 samples.
    EXPECT_EQ (processor.inputLengthSamples, 12000);
    EXPECT_EQ (processor.getJobState(), JobState::idle);
    EXPECT_EQ (processor.progress.load(), 0.0f);
    EXPECT_EQ (processor.getResultFile(), juce::File());
    EXPECT_EQ (processor.getStatusText(), "");
    EXPECT_EQ (processor.resultTarget, -1);
    EXPECT_FALSE (processor.resultMatchesSettings());
    EXPECT_FALSE (processor.isPreviewReady());
    // Only the original can be played after a load; the enhanced side stays null until the next
    // render.
    EXPECT_NE (processor.originalSource, nullptr);
    EXPECT_EQ (processor.enhancedSource, nullptr);
}

// A load has to prove the new file readable before it gives up the old one. Otherwise a wrong pick
// would cost the user a finished result.
TEST_F (ProcessorSource, AnUnreadableFileKeepsThePreviousOne)
{
    load (source);
    render();

    // Has a WAV extension but plain text inside, so judging by the name alone would accept it.
    const auto text = scratch.file ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio at all"));

    for (const auto& file : { text, scratch.file ("missing.wav"), scratch.file ("take.wave") })
    {
        juce::String error;
        EXPECT_FALSE (processor.loadFile (file, error));
        EXPECT_EQ (error, "Unsupported or unreadable audio file");
    }

    EXPECT_EQ (processor.inputFile, source);
    EXPECT_EQ (processor.getJobState(), JobState::done);
    EXPECT_TRUE (processor.isPreviewReady());
}

// Unloading clears the processor's record only. Outside standalone mode the rendered file stays on
// disk, as does the user's source.
TEST_F (ProcessorSource, UnloadForgetsTheFileButDeletesNothing)
{
    load (source);
    render();
    const auto result = processor.getResultFile();
    processor.unloadFile();

    EXPECT_FALSE (processor.fileLoaded);
    EXPECT_EQ (processor.inputFile, juce::File());
    EXPECT_EQ (processor.getJobState(), JobState::idle);
    EXPECT_EQ (processor.getResultFile(), juce::File());
    EXPECT_EQ (processor.originalSource, nullptr);
    EXPECT_TRUE (result.existsAsFile());
    EXPECT_TRUE (source.existsAsFile());
}

// Sets the description of a file without touching the disk: the bare name is placed under the temp
// directory, the numbers are taken as given, and no playback source is made because there is
// nothing to open.
TEST_F (ProcessorSource, LoadedFileInfoOpensNothing)
{
    processor.setLoadedFileInfo ("gone.wav", 96000.0, 6, 123456);
    EXPECT_TRUE (processor.fileLoaded);
    EXPECT_EQ (processor.inputFile, juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("gone.wav"));
    EXPECT_EQ (processor.inputSampleRate, 96000.0);
    EXPECT_EQ (processor.inputNumChannels, 6);
    EXPECT_EQ (processor.inputLengthSamples, 123456);
    EXPECT_EQ (processor.originalSource, nullptr);
}

// In standalone mode a result that was never exported belongs to its source, so loading another
// source deletes it from the work folder.
TEST_F (ProcessorSource, StandaloneDiscardsAnUnexportedResultWithItsSource)
{
    makeStandalone();
    load (source);
    render();
    const auto first = processor.getResultFile();
    ASSERT_TRUE (first.isAChildOf (processor.workFolder));
    EXPECT_TRUE (processor.hasUnexportedResult());

    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeToneWav (other));
    load (other);
    EXPECT_FALSE (first.exists());
    EXPECT_FALSE (processor.hasUnexportedResult());

    // The result itself, loaded as the next source by another name, stays.
    render();
    const auto second = processor.getResultFile();
    // The link gives the result a second path whose text differs from the first. Comparing path
    // strings would miss that both name one file, and the clean-up would then delete the very file
    // being loaded.
    ASSERT_TRUE (processor.workFolder.createSymbolicLink (scratch.file ("work link"), true));
    const auto secondByLink = scratch.file ("work link").getChildFile (second.getFileName());
    load (secondByLink);
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_NE (processor.originalSource, nullptr) << "the preview plays the file loaded";
}

TEST_F (ProcessorSource, StandaloneExportMovesTheResultOutOfTheWorkFolder)
{
    makeStandalone();
    load (source);
    render();
    const auto rendered = processor.getResultFile();
    const auto expectedBytes = rendered.getSize();
    // The inode number identifies a file within its file system. A rename keeps it, while a copy
    // would get a new one, so equal numbers before and after prove that the data was not copied.
    struct stat before {}, after {};
    ASSERT_EQ (::stat (rendered.getFullPathName().toRawUTF8(), &before), 0);

    juce::String error;
    const auto destination = exportedCopy ("talk_VELDRA.wav");
    ASSERT_TRUE (exportTo (destination, error)) << error;

    // On one file system the result is renamed, not copied.
    ASSERT_EQ (::stat (destination.getFullPathName().toRawUTF8(), &after), 0);
    EXPECT_EQ (after.st_ino, before.st_ino);
    EXPECT_FALSE (rendered.exists());
    EXPECT_EQ (destination.getSize(), expectedBytes);
    EXPECT_EQ (processor.getResultFile(), destination);
    EXPECT_FALSE (processor.hasUnexportedResult());
    EXPECT_TRUE (processor.isPreviewReady()) << "the preview follows the moved file";
    {
        // lastExportFile is read under the processor's lock; the inner block releases it before
        // the next load.
        const juce::ScopedLock sl (processor.lock);
        EXPECT_EQ (processor.lastExportFile, destination);
    }

    // The exported file is the user's now: loading another source leaves it.
    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeToneWav (other));
    load (other);
    EXPECT_TRUE (destination.existsAsFile());
    // No hidden temporary file is left beside it.
    EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);
    EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

// The check has to go by where a path really leads, not by its text. The list covers the result
// itself, a new name beside it, a subfolder that does not exist yet, and the first two again
// through a link.
TEST_F (ProcessorSource, StandaloneRefusesToExportIntoItsWorkFolder)
{
    makeStandalone();
    load (source);
    render();
    const auto result = processor.getResultFile();

    // Also through a link to the work folder: the file would go with it.
    ASSERT_TRUE (processor.workFolder.createSymbolicLink (scratch.file ("work link"), true));

    for (const auto& destination : { result, processor.workFolder.getChildFile ("keep.wav"),
                                     processor.workFolder.getChildFile ("sub").getChildFile ("keep.wav"),
                                     scratch.file ("work link").getChildFile ("keep.wav"),
                                     scratch.file ("work link").getChildFile (result.getFileName()) })
    {
        juce::String error;
        EXPECT_FALSE (exportTo (destination, error)) << destination.getFullPathName();
        EXPECT_EQ (error, "Choose a folder outside VELDRA's temporary work folder - it is deleted when VELDRA quits");
    }

    // A refused export must not count as one, or the result could be lost without a question when
    // the program closes.
    EXPECT_TRUE (processor.hasUnexportedResult()) << "quitting must still ask";
    EXPECT_TRUE (result.existsAsFile());
}

// The counterpart of the standalone move: the result stays where it was and remains the current
// one, and the destination gets the same bytes.
TEST_F (ProcessorSource, PluginExportCopies)
{
    load (source);
    render();
    const auto result = processor.getResultFile();

    juce::String error;
    const auto destination = exportedCopy ("copy.wav");
    ASSERT_TRUE (exportTo (destination, error)) << error;

    EXPECT_TRUE (result.existsAsFile());
    EXPECT_EQ (processor.getResultFile(), result);
    juce::MemoryBlock a, b;
    ASSERT_TRUE (result.loadFileAsData (a));
    ASSERT_TRUE (destination.loadFileAsData (b));
    EXPECT_EQ (a, b);
    EXPECT_FALSE (processor.hasUnexportedResult()) << "the plug-in never asks";
    EXPECT_TRUE (processor.isPreviewReady());
}

// Source and destination are one file here, so copying or replacing could only do harm. The
// unchanged modification time shows that nothing was written, yet the export is still recorded.
TEST_F (ProcessorSource, ExportOntoTheResultItselfOnlyRecordsIt)
{
    load (source);
    render();
    const auto result = processor.getResultFile();
    const auto modified = result.getLastModificationTime();

    juce::String error;
    ASSERT_TRUE (exportTo (result, error));
    EXPECT_EQ (result.getLastModificationTime(), modified);
    const juce::ScopedLock sl (processor.lock);
    EXPECT_EQ (processor.lastExportFile, result);
}

TEST_F (ProcessorSource, ExportReplacesAnExistingFile)
{
    load (source);
    render();
    const auto destination = exportedCopy ("old.wav");
    destination.getParentDirectory().createDirectory();
    ASSERT_TRUE (destination.replaceWithText ("the user's older file"));

    juce::String error;
    ASSERT_TRUE (exportTo (destination, error)) << error;
    EXPECT_EQ (destination.getSize(), processor.getResultFile().getSize());
    // One entry means the new file took the old one's place, with no temporary or backup left
    // beside it.
    EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}

// Follows the messages in the order a user could meet them: no result yet, a destination that
// cannot be written, and a result that has vanished from disk. The first check needs the processor
// still empty, so it comes before load().
TEST_F (ProcessorSource, ExportFailuresExplainThemselves)
{
    juce::String error;
    EXPECT_FALSE (exportTo (exportedCopy ("x.wav"), error));
    EXPECT_EQ (error, "Nothing to export yet");

    load (source);
    render();

    // A destination whose parent is a regular file cannot be written.
    const auto blocker = scratch.file ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("a file, not a folder"));
    const auto unwritable = blocker.getChildFile ("out.wav");
    EXPECT_FALSE (exportTo (unwritable, error));
    EXPECT_EQ (error, "Could not save " + unwritable.getFullPathName() + " (disk full or no write access?)");
    EXPECT_TRUE (processor.isPreviewReady()) << "the preview is rebuilt after a failure";

    // Removed without telling the processor, which still holds the path. Export therefore has to
    // look at the disk and not trust its record.
    processor.getResultFile().deleteFile();
    EXPECT_FALSE (exportTo (exportedCopy ("x.wav"), error));
    EXPECT_EQ (error, "The enhanced audio is missing - press Enhance Audio again");
}

#if JUCE_LINUX || JUCE_MAC
TEST_F (ProcessorSource, ExportNeverReplacesWhatIsNotARegularFile)
{
    // A device node, a FIFO, a folder and a link to a device, each named
    // like a WAV file, as a save dialog hands them over once its overwrite
    // question has been answered.
    makeStandalone();
    load (source);
    render();
    const auto result = processor.getResultFile();
    const auto exports = scratch.file ("exports");
    ASSERT_TRUE (exports.createDirectory());

    const auto device = exports.getChildFile ("null.wav");
    // Returns a string by value, so c_str() on it is valid only within the same full expression,
    // as in each use below.
    const auto path = [] (const juce::File& f) { return f.getFullPathName().toStdString(); };

    // Making a device node needs the right to; a link to one stands in.
    if (::mknod (path (device).c_str(), S_IFCHR | 0666, makedev (1, 3)) != 0)
    {
        ASSERT_EQ (::symlink ("/dev/null", path (device).c_str()), 0);
    }

    const auto fifo = exports.getChildFile ("pipe.wav");
    ASSERT_EQ (::mkfifo (path (fifo).c_str(), 0666), 0);
    const auto folder = exports.getChildFile ("folder.wav");
    ASSERT_TRUE (folder.createDirectory());
    const auto linkToDevice = exports.getChildFile ("link.wav");
    ASSERT_EQ (::symlink ("/dev/null", path (linkToDevice).c_str()), 0);

    // One destination, the message expected for it, and the file type that must still be found
    // there afterwards.
    struct Case
    {
        juce::File destination;
        const char* error;
        mode_t type;
    };

    const Case cases[] = {
        { device, "Cannot export over null.wav - it is a device, not a regular file", S_IFCHR },
        { fifo, "Cannot export over pipe.wav - it is a FIFO, not a regular file", S_IFIFO },
        { folder, "Cannot export over folder.wav - it is a folder, not a file", S_IFDIR },
        { linkToDevice, "Cannot export over link.wav - it is a device, not a regular file", S_IFCHR },
    };

    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_FALSE (exportTo (c.destination, error));
        EXPECT_EQ (error, c.error);

        struct stat info {};
        ASSERT_EQ (::stat (path (c.destination).c_str(), &info), 0) << c.error;
        // stat follows links, so a link to a device reports a character device just as a real node
        // does. That is why the same type fits whether mknod or the symlink fallback made
        // null.wav.
        EXPECT_EQ (info.st_mode & S_IFMT, c.type) << c.error;

        EXPECT_EQ (processor.getResultFile(), result) << c.error;
        EXPECT_TRUE (result.existsAsFile()) << c.error;
        EXPECT_TRUE (processor.hasUnexportedResult()) << c.error;
        EXPECT_TRUE (processor.isPreviewReady()) << c.error;
    }

    EXPECT_EQ (fixtures::countHiddenFiles (exports), 0);
    // The stat check above would also pass had the link been swapped for a device node, so the
    // link itself is checked here.
    EXPECT_TRUE (linkToDevice.isSymbolicLink());
}

TEST_F (ProcessorSource, AFailedTransferLeavesTheOldFileInPlace)
{
    load (source);
    fake.shared->resultValue = 0.25f;
    render();
    const auto destination = exportedCopy ("older.wav");
    destination.getParentDirectory().createDirectory();
    ASSERT_TRUE (destination.replaceWithText ("the user's older file"));

    // A file size limit makes the copy run out of room, as a full disk would.
    juce::String error;
    bool exported = false;
    {
        fixtures::ScopedFileSizeLimit limit (8192);
        exported = exportTo (destination, error);
    }

    EXPECT_FALSE (exported);
    EXPECT_EQ (error, "Could not save " + destination.getFullPathName() + " (file too large)");
    // The old text can survive only if the new data is written elsewhere and put in place once
    // complete. Writing straight into the destination would have cut it short first.
    EXPECT_EQ (destination.loadFileAsString(), "the user's older file");
    EXPECT_EQ (destination.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1)
        << "no partial copy is left";
    EXPECT_TRUE (processor.getResultFile().existsAsFile());
}

TEST_F (ProcessorSource, ExportOnFailingStorageKeepsTheEarlierFileAndTheResult)
{
    // The plug-in copies its result; the program moves it out of its work
    // folder, and when that is on another file system than the destination
    // (EXDEV) it copies too. Every failure of the copy or of its rename into
    // place must leave the user's earlier file and the result as they were.
    struct Case
    {
        const char* what;
        std::function<void (fixtures::FaultyCalls&)> fault;
        const char* reason;
        bool replaceRefused;
    };

    // The cases follow the stages of a safe copy: writing, syncing, closing, then renaming. An
    // error can surface at any of them, so success may be reported only after the last.
    const Case cases[] = {
        { "ENOSPC 20000 bytes into the copy", [] (fixtures::FaultyCalls& f) { f.writeError = ENOSPC; f.failWritesFrom = 20000; }, "disk full?", false },
        { "EIO at the first byte", [] (fixtures::FaultyCalls& f) { f.writeError = EIO; f.failWritesFrom = 0; }, "input/output error", false },
        { "EIO at fsync", [] (fixtures::FaultyCalls& f) { f.syncError = EIO; }, "input/output error", false },
        { "ENOSPC at close", [] (fixtures::FaultyCalls& f) { f.closeError = ENOSPC; }, "disk full?", false },
        { "every rename refused (EACCES)", [] (fixtures::FaultyCalls& f) { f.renameError = EACCES; }, "permission denied", true },
        { "every rename refused (EXDEV)", [] (fixtures::FaultyCalls& f) { f.renameError = EXDEV; },
          "the file could not be renamed into place", true },
    };

    // Runs the whole table once as a plug-in and once as the program. Each run gets its own
    // processor, so that no result, export record or mode carries over.
    for (const bool standalone : { false, true })
    {
        VeldraAudioProcessor p;
        p.renderFunction = fake.function();

        if (standalone)
        {
            p.isStandalone = true;
            p.workFolder = scratch.file ("work");
        }

        juce::String error;
        ASSERT_TRUE (p.loadFile (source, error)) << error;
        startAndCollect (p);
        ASSERT_EQ (p.getJobState(), JobState::done);
        const auto result = p.getResultFile();
        juce::MemoryBlock resultBytes;
        ASSERT_TRUE (result.loadFileAsData (resultBytes));

        // Separate folders keep the count of one file valid in both runs.
        const auto exports = scratch.file (standalone ? "program exports" : "plug-in exports");
        ASSERT_TRUE (exports.createDirectory());
        const auto destination = exports.getChildFile ("older.wav");
        ASSERT_TRUE (destination.replaceWithText ("the user's older file"));

        for (const auto& c : cases)
        {
            const auto what = juce::String (standalone ? "program, " : "plug-in, ") + c.what;
            fixtures::FaultyCalls calls;
            c.fault (calls);

            // The program's work folder on another file system refuses the move.
            if (standalone && calls.renameError == 0)
            {
                calls.renameError = EXDEV;
                calls.refusedFrom = result.getFullPathName().toStdString();
            }

            p.exportCalls = &calls;
            EXPECT_FALSE (p.exportTo (destination, error)) << what;
            // The processor holds a pointer to a local of this loop pass, so it is set back to the
            // system calls before that object goes away.
            p.exportCalls = &FileCalls::system();

            // For the refused rename with EACCES this gives "Cannot replace older.wav (permission
            // denied)"; for ENOSPC at close it gives "Could not save", the full path and "(disk
            // full?)".
            EXPECT_EQ (error, (c.replaceRefused ? "Cannot replace older.wav (" : "Could not save " + destination.getFullPathName() + " (")
                                  + c.reason + ")") << what;
            EXPECT_EQ (destination.loadFileAsString(), "the user's older file") << what;
            EXPECT_EQ (exports.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1) << what << ": nothing partial is left";

            juce::MemoryBlock kept;
            // A failed export must leave the processor as if it had not been tried, which also
            // lets the next case start from the same state. Only the program still reports an
            // unexported result, hence the comparison with standalone.
            EXPECT_EQ (p.getResultFile(), result) << what;
            EXPECT_TRUE (result.loadFileAsData (kept) && kept == resultBytes) << what;
            EXPECT_EQ (p.hasUnexportedResult(), standalone) << what;
            // Stays empty through the whole table, since this processor has not yet exported
            // anything successfully.
            EXPECT_EQ (p.getLastExportFile(), juce::File()) << what;
            EXPECT_TRUE (p.isPreviewReady()) << what;
        }

        // With the storage sound again, the refused move ends in a copy.
        fixtures::FaultyCalls calls;
        calls.renameError = EXDEV;
        calls.refusedFrom = result.getFullPathName().toStdString();
        p.exportCalls = &calls;
        ASSERT_TRUE (p.exportTo (destination, error)) << error;
        p.exportCalls = &FileCalls::system();

        juce::MemoryBlock exported;
        ASSERT_TRUE (destination.loadFileAsData (exported));
        EXPECT_TRUE (exported == resultBytes);
        EXPECT_EQ (exports.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
        // After a fallback copy the program must still delete its original, so the outcome matches
        // a real move; the plug-in keeps its result and goes on pointing at it.
        EXPECT_EQ (result.existsAsFile(), ! standalone) << "the program's result leaves its work folder";
        EXPECT_EQ (p.getResultFile(), standalone ? destination : result);
        EXPECT_EQ (p.getLastExportFile(), destination);
        EXPECT_TRUE (p.isPreviewReady());
    }
}

#if JUCE_LINUX
// Covers with a real second file system what the injected EXDEV and ENOSPC errors imitate, so the
// system calls themselves produce the failures.
TEST_F (ProcessorSource, ExportToAnotherFileSystemCopiesAndKeepsAnEarlierFileWhenItFills)
{
    // A small tmpfs stands for a destination on another disk than the
    // program's work folder. Mounting needs the right to; without it there
    // is nothing to test here.
    const auto mountPoint = scratch.file ("other disk");
    ASSERT_TRUE (mountPoint.createDirectory());
    const auto mountPath = mountPoint.getFullPathName().toStdString();

    if (::mount ("tmpfs", mountPath.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror (errno);

    // Declared only once the mount has succeeded, so the destructor unmounts on each way out, a
    // failed ASSERT included. It runs before the fixture's processor is destroyed, which may still
    // have the exported file open for the preview; MNT_DETACH lets the unmount go ahead even so.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2 (path.c_str(), MNT_DETACH); }
    } unmount { mountPath };

    makeStandalone();
    load (source);
    render();
    const auto result = processor.getResultFile();
    juce::MemoryBlock resultBytes;
    ASSERT_TRUE (result.loadFileAsData (resultBytes));
    // Guards the arithmetic of the next step. The disk holds 65536 bytes and the earlier file
    // takes 40000, leaving at most 25536, so a result above 32768 cannot fit beside it.
    ASSERT_GT (resultBytes.getSize(), 32768u);

    // Too little room for the whole result beside an earlier file.
    const auto destination = mountPoint.getChildFile ("talk_VELDRA.wav");
    const std::string earlier (40000, 'E');
    ASSERT_TRUE (destination.replaceWithText (earlier));

    juce::String error;
    EXPECT_FALSE (exportTo (destination, error));
    EXPECT_EQ (error, "Could not save " + destination.getFullPathName() + " (disk full?)");
    // The partial copy was competing with this file for space, yet all 40000 bytes must still be
    // there: the old file may not be removed early to make room.
    EXPECT_EQ (destination.loadFileAsString().toStdString(), earlier);
    EXPECT_EQ (mountPoint.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_TRUE (result.existsAsFile());
    EXPECT_EQ (processor.getResultFile(), result);
    EXPECT_TRUE (processor.hasUnexportedResult());

    // With room, the copy replaces the earlier file and the result leaves
    // the work folder.
    ASSERT_TRUE (destination.replaceWithText ("short"));
    ASSERT_TRUE (exportTo (destination, error)) << error;

    juce::MemoryBlock exported;
    ASSERT_TRUE (destination.loadFileAsData (exported));
    EXPECT_TRUE (exported == resultBytes);
    EXPECT_FALSE (result.exists());
    EXPECT_EQ (processor.getResultFile(), destination);
    EXPECT_EQ (fixtures::countHiddenFiles (mountPoint), 0);
    EXPECT_TRUE (processor.isPreviewReady());
}
#endif
#endif

// The question of unsaved work is answered at the moment of asking, from the mode and the file on
// disk. The same result therefore changes from not counting to counting when the flag is set, and
// stops counting once its file is gone.
TEST_F (ProcessorSource, UnexportedResultOnlyCountsInTheStandalone)
{
    load (source);
    render();
    EXPECT_FALSE (processor.hasUnexportedResult());

    processor.isStandalone = true;
    EXPECT_TRUE (processor.hasUnexportedResult());

    processor.getResultFile().deleteFile();
    EXPECT_FALSE (processor.hasUnexportedResult()) << "nothing left to lose";
}
