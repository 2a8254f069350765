#pragma once

#include "ui/ClickableSurface.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

// Helpers for the interface tests: JUCE's GUI side without a display,
// snapshots written as PNG files for a person to look at, pixel checks and
// synthetic mouse events.
namespace uitest
{
    class GuiTest : public ::testing::Test
    {
    protected:
        juce::ScopedJuceInitialiser_GUI gui;
    };

    inline juce::File outputFolder()
    {
        auto folder = juce::File (VELDRA_TEST_OUTPUT_DIR).getChildFile ("ui");
        folder.createDirectory();
        return folder;
    }

    inline void savePng (const juce::Image& image, const juce::String& name)
    {
        const auto file = outputFolder().getChildFile (name + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (image, out));
    }

    // The component painted over the panel background at 1:1, as it would
    // sit in the editor, and saved as name.png.
    inline juce::Image snapshot (juce::Component& component, const juce::String& name)
    {
        const auto painted = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
        juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
        {
            juce::Graphics g (image);
            g.fillAll (Theme::background);
            g.drawImageAt (painted, 0, 0);
        }
        savePng (image, name);
        return image;
    }

    // An image painted by a function over the panel background.
    inline juce::Image paintImage (int width, int height, const std::function<void (juce::Graphics&)>& painter,
                                   juce::Colour backgroundColour = Theme::background)
    {
        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        g.fillAll (backgroundColour);
        painter (g);
        return image;
    }

    inline int channelDistance (juce::Colour a, juce::Colour b)
    {
        return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()),
                           std::abs ((int) a.getGreen() - (int) b.getGreen()),
                           std::abs ((int) a.getBlue() - (int) b.getBlue()));
    }

    inline ::testing::AssertionResult colourNear (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        if (channelDistance (actual, expected) <= tolerance)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "colour " << actual.toDisplayString (false)
                                             << " is not within " << tolerance << " of "
                                             << expected.toDisplayString (false);
    }

    // Pixels of a region whose colour lies within tolerance of a colour.
    inline int countPixelsNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
    {
        int count = 0;
        area = area.getIntersection (image.getBounds());

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (channelDistance (image.getPixelAt (x, y), colour) <= tolerance)
                    ++count;

        return count;
    }

    inline juce::MouseEvent mouseEvent (juce::Component& component, juce::Point<float> position,
                                        juce::Point<float> downPosition,
                                        juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                                 juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                 juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                                 juce::MouseInputSource::defaultTiltY, &component, &component, now, downPosition,
                                 now, 1, position != downPosition);
    }

    // A press at one point released at another, with the given buttons held.
    struct ReleaseCase
    {
        const char* name;
        juce::Point<float> release;
        juce::ModifierKeys mods;
        bool clicks;
    };

    // Presses the surface at down and releases it at each case's point: it
    // shows pressed in between, not after, and clicks once or not at all as
    // the case says. Last, a release with no onClick set must do nothing.
    inline void expectClicksOnRelease (ClickableSurface& surface, juce::Point<float> down,
                                       std::initializer_list<ReleaseCase> cases)
    {
        for (const auto& c : cases)
        {
            int clicks = 0;
            surface.onClick = [&] { ++clicks; };

            surface.mouseDown (mouseEvent (surface, down, down, c.mods));
            EXPECT_TRUE (surface.pressed) << c.name;
            surface.mouseUp (mouseEvent (surface, c.release, down, c.mods));

            EXPECT_FALSE (surface.pressed) << c.name;
            EXPECT_EQ (clicks, c.clicks ? 1 : 0) << c.name;
        }

        surface.onClick = nullptr;
        surface.mouseUp (mouseEvent (surface, down, down));
    }

    // Counts the repaints a component asks for. JUCE hands every repaint of a
    // visible component to its cached image first, even with no window. The
    // component owns the counter.
    class RepaintCounter : public juce::CachedComponentImage
    {
    public:
        static RepaintCounter& attachTo (juce::Component& component)
        {
            auto* counter = new RepaintCounter();
            component.setVisible (true);
            component.setCachedComponentImage (counter);
            counter->count = 0;
            return *counter;
        }

        void paint (juce::Graphics&) override {}
        bool invalidateAll() override                           { ++count; return true; }
        bool invalidate (const juce::Rectangle<int>&) override  { ++count; return true; }
        void releaseResources() override {}

        int count = 0;

    private:
        RepaintCounter() = default;
    };
}
