#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

#include <sys/stat.h>

/** The look-ups that tell which file a path names. Paths are bytes (names
    need not be UTF-8). Each returns false where the system call fails; a
    test replaces them to play a disk that folds case. */
class FileLookup
{
public:
    virtual ~FileLookup() = default;

    /** The absolute path with every symbolic link, "." and ".." resolved
        (realpath); fails when something on the path does not exist. */
    virtual bool resolve (const std::string& path, std::string& resolved);

    /** What is at the path, links followed (stat). */
    virtual bool status (const std::string& path, struct stat& info);

    /** The names the folder lists, without "." and "..". */
    virtual bool list (const std::string& folder, std::vector<std::string>& names);

    /** The look-ups as the system makes them. */
    static FileLookup& system();
};

/** Whether the two paths name one file: writing to one would replace or
    change what the other holds.

    Links count wherever they are on a path (a symbolic link to the file or
    to any folder above it, a hard link, "." and ".."), and so do disks whose
    names ignore case (FAT, exFAT, NTFS), also those whose drivers give each
    spelling of a name an inode number of its own. Where two existing names
    cannot be told apart for sure on such a disk, they count as one file:
    refusing is safer than destroying a recording.

    A name that does not exist yet is a file of its own, unless the other
    path names the same new file: one folder and one name (in either case
    where the folder may ignore case). The empty file is only itself. */
bool isSameFile (const juce::File& a, const juce::File& b, FileLookup& lookup = FileLookup::system());

/** Whether the file is the folder, or lies somewhere inside it, by the same
    judgement: whatever links and spellings lead there. */
bool isSameOrInside (const juce::File& file, const juce::File& folder, FileLookup& lookup = FileLookup::system());
