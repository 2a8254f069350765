/*
 * Drives a drag handle with made-up mouse events and checks which file drags it starts.
 * RecordingDragHandle overrides startExternalDrag, so a drag lands in its drags list instead of
 * reaching the system; dragBy and release play the mouse. The recorder does not report a finished
 * drag, so the dragging flag stays set until a test calls release or onDragFinished, and one of
 * them has to come before the next drag can start. The Linux and BSD part decodes the dragged URI
 * as a drop target would and compares it with the file on disk.
 */
#include "ui/DragHandle.h"

#include "engine/PathText.h"
#include "ui/Theme.h"
#include "UiTestSupport.h"

#include <optional>
#include <string>

#include <sys/stat.h>

using uitest::colourNear;

namespace
{
    // Records the external drags the handle starts instead of handing them
    // to the system.
    class RecordingDragHandle : public DragHandle
    {
    public:
        std::vector<juce::StringArray> drags;

    protected:
        bool startExternalDrag (const juce::StringArray& files) override
        {
            drags.push_back (files);
            return true;
        }
    };

    class DragHandleTest : public uitest::GuiTest
    {
    protected:
        DragHandleTest()
        {
            folder.createDirectory();
            result.replaceWithText ("enhanced audio");
            handle.setBounds (0, 0, 240, 46);
            handle.dragFile = result;
        }

        ~DragHandleTest() override { folder.deleteRecursively(); }

        void dragBy (float dx, float dy)
        {
            const juce::Point<float> start { 20.0f, 20.0f };
            // Each call states the press at (20, 20) anew, so distances are measured from there
            // and do not add up over several calls.
            handle.mouseDrag (uitest::mouseEvent (handle, start + juce::Point<float> (dx, dy), start));
        }

        void release()
        {
            handle.mouseUp (uitest::mouseEvent (handle, { 20.0f, 20.0f }, { 20.0f, 20.0f }));
        }

        // A fresh Uuid gives each test a folder of its own, so runs side by side do not meet in
        // one.
        juce::File folder = juce::File (VELDRA_TEST_OUTPUT_DIR).getChildFile ("ui")
                                .getChildFile (juce::Uuid().toString());
        // Needs folder's value, so it has to stay declared after it.
        juce::File result = folder.getChildFile ("talk_VELDRA.wav");
        RecordingDragHandle handle;
    };
}

TEST_F (DragHandleTest, DragsTheResultFileOnceTheMouseHasMovedMoreThan3Pixels)
{
    struct Case { const char* name; float dx, dy; bool starts; };
    const Case cases[] {
        { "3 pixels right",      3.0f, 0.0f,  false },
        { "2 + 2 pixels (2.8)",  2.0f, 2.0f,  false },
        { "4 pixels up",         0.0f, -4.0f, true },
        { "3 + 3 pixels (4.2)",  3.0f, 3.0f,  true },
        { "60 pixels away",      60.0f, 0.0f, true },
    };

    for (const auto& c : cases)
    {
        handle.drags.clear();
        dragBy (c.dx, c.dy);
        EXPECT_EQ (handle.drags.size(), c.starts ? 1u : 0u) << c.name;
        EXPECT_EQ (handle.dragging, c.starts) << c.name;
        // Without the release, the flag of a started drag would block the next case.
        release();
        EXPECT_FALSE (handle.dragging) << c.name;
    }

    handle.drags.clear();
    dragBy (10.0f, 0.0f);
    ASSERT_EQ (handle.drags.size(), 1u);
   #if JUCE_LINUX || JUCE_BSD
    EXPECT_EQ (handle.drags[0], juce::StringArray (fileUriOf (result)));
   #else
    EXPECT_EQ (handle.drags[0], juce::StringArray (result.getFullPathName()));
   #endif
}

TEST_F (DragHandleTest, OneDragAtATimeUntilItFinishesOrTheMouseIsReleased)
{
    dragBy (10.0f, 0.0f);
    dragBy (20.0f, 0.0f);
    dragBy (30.0f, 5.0f);
    EXPECT_EQ (handle.drags.size(), 1u) << "a drag in progress blocks new ones";

    handle.onDragFinished();
    EXPECT_FALSE (handle.dragging);
    dragBy (10.0f, 0.0f);
    EXPECT_EQ (handle.drags.size(), 2u);

    release();
    dragBy (10.0f, 0.0f);
    EXPECT_EQ (handle.drags.size(), 3u);
}

TEST_F (DragHandleTest, NothingToDragWhenTheFileIsGone)
{
    // The handle still holds this path, so it has to look at the disk at the moment of the drag.
    result.deleteFile();
    dragBy (20.0f, 0.0f);
    EXPECT_TRUE (handle.drags.empty());
    EXPECT_FALSE (handle.dragging);

    handle.dragFile = folder; // a folder is not a file either
    dragBy (20.0f, 0.0f);
    EXPECT_TRUE (handle.drags.empty());
}

#if JUCE_LINUX || JUCE_BSD
namespace
{
    // The text/uri-list entry that JUCE's X11 drag source sends for what it
    // is handed: an entry that is a URI as it is, a path as "file://" and
    // its raw bytes.
    std::string sentUriFor (const juce::String& entry)
    {
        const auto uri = entry.matchesWildcard ("?*://*", false) ? entry : "file://" + entry;
        return uri.toStdString();
    }

    // -1 marks a character that is no hex digit, so the caller can tell %zz from %00.
    int hexValue (char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // The bytes of the file a drop target reads from the entry, as GLib's
    // g_filename_from_uri and Qt's QUrl do: a '#' is refused, a '?' ends the
    // path, '%' must start an escape of two hex digits, and an escaped '/'
    // or NUL is refused. Nothing when the entry cannot be decoded.
    std::optional<std::string> decodeAsDropTargetsDo (const std::string& uri)
    {
        const std::string scheme = "file://";

        if (uri.compare (0, scheme.size(), scheme) != 0 || uri.find ('#') != std::string::npos)
            return {};

        // Without a '?' find returns npos, and npos minus 7 is still far past the end, so substr
        // takes the whole rest.
        const auto path = uri.substr (scheme.size(), uri.find ('?') - scheme.size());

        if (path.empty() || path[0] != '/')
            return {};

        std::string bytes;

        for (size_t i = 0; i < path.size(); ++i)
        {
            if (path[i] != '%')
            {
                bytes += path[i];
                continue;
            }

            // The length is checked before the character is read, so an escape cut off at the end,
            // such as %4, gives -1.
            const auto high = i + 1 < path.size() ? hexValue (path[i + 1]) : -1;
            const auto low = i + 2 < path.size() ? hexValue (path[i + 2]) : -1;

            // %E9 is 14 * 16 + 9 = 233 and passes; %2F is 2 * 16 + 15 = 47, the slash, and is
            // refused.
            if (high < 0 || low < 0 || high * 16 + low == '/' || high * 16 + low == 0)
                return {};

            bytes += (char) (high * 16 + low);
            // Together with the loop's own step this passes the percent sign and both digits.
            i += 2;
        }

        return bytes;
    }

    // Only what every URI reader takes as it is: no blank, control
    // character or byte above 0x7F.
    bool isPlainUri (const std::string& uri)
    {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; the
        // cast catches them where it is unsigned, and DEL in both cases.
        for (const auto byte : uri)
            if (byte <= ' ' || (unsigned char) byte >= 0x7f)
                return false;

        return true;
    }
}

TEST_F (DragHandleTest, TheDropTargetDecodesTheDraggedUriToExactlyTheFile)
{
    // Result names as sources give them, in a folder whose name has a blank.
    const char* names[] = {
        "my talk_VELDRA.wav",
        "ep #12_VELDRA.wav",
        "100%_VELDRA.wav",
        "a%20b_VELDRA.wav",
        "what?_VELDRA.wav",
        "caf\xe9_VELDRA.wav",            // Latin-1: not UTF-8
        "caf\xc3\xa9 cr\xc3\xa8me_VELDRA.wav",
        "10:30 take_VELDRA.wav",
        "a+b=c&d;e,f'g(h)~i_VELDRA.wav",
    };

    const auto results = folder.getChildFile ("dragged out");
    ASSERT_TRUE (results.createDirectory());

    // a%20b is a telling name: its percent sign has to go out as %25, or the target would decode a
    // blank and look for a different file.
    for (const auto* name : names)
    {
        const auto file = childOf (results, textOfPathBytes (name));
        const auto path = file.getFullPathName().toStdString();
        {
            // The block ends the stream's life, so the file is written and closed before it is
            // dragged.
            juce::FileOutputStream out (file);   // opens the name's bytes
            ASSERT_TRUE (out.openedOk() && out.writeText ("enhanced audio", false, false, nullptr)) << printablePath (file);
        }

        handle.drags.clear();
        handle.dragFile = file;
        dragBy (20.0f, 0.0f);
        release();
        ASSERT_EQ (handle.drags.size(), 1u) << name;
        ASSERT_EQ (handle.drags[0].size(), 1) << name;

        const auto uri = sentUriFor (handle.drags[0][0]);
        EXPECT_TRUE (isPlainUri (uri)) << uri;

        const auto decoded = decodeAsDropTargetsDo (uri);

        if (! decoded.has_value())
        {
            ADD_FAILURE() << "not decodable: " << uri;
            continue;
        }

        EXPECT_EQ (*decoded, path) << uri;

        // Equal inode numbers show that the decoded name reaches this file on disk, beyond the two
        // strings being equal.
        struct stat atDecoded {}, atFile {};
        ASSERT_EQ (::stat (path.c_str(), &atFile), 0);
        EXPECT_TRUE (::stat (decoded->c_str(), &atDecoded) == 0 && atDecoded.st_ino == atFile.st_ino)
            << uri << " names another file";
    }

    deleteTree (results);
}
#endif

TEST_F (DragHandleTest, GripTitleAndFileName)
{
    const auto normal = uitest::snapshot (handle, "drag-handle");
    handle.hover = true;
    const auto hover = uitest::snapshot (handle, "drag-handle-hover");

    // A grip dot: the 3 x 3 square at (bx + 12, by + bh / 2 - 8).
    EXPECT_TRUE (colourNear (normal.getPixelAt (14, 16), Theme::accent, 12));
    EXPECT_GT (hover.getPixelAt (120, 40).getGreen(), normal.getPixelAt (120, 40).getGreen());

    // The two areas do not overlap (rows 1 to 24 and 26 to 44), so accent pixels found in the
    // name's area could not come from the title.
    const auto title = juce::Rectangle<int> (33, 1, 199, 24);
    const auto name = juce::Rectangle<int> (33, 26, 199, 19);
    EXPECT_GT (uitest::countPixelsNear (normal, title, Theme::accent, 30), 40);
    EXPECT_GT (uitest::countPixelsNear (normal, name, Theme::textDim, 40), 20);
    EXPECT_EQ (uitest::countPixelsNear (normal, name, Theme::accent, 40), 0);
}

TEST_F (DragHandleTest, WithoutAWindowTheSystemDragIsRefusedQuietly)
{
    // The real class, not the recorder. With no window to drag from, the drag fails, yet the flag
    // stays set, so further mouse moves of the same press do not try again.
    DragHandle plain;
    plain.setBounds (0, 0, 240, 46);
    plain.dragFile = result;

    const juce::Point<float> start { 20.0f, 20.0f };
    plain.mouseDrag (uitest::mouseEvent (plain, start + juce::Point<float> (10.0f, 0.0f), start));
    EXPECT_TRUE (plain.dragging) << "blocked until the release";
    plain.mouseUp (uitest::mouseEvent (plain, start, start));
    EXPECT_FALSE (plain.dragging);
}
