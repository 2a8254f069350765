/*
 * Checks a row of buttons bound to a choice parameter of a real processor, in both directions.
 * Host changes go in through setTargetFromHost and are read back from the buttons with toggles;
 * clicks go in at the buttons and are read back with targetIndex, while HostSpy counts the
 * gestures and value changes a host would see. Posted clicks and changes from another thread
 * arrive by message, so those tests run the message loop before they look. The rest covers labels,
 * layout, an unknown parameter and the accent colour.
 */
#include "ui/ChoiceRow.h"

#include "processor/VeldraAudioProcessor.h"
#include "ui/ThemeLookAndFeel.h"
#include "UiTestSupport.h"

#include <thread>

namespace
{
    // Counts what reaches the host from the processor's parameters.
    struct HostSpy : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++changes; }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestureBegins; }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++gestureEnds; }

        // Plain ints will do although listeners run on the thread that sets the parameter: the
        // test that uses a second thread joins it and reads none of these counts.
        int changes = 0, gestureBegins = 0, gestureEnds = 0;
    };

    class ChoiceRowTest : public uitest::GuiTest
    {
    protected:
        ChoiceRowTest()
        {
            row.setBounds (0, 0, 612, 34);
            // The members are already built here, so whatever the processor reports while the row
            // attaches itself is not counted.
            processor.addListener (&spy);
        }

        // The processor keeps a plain pointer to the spy, and the spy, declared later, is
        // destroyed first, so it has to leave the list before that.
        ~ChoiceRowTest() override { processor.removeListener (&spy); }

        juce::RangedAudioParameter& target() { return *processor.apvts.getParameter ("target"); }

        // The parameter holds a normalised value: of three choices, index 1 is 0.5. Rounding keeps
        // a float just under 2 from being cut down to 1.
        int targetIndex() { return (int) std::round (target().convertFrom0to1 (target().getValue())); }

        void setTargetFromHost (int index) { target().setValueNotifyingHost (target().convertTo0to1 ((float) index)); }

        std::vector<bool> toggles() const
        {
            std::vector<bool> states;
            for (auto* button : row.buttons)
                states.push_back (button->getToggleState());
            return states;
        }

        // Runs the message loop until the condition holds or twenty seconds
        // pass by the clock (a busy machine may take that long to deliver).
        static bool dispatchUntil (const std::function<bool()>& condition)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + 20000;

            while (! condition() && juce::Time::getMillisecondCounter() < deadline)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

            // Asked once more, so a change delivered by the last slice of the loop still counts.
            return condition();
        }

        VeldraAudioProcessor processor;
        HostSpy spy;
        // Built after the processor it refers to and destroyed before it. Three buttons of 92 with
        // two gaps of 10 make a block 296 wide.
        ChoiceRow row { processor, "target", { "0db", "-3db", "-6db" }, 92, 10 };
    };

    std::vector<bool> onlySelected (int index)
    {
        std::vector<bool> states (3, false);
        states[(size_t) index] = true;
        return states;
    }
}

//==============================================================================
TEST_F (ChoiceRowTest, OneButtonPerChoiceWithLabelsThenChoiceNames)
{
    ASSERT_EQ (row.buttons.size(), 3);
    EXPECT_EQ (row.buttons[0]->getButtonText(), "0db");
    EXPECT_EQ (row.buttons[2]->getButtonText(), "-6db");

    ChoiceRow shortLabels (processor, "oversampling", { "Normal" }, 92, 10);
    ASSERT_EQ (shortLabels.buttons.size(), 3);
    EXPECT_EQ (shortLabels.buttons[0]->getButtonText(), "Normal");
    EXPECT_EQ (shortLabels.buttons[1]->getButtonText(), "HQ");
    EXPECT_EQ (shortLabels.buttons[2]->getButtonText(), "Ultra");

    for (auto* button : row.buttons)
    {
        EXPECT_FALSE (button->getClickingTogglesState());
        EXPECT_TRUE (button->isVisible());
    }
}

TEST_F (ChoiceRowTest, ShowsTheCurrentChoiceAtOnce)
{
    EXPECT_EQ (toggles(), onlySelected (1)) << "target defaults to -3 dB";

    ChoiceRow quality (processor, "oversampling", {}, 92, 10);
    std::vector<bool> states;
    for (auto* button : quality.buttons)
        states.push_back (button->getToggleState());
    EXPECT_EQ (states, onlySelected (2)) << "quality defaults to Ultra";
}

TEST_F (ChoiceRowTest, FollowsTheParameterWhenTheHostChangesIt)
{
    // The parameter starts at 1, so each step is a real change.
    for (const auto index : { 0, 2, 1, 2 })
    {
        setTargetFromHost (index);
        EXPECT_EQ (toggles(), onlySelected (index)) << index;
    }

    // A program change sets the target through the host path too.
    processor.setCurrentProgram (1);
    EXPECT_EQ (toggles(), onlySelected (0));

    // Automation arrives on another thread; the toggles follow on the message thread.
    std::thread automation ([this] { setTargetFromHost (2); });
    // After the join the parameter already holds 2; what is still to come is the message that
    // updates the buttons.
    automation.join();
    EXPECT_TRUE (dispatchUntil ([this] { return toggles() == onlySelected (2); }));
}

TEST_F (ChoiceRowTest, AClickSelectsItsChoiceAsOneHostGesture)
{
    // triggerClick posts the click as a message, so nothing happens until the loop runs.
    row.buttons[2]->triggerClick();
    ASSERT_TRUE (dispatchUntil ([this] { return targetIndex() == 2; }));

    EXPECT_EQ (spy.gestureBegins, 1);
    EXPECT_EQ (spy.gestureEnds, 1);
    EXPECT_GE (spy.changes, 1);
    EXPECT_EQ (toggles(), onlySelected (2));

    row.buttons[0]->triggerClick();
    ASSERT_TRUE (dispatchUntil ([this] { return targetIndex() == 0; }));
    EXPECT_EQ (spy.gestureBegins, 2);
    EXPECT_EQ (spy.gestureEnds, 2);
    EXPECT_EQ (toggles(), onlySelected (0));
}

TEST_F (ChoiceRowTest, ClickingTheSelectedChoiceSendsNothing)
{
    row.onChoiceClicked (1);
    row.buttons[1]->triggerClick();
    // When nothing should happen there is no condition to wait for, so the loop gets a fixed 30 ms
    // to deliver the click.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (30);

    EXPECT_EQ (spy.gestureBegins, 0);
    EXPECT_EQ (spy.changes, 0);
    EXPECT_EQ (toggles(), onlySelected (1)) << "the clicked button did not toggle itself off";
}

TEST_F (ChoiceRowTest, ButtonsAreCentredAsABlock)
{
    // At 612 wide the block of 296 leaves 316, and half of that is 158. At 295 the rest is -1, and
    // -1 / 2 is 0; at 294 it is -2, which gives -1. Without gaps the block is 276, so x is 168.
    struct Case { int width; int gap; int firstX; };
    // Too narrow a row overhangs on both sides; odd overhangs truncate toward zero.
    const Case cases[] { { 612, 10, 158 }, { 300, 10, 2 }, { 295, 10, 0 }, { 294, 10, -1 }, { 612, 0, 168 } };

    for (const auto& c : cases)
    {
        row.gap = c.gap;
        row.setBounds (0, 0, c.width, 28);
        row.resized();

        for (int k = 0; k < 3; ++k)
            EXPECT_EQ (row.buttons[k]->getBounds(), juce::Rectangle<int> (c.firstX + k * (92 + c.gap), 0, 92, 28))
                << c.width << " wide, button " << k;
    }
}

TEST_F (ChoiceRowTest, AnUnknownParameterLeavesAnEmptyUnboundRow)
{
    ChoiceRow empty (processor, "no such parameter", { "a", "b" }, 92, 10);
    empty.setBounds (0, 0, 612, 34);
    EXPECT_EQ (empty.buttons.size(), 0);
    EXPECT_EQ (empty.attachment, nullptr);

    // With no attachment to set a value through, the click has to end before it uses one.
    empty.onChoiceClicked (0);
    EXPECT_EQ (spy.changes, 0);
}

TEST_F (ChoiceRowTest, TheSelectedChoiceIsDrawnInTheAccentColour)
{
    Theme::LookAndFeel lf;
    row.setLookAndFeel (&lf);

    for (const auto selected : { 0, 1, 2 })
    {
        setTargetFromHost (selected);
        const auto image = uitest::snapshot (row, "choice-row-target-" + juce::String (selected));

        for (int k = 0; k < 3; ++k)
        {
            // The label and the outline of the selected button are accent green;
            // the others have none of it.
            const auto accentPixels = uitest::countPixelsNear (image, row.buttons[k]->getBounds(), Theme::accent, 40);

            if (k == selected)
                EXPECT_GT (accentPixels, 40) << "selected " << selected;
            else
                EXPECT_EQ (accentPixels, 0) << "selected " << selected << ", button " << k;
        }
    }

    // lf ends with this function while row belongs to the fixture, so the row has to let go of it
    // first.
    row.setLookAndFeel (nullptr);
}
