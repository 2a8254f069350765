#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// One look for the whole interface: a dark, slightly green-tinted panel style
// with a bright green accent and an amber warning colour, five embedded
// typefaces and the painters every panel-like component uses.
namespace Theme
{
    //==========================================================================
    // Palette
    inline const juce::Colour background  { 0xff050607 };
    inline const juce::Colour panelTop    { 0xff0e1113 };
    inline const juce::Colour panelBottom { 0xff050607 };
    inline const juce::Colour accent      { 0xff39ff6a };
    inline const juce::Colour accentMid   { 0xff1f9a47 };
    inline const juce::Colour accentDark  { 0xff0f3a20 };
    inline const juce::Colour text        { 0xffc9d3d8 };
    inline const juce::Colour textDim     { 0xff76838b };
    inline const juce::Colour textBright  { 0xffe9eef2 };
    inline const juce::Colour warning     { 0xffffb020 };

    //==========================================================================
    // Embedded fonts

    // The typefaces made from the fonts compiled into the program. A slot is
    // null when its data could not be turned into a typeface.
    struct EmbeddedFonts
    {
        juce::Typeface::Ptr light;      // Rajdhani Light
        juce::Typeface::Ptr medium;     // Rajdhani Medium
        juce::Typeface::Ptr semiBold;   // Rajdhani SemiBold
        juce::Typeface::Ptr display;    // Orbitron
        juce::Typeface::Ptr title;      // Unbounded Black
    };

    // The process's one set, made on the first call from any thread and kept
    // until the process ends.
    const EmbeddedFonts& getEmbeddedFonts();

    // True when the data starts like a TrueType/OpenType font whose table
    // directory lies inside the data and which has a character map. JUCE's
    // Linux font loader dereferences a null face for anything else.
    bool isUsableFontData (const void* data, size_t size);

    // A typeface made from font file data, or null when the data is not a
    // usable font.
    juce::Typeface::Ptr createTypeface (const void* data, size_t size);

    // The Rajdhani slot for a weight: 0 or less Light, 1 Medium, 2 or more
    // SemiBold. Null when that slot is empty.
    juce::Typeface::Ptr rajdhaniTypeface (const EmbeddedFonts& fonts, int weight);

    juce::Font font (float height, int weight);
    juce::Font displayFont (float height);
    juce::Font titleFont (float height);

    // The same, drawn from a given set of typefaces.
    juce::Font font (const EmbeddedFonts& fonts, float height, int weight);
    juce::Font displayFont (const EmbeddedFonts& fonts, float height);
    juce::Font titleFont (const EmbeddedFonts& fonts, float height);

    //==========================================================================
    // Painters

    // A raised dark panel: gradient body, optional gloss, outline, edges.
    void drawPanel (juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius, bool glossy);

    // The glass sheen of a panel; strength scales every alpha.
    void drawGloss (juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius, float strength);

    // A glowing outline: two wide translucent strokes under the line itself.
    void strokeGlow (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float width);

    // Paints through a cached image at the device's pixel size: painter
    // draws the area (moved to 0, 0) into the cache only when the cache is
    // empty or that size changed, and the image is then drawn over the area.
    void drawCached (juce::Graphics& g, juce::Image& cache, juce::Rectangle<int> area,
                     const std::function<void (juce::Graphics&, juce::Rectangle<float>)>& painter);

    // A level in dB as text: "-inf" for silence, "+" before positive values.
    juce::String formatDb (float value, int decimals);

    class LookAndFeel;
}
