/*
 * Tests a button that shows states, icons and a progress ring, covering its state changes, mouse
 * clicks, path geometry and painted pixels. Most painting tests write the button's public fields
 * directly, render it to an image through the fixture and compare pixel colours with thresholds.
 * Ring positions are fractions of the outline counted clockwise from the top centre, and the
 * fixture converts them to path positions or to an animation time. The fixed pixel coordinates
 * hold for a button of 250 by 222, so a change of that size or of the layout means recalculating
 * them.
 */
#include "ui/EnhanceButton.h"

#include "ui/Theme.h"
#include "UiTestSupport.h"

#include <cmath>

using uitest::colourNear;

namespace
{
    class EnhanceButtonTest : public uitest::GuiTest
    {
    protected:
        // The size is part of the tests' arithmetic: 125, used as the horizontal centre
        // throughout, is half of this width.
        EnhanceButtonTest() { button.setBounds (0, 0, 250, 222); }

        // Sets just these three fields before rendering. The phase, flash, hover and pressed
        // values stay as the test left them, so they must be set before the call and carry over
        // into the next shot.
        juce::Image shoot (int state, float progress, const juce::String& text, const juce::String& name)
        {
            button.state = state;
            button.progress = progress;
            button.text = text;
            return uitest::snapshot (button, "enhance-button-" + name);
        }

        // Where the top centre lies on the ring's outline, as a fraction of it.
        float topCentreFraction() const
        {
            // The outline starts on the flat top edge, left of the centre, and runs to the right.
            // The horizontal gap from its start to x = 125 is therefore also the distance along
            // the path, and dividing by the length gives the fraction.
            const auto ring = EnhanceButton::ringPath (button.getLocalBounds().toFloat());
            return (125.0f - ring.getPointAlongPath (0.0f).x) / ring.getLength();
        }

        // The pixel on the ring path at a fraction of its outline, measured
        // from the top centre clockwise.
        juce::Colour ringPixel (const juce::Image& image, float fractionFromTop) const
        {
            const auto ring = EnhanceButton::ringPath (button.getLocalBounds().toFloat());
            const auto length = ring.getLength();
            // The sum can pass 1 because the path starts before the top centre, so fmod brings it
            // back to the start of the outline. Without it, a fraction such as 0.985 could ask for
            // a point beyond the path's end.
            const auto point = ring.getPointAlongPath (std::fmod (topCentreFraction() + fractionFromTop, 1.0f) * length);
            return image.getPixelAt ((int) std::floor (point.x), (int) std::floor (point.y));
        }

        // The animation time at which the white sweep starts at a fraction of
        // the outline from the top centre (one lap takes 1 / 0.45 s).
        double phaseWithSweepAt (float fractionFromTop) const
        {
            // Inverts the sweep's motion: at 0.45 laps per second, a path fraction of 0.45 is
            // reached at time 1.0. The wrap keeps the result within the first lap.
            return std::fmod (topCentreFraction() + fractionFromTop, 1.0f) / 0.45;
        }

        // GoogleTest builds a new fixture for each test, so flags left set here don't reach the
        // next test. As a member of the derived class, the button is created after the GuiTest
        // base and destroyed before it.
        EnhanceButton button;
    };

    // The green limit is what tells the ring from the white sweep, whose red channel is high as
    // well.
    bool isRingRed (juce::Colour c)   { return c.getRed() > 230 && c.getGreen() < 90; }
    // A low red channel rules out both the lit ring and the white sweep.
    bool isTrackOnly (juce::Colour c) { return c.getRed() < 120; }
}

//==============================================================================
TEST_F (EnhanceButtonTest, SetStateRepaintsOnlyForVisibleChangesAndFlashesOnCompletion)
{
    // The "from" values are written straight into the fields, the "to" values go through setState,
    // and the last three members are the expected results.
    struct Case
    {
        const char* name;
        int fromState; float fromProgress; const char* fromText;
        int toState; float toProgress; const char* toText;
        bool repaints; float flash; float storedProgress;
    };

    // The first two rows bracket the smallest progress change that counts: 0.0004 is ignored and
    // must not even be stored, while 0.001 is stored and repainted. The flash is expected only
    // when working turns into done, not when ready jumps there directly.
    const Case cases[] {
        { "progress moves by 0.0004",      EnhanceButton::working, 0.5f, "Enhancing", EnhanceButton::working, 0.5004f, "Enhancing", false, 0.0f, 0.5f },
        { "progress moves by 0.001",       EnhanceButton::working, 0.5f, "Enhancing", EnhanceButton::working, 0.501f,  "Enhancing", true,  0.0f, 0.501f },
        { "progress moves back by 0.001",  EnhanceButton::working, 0.5f, "Enhancing", EnhanceButton::working, 0.499f,  "Enhancing", true,  0.0f, 0.499f },
        { "stage text changes",            EnhanceButton::working, 0.5f, "Analysing", EnhanceButton::working, 0.5f,    "Learning noise", true, 0.0f, 0.5f },
        { "working to done",               EnhanceButton::working, 1.0f, "Enhanced",  EnhanceButton::done,    1.0f,    "Enhanced",  true,  1.2f, 1.0f },
        { "ready straight to done",        EnhanceButton::ready,   0.0f, "",          EnhanceButton::done,    1.0f,    "",          true,  0.0f, 1.0f },
        { "done stays done",               EnhanceButton::done,    1.0f, "",          EnhanceButton::done,    1.0f,    "",          false, 0.0f, 1.0f },
        { "idle button stays idle",        EnhanceButton::ready,   0.0f, "",          EnhanceButton::ready,   0.0f,    "",          false, 0.0f, 0.0f },
        { "file loaded",                   EnhanceButton::noFile,  0.0f, "",          EnhanceButton::ready,   0.0f,    "",          true,  0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        // A new button for each case keeps the flash of one row from showing up in the next.
        EnhanceButton b;
        b.setSize (250, 222);
        b.state = c.fromState;
        b.progress = c.fromProgress;
        b.text = c.fromText;
        // Attached after the setup, so that repaints caused by setSize aren't counted as the work
        // of setState.
        auto& repaints = uitest::RepaintCounter::attachTo (b);

        b.setState (c.toState, c.toProgress, c.toText);

        EXPECT_EQ (repaints.count > 0, c.repaints) << c.name;
        EXPECT_FLOAT_EQ (b.flash, c.flash) << c.name;
        EXPECT_FLOAT_EQ (b.progress, c.storedProgress) << c.name;
        EXPECT_EQ (b.state, c.toState) << c.name;
    }
}

TEST_F (EnhanceButtonTest, ClicksOnlyWhenReleasedInsideWithAnyButton)
{
    // Column 249 and row 221 are the last ones inside, so (249.4, 221.4) still clicks, whereas x =
    // 250 is already one past the right edge.
    uitest::expectClicksOnRelease (button, { 120.0f, 100.0f }, {
        { "released inside",                { 120.0f, 100.0f }, juce::ModifierKeys::leftButtonModifier,  true },
        { "released inside, right button",  { 10.0f, 10.0f },   juce::ModifierKeys::rightButtonModifier, true },
        { "released on the last pixel",     { 249.4f, 221.4f }, juce::ModifierKeys::leftButtonModifier,  true },
        { "dragged out to the right",       { 250.0f, 100.0f }, juce::ModifierKeys::leftButtonModifier,  false },
        { "dragged out above",              { 120.0f, -3.0f },  juce::ModifierKeys::leftButtonModifier,  false },
    });
}

TEST_F (EnhanceButtonTest, PathSectionFollowsTheOutlineAndWrapsAroundItsStart)
{
    const auto ring = EnhanceButton::ringPath ({ 0.0f, 0.0f, 250.0f, 222.0f });
    const auto length = ring.getLength();
    const auto pointAt = [&] (float fraction) { return ring.getPointAlongPath (fraction * length); };

    // An empty path, a section of no length and an end before the start must all give an empty
    // path.
    EXPECT_TRUE (pathSection ({}, 0.0f, 0.5f, 40).isEmpty());
    EXPECT_TRUE (pathSection (ring, 0.5f, 0.5f, 40).isEmpty());
    EXPECT_TRUE (pathSection (ring, 0.6f, 0.5f, 40).isEmpty());

    // A sweep starting at 0.95 runs past the end and continues to 0.04.
    const auto sweep = pathSection (ring, 0.95f, 1.04f, 40);
    juce::Path::Iterator it (sweep);
    std::vector<juce::Point<float>> points;

    while (it.next())
        points.push_back ({ it.x1, it.y1 });

    // 40 steps need 41 points, one element each, so a closing element would break the count. This
    // has to be an ASSERT, since the lines below index into the vector.
    ASSERT_EQ (points.size(), 41u);
    EXPECT_LT (points.front().getDistanceFrom (pointAt (0.95f)), 0.5f);
    EXPECT_LT (points.back().getDistanceFrom (pointAt (0.04f)), 0.5f);
    // Point 30 lies at 0.95 + 0.09 * 30 / 40 = 1.0175, which is 0.0175 after the wrap. It proves
    // that the points beyond the outline's start are placed correctly, not just the last one.
    EXPECT_LT (points[30].getDistanceFrom (pointAt (0.0175f)), 0.5f);

    // A full lap closes on itself.
    const auto lap = pathSection (ring, 0.3f, 1.3f, 160);
    EXPECT_LT (lap.getPointAlongPath (0.0f).getDistanceFrom (lap.getPointAlongPath (lap.getLength())), 0.5f);
}

//==============================================================================
TEST_F (EnhanceButtonTest, ProgressRingGrowsClockwiseFromTheTopCentre)
{
    struct Case { float progress; const char* name; };
    const Case cases[] { { 0.0f, "0" }, { 0.25f, "25" }, { 0.5f, "50" }, { 0.75f, "75" }, { 1.0f, "100" } };

    for (const auto& c : cases)
    {
        // Keep the white sweep clear of the points checked below.
        button.phase = phaseWithSweepAt (c.progress + 0.35f);
        const auto image = shoot (EnhanceButton::working, c.progress, "Enhancing", "working-" + juce::String (c.name));

        // Just inside the ring's end it is lit; a little past it only the track shows.
        if (c.progress > 0.0f)
        {
            EXPECT_TRUE (isRingRed (ringPixel (image, 0.9f * c.progress))) << c.progress;
            EXPECT_TRUE (isRingRed (ringPixel (image, 0.02f))) << c.progress;
        }

        if (c.progress < 1.0f)
        {
            // The gap of 0.08 leaves room for the ring's end: at progress 0.25 the lit sample is
            // at 0.225 and this one at 0.33. The sample at 0.985 catches a ring that starts at the
            // outline's own start, left of the top centre.
            EXPECT_TRUE (isTrackOnly (ringPixel (image, c.progress + 0.08f))) << c.progress;
            EXPECT_TRUE (isTrackOnly (ringPixel (image, 0.985f))) << c.progress << " (just left of the top centre)";
        }
        else
        {
            EXPECT_TRUE (isRingRed (ringPixel (image, 0.985f))) << "a full ring closes at the top centre";
        }
    }
}

TEST_F (EnhanceButtonTest, StatesShowTheirIconsInTheirColours)
{
    // Bar 3 of the waveform icon (34 high) at x = cx - 52 + 30, centred on y = 76.
    const auto waveBar = juce::Point<int> (125 - 52 + 30 + 2, 76);

    const auto noFile = shoot (EnhanceButton::noFile, 0.0f, {}, "no-file");
    const auto ready = shoot (EnhanceButton::ready, 0.0f, {}, "ready");

    EXPECT_TRUE (colourNear (ready.getPixelAt (waveBar.x, waveBar.y), EnhanceButton::enhanceRed, 24));
    const auto dimBar = noFile.getPixelAt (waveBar.x, waveBar.y);
    // Low red alone would also fit a dark red, so the next check requires red and blue to be
    // nearly equal.
    EXPECT_LT (dimBar.getRed(), 90);
    EXPECT_LT (std::abs ((int) dimBar.getRed() - (int) dimBar.getBlue()), 20) << "grey, not red";

    // The title: white when ready, dim without a file.
    const auto titleArea = juce::Rectangle<int> (36, 106, 178, 44);
    // The tolerances differ on purpose: a narrow 16 demands nearly pure white when ready, and a
    // wide 40 rejects even slightly dimmed white when there is no file.
    EXPECT_GT (uitest::countPixelsNear (ready, titleArea, juce::Colours::white, 16), 40);
    EXPECT_EQ (uitest::countPixelsNear (noFile, titleArea, juce::Colours::white, 40), 0);

    // These two shots exercise painting with the flags set and check no pixels. Hover stays on for
    // the second, so it shows a button both hovered and pressed.
    button.hover = true;
    shoot (EnhanceButton::ready, 0.0f, {}, "ready-hover");
    button.pressed = true;
    shoot (EnhanceButton::ready, 0.0f, {}, "ready-pressed");
}

TEST_F (EnhanceButtonTest, DoneShowsAGreenTickAndTheFlashLightsTheFace)
{
    // The tick's corner at (cx - 6, top + 61) with the content top at 36.
    const auto tickCorner = juce::Point<int> (125 - 6, 36 + 61);

    button.flash = 0.0f;
    const auto done = shoot (EnhanceButton::done, 1.0f, {}, "done");
    EXPECT_TRUE (colourNear (done.getPixelAt (tickCorner.x, tickCorner.y), Theme::accent, 6));

    // 1.2 is the value setState gives the flash on completion, so this is the flash at its start.
    button.flash = 1.2f;
    const auto flashing = shoot (EnhanceButton::done, 1.0f, {}, "done-flash");

    // A spot in the lower left, away from the tick. The three shots differ only in the flash
    // value, so a change in green here comes from the flash.
    const auto face = juce::Point<int> (40, 180);
    EXPECT_GT (flashing.getPixelAt (face.x, face.y).getGreen(), done.getPixelAt (face.x, face.y).getGreen() + 40);

    button.flash = 0.1f;
    const auto fading = shoot (EnhanceButton::done, 1.0f, {}, "done-flash-fading");
    EXPECT_LT (fading.getPixelAt (face.x, face.y).getGreen(), flashing.getPixelAt (face.x, face.y).getGreen() - 20);
}

TEST_F (EnhanceButtonTest, TinyButtonsStillPaint)
{
    for (const auto state : { EnhanceButton::noFile, EnhanceButton::ready, EnhanceButton::working, EnhanceButton::done })
    {
        // Covers a small square, a narrow but tall shape and a single pixel, where subtracting
        // fixed margins could leave no room. The main point is that painting completes in every
        // state.
        for (const auto size : { juce::Point<int> (40, 40), juce::Point<int> (71, 300), juce::Point<int> (1, 1) })
        {
            button.setSize (size.x, size.y);
            button.state = state;
            button.progress = 0.5f;
            button.phase = 0.7;
            // At scale 1 the image has the component's own size, which the width check relies on.
            const auto image = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
            EXPECT_EQ (image.getWidth(), size.x);
        }
    }

    button.setSize (60, 60);
    shoot (EnhanceButton::working, 0.5f, "Enhancing", "tiny-working");
}
