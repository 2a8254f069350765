#pragma once

#include "ui/Theme.h"

namespace Theme
{
    // Applies the theme to the JUCE components the interface does not paint
    // itself: text buttons, tooltips, the corner resizer, popup menus, alert
    // windows, text editors, toggle buttons, labels, scroll bars and rotary
    // sliders. Every default-font text is drawn in Rajdhani; disabled buttons
    // are drawn faded.
    class LookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        LookAndFeel();
        ~LookAndFeel() override;

        juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;

        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&,
                             bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
        void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                                bool isSeparator, bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                const juce::String& text, const juce::String& shortcutKeyText,
                                const juce::Drawable* icon, const juce::Colour* textColour) override;
        juce::Font getPopupMenuFont() override;

        void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height,
                               float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                               juce::Slider&) override;

        // The tooltip box is sized for the text as drawTooltip lays it out
        // (15-pixel Rajdhani Medium, at most three lines), so tips show at
        // their real size.
        juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> screenPos,
                                               juce::Rectangle<int> parentArea) override;
        void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

        // The size of the box for a tip: the fewest lines, then the narrowest
        // box that shows the text whole at its full size.
        static juce::Point<int> tooltipSize (const juce::String& tipText);

        void drawCornerResizer (juce::Graphics&, int w, int h, bool isMouseOver, bool isMouseDragging) override;

    protected:
        // The typefaces this look-and-feel draws with: the process's embedded
        // set, unless a subclass supplies another.
        virtual const EmbeddedFonts& embeddedFonts() const;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LookAndFeel)
    };
}
