#include "engine/OutputFile.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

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
