/*
 * Runs two tables of path pairs through isSameFile and isSameOrInside on three kinds of disk: one
 * that tells case apart, one whose look-ups ignore case, and a mounted one that ignores case
 * itself. For each disk makeRecordings lays out the files, makeLinks adds links that point to
 * them, and checkNamesOn turns the D and L paths of the tables into real ones and compares the
 * answers. The first disk uses the system's own look-ups, so the scratch folder must lie where
 * names keep their case.
 */
#include "engine/SameFile.h"

#include "engine/PathText.h"
#include "support/AudioFixtures.h"
#include "support/CaseFoldingDisk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

using namespace fixtures;

namespace
{
    namespace fs = std::filesystem;

    // A disk as the table sees it: its root (D in the table), a folder
    // beside it with symbolic links into it (L), the look-ups that reach it,
    // and whether its names ignore case.
    struct Disk
    {
        const char* name;
        juce::File root, links;
        // Held by reference, so the look-up must outlive the Disk.
        FileLookup& lookup;
        bool foldsCase;
    };

    struct Names
    {
        const char* what;
        std::string a, b;
        // One column is read per disk, chosen by foldsCase: INTERVIEW.wav against Interview.wav
        // must be false on the plain disk and true on the other two.
        bool sameWhereCaseCounts, sameWhereCaseIsIgnored;
    };

    // On every disk: D/music/gui holds the recording Interview.wav, its hard
    // link hard.wav, other.wav (a copy of the same size and time), short.wav
    // (another recording) and caf\xE9.wav (a name that is not UTF-8); D/films
    // holds an empty gui, the two folders looking alike; L/gui links to
    // D/music/gui, and L/Interview.wav to the recording.
    const Names sameFileCases[] {
        { "one path", "D/music/gui/Interview.wav", "D/music/gui/Interview.wav", true, true },
        { "a symbolic link to its folder", "L/gui/Interview.wav", "D/music/gui/Interview.wav", true, true },
        { "a symbolic link to the file", "L/Interview.wav", "D/music/gui/Interview.wav", true, true },
        { "\"..\" after a linked folder", "L/gui/../gui/Interview.wav", "D/music/gui/Interview.wav", true, true },
        { "a hard link", "D/music/gui/hard.wav", "D/music/gui/Interview.wav", true, true },
        { "the name in another case", "D/music/gui/INTERVIEW.wav", "D/music/gui/Interview.wav", false, true },
        { "its folders in another case", "D/Music/GUI/Interview.wav", "D/music/gui/Interview.wav", false, true },
        { "another case through a linked folder", "L/gui/interview.WAV", "D/MUSIC/gui/Interview.wav", false, true },
        { "two other spellings of it", "D/music/gui/INTERVIEW.WAV", "D/music/gui/interview.wav", false, true },
        { "its short name", "D/music/gui/INTERV~1.WAV", "D/music/gui/Interview.wav", false, true },
        { "a different file that looks alike", "D/music/gui/other.wav", "D/music/gui/Interview.wav", false, false },
        { "a different file in another case", "D/music/gui/OTHER.WAV", "D/music/gui/Interview.wav", false, false },
        { "a short name of a different file", "D/music/gui/SHORT~1.WAV", "D/music/gui/Interview.wav", false, false },
        { "a name that is not UTF-8 in another case", "D/music/gui/caf\xE9.wav", "D/music/gui/CAF\xE9.wav", false, true },
        { "a name that is not UTF-8 and another file", "D/music/gui/caf\xE9.wav", "D/music/gui/Interview.wav", false, false },
        { "a name that does not exist yet", "D/music/gui/new.wav", "D/music/gui/Interview.wav", false, false },
        { "one new name through a linked folder", "L/gui/new.wav", "D/music/gui/new.wav", true, true },
        { "a new name in another case", "D/music/gui/new.wav", "D/music/GUI/NEW.wav", false, true },
        { "new names in a new folder in another case", "D/new/a.wav", "D/NEW/A.wav", false, true },
        { "two different new names", "D/music/gui/new.wav", "D/music/gui/new2.wav", false, false },
        { "a folder of the same name beside its own", "D/films/gui", "D/music/gui", false, false },
    };

    // a lies in the folder b, or is it.
    const Names insideCases[] {
        { "the folder itself", "D/music", "D/music", true, true },
        { "a file in it", "D/music/gui/Interview.wav", "D/music", true, true },
        { "a new file in it through a linked folder", "L/gui/new.wav", "D/music", true, true },
        { "a link to a file in it", "L/Interview.wav", "D/music/gui", true, true },
        { "a file in it in another case", "D/MUSIC/gui/new.wav", "D/music", false, true },
        { "a name that only starts like it", "D/musicbox.wav", "D/music", false, false },
        { "the folder above it", "D", "D/music", false, false },
        { "a folder that looks alike beside it", "D/films/gui/new.wav", "D/music/gui", false, false },
    };

    // The ASSERT macros return from the function they stand in, which must therefore return void;
    // the first failed step ends the set-up.
    void makeRecordings (const juce::File& root)
    {
        const auto gui = root.getChildFile ("music/gui");
        ASSERT_TRUE (gui.createDirectory());
        const auto recording = gui.getChildFile ("Interview.wav");
        ASSERT_TRUE (recording.replaceWithText ("the only copy of an interview"));
        ASSERT_TRUE (gui.getChildFile ("other.wav").replaceWithText ("the only copy of an interview"));
        // Same text and same time as the recording, so a judgement by size and date would wrongly
        // call the two one file.
        ASSERT_TRUE (gui.getChildFile ("other.wav").setLastModificationTime (recording.getLastModificationTime()));
        ASSERT_TRUE (gui.getChildFile ("short.wav").replaceWithText ("a short recording"));
        // The byte E9 followed by a dot is not valid UTF-8, so the path is built from raw bytes
        // and taken through textOfPathBytes and fileOfPathText instead of getChildFile.
        ASSERT_TRUE (fileOfPathText (textOfPathBytes ((gui.getFullPathName().toStdString() + "/caf\xE9.wav").c_str()))
                         .replaceWithText ("caf\xC3\xA9"));
        // Made once the recording exists, since a hard link is a second name for a file already on
        // the disk. It throws on failure, as do the symbolic links below, because no error_code is
        // passed.
        fs::create_hard_link (recording.getFullPathName().toStdString(), gui.getFullPathName().toStdString() + "/hard.wav");

        // Folders of one kind, made at one time, each holding one folder.
        const auto films = root.getChildFile ("films");
        ASSERT_TRUE (films.getChildFile ("gui").createDirectory());

        // Comes last because creating an entry in a folder moves that folder's modification time;
        // set any earlier, the times would differ again.
        for (const auto& folder : { gui, films.getChildFile ("gui"), gui.getParentDirectory(), films })
            ASSERT_TRUE (folder.setLastModificationTime (recording.getLastModificationTime()));
    }

    void makeLinks (const juce::File& root, const juce::File& links)
    {
        ASSERT_TRUE (links.createDirectory());
        // The targets are full paths under root, so the links work from a folder outside it. On
        // the mounted disk they lead to the mount, not to the folder it was made from.
        fs::create_directory_symlink (root.getFullPathName().toStdString() + "/music/gui", links.getFullPathName().toStdString() + "/gui");
        fs::create_symlink (root.getFullPathName().toStdString() + "/music/gui/Interview.wav",
                            links.getFullPathName().toStdString() + "/Interview.wav");
    }

    juce::File onDisk (const Disk& disk, const std::string& path)
    {
        const auto& base = path[0] == 'D' ? disk.root : disk.links;
        // The rest keeps its slash: D/music becomes the root's path plus /music, while a bare D
        // leaves nothing to add and gives the root itself. A first letter other than D is taken as
        // L.
        const auto rest = path.substr (1);
        return fileOfPathText (textOfPathBytes ((base.getFullPathName().toStdString() + rest).c_str()));
    }

    void checkNamesOn (const Disk& disk)
    {
        for (const auto& c : sameFileCases)
        {
            const auto a = onDisk (disk, c.a), b = onDisk (disk, c.b);
            const auto expected = disk.foldsCase ? c.sameWhereCaseIsIgnored : c.sameWhereCaseCounts;
            EXPECT_EQ (isSameFile (a, b, disk.lookup), expected) << disk.name << ": " << c.what;
            // Sameness must not depend on which path comes first, so each pair is asked both ways.
            // Lying inside a folder has a direction, so the second table is asked once.
            EXPECT_EQ (isSameFile (b, a, disk.lookup), expected) << disk.name << ": " << c.what << " (the other way)";
        }

        for (const auto& c : insideCases)
        {
            const auto expected = disk.foldsCase ? c.sameWhereCaseIsIgnored : c.sameWhereCaseCounts;
            EXPECT_EQ (isSameOrInside (onDisk (disk, c.a), onDisk (disk, c.b), disk.lookup), expected)
                << disk.name << ": " << c.what;
        }

        // A default File has an empty path and must not match even a recording that exists.
        EXPECT_FALSE (isSameFile (onDisk (disk, "D/music/gui/Interview.wav"), juce::File(), disk.lookup)) << disk.name;
    }
}

TEST (SameFile, IsOneJudgementThroughLinksAndSpellings)
{
    ScratchFolder scratch;

    const Disk plain { "a disk whose names keep their case", scratch.file ("plain"), scratch.file ("plain-links"),
                       FileLookup::system(), false };
    makeRecordings (plain.root);
    makeLinks (plain.root, plain.links);
    checkNamesOn (plain);

    makeRecordings (scratch.file ("folding"));
    CaseFoldingLookup foldingLookup (scratch.file ("folding"));
    const Disk played { "a disk whose names ignore case", scratch.file ("folding"), scratch.file ("folding-links"),
                        foldingLookup, true };
    makeLinks (played.root, played.links);
    checkNamesOn (played);
}

TEST (SameFile, IsOneJudgementOnAMountedDiskThatIgnoresCase)
{
    ScratchFolder scratch;
    makeRecordings (scratch.file ("stick"));
    // Declared after scratch, so it is destroyed first, while the scratch folder still exists.
    const CaseFoldingMount mount (scratch.file ("stick"), scratch.file ("mounted"));

    // Where the disk cannot be mounted the test is skipped with the reason, before any link is
    // made to a place that holds no recordings.
    if (! mount.isMounted())
        GTEST_SKIP() << mount.getProblem();

    const Disk stick { "a mounted stick whose names ignore case", scratch.file ("mounted"), scratch.file ("stick-links"),
                       FileLookup::system(), true };
    makeLinks (stick.root, stick.links);
    checkNamesOn (stick);
}
