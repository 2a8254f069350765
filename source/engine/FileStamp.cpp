/*
 * Takes a fingerprint of a file from its stat data, by path or by name in an open folder, and
 * compares two of them. Both lookups end in the same conversion, so a failed call and a
 * non-regular file alike give the default stamp, which counts as unknown.
 */
#include "FileStamp.h"

#include <fcntl.h>

FileStamp FileStamp::of (const struct stat& info)
{
    if (! S_ISREG (info.st_mode))
        return {};

   #if JUCE_MAC
    const auto& modified = info.st_mtimespec;
   #else
    const auto& modified = info.st_mtim;
   #endif

    FileStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = (int64_t) info.st_size;
    stamp.modifiedNs = (int64_t) modified.tv_sec * 1000000000 + (int64_t) modified.tv_nsec;
    return stamp;
}

FileStamp FileStamp::at (const juce::File& file)
{
    struct stat info {};

    if (file == juce::File() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};

    return of (info);
}

FileStamp FileStamp::atName (int folderFd, const char* name)
{
    struct stat info {};

    if (folderFd < 0 || ::fstatat (folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {};

    return of (info);
}

bool FileStamp::operator== (const FileStamp& other) const noexcept
{
    // Checking this side is enough: an unknown other has size -1, which no known size equals.
    return isKnown() && device == other.device && inode == other.inode && hasSizeAndTimeOf (other);
}

bool FileStamp::hasSizeAndTimeOf (const FileStamp& other) const noexcept
{
    return isKnown() && size == other.size && modifiedNs == other.modifiedNs;
}
