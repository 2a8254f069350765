#include "ui/DragHandle.h"

#include "ui/Theme.h"
#include "UiTestSupport.h"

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
            handle.mouseDrag (uitest::mouseEvent (handle, start + juce::Point<float> (dx, dy), start));
        }

        void release()
        {
            handle.mouseUp (uitest::mouseEvent (handle, { 20.0f, 20.0f }, { 20.0f, 20.0f }));
        }

        juce::File folder = juce::File (VELDRA_TEST_OUTPUT_DIR).getChildFile ("ui")
                                .getChildFile (juce::Uuid().toString());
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
        release();
        EXPECT_FALSE (handle.dragging) << c.name;
    }

    handle.drags.clear();
    dragBy (10.0f, 0.0f);
    ASSERT_EQ (handle.drags.size(), 1u);
    EXPECT_EQ (handle.drags[0], juce::StringArray (result.getFullPathName()));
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
    result.deleteFile();
    dragBy (20.0f, 0.0f);
    EXPECT_TRUE (handle.drags.empty());
    EXPECT_FALSE (handle.dragging);

    handle.dragFile = folder; // a folder is not a file either
    dragBy (20.0f, 0.0f);
    EXPECT_TRUE (handle.drags.empty());
}

TEST_F (DragHandleTest, GripTitleAndFileName)
{
    const auto normal = uitest::snapshot (handle, "drag-handle");
    handle.hover = true;
    const auto hover = uitest::snapshot (handle, "drag-handle-hover");

    // A grip dot: the 3 x 3 square at (bx + 12, by + bh / 2 - 8).
    EXPECT_TRUE (colourNear (normal.getPixelAt (14, 16), Theme::accent, 12));
    EXPECT_GT (hover.getPixelAt (120, 40).getGreen(), normal.getPixelAt (120, 40).getGreen());

    const auto title = juce::Rectangle<int> (33, 1, 199, 24);
    const auto name = juce::Rectangle<int> (33, 26, 199, 19);
    EXPECT_GT (uitest::countPixelsNear (normal, title, Theme::accent, 30), 40);
    EXPECT_GT (uitest::countPixelsNear (normal, name, Theme::textDim, 40), 20);
    EXPECT_EQ (uitest::countPixelsNear (normal, name, Theme::accent, 40), 0);
}

TEST_F (DragHandleTest, WithoutAWindowTheSystemDragIsRefusedQuietly)
{
    DragHandle plain;
    plain.setBounds (0, 0, 240, 46);
    plain.dragFile = result;

    const juce::Point<float> start { 20.0f, 20.0f };
    plain.mouseDrag (uitest::mouseEvent (plain, start + juce::Point<float> (10.0f, 0.0f), start));
    EXPECT_TRUE (plain.dragging) << "blocked until the release";
    plain.mouseUp (uitest::mouseEvent (plain, start, start));
    EXPECT_FALSE (plain.dragging);
}
