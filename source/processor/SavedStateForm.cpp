/*
 * Takes the XML text out of a binary state block and decides, before a parser sees it, whether
 * that text is plain nested elements and nothing else. The scanner makes one forward pass with a
 * single pointer and counts open elements in an integer instead of calling itself, so its own
 * stack use does not grow with the nesting. Text that fits no allowed form ends the scan with
 * false.
 */
#include "processor/SavedStateForm.h"

#include <cstring>

namespace
{
// Reads the text as bytes. Every character of the form is ASCII, and in
// UTF-8 an ASCII byte is always a character of its own, so the bytes show
// the structure exactly as the parser's characters do.
class SavedStateScanner
{
public:
    SavedStateScanner (const char* text, int deepest) : s (text), deepestNesting (deepest) {}

    bool scan()
    {
        skipSpace();

        if (! skipHeader())
            return false;

        // For a root holding one self-closing child the depth goes 1, 2, 1, 0, and the loop ends
        // there. The body runs before the test, so a text without any element is refused.
        do
        {
            if (! skipTag())
                return false;

            skipSpace();
        }
        while (depth > 0);

        return true;
    }

private:
    const char* s;
    int deepestNesting;
    int depth = 0;

    static bool isSpace (char c)   { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    static bool isNameCharacter (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '_' || c == '-' || c == ':' || c == '.';
    }

    void skipSpace()
    {
        while (isSpace (*s))
            ++s;
    }

    // Moves only on a full match, so callers can try one alternative after another from the same
    // place.
    bool skip (const char* expected)
    {
        const auto length = std::strlen (expected);

        if (std::strncmp (s, expected, length) != 0)
            return false;

        s += length;
        return true;
    }

    bool skipName()
    {
        const auto* start = s;

        while (isNameCharacter (*s))
            ++s;

        return s != start;
    }

    bool skipHeader()
    {
        if (std::strncmp (s, "<?xml", 5) != 0)
            return true;

        const auto* end = std::strstr (s, "?>");

        if (end == nullptr)
            return false;

        s = end + 2;
        skipSpace();
        return true;
    }

    // An opening tag (one level deeper, unless it closes itself) or a
    // closing one (one level up).
    bool skipTag()
    {
        if (skip ("</"))
        {
            if (! skipName())
                return false;

            skipSpace();
            return skip (">") && --depth >= 0;
        }

        // The level is counted before the tag is known to close itself: with deepestNesting 1,
        // even a self-closing child of the root is refused.
        if (! skip ("<") || ! skipName() || ++depth > deepestNesting)
            return false;

        for (;;)
        {
            // Noted before the space is skipped, because an attribute needs white space in front
            // of it: in a="1"b="2" the b is refused.
            const bool spaced = isSpace (*s);
            skipSpace();

            if (skip (">"))
                return true;

            if (skip ("/>"))
                return --depth >= 0;

            if (! spaced || ! skipAttribute())
                return false;
        }
    }

    bool skipAttribute()
    {
        if (! skipName())
            return false;

        skipSpace();

        if (! skip ("="))
            return false;

        skipSpace();
        return skipQuotedValue();
    }

    bool skipQuotedValue()
    {
        const auto quote = *s;

        if (quote != '"' && quote != '\'')
            return false;

        // The quote is not zero here, so a value left open is caught by the terminator test inside
        // the loop.
        for (++s; *s != quote;)
        {
            if (*s == 0 || *s == '<')
                return false;

            if (*s != '&')
                ++s;
            else if (! skipEntity())
                return false;
        }

        ++s;
        return true;
    }

    // A character as the writer escapes it: one of XML's five named
    // entities, or its decimal or hexadecimal number.
    bool skipEntity()
    {
        for (const char* name : { "&amp;", "&quot;", "&apos;", "&lt;", "&gt;" })
            if (skip (name))
                return true;

        if (! skip ("&#"))
            return false;

        const bool hex = skip ("x");
        int digits = 0;

        for (; hex ? isHexDigit (*s) : isDecimalDigit (*s); ++s)
            ++digits;

        return digits > 0 && digits <= (hex ? 8 : 12) && skip (";");
    }

    static bool isDecimalDigit (char c)   { return c >= '0' && c <= '9'; }
    static bool isHexDigit (char c)       { return isDecimalDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
};
} // namespace

juce::String xmlTextOfState (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 xmlMagic = 0x21324356;

    // The size is tested before the first read. Magic number and length take eight bytes, so at
    // least one byte of text must follow.
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != xmlMagic)
        return {};

    // A stored length of 2^31 or more turns negative in the cast and is refused below.
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return {};

    // A length beyond the block is cut to it: with 108 bytes and a stored length of 500, 100 are
    // read.
    return juce::String::fromUTF8 (static_cast<const char*> (data) + 8, juce::jmin (sizeInBytes - 8, length));
}

bool hasSavedStateForm (const juce::String& xmlText, int deepestNesting)
{
    return SavedStateScanner (xmlText.toRawUTF8(), deepestNesting).scan();
}
