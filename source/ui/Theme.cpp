/*
 * Supplies the interface's fonts and shared painters. Font data is checked byte by byte before
 * JUCE sees it, the resulting typefaces are kept in one process-wide set, and the font functions
 * choose from that set or fall back when a slot is null. The painters layer translucent fills and
 * strokes directly onto the given context; drawCached lets a component keep such a result as an
 * image.
 */
#include "ui/Theme.h"

#include "BinaryData.h"

#include <cmath>
#include <memory>

namespace Theme
{
namespace
{
    // Font files store numbers with the highest byte first. Widening each byte before the shift
    // keeps a top byte of 0x80 or more from overflowing a signed int.
    uint32_t readBigEndian32 (const uint8_t* p)
    {
        return (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16) | (uint32_t (p[2]) << 8) | uint32_t (p[3]);
    }

    uint16_t readBigEndian16 (const uint8_t* p)
    {
        return uint16_t ((p[0] << 8) | p[1]);
    }

    // Packs four letters as readBigEndian32 would read them, so 'cmap' becomes 0x636d6170. The
    // uint8_t step prevents sign extension where char is signed.
    constexpr uint32_t makeTag (char a, char b, char c, char d)
    {
        return (uint32_t (uint8_t (a)) << 24) | (uint32_t (uint8_t (b)) << 16)
             | (uint32_t (uint8_t (c)) << 8) | uint32_t (uint8_t (d));
    }

    // Font collections start with a different tag and are therefore rejected.
    bool isSingleFontSignature (uint32_t version)
    {
        return version == 0x00010000u              // TrueType outlines
            || version == makeTag ('t', 'r', 'u', 'e') // old Apple TrueType
            || version == makeTag ('O', 'T', 'T', 'O'); // OpenType with CFF outlines
    }

    // A character map with at least one subtable whose record lies inside
    // the table: without one the loader indexes an empty map list.
    bool hasCharacterMap (const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t length)
    {
        // At least 4 bytes are needed to read the subtable count. The sum cannot wrap, because
        // both values were 32 bits wide in the file.
        if (length < 4 || offset + length > size)
            return false;

        // The table starts with 4 bytes followed by 8 per record, so two subtables need a length
        // of at least 20. Only the records are checked, not the subtables they point to.
        const auto numSubtables = readBigEndian16 (bytes + offset + 2);
        return numSubtables > 0 && 4 + 8 * uint64_t (numSubtables) <= length;
    }
}

//==============================================================================
bool isUsableFontData (const void* data, size_t size)
{
    // These 64-bit sizes also make the sums below 64-bit. A font with 10 tables needs at least 12
    // + 16 * 10 = 172 bytes.
    constexpr uint64_t headerSize = 12, recordSize = 16;

    if (data == nullptr || size < headerSize)
        return false;

    const auto* bytes = static_cast<const uint8_t*> (data);
    const auto total = uint64_t (size);

    if (! isSingleFontSignature (readBigEndian32 (bytes)))
        return false;

    const auto numTables = readBigEndian16 (bytes + 4);

    if (numTables == 0 || headerSize + recordSize * numTables > total)
        return false;

    bool foundCharacterMap = false;

    for (uint64_t i = 0; i < numTables; ++i)
    {
        // A record holds tag, checksum, offset and length, 4 bytes each; the checksum is not
        // examined.
        const auto* record = bytes + headerSize + recordSize * i;
        const auto tag = readBigEndian32 (record);
        const auto offset = uint64_t (readBigEndian32 (record + 8));
        const auto length = uint64_t (readBigEndian32 (record + 12));

        // One table reaching past the end rejects the whole font, which is why the loop continues
        // after the character map is found.
        if (offset + length > total)
            return false;

        if (tag == makeTag ('c', 'm', 'a', 'p'))
            foundCharacterMap = hasCharacterMap (bytes, total, offset, length);
    }

    return foundCharacterMap;
}

juce::Typeface::Ptr createTypeface (const void* data, size_t size)
{
    // This check has to come before the JUCE call, which must not receive malformed data.
    if (! isUsableFontData (data, size))
        return {};

    auto typeface = juce::Typeface::createSystemTypefaceFor (data, size);

    // A face the font engine refused still comes back as an object, but
    // without a name: treat it as missing so the fallbacks apply.
    if (typeface == nullptr || typeface->getName().isEmpty())
        return {};

    return typeface;
}

const EmbeddedFonts& getEmbeddedFonts()
{
    // Made once for the whole process and never destroyed: fonts handed out
    // keep sharing these typefaces until the process ends. Should making it
    // throw, the partial set is freed and the next call tries again.
    static const EmbeddedFonts* const fonts = []
    {
        auto made = std::make_unique<EmbeddedFonts>();
        // Each slot is filled independently, so one unusable font leaves the others available.
        made->light    = createTypeface (BinaryData::RajdhaniLight_ttf,    size_t (BinaryData::RajdhaniLight_ttfSize));
        made->medium   = createTypeface (BinaryData::RajdhaniMedium_ttf,   size_t (BinaryData::RajdhaniMedium_ttfSize));
        made->semiBold = createTypeface (BinaryData::RajdhaniSemiBold_ttf, size_t (BinaryData::RajdhaniSemiBold_ttfSize));
        made->display  = createTypeface (BinaryData::Orbitron_ttf,         size_t (BinaryData::Orbitron_ttfSize));
        made->title    = createTypeface (BinaryData::UnboundedBlack_ttf,   size_t (BinaryData::UnboundedBlack_ttfSize));
        return made.release();
    }();

    return *fonts;
}

//==============================================================================
juce::Typeface::Ptr rajdhaniTypeface (const EmbeddedFonts& fonts, int weight)
{
    if (weight <= 0)
        return fonts.light;

    return weight == 1 ? fonts.medium : fonts.semiBold;
}

static juce::Font fontFromTypeface (const juce::Typeface::Ptr& typeface, float height)
{
    return juce::Font (typeface).withHeight (height);
}

// An empty slot gives the default plain font at the same height; the requested weight is then
// lost, and no other Rajdhani slot is tried.
juce::Font font (const EmbeddedFonts& fonts, float height, int weight)
{
    if (auto typeface = rajdhaniTypeface (fonts, weight))
        return fontFromTypeface (typeface, height);

    return juce::Font (height, juce::Font::plain);
}

juce::Font displayFont (const EmbeddedFonts& fonts, float height)
{
    if (fonts.display != nullptr)
        return fontFromTypeface (fonts.display, height);

    return juce::Font (height, juce::Font::bold);
}

// Falls back in two steps: first to the display typeface, then to the default bold font.
juce::Font titleFont (const EmbeddedFonts& fonts, float height)
{
    if (fonts.title != nullptr)
        return fontFromTypeface (fonts.title, height);

    return displayFont (fonts, height);
}

// The first use of any of these three loads all the embedded fonts.
juce::Font font (float height, int weight)    { return font (getEmbeddedFonts(), height, weight); }
juce::Font displayFont (float height)         { return displayFont (getEmbeddedFonts(), height); }
juce::Font titleFont (float height)           { return titleFont (getEmbeddedFonts(), height); }

//==============================================================================
void drawPanel (juce::Graphics& g, juce::Rectangle<float> area, float r, bool glossy)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    const auto white = juce::Colours::white;

    juce::ColourGradient body (panelTop, x, y, panelBottom, x, y + h, false);
    body.addColour (0.45, juce::Colour (0xff08090b));
    g.setGradientFill (body);
    g.fillRoundedRectangle (area, r);

    // The gloss goes on before the outline and edge lines, so those stay crisp on top of it.
    if (glossy)
        drawGloss (g, area, r, 1.0f);

    g.setColour (juce::Colours::black);
    // Insetting by half a pixel puts the one-pixel stroke inside the area instead of across its
    // edge.
    g.drawRoundedRectangle (x + 0.5f, y + 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f), r, 1.0f);

    g.setColour (juce::Colours::black.withAlpha (0.9f));
    // Picks the last pixel row, for example 59 for a panel from 10 to 60, and stops short of both
    // rounded corners.
    g.drawHorizontalLine ((int) (y + h) - 1, x + r, x + w - r);

    // Inner rim: bright at the top, gone within 40 pixels.
    juce::Path rim;
    // One pixel further in, the radius is also one smaller, which keeps the rim parallel to the
    // outline.
    rim.addRoundedRectangle (x + 1.0f, y + 1.0f, juce::jmax (0.0f, w - 2.0f), juce::jmax (0.0f, h - 2.0f),
                             juce::jmax (0.0f, r - 1.0f));
    g.setGradientFill (juce::ColourGradient (white.withAlpha (0.2f), 0.0f, y,
                                             white.withAlpha (0.0f), 0.0f, y + juce::jmin (0.5f * h, 40.0f), false));
    g.strokePath (rim, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));

    g.setColour (white.withAlpha (0.26f));
    g.drawHorizontalLine ((int) y + 1, x + r, x + w - r);
}

void drawGloss (juce::Graphics& g, juce::Rectangle<float> area, float r, float s)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    if (w < 4.0f || h < 4.0f)
        return;

    const auto white = juce::Colours::white;
    // Restores the caller's clip region on return; without it the rounded clip set below would
    // limit later drawing.
    juce::Graphics::ScopedSaveState saved (g);

    juce::Path clip;
    clip.addRoundedRectangle (x + 0.5f, y + 0.5f, juce::jmax (0.0f, w - 1.0f), juce::jmax (0.0f, h - 1.0f), r);
    g.reduceClipRegion (clip);

    // The sheen covers 40% of the height within limits: 100 gives 40, 10 is raised to 8 and 400 is
    // held at 110.
    const auto gh = juce::jlimit (8.0f, 110.0f, 0.4f * h);

    juce::ColourGradient sheen (white.withAlpha (0.12f * s), 0.0f, y, white.withAlpha (0.028f * s), 0.0f, y + gh, false);
    sheen.addColour (0.3, white.withAlpha (0.06f * s));
    g.setGradientFill (sheen);
    g.fillRect (x, y, w, gh);

    g.setColour (white.withAlpha (0.035f * s));
    g.fillRect (x, y + gh, w, 1.0f);

    // Capping the width keeps the slanted streak from spreading across wide panels. At 1200 wide
    // it runs from 90 to 234 along the top and from 0 to 144 along the bottom.
    const auto tw = juce::jmin (w, 900.0f);
    juce::Path streak;
    streak.startNewSubPath (x + 0.10f * tw, y);
    streak.lineTo (x + 0.26f * tw, y);
    streak.lineTo (x + 0.16f * tw, y + h);
    streak.lineTo (x, y + h);
    streak.closeSubPath();
    g.setGradientFill (juce::ColourGradient (white.withAlpha (0.035f * s), 0.0f, y, white.withAlpha (0.0f), 0.0f, y + h, false));
    g.fillPath (streak);

    // A faint glow rises from the bottom edge; a height of 100 makes it 24 pixels tall.
    const auto glowTop = y + h - 0.6f * gh;
    g.setGradientFill (juce::ColourGradient (juce::Colour (0x00ffffff), 0.0f, glowTop,
                                             white.withAlpha (0.02f * s), 0.0f, y + h, false));
    g.fillRect (x, glowTop, w, 0.6f * gh);
}

void strokeGlow (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float width)
{
    const auto stroke = [&] (juce::Colour c, float thickness)
    {
        g.setColour (c);
        g.strokePath (path, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    };

    // Widest first, so the solid line ends on top: a width of 2.2 gives strokes of 11, 5.28 and
    // 2.2. withAlpha replaces the colour's own alpha, so a translucent colour affects only the
    // last stroke.
    stroke (colour.withAlpha (0.1f), 5.0f * width);
    stroke (colour.withAlpha (0.22f), 2.4f * width);
    stroke (colour, width);
}

void drawCached (juce::Graphics& g, juce::Image& cache, juce::Rectangle<int> area,
                 const std::function<void (juce::Graphics&, juce::Rectangle<float>)>& painter)
{
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    // Rounds to whole device pixels, so 101 units at a scale of 1.5 become 152. The minimum of 1
    // keeps an empty area from asking for an image without pixels.
    const auto pixelWidth = juce::jmax (1, (int) std::round ((float) area.getWidth() * scale));
    const auto pixelHeight = juce::jmax (1, (int) std::round ((float) area.getHeight() * scale));

    // Only a null image or a new size triggers the painter. A caller whose painter would draw
    // something different must reset the cache itself.
    if (cache.isNull() || cache.getWidth() != pixelWidth || cache.getHeight() != pixelHeight)
    {
        // The image starts fully transparent, so whatever the painter leaves uncovered, such as
        // rounded corners, shows what lies behind.
        cache = juce::Image (juce::Image::ARGB, pixelWidth, pixelHeight, true);
        juce::Graphics imageGraphics (cache);
        // The scale lets the painter work in component units while filling the device-sized image.
        imageGraphics.addTransform (juce::AffineTransform::scale (scale));
        painter (imageGraphics, area.withZeroOrigin().toFloat());
    }

    g.drawImage (cache, area.toFloat(), juce::RectanglePlacement::stretchToFit);
}

juce::String formatDb (float value, int decimals)
{
    // NaN and both infinities give "-inf", as does anything below -199.
    if (! std::isfinite (value) || value < -199.0f)
        return "-inf";

    // The sign depends on the value before rounding: 0.04 with one decimal reads "+0.0", while
    // exactly 0 has no sign.
    return (value > 0.0f ? "+" : "") + juce::String (value, decimals);
}
}
