#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include <sys/types.h>

// Linux names files with bytes, and a name need not be UTF-8: an old Latin-1
// "café" ends in the single byte 0xE9. juce::File hands its path to the system
// byte for byte, but juce::String's character functions misread bytes that are
// not UTF-8: finding a '.' or '/' and cutting there disagree about where the
// characters are (so "caf\xE9.wav" loses ".wa" instead of ".wav"), a lone byte
// can read as '/' or '.' or end the text, and the JSON writer prints 0xE9 as a
// TAB.
//
// So a path keeps its bytes wherever it reaches the system, and is taken
// apart or shown only as its text: the bytes read as UTF-8, with each byte
// that is not part of a UTF-8 character held as the character U+DC00 + byte
// (the convention of Python's os.fsdecode and "surrogateescape"). The string
// functions read that text right, no two paths share one, the JSON writer
// writes such a character as "\udcXX", and the bytes come back from it
// exactly.

/** The text of a path given as bytes (a command-line argument). */
juce::String textOfPathBytes (const char* bytes);

/** The bytes of a path's text: the inverse of textOfPathBytes. */
std::string bytesOfPathText (const juce::String& text);

/** The text of the file's path, for showing it and for taking it apart. */
juce::String pathText (const juce::File& file);

/** The file whose path's text is text (an absolute path). */
juce::File fileOfPathText (const juce::String& text);

/** The file's URI for a text/uri-list (RFC 8089): "file://" and the path's
    bytes, each byte but the unreserved characters (A-Z a-z 0-9 - . _ ~) and
    '/' written as %XX. Readers take '#' and '?' as the path's end, '%' as
    the start of an escape, and not every one takes a blank or a byte above
    0x7F: so encoded, every path decodes to exactly its own bytes. */
juce::String fileUriOf (const juce::File& file);

/** Text for a terminal, a log or the screen, which take only UTF-8: a byte
    of a path that is not UTF-8 is written as the six characters \udcXX. */
juce::String printableText (const juce::String& text);

/** The file's path and name as printableText writes them. */
juce::String printablePath (const juce::File& file);
juce::String printableName (const juce::File& file);

/** An absolute path as the system takes it (its bytes), split at its last
    '/': the folder ("/" for a file at the root) and the name in it. */
std::string folderBytesOf (const std::string& path);
std::string nameBytesOf (const std::string& path);

//==============================================================================
// juce::File's name functions, done on the path's text.

/** The file juce::File (path) means, for a path held as its bytes, as the
    system and JUCE's own drops and file lists hand them over. */
juce::File fileAt (const juce::String& path);

juce::File parentOf (const juce::File& file);

/** The file at relativePath (a text, as from textOfPathBytes) seen from folder;
    an absolute path is itself. */
juce::File childOf (const juce::File& folder, const juce::String& relativePath);

juce::String nameOf (const juce::File& file);
juce::String nameWithoutExtensionOf (const juce::File& file);
bool hasExtension (const juce::File& file, const juce::String& extensions);
juce::File withExtension (const juce::File& file, const juce::String& extension);

/** The longest file name, in bytes, that file systems take (NAME_MAX). */
constexpr size_t maxFileNameBytes = 255;

/** Whether the file's name has more bytes than a file system takes. */
bool hasNameTooLong (const juce::File& file);

/** Whether the file lies somewhere inside the folder. */
bool isInside (const juce::File& file, const juce::File& folder);

/** The file itself when nothing is there, otherwise its first free numbered
    sibling "name(2).ext", "name(3).ext" ... as juce::File numbers them. */
juce::File nonexistentSiblingOf (const juce::File& file);

/** The numbered sibling that follows the file's name, whether or not
    anything is there: "name(2).ext" after "name.ext", "name(4).ext" after
    "name(3).ext". */
juce::File nextNumberedSiblingOf (const juce::File& file);

/** What a file of this type (st_mode) is when it is no regular file, as the
    user is told: "a folder", "a FIFO", "a socket" or "a device"; nullptr for
    a regular file. */
const char* nonRegularKindOf (mode_t type);

/** The same for what is at the path now (a link counts as what it leads to);
    nullptr also when nothing is there. */
const char* nonRegularKindAt (const juce::File& file);

/** Whether a folder is at the path (a link counts as what it leads to).
    juce::File::isDirectory tests one bit of the type, which sockets and
    block devices have too. */
bool isFolderAt (const juce::File& file);

/** Makes the folder and any missing folders above it. */
void createFolders (const juce::File& folder);

/** Deletes the file or folder with everything in it; links are removed, never
    followed. The tree is walked by the system's own listing (juce::File's
    reads a name that is not UTF-8 past the end of the text it makes of it).
    True when nothing is left at the path. */
bool deleteTree (const juce::File& file);
