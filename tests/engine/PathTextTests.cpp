#include "engine/PathText.h"

#include <gtest/gtest.h>

#include <unistd.h>

// Paths are bytes; their text holds each byte that is not UTF-8 as U+DC00 +
// byte, which the JSON writer writes as "\udcXX" and a terminal gets as those
// six characters.

namespace
{
    struct PathCase
    {
        const char* what;
        std::string bytes;
        const char* printable;   // what a terminal gets
        const char* json;        // how the JSON writer writes the text
    };

    const PathCase pathCases[] = {
        { "ASCII", "talk.wav", "talk.wav", "talk.wav" },
        { "UTF-8 e acute", "caf\xC3\xA9.wav", "caf\xC3\xA9.wav", "caf\\u00e9.wav" },
        { "Latin-1 e acute", "caf\xE9.wav", "caf\\udce9.wav", "caf\\udce9.wav" },
        { "0xFF 0xFE", "x\xFF\xFE.wav", "x\\udcff\\udcfe.wav", "x\\udcff\\udcfe.wav" },
        { "UTF-8 then Latin-1", "m\xC3\xA9\xE9.wav", "m\xC3\xA9\\udce9.wav", "m\\u00e9\\udce9.wav" },
        { "lone continuation bytes read as '.', '/' and the end by juce::String", "a\xAE\xAF\x80.wav",
          "a\\udcae\\udcaf\\udc80.wav", "a\\udcae\\udcaf\\udc80.wav" },
        { "overlong slash", "a\xC0\xAF" "b", "a\\udcc0\\udcafb", "a\\udcc0\\udcafb" },
        { "encoded surrogate", "a\xED\xB3\xA9", "a\\udced\\udcb3\\udca9", "a\\udced\\udcb3\\udca9" },
        { "cut character at the end", "caf\xE2\x82", "caf\\udce2\\udc82", "caf\\udce2\\udc82" },
        { "four-byte character", "\xF0\x9F\x8E\x99.wav", "\xF0\x9F\x8E\x99.wav", "\\ud83c\\udf99.wav" },
    };
}

TEST (PathText, BytesBecomeTextThatIsWrittenAsEscapesAndGivesTheBytesBack)
{
    for (const auto& c : pathCases)
    {
        const auto text = textOfPathBytes (c.bytes.c_str());
        EXPECT_EQ (bytesOfPathText (text), c.bytes) << c.what;
        EXPECT_EQ (printableText (text).toStdString(), c.printable) << c.what;
        EXPECT_EQ (juce::JSON::toString (text), juce::String ("\"") + c.json + "\"") << c.what;

        const auto file = fileOfPathText ("/tmp/" + text);
        EXPECT_EQ (std::string (file.getFullPathName().toRawUTF8()), "/tmp/" + c.bytes) << c.what;
        EXPECT_EQ (pathText (file), "/tmp/" + text) << c.what;
    }
}

TEST (PathText, NamesAreTakenApartAtTheirRealDotsAndSlashes)
{
    const auto bytesOf = [] (const juce::File& file) { return std::string (file.getFullPathName().toRawUTF8()); };
    // 0xAE and 0xAF are '.' (0x2E) and '/' (0x2F) with the top bit set, so a reader that keeps the
    // low seven bits would split the name in the wrong place.
    const auto file = fileOfPathText (textOfPathBytes ("/tmp/d\xE9\xAF/caf\xE9\xAE.x.wav"));

    EXPECT_EQ (bytesOf (parentOf (file)), "/tmp/d\xE9\xAF");
    EXPECT_EQ (bytesOfPathText (nameOf (file)), "caf\xE9\xAE.x.wav");
    EXPECT_EQ (bytesOfPathText (nameWithoutExtensionOf (file)), "caf\xE9\xAE.x");
    EXPECT_TRUE (hasExtension (file, ".wav"));
    // The name ends in "wav", but the byte before it is 0xE9 and not a dot, so there is no
    // extension.
    EXPECT_FALSE (hasExtension (fileOfPathText (textOfPathBytes ("/tmp/a\xE9wav")), ".wav"));

    const auto folder = parentOf (file);
    EXPECT_EQ (bytesOf (childOf (folder, textOfPathBytes ("sub\xFF/o\xE9.wav"))), "/tmp/d\xE9\xAF/sub\xFF/o\xE9.wav");
    // ".." climbs out of the folder, and on the next line an absolute path replaces it.
    EXPECT_EQ (bytesOf (childOf (folder, textOfPathBytes ("../o\xE9.wav"))), "/tmp/o\xE9.wav");
    EXPECT_EQ (bytesOf (childOf (folder, textOfPathBytes ("/abs\xE9"))), "/abs\xE9");
}

TEST (PathText, NumberedSiblingsAndFoldersKeepTheBytes)
{
    // createTempFile only picks an unused name; the folder has to be made before anything goes in
    // it.
    const auto scratch = juce::File::createTempFile ("");
    ASSERT_TRUE (scratch.createDirectory());
    const auto base = pathText (scratch);
    const auto bytesOf = [] (const juce::File& file) { return std::string (file.getFullPathName().toRawUTF8()); };
    // The stream is a temporary, so the file exists and is closed again when the lambda returns.
    const auto make = [] (const juce::File& file) { return juce::FileOutputStream (file).openedOk(); };

    const auto folder = fileOfPathText (base + textOfPathBytes ("/d\xE9/e\xFF"));
    createFolders (folder);
    EXPECT_TRUE (folder.isDirectory());

    const auto taken = childOf (folder, textOfPathBytes ("t\xE9.wav"));
    // A name that is still free comes back unchanged; numbering starts at (2) once the file
    // exists.
    EXPECT_EQ (nonexistentSiblingOf (taken), taken);
    ASSERT_TRUE (make (taken));
    const auto second = nonexistentSiblingOf (taken);
    EXPECT_EQ (bytesOf (second), bytesOf (folder) + "/t\xE9(2).wav");
    ASSERT_TRUE (make (second));
    EXPECT_EQ (bytesOf (nonexistentSiblingOf (taken)), bytesOf (folder) + "/t\xE9(3).wav");
    // A sibling of "(2)" counts on to "(3)" and does not become "(2)(2)".
    EXPECT_EQ (bytesOf (nonexistentSiblingOf (second)), bytesOf (folder) + "/t\xE9(3).wav");

    scratch.deleteRecursively();
}

TEST (PathText, DeletingATreeTakesEveryNameAndFollowsNoLink)
{
    const auto scratch = juce::File::createTempFile ("");
    ASSERT_TRUE (scratch.createDirectory());
    const auto outside = scratch.getChildFile ("outside.wav");
    ASSERT_TRUE (outside.replaceWithText ("keep"));

    // A name that JUCE's own listing reads past its end, in a folder below.
    const auto tree = scratch.getChildFile ("tree");
    const auto inner = childOf (tree, textOfPathBytes ("\xc0 la une/\xc0 deux.wav"));
    createFolders (parentOf (inner));
    ASSERT_TRUE (juce::FileOutputStream (inner).openedOk());
    // The link lies inside the tree and its target outside, so a deletion that followed it would
    // destroy "keep".
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), tree.getChildFile ("link.wav").getFullPathName().toRawUTF8()), 0);

    EXPECT_TRUE (deleteTree (tree));
    EXPECT_FALSE (tree.exists());
    EXPECT_EQ (outside.loadFileAsString(), "keep");

    EXPECT_TRUE (deleteTree (tree));   // nothing there
    // An empty File names no path and is refused, unlike a path where nothing exists.
    EXPECT_FALSE (deleteTree (juce::File()));
    EXPECT_TRUE (deleteTree (scratch));
}
