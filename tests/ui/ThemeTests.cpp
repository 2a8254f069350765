/*
 * Checks the theme's building blocks: embedded fonts and their fallbacks, the test that raw bytes
 * must pass before they become a typeface, the panel, gloss and glow painting, and the text form
 * of levels. Fallbacks are tested by passing a changed copy of the font set to the overloads that
 * take one, so the set shared by the process stays whole. Damaged fonts are made by the small byte
 * helpers from one real embedded font. The painting tests draw on a plain image and compare single
 * pixels, placed where only one layer of the drawing can be seen.
 */
#include "ui/Theme.h"

#include "BinaryData.h"
#include "UiTestSupport.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using uitest::colourNear;

namespace
{
    class ThemeTest : public uitest::GuiTest {};

    // Copies the bytes, because the tests cut and alter them and the embedded data is constant.
    std::vector<uint8_t> bytesOf (const char* data, int size)
    {
        return std::vector<uint8_t> (reinterpret_cast<const uint8_t*> (data),
                                     reinterpret_cast<const uint8_t*> (data) + size);
    }

    std::vector<uint8_t> rajdhaniMediumBytes()
    {
        return bytesOf (BinaryData::RajdhaniMedium_ttf, BinaryData::RajdhaniMedium_ttfSize);
    }

    // The same font with its character map table renamed, so it has none.
    std::vector<uint8_t> withoutCharacterMap (std::vector<uint8_t> font)
    {
        // The table count is a big-endian 16-bit number at byte 4. The directory follows the
        // 12-byte header with 16 bytes per table, each record starting with its four-letter tag:
        // record 2 starts at 12 + 32 = 44. The helper expects a whole font, since it follows this
        // count without checking the size.
        const int numTables = (font[4] << 8) | font[5];

        for (int i = 0; i < numTables; ++i)
        {
            auto* tag = font.data() + 12 + 16 * i;

            if (std::memcmp (tag, "cmap", 4) == 0)
                tag[0] = 'x';
        }

        return font;
    }

    std::vector<uint8_t> truncated (std::vector<uint8_t> data, size_t size)
    {
        data.resize (size);
        return data;
    }

    // The terminating zero is left out, so the data holds the words only.
    std::vector<uint8_t> bytesOfText (const char* text)
    {
        return std::vector<uint8_t> (text, text + std::strlen (text));
    }
}

//==============================================================================
TEST_F (ThemeTest, EveryEmbeddedFontLoadsWithItsFamilyAndStyle)
{
    const auto& fonts = Theme::getEmbeddedFonts();

    struct Case { juce::Typeface::Ptr typeface; const char* family; const char* style; };
    const Case cases[] {
        { fonts.light,    "Rajdhani",  "Light" },
        { fonts.medium,   "Rajdhani",  "Medium" },
        { fonts.semiBold, "Rajdhani",  "SemiBold" },
        { fonts.display,  "Orbitron",  "Regular" },
        { fonts.title,    "Unbounded", "Black" },
    };

    for (const auto& c : cases)
    {
        // An assertion, not an expectation, because the next lines follow the pointer.
        ASSERT_NE (c.typeface, nullptr) << c.family << " " << c.style;
        EXPECT_EQ (c.typeface->getName(), c.family);
        EXPECT_EQ (c.typeface->getStyle(), c.style);
    }

    // Comparing addresses shows that a second call returns the same object and not an equal copy.
    EXPECT_EQ (&Theme::getEmbeddedFonts(), &fonts) << "one set per process";
}

TEST_F (ThemeTest, FontWeightPicksRajdhaniLightMediumOrSemiBold)
{
    const auto& fonts = Theme::getEmbeddedFonts();

    struct Case { int weight; juce::Typeface::Ptr expected; };
    // Weights outside the range 0 to 2 are clamped to its ends: -3 gives light and 7 gives
    // semi-bold.
    const Case cases[] {
        { -3, fonts.light }, { 0, fonts.light }, { 1, fonts.medium }, { 2, fonts.semiBold }, { 7, fonts.semiBold },
    };

    for (const auto& c : cases)
    {
        const auto font = Theme::font (21.0f, c.weight);
        EXPECT_EQ (font.getTypefacePtr(), c.expected) << "weight " << c.weight;
        EXPECT_FLOAT_EQ (font.getHeight(), 21.0f);
    }

    EXPECT_EQ (Theme::displayFont (30.0f).getTypefacePtr(), fonts.display);
    EXPECT_EQ (Theme::titleFont (27.0f).getTypefacePtr(), fonts.title);
}

TEST_F (ThemeTest, FontHeightIsLimitedLikeJuceFonts)
{
    // Heights are clamped to the range from 0.1 to 10000, so a negative height also ends at 0.1.
    EXPECT_FLOAT_EQ (Theme::font (0.01f, 1).getHeight(), 0.1f);
    EXPECT_FLOAT_EQ (Theme::font (20000.0f, 1).getHeight(), 10000.0f);
    EXPECT_FLOAT_EQ (Theme::titleFont (-5.0f).getHeight(), 0.1f);
}

TEST_F (ThemeTest, MissingTypefacesFallBackToDefaultFonts)
{
    const auto& real = Theme::getEmbeddedFonts();
    const auto defaultName = juce::Font::getDefaultSansSerifFontName();

    // A default-made set has null in its slots. The overloads that take a set let a test use it
    // without touching the one behind getEmbeddedFonts.
    Theme::EmbeddedFonts none;

    // Rajdhani slots fall back to the plain default font.
    for (const auto weight : { -1, 1, 5 })
    {
        const auto font = Theme::font (none, 18.0f, weight);
        EXPECT_EQ (font.getTypefaceName(), defaultName);
        EXPECT_FALSE (font.isBold());
        EXPECT_FLOAT_EQ (font.getHeight(), 18.0f);
    }

    // Orbitron to the bold default font, and Unbounded to the Orbitron rule.
    for (const auto& font : { Theme::displayFont (none, 26.0f), Theme::titleFont (none, 26.0f) })
    {
        EXPECT_EQ (font.getTypefaceName(), defaultName);
        EXPECT_TRUE (font.isBold());
        EXPECT_FLOAT_EQ (font.getHeight(), 26.0f);
    }

    // Copying the set copies counted pointers, so clearing a slot here leaves the real set and its
    // typefaces as they are.
    auto noTitle = real;
    noTitle.title = nullptr;
    // An empty title slot leads to the display typeface first. The bold default font is reached
    // only when that slot is empty as well.
    EXPECT_EQ (Theme::titleFont (noTitle, 27.0f).getTypefacePtr(), real.display);

    // Only the empty slot falls back.
    auto noMedium = real;
    noMedium.medium = nullptr;
    EXPECT_EQ (Theme::font (noMedium, 18.0f, 1).getTypefaceName(), defaultName);
    EXPECT_EQ (Theme::font (noMedium, 18.0f, 0).getTypefacePtr(), real.light);
    EXPECT_EQ (Theme::font (noMedium, 18.0f, 2).getTypefacePtr(), real.semiBold);
}

//==============================================================================
TEST_F (ThemeTest, OnlyDataThatLooksLikeAFontBecomesATypeface)
{
    const auto font = rajdhaniMediumBytes();
    // Twelve bytes are the header alone. With the count set to zero the header is consistent but
    // names no tables, whereas the untouched header in the table below promises tables that are
    // not there.
    auto zeroTables = truncated (font, 12);
    zeroTables[4] = zeroTables[5] = 0;
    // Claims 64 tables in 32 bytes.
    std::vector<uint8_t> cffSignatureWithBrokenDirectory { 'O', 'T', 'T', 'O', 0x00, 0x40 };
    cffSignatureWithBrokenDirectory.resize (32, 0);

    struct Case { const char* name; std::vector<uint8_t> data; bool usable; };
    // A cut at 100 bytes leaves room for (100 - 12) / 16 = 5.5 directory records. The half-length
    // font still has its whole directory, but some of its tables lie past the end.
    const std::vector<Case> cases {
        { "a real TrueType font",              font,                                   true },
        { "empty",                             {},                                     false },
        { "text",                              bytesOfText ("This is not a font file at all, just words."), false },
        { "a PNG header",                      { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R' }, false },
        { "shorter than the header",           truncated (font, 11),                   false },
        { "the header alone",                  truncated (font, 12),                   false },
        { "no tables",                         zeroTables,                             false },
        { "cut inside the table directory",    truncated (font, 100),                  false },
        { "cut halfway through",               truncated (font, font.size() / 2),      false },
        { "no character map",                  withoutCharacterMap (font),             false },
        { "a directory running past the end",  cffSignatureWithBrokenDirectory,        false },
    };

    for (const auto& c : cases)
    {
        // An empty vector may return any pointer, so null is passed explicitly and the function is
        // tested with a null pointer and size zero.
        const auto* data = c.data.empty() ? nullptr : c.data.data();
        EXPECT_EQ (Theme::isUsableFontData (data, c.data.size()), c.usable) << c.name;

        // Unusable data must come back as a null slot, never reach the font
        // engine (which crashes on it).
        const auto typeface = Theme::createTypeface (data, c.data.size());
        EXPECT_EQ (typeface != nullptr, c.usable) << c.name;
    }
}

//==============================================================================
TEST_F (ThemeTest, PanelBodyOutlineAndEdgesUseThePaletteWhereTheyBelong)
{
    // Exactly 100 rows high, so a row number is also the percentage down the gradient: the stop at
    // 45 % is row 45.
    const auto area = juce::Rectangle<float> (0.0f, 0.0f, 200.0f, 100.0f);
    const auto plain = uitest::paintImage (200, 100, [&] (juce::Graphics& g) { Theme::drawPanel (g, area, 8.0f, false); });
    const auto glossy = uitest::paintImage (200, 100, [&] (juce::Graphics& g) { Theme::drawPanel (g, area, 8.0f, true); });
    uitest::savePng (plain, "theme-panel-plain");
    uitest::savePng (glossy, "theme-panel-glossy");

    // Body: panelTop near the top, the 0xff08090b stop at 45 %, panelBottom at the bottom.
    EXPECT_TRUE (colourNear (plain.getPixelAt (100, 5), Theme::panelTop, 2));
    EXPECT_TRUE (colourNear (plain.getPixelAt (100, 45), juce::Colour (0xff08090b), 2));
    EXPECT_TRUE (colourNear (plain.getPixelAt (100, 97), Theme::panelBottom, 2));

    // Black outline on the left edge; the bright top edge line on row 1.
    EXPECT_TRUE (colourNear (plain.getPixelAt (0, 50), juce::Colours::black, 2));
    // Row 5 is just below the edge line, so the difference between the two rows is the line itself
    // and not the gradient.
    EXPECT_GT (plain.getPixelAt (100, 1).getBrightness(), plain.getPixelAt (100, 5).getBrightness() + 0.15f);

    // The gloss lightens the upper part of the panel.
    EXPECT_GT (glossy.getPixelAt (150, 12).getBrightness(), plain.getPixelAt (150, 12).getBrightness() + 0.02f);
}

TEST_F (ThemeTest, GlossSheenHeightIsLimitedTo8To110Pixels)
{
    struct Case { float height; int sheen; };
    // The sheen takes 40 % of the height within the limits: 40 of 100 pixels, and 110 instead of
    // 160 for 400. For 20 pixels the share is 8, the lower limit itself.
    const Case cases[] { { 20.0f, 8 }, { 100.0f, 40 }, { 400.0f, 110 } };

    for (const auto& c : cases)
    {
        const auto h = (int) c.height;
        const auto image = uitest::paintImage (100, h, [&] (juce::Graphics& g)
        {
            // Painted on plain black, so red above zero can only come from the gloss.
            Theme::drawGloss (g, { 0.0f, 0.0f, 100.0f, c.height }, 0.0f, 1.0f);
        }, juce::Colours::black);
        uitest::savePng (image, "theme-gloss-" + juce::String (h));

        // Column 80 is clear of the diagonal streak: the sheen fades down to
        // its faint edge line, below which there is nothing until the glow
        // at the bottom.
        EXPECT_GT (image.getPixelAt (80, c.sheen - 1).getRed(), 0) << c.height;
        EXPECT_GT (image.getPixelAt (80, c.sheen).getRed(), 0) << c.height;
        EXPECT_EQ (image.getPixelAt (80, c.sheen + 1).getRed(), 0) << c.height;
        EXPECT_GT (image.getPixelAt (80, 0).getRed(), image.getPixelAt (80, c.sheen - 1).getRed()) << c.height;
    }
}

TEST_F (ThemeTest, GlossOnAnAreaUnder4PixelsDrawsNothing)
{
    // One area is too narrow and the other too low, so either side alone must be enough to stop
    // the drawing.
    for (const auto& area : { juce::Rectangle<float> (2.0f, 2.0f, 3.9f, 40.0f), juce::Rectangle<float> (2.0f, 2.0f, 40.0f, 3.9f) })
    {
        const auto image = uitest::paintImage (50, 50, [&] (juce::Graphics& g) { Theme::drawGloss (g, area, 1.0f, 1.0f); },
                                               juce::Colours::black);
        // With a tolerance of zero, the count equals 2500 only if no pixel changed at all.
        EXPECT_EQ (uitest::countPixelsNear (image, image.getBounds(), juce::Colours::black, 0), 50 * 50);
    }
}

TEST_F (ThemeTest, StrokeGlowIsTheColourItselfOverAFaintWideHalo)
{
    const auto image = uitest::paintImage (60, 40, [] (juce::Graphics& g)
    {
        juce::Path line;
        // Pixel row 20 has its centre at 20.5, so the 2-pixel stroke from 19.5 to 21.5 covers that
        // row completely and its colour is not thinned by smoothing.
        line.startNewSubPath (10.0f, 20.5f);
        line.lineTo (50.0f, 20.5f);
        Theme::strokeGlow (g, line, Theme::accent, 2.0f);
    }, juce::Colours::black);
    uitest::savePng (image, "theme-stroke-glow");

    EXPECT_TRUE (colourNear (image.getPixelAt (30, 20), Theme::accent, 2));

    // 4 pixels away only the widest stroke (alpha 0.1) reaches.
    const auto halo = image.getPixelAt (30, 24);
    // Row 24 has its centre 4 pixels below the line. A green channel near 255 at alpha 0.1 over
    // black gives about 25.5. Row 27, 7 pixels away, lies outside the widest stroke and stays
    // black.
    EXPECT_NEAR (halo.getGreen(), 0.1f * 255.0f, 4.0f);
    EXPECT_EQ (image.getPixelAt (30, 27).getGreen(), 0);
}

TEST (ThemeFormatDb, WritesLevelsWithSignAndSilenceAsMinusInfinity)
{
    struct Case { float value; int decimals; const char* text; };
    // Values that are not finite read as silence, positive infinity included. Between -199.5 and
    // -199.0 the text changes from "-inf" to a number. Only values above zero get a plus sign, so
    // 0.0 has none.
    const Case cases[] {
        { std::numeric_limits<float>::quiet_NaN(), 1, "-inf" },
        { std::numeric_limits<float>::infinity(), 1, "-inf" },
        { -std::numeric_limits<float>::infinity(), 1, "-inf" },
        { -199.5f, 1, "-inf" },
        { -199.0f, 1, "-199.0" },
        { -6.04f, 1, "-6.0" },
        { 0.0f, 1, "0.0" },
        { 3.26f, 1, "+3.3" },
        { 12.0f, 2, "+12.00" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Theme::formatDb (c.value, c.decimals), juce::String (c.text)) << c.value;
}
