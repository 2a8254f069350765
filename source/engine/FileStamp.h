#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

/** Which file stands at a name, and as what: its device and inode, its size
    and its last modification time. Another file renamed over the name (a
    render of another instance put in its place) has another inode; a file
    rewritten in place another size or time. */
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;          // -1: nothing known
    int64_t modifiedNs = 0;     // nanoseconds since 1970

    bool isKnown() const noexcept      { return size >= 0; }

    /** What fstat or stat said of a regular file; unknown for anything else. */
    static FileStamp of (const struct stat& info);

    /** The regular file at the path now (a link counts as what it leads to);
        unknown when there is none. */
    static FileStamp at (const juce::File& file);

    /** The regular file of that name in the folder open as folderFd (a link
        is not followed); unknown when there is none. */
    static FileStamp atName (int folderFd, const char* name);

    /** The same file in the same state. An unknown stamp matches nothing. */
    bool operator== (const FileStamp& other) const noexcept;
    bool operator!= (const FileStamp& other) const noexcept   { return ! operator== (other); }

    /** The same size and modification time: what still tells the file after
        a remount or a restart, which may number devices and inodes anew. */
    bool hasSizeAndTimeOf (const FileStamp& other) const noexcept;
};
