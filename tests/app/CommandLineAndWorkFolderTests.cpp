#include "app/AppTestSupport.h"
#include "app/VeldraApplication.h"
#include "engine/PathText.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = apptest::scratchFolder ("files");
        first = folder.getChildFile ("first.wav");
        second = folder.getChildFile ("second.wav");
        blanks = folder.getChildFile ("my talk show.wav");

        for (auto& f : { first, second, blanks })
            ASSERT_TRUE (f.replaceWithText ("x"));

        subFolder = folder.getChildFile ("sub");
        ASSERT_TRUE (subFolder.createDirectory());
    }

    juce::File folder, first, second, blanks, subFolder;
};
} // namespace

TEST_F (CommandLineTest, LoadsTheFirstAbsolutePathOfAnExistingFile)
{
    const auto missing = folder.getChildFile ("missing.wav").getFullPathName();

    struct Case
    {
        juce::String commandLine;
        juce::File expected;
    };

    const Case cases[] = {
        { "", {} },
        { "   \t  ", {} },
        { first.getFullPathName(), first },
        { first.getFullPathName() + " " + second.getFullPathName(), first },
        // Relative names, missing files and folders are passed over.
        { "notes.txt " + second.getFullPathName(), second },
        { "first.wav", {} },
        { missing + " " + second.getFullPathName(), second },
        { subFolder.getFullPathName() + "\t" + first.getFullPathName(), first },
        { "--some-option\r\n" + second.getFullPathName(), second },
        // A quoted path with blanks is one token.
        { blanks.getFullPathName().quoted(), blanks },
        { "notes.txt " + blanks.getFullPathName().quoted() + " " + first.getFullPathName(), blanks },
        { "\"\" " + first.getFullPathName().quoted(), first },
        // Unquoted, a path with blanks falls apart into pieces that name nothing.
        { blanks.getFullPathName(), {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (VeldraApplication::findFileToOpen (c.commandLine), c.expected) << c.commandLine;
}

TEST_F (CommandLineTest, EachArgumentIsOneNameWhateverWhiteSpaceItHolds)
{
    // JUCE's line of the arguments quotes only those with a blank: a tab or
    // a line break alone would split the name there.
    const char* names[] = {
        "talk\ttake.wav",
        "\ttab.wav",
        "tab.wav\t",
        "\ttab first.wav",
        "trailing tab.wav\t",
        "talk\ntake.wav",
        "talk\r\ntake.wav",
        "two  blanks.wav",
        " leading blank.wav",
        "trailing blank.wav ",
        "all \t\r\n of them.wav",
    };

    for (const auto* name : names)
    {
        const auto file = folder.getChildFile (name);
        ASSERT_TRUE (file.replaceWithText ("x")) << juce::String (name).quoted();
        ASSERT_EQ (file.getFileName(), juce::String (name));

        const juce::StringArray arguments { "notes.txt", folder.getChildFile ("missing.wav").getFullPathName(),
                                            file.getFullPathName(), first.getFullPathName() };
        EXPECT_EQ (VeldraApplication::findFileToOpen (arguments), file) << juce::String (name).quoted();
    }

    // Relative names, missing files and folders are still passed over.
    EXPECT_EQ (VeldraApplication::findFileToOpen (juce::StringArray { "first.wav", subFolder.getFullPathName(),
                                                                     second.getFullPathName() }),
               second);
    EXPECT_EQ (VeldraApplication::findFileToOpen (juce::StringArray { "", "notes.txt" }), juce::File());
}

TEST_F (CommandLineTest, FindsNamesThatAreNotUtf8ByTheirArgumentsTexts)
{
    // Latin-1 names. (Their bytes are chosen so that JUCE's own listing of
    // the folder, when the next run empties it, reads them without harm.)
    const auto latin = childOf (folder, textOfPathBytes ("caf\xe9.wav"));
    const auto latinWithBlanks = childOf (folder, textOfPathBytes ("caf\xe9 cr\xe8me.wav"));

    // (juce::File::replaceWithText misreads such names: the stream opens the bytes.)
    for (auto& f : { latin, latinWithBlanks })
    {
        juce::FileOutputStream stream (f);
        ASSERT_TRUE (stream.openedOk() && stream.writeText ("x", false, false, nullptr)) << printablePath (f);
    }

    // The arguments as JUCE gets them: the same bytes where they are UTF-8,
    // and one character for each byte that is not. A 0xC0 before a blank
    // would end JUCE's count of the text, and JUCE would then copy the whole
    // argument past the end of what it counted.
    const std::string latinBytes = latin.getFullPathName().toStdString();
    const char* argv[] = { "VELDRA", "--option", "caf\xc3\xa9.wav", latinBytes.c_str(), "/tmp/\xc0 la une.wav" };
    const auto texts = VeldraApplication::argumentTexts (5, argv);
    ASSERT_EQ (texts.size(), 5u);
    EXPECT_EQ (texts[0], "VELDRA");
    EXPECT_EQ (texts[1], "--option");
    EXPECT_EQ (texts[2], "caf\xc3\xa9.wav");
    EXPECT_EQ (juce::String::fromUTF8 (texts[3].c_str()), pathText (latin));
    EXPECT_NE (texts[3], latinBytes);
    EXPECT_EQ (juce::String::fromUTF8 (texts[4].c_str()), textOfPathBytes ("/tmp/\xc0 la une.wav"));
    EXPECT_EQ (bytesOfPathText (juce::String::fromUTF8 (texts[4].c_str())), "/tmp/\xc0 la une.wav");

    // JUCE quotes an argument with blanks when it joins them into the line.
    const std::pair<juce::String, juce::File> cases[] = {
        { pathText (latin), latin },
        { pathText (latinWithBlanks).quoted(), latinWithBlanks },
        { "notes.txt " + pathText (latinWithBlanks).quoted() + " " + pathText (latin), latinWithBlanks },
        { pathText (folder.getChildFile ("missing.wav")) + " " + pathText (latin), latin },
    };

    for (const auto& [commandLine, expected] : cases)
    {
        const auto found = VeldraApplication::findFileToOpen (commandLine);
        EXPECT_EQ (found, expected) << printableText (commandLine);
        EXPECT_TRUE (found.existsAsFile()) << printableText (commandLine);
    }
}

TEST (WorkFolderName, IsMadeOfTheTimeAndANumberBelow100000)
{
    juce::Random random (42);

    for (int i = 0; i < 200; ++i)
    {
        const auto name = VeldraApplication::makeWorkFolderName (1700000000123, random);
        ASSERT_TRUE (name.startsWith ("VELDRA-work-1700000000123-")) << name;

        const auto number = name.fromLastOccurrenceOf ("-", false, false);
        EXPECT_TRUE (number.containsOnly ("0123456789")) << name;
        EXPECT_GE (number.getIntValue(), 0);
        EXPECT_LT (number.getIntValue(), 100000);
        EXPECT_TRUE (VeldraApplication::isWorkFolderName (name)) << name;
    }
}

TEST (WorkFolderName, OnlyTheWorkFolderPatternCounts)
{
    for (const char* name : { "VELDRA-work-1-0", "VELDRA-work-1797488752593-99999" })
        EXPECT_TRUE (VeldraApplication::isWorkFolderName (name)) << name;

    for (const char* name : { "", "VELDRA-work-", "VELDRA-work-1", "VELDRA-work-1-", "VELDRA-work--5",
                              "VELDRA-work-1-100000", "VELDRA-work-1-2-3", "VELDRA-work-1-x", "VELDRA-work-a-1",
                              "veldra-work-1-1", "xVELDRA-work-1-1", "VELDRA-work-1-1.wav", "tmp", "home" })
        EXPECT_FALSE (VeldraApplication::isWorkFolderName (name)) << name;
}

TEST (WorkFolder, IsAPathNothingOccupiesYet)
{
    const auto temp = apptest::scratchFolder ("temp");
    const juce::int64 now = 1700000000000;

    // The same seed draws the same numbers: occupy the first two candidates,
    // one by a folder and one by a dangling link.
    juce::Random probe (7);
    const auto firstName = VeldraApplication::makeWorkFolderName (now, probe);
    const auto secondName = VeldraApplication::makeWorkFolderName (now, probe);
    const auto thirdName = VeldraApplication::makeWorkFolderName (now, probe);
    ASSERT_NE (firstName, secondName);

    ASSERT_TRUE (temp.getChildFile (firstName).createDirectory());
    ASSERT_EQ (::symlink ("/nonexistent/target", temp.getChildFile (secondName).getFullPathName().toRawUTF8()), 0);

    juce::Random random (7);
    const auto chosen = VeldraApplication::chooseWorkFolder (temp, now, random);
    EXPECT_EQ (chosen, temp.getChildFile (thirdName));
    EXPECT_FALSE (chosen.exists());
}

TEST (WorkFolder, DeletingTakesOnlyARealWorkFolder)
{
    const auto temp = apptest::scratchFolder ("temp");
    const auto precious = apptest::scratchFolder ("precious");
    ASSERT_TRUE (precious.getChildFile ("interview.wav").replaceWithText ("keep me"));

    // A work folder with results and a link pointing out of it. One result
    // is named after a Latin-1 source whose name begins with "\xC0 ": JUCE's
    // own listing of the folder would write that name past the end of the
    // text it makes of it.
    const auto work = temp.getChildFile ("VELDRA-work-1700000000000-4711");
    ASSERT_TRUE (work.createDirectory());
    ASSERT_TRUE (work.getChildFile ("talk_VELDRA.wav").replaceWithText ("result"));
    ASSERT_EQ (::symlink (precious.getFullPathName().toRawUTF8(), work.getChildFile ("link").getFullPathName().toRawUTF8()), 0);
    const auto latinName = "\xc0 la une" + std::string (200, 'e') + "_VELDRA.wav";
    const auto latinResult = childOf (work, textOfPathBytes (latinName.c_str()));
    ASSERT_TRUE (juce::FileOutputStream (latinResult).openedOk());
    const auto subFolder = work.getChildFile ("sub");
    ASSERT_TRUE (subFolder.createDirectory());
    ASSERT_TRUE (subFolder.getChildFile ("part").replaceWithText ("x"));

    EXPECT_TRUE (VeldraApplication::deleteWorkFolder (work));
    EXPECT_FALSE (work.exists());
    EXPECT_TRUE (precious.getChildFile ("interview.wav").existsAsFile()) << "a link inside was followed";

    // Not named like a work folder: untouched.
    EXPECT_FALSE (VeldraApplication::deleteWorkFolder (precious));
    EXPECT_TRUE (precious.getChildFile ("interview.wav").existsAsFile());

    // A link with a work folder's name, pointing at someone's folder: untouched.
    const auto disguised = temp.getChildFile ("VELDRA-work-1700000000000-1");
    ASSERT_EQ (::symlink (precious.getFullPathName().toRawUTF8(), disguised.getFullPathName().toRawUTF8()), 0);
    EXPECT_FALSE (VeldraApplication::deleteWorkFolder (disguised));
    EXPECT_TRUE (disguised.isSymbolicLink());
    EXPECT_TRUE (precious.getChildFile ("interview.wav").existsAsFile());

    // A plain file with that name is not a folder this program made.
    const auto plainFile = temp.getChildFile ("VELDRA-work-1700000000000-2");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));
    EXPECT_FALSE (VeldraApplication::deleteWorkFolder (plainFile));
    EXPECT_TRUE (plainFile.existsAsFile());

    // Already gone counts as deleted; the empty file is never a work folder.
    EXPECT_TRUE (VeldraApplication::deleteWorkFolder (temp.getChildFile ("VELDRA-work-1700000000000-3")));
    EXPECT_FALSE (VeldraApplication::deleteWorkFolder (juce::File()));
}

TEST (WorkFolder, GoesToTheNextPlaceWhenOneCannotTakeItAndLeavesNothingMade)
{
    const auto base = apptest::scratchFolder ("places");
    const auto temp = base.getChildFile ("tmp");
    ASSERT_TRUE (temp.createDirectory());

    // A path below a regular file can never be made, as on a read-only file
    // system. The second place is missing two folders deep, and its outer
    // folder will hold something else by the time the run ends.
    const auto blocker = base.getChildFile ("file");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    const auto unusable = blocker.getChildFile ("tmp");
    const auto documents = base.getChildFile ("home").getChildFile ("Documents");
    const auto fallback = documents.getChildFile ("VELDRA");

    struct Case
    {
        const char* name;
        juce::Array<juce::File> places;
        juce::File expectedPlace;
        juce::Array<juce::File> expectedMade;
    };

    const Case cases[] = {
        { "the temporary folder", { temp, fallback }, temp, {} },
        { "the fallback, made", { unusable, fallback }, fallback, { base.getChildFile ("home"), documents, fallback } },
        { "nowhere", { unusable, blocker.getChildFile ("other") }, {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        base.getChildFile ("home").deleteRecursively();
        juce::Random random (3);
        juce::Array<juce::File> made { juce::File ("/stale") };
        const auto work = VeldraApplication::makeWorkFolder (c.places, 1700000000000, random, made);

        EXPECT_EQ (made, c.expectedMade);

        if (c.expectedPlace == juce::File())
        {
            EXPECT_EQ (work, juce::File());
            EXPECT_FALSE (base.getChildFile ("home").exists());
            continue;
        }

        ASSERT_EQ (work.getParentDirectory(), c.expectedPlace);
        EXPECT_TRUE (work.isDirectory());
        EXPECT_TRUE (VeldraApplication::isWorkFolderName (work.getFileName()));

        // At the end: the work folder goes, and the folders made for it
        // unless something else is in them now.
        ASSERT_TRUE (work.getChildFile ("talk_VELDRA.wav").replaceWithText ("result"));

        if (c.expectedMade.size() > 0)
        {
            ASSERT_TRUE (documents.getChildFile ("notes.txt").replaceWithText ("the user's"));
        }

        EXPECT_TRUE (VeldraApplication::deleteWorkFolder (work));
        VeldraApplication::removeEmptyFolders (made);
        EXPECT_FALSE (work.exists());

        if (c.expectedMade.size() > 0)
        {
            EXPECT_FALSE (fallback.exists());
            EXPECT_TRUE (documents.getChildFile ("notes.txt").existsAsFile());
        }
    }

    EXPECT_TRUE (temp.isDirectory());
    EXPECT_TRUE (blocker.existsAsFile());
}
