/*
 * Turns path bytes into a text that JUCE's string functions can cut, and back, and builds the file
 * helpers on that. A name function goes through textForm, lets juce::File do the cutting on the
 * text, and returns through fileOfPathText when its result is a file again. Calls that touch the
 * disk skip the text and use the path's own bytes. The functions keep no state between calls, so
 * what matters is knowing which of the two forms a string or juce::File holds.
 */
#include "PathText.h"

#include <ftw.h>
#include <sys/stat.h>

namespace
{
    // A byte that is not UTF-8 is held as the character escapeBase + byte;
    // only bytes from 0x80 up can be such bytes.
    constexpr juce::juce_wchar escapeBase = 0xdc00;

    // These characters lie in the surrogate range, which utf8CharacterLength refuses, so an escape
    // can never be confused with a character read from the path.
    bool isEscapedByte (juce::juce_wchar c)     { return c >= escapeBase + 0x80 && c <= escapeBase + 0xff; }

    // The length of the UTF-8 character that starts at s (the text ends at
    // end), or 0 when the bytes there are not one: a stray or missing
    // continuation byte, an overlong form, a surrogate, or past U+10FFFF.
    size_t utf8CharacterLength (const unsigned char* s, const unsigned char* end)
    {
        const auto lead = s[0];

        if (lead < 0x80)
            return 1;

        size_t length = 0;
        // Narrowing the second byte is enough to shut out the bad forms: after 0xE0 or 0xF0 a low
        // one would be overlong, after 0xED a high one a surrogate, after 0xF4 a high one past
        // U+10FFFF.
        unsigned char low = 0x80, high = 0xbf;   // the range of the second byte

        if (lead >= 0xc2 && lead <= 0xdf)       length = 2;
        else if (lead == 0xe0)                  { length = 3; low = 0xa0; }
        else if (lead == 0xed)                  { length = 3; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef)  length = 3;
        else if (lead == 0xf0)                  { length = 4; low = 0x90; }
        else if (lead == 0xf4)                  { length = 4; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3)  length = 4;
        else                                    return 0;

        // The length is tested first, so nothing past end is read. A final 0xE9 announces three
        // bytes but has one left, which gives 0.
        if ((size_t) (end - s) < length || s[1] < low || s[1] > high)
            return 0;

        for (size_t i = 2; i < length; ++i)
            if ((s[i] & 0xc0) != 0x80)
                return 0;

        return length;
    }

    void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        char buffer[8] = {};
        juce::CharPointer_UTF8 writer (buffer);
        writer.write (c);
        out.append (buffer, (size_t) (writer.getAddress() - buffer));
    }

    // juce::String (const char*) reads the bytes as characters; this copies them.
    juce::String stringOfBytes (const std::string& bytes)
    {
        const auto* start = bytes.data();
        return juce::String (juce::CharPointer_UTF8 (start), juce::CharPointer_UTF8 (start + bytes.size()));
    }

    // The file whose path is the text itself, for juce::File's name functions.
    juce::File textForm (const juce::File& file)
    {
        // Not for system calls: once the path holds an escape, this file's bytes differ from those
        // of the real one.
        return juce::File::createFileWithoutCheckingPath (pathText (file));
    }
}

juce::String textOfPathBytes (const char* bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*> (bytes);
    const auto* end = s + std::strlen (bytes);
    std::string text;

    while (s < end)
    {
        if (const auto length = utf8CharacterLength (s, end))
        {
            text.append (reinterpret_cast<const char*> (s), length);
            s += length;
        }
        else
        {
            // Only this one byte is escaped, and reading resumes at the next: 0xE9 becomes U+DCE9.
            // Convert a path only once, since the three bytes that encode U+DCE9 would themselves
            // be refused and escaped one by one.
            appendUtf8 (text, escapeBase + *s++);
        }
    }

    return stringOfBytes (text);
}

std::string bytesOfPathText (const juce::String& text)
{
    std::string bytes;

    for (auto t = text.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();

        if (isEscapedByte (c))
            bytes.push_back ((char) (c - escapeBase));
        else
            appendUtf8 (bytes, c);
    }

    return bytes;
}

juce::String pathText (const juce::File& file)
{
    return textOfPathBytes (file.getFullPathName().toRawUTF8());
}

juce::File fileOfPathText (const juce::String& text)
{
    return juce::File::createFileWithoutCheckingPath (stringOfBytes (bytesOfPathText (text)));
}

juce::String fileUriOf (const juce::File& file)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string uri = "file://";

    for (const auto byte : file.getFullPathName().toStdString())
    {
        // char may be signed, and a negative value would index outside hexDigits below. As
        // unsigned, 0xE9 gives digits 14 and 9, so "%E9".
        const auto c = static_cast<unsigned char> (byte);

        const bool keptAsItIs = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                             || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';

        if (keptAsItIs)
            uri += (char) c;
        else
            uri += { '%', hexDigits[c >> 4], hexDigits[c & 15] };
    }

    return uri;
}

juce::String printableText (const juce::String& text)
{
    std::string printable;

    for (auto t = text.getCharPointer(); ! t.isEmpty();)
    {
        const auto c = t.getAndAdvance();

        if (isEscapedByte (c))
            printable += ("\\u" + juce::String::toHexString ((int) c)).toStdString();
        else
            appendUtf8 (printable, c);
    }

    return stringOfBytes (printable);
}

juce::String printablePath (const juce::File& file)
{
    return printableText (pathText (file));
}

juce::String printableName (const juce::File& file)
{
    return printableText (nameOf (file));
}

//==============================================================================
juce::File fileAt (const juce::String& path)
{
    // juce::File's constructor parses the path, so it is given the text; only its result goes back
    // to bytes.
    return fileOfPathText (juce::File (textOfPathBytes (path.toRawUTF8())).getFullPathName());
}

juce::File parentOf (const juce::File& file)
{
    return fileOfPathText (textForm (file).getParentDirectory().getFullPathName());
}

juce::File childOf (const juce::File& folder, const juce::String& relativePath)
{
    return fileOfPathText (textForm (folder).getChildFile (relativePath).getFullPathName());
}

juce::String nameOf (const juce::File& file)
{
    return textForm (file).getFileName();
}

juce::String nameWithoutExtensionOf (const juce::File& file)
{
    return textForm (file).getFileNameWithoutExtension();
}

bool hasExtension (const juce::File& file, const juce::String& extensions)
{
    return textForm (file).hasFileExtension (extensions);
}

juce::File withExtension (const juce::File& file, const juce::String& extension)
{
    return fileOfPathText (textForm (file).withFileExtension (extension).getFullPathName());
}

std::string folderBytesOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == 0 || slash == std::string::npos ? std::string ("/") : path.substr (0, slash);
}

std::string nameBytesOf (const std::string& path)
{
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    return path.substr (path.rfind ('/') + 1);
}

bool hasNameTooLong (const juce::File& file)
{
    // the bytes the system is given
    return nameBytesOf (file.getFullPathName().toStdString()).size() > maxFileNameBytes;
}

bool isInside (const juce::File& file, const juce::File& folder)
{
    // Compares names only, without looking at the disk or following links. A folder is not inside
    // itself.
    return textForm (file).isAChildOf (textForm (folder));
}

juce::File nextNumberedSiblingOf (const juce::File& file)
{
    const auto named = textForm (file);
    auto prefix = named.getFileNameWithoutExtension();
    int number = 1;

    // A name that already ends in a number in brackets counts on from it.
    const auto open = prefix.lastIndexOfChar ('(');
    const auto close = prefix.lastIndexOfChar (')');

    // "name(3).ext" is cut to "name" and 3, giving "name(4).ext". The bracket must not come first,
    // or no name would be left: "(3).ext" becomes "(3)(2).ext".
    if (prefix.trim().endsWithChar (')') && open > 0 && close > open
        && prefix.substring (open + 1, close).containsOnly ("0123456789"))
    {
        number = prefix.substring (open + 1, close).getIntValue();
        prefix = prefix.substring (0, open);
    }

    const auto name = prefix + "(" + juce::String (number + 1) + ")" + named.getFileExtension();
    return fileOfPathText (named.getSiblingFile (name).getFullPathName());
}

juce::File nonexistentSiblingOf (const juce::File& file)
{
    auto sibling = file;

    // Nothing is created here, so the name is free only as of this check.
    while (sibling.exists())
        sibling = nextNumberedSiblingOf (sibling);

    return sibling;
}

const char* nonRegularKindOf (mode_t type)
{
    if (S_ISREG (type))   return nullptr;
    if (S_ISDIR (type))   return "a folder";
    if (S_ISFIFO (type))  return "a FIFO";
    if (S_ISSOCK (type))  return "a socket";
    // Whatever was not tested above ends here, a link's own type included, so the mode should come
    // from stat, not lstat.
    return "a device";
}

const char* nonRegularKindAt (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? nonRegularKindOf (info.st_mode) : nullptr;
}

bool isFolderAt (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}

void createFolders (const juce::File& folder)
{
    if (folder == juce::File() || folder.isDirectory())
        return;

    const auto parent = parentOf (folder);

    // The root is its own parent, which ends the recursion. Parents are made first, as mkdir makes
    // one level only. Failures are not reported, so a caller that needs the folder has to look for
    // it afterwards.
    if (parent != folder)
        createFolders (parent);

    ::mkdir (folder.getFullPathName().toRawUTF8(), 0777);
}

// A folder can only be removed once it is empty, hence contents first. The callback returns 0
// because any other value would stop the walk. If nothing was at the path to begin with, the
// result is true.
bool deleteTree (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty())
        return false;

    // Deepest first; an entry that cannot be removed is passed over.
    ::nftw (path.toRawUTF8(),
            [] (const char* entry, const struct stat*, int, struct FTW*) { ::remove (entry); return 0; },
            16, FTW_DEPTH | FTW_PHYS);

    // lstat looks at the entry itself; with stat, a leftover link whose target is gone would pass
    // for deleted.
    struct stat info {};
    return ::lstat (path.toRawUTF8(), &info) != 0;
}
