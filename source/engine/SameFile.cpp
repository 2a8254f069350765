#include "SameFile.h"

#include "PathText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include <dirent.h>

bool FileLookup::resolve (const std::string& path, std::string& resolved)
{
    char buffer[PATH_MAX];

    if (::realpath (path.c_str(), buffer) == nullptr)
        return false;

    resolved = buffer;
    return true;
}

bool FileLookup::status (const std::string& path, struct stat& info)
{
    return ::stat (path.c_str(), &info) == 0;
}

bool FileLookup::list (const std::string& folder, std::vector<std::string>& names)
{
    auto* listing = ::opendir (folder.c_str());

    if (listing == nullptr)
        return false;

    names.clear();

    while (const auto* entry = ::readdir (listing))
    {
        const std::string name (entry->d_name);

        if (name != "." && name != "..")
            names.push_back (name);
    }

    ::closedir (listing);
    return true;
}

FileLookup& FileLookup::system()
{
    static FileLookup lookup;
    return lookup;
}

//==============================================================================
namespace
{
    // Where a path leads: the resolved path of the deepest part of it that
    // exists, and the names below that which do not exist yet (none for an
    // existing file). A symbolic link that leads nowhere is a name of its
    // own: a file written there replaces the link.
    struct Place
    {
        std::string existing;
        std::vector<std::string> missing;
    };

    std::string childPath (const std::string& folder, const std::string& name)
    {
        return folder == "/" ? "/" + name : folder + "/" + name;
    }

    Place placeOf (std::string path, FileLookup& lookup)
    {
        Place place;

        while (! lookup.resolve (path, place.existing))
        {
            if (path == "/" || path.empty())
                break;

            place.missing.insert (place.missing.begin(), nameBytesOf (path));
            path = folderBytesOf (path);
        }

        return place;
    }

    // Whether two names may be spellings of one name on a disk that ignores
    // case. Such disks fold more or less than this (accents, Unicode
    // forms); where they fold more, the attributes decide (see below).
    bool equalIgnoringCase (const std::string& a, const std::string& b)
    {
        return textOfPathBytes (a.c_str()).equalsIgnoreCase (textOfPathBytes (b.c_str()));
    }

    // The name in another case (in capitals, or in small letters when it is
    // in capitals already), or nothing when no letter of it has another case.
    std::optional<std::string> otherCaseOf (const std::string& name)
    {
        const auto text = textOfPathBytes (name.c_str());

        for (const auto& other : { text.toUpperCase(), text.toLowerCase() })
            if (other != text)
                return bytesOfPathText (other);

        return {};
    }

    bool contains (const std::vector<std::string>& names, const std::string& name)
    {
        return std::find (names.begin(), names.end(), name) != names.end();
    }

    // Whether a name in the folder may be found under another case: asked of
    // a name the folder lists, spelled in the other case where no entry is.
    // A folder with no such name to ask about may.
    bool mayIgnoreCase (const std::string& folder, FileLookup& lookup)
    {
        std::vector<std::string> names;

        if (! lookup.list (folder, names))
            return true;

        for (const auto& name : names)
        {
            const auto other = otherCaseOf (name);

            if (other && ! contains (names, *other))
            {
                struct stat info {};
                return lookup.status (childPath (folder, *other), info);
            }
        }

        return true;
    }

    // The entry of the listing that a name opens: the name itself when it is
    // listed; otherwise the disk matched it to another entry (case folding,
    // a short 8.3 name), known when exactly one listed name differs from it
    // in case only.
    std::optional<std::string> entryOpenedBy (const std::string& name, const std::vector<std::string>& listed)
    {
        if (contains (listed, name))
            return name;

        std::optional<std::string> match;

        for (const auto& entry : listed)
        {
            if (! equalIgnoringCase (entry, name))
                continue;

            if (match)
                return {};

            match = entry;
        }

        return match;
    }

    // What one file shows under each of its names; two files that differ in
    // any of these are two files.
    bool sameAttributes (const struct stat& a, const struct stat& b)
    {
        return a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid
            && a.st_size == b.st_size
            && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
            && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // Two resolved paths of existing files (no link left on them).
    bool sameExisting (const std::string& a, const std::string& b, FileLookup& lookup)
    {
        if (a == b)
            return true;

        struct stat infoA {}, infoB {};

        if (! lookup.status (a, infoA) || ! lookup.status (b, infoB) || infoA.st_dev != infoB.st_dev)
            return false;

        if (infoA.st_ino == infoB.st_ino)
            return true;

        // One device, two inode numbers: two files, unless the driver numbers
        // each spelling of a name apart (FUSE drivers of FAT, exFAT, NTFS).
        // Only names in one folder can then be one file, the folder itself
        // judged the same way.
        if (a == "/" || b == "/" || ! sameExisting (folderBytesOf (a), folderBytesOf (b), lookup))
            return false;

        const auto nameA = nameBytesOf (a), nameB = nameBytesOf (b);

        if (nameA == nameB)
            return true;

        // A name that opens but is not listed was matched by the disk to
        // another entry. Two names of different listed entries are two files,
        // unless both are files that show more than one link: hard links,
        // which such drivers number apart too. (A folder's links are its
        // subfolders' "..".)
        std::vector<std::string> listed;

        if (lookup.list (folderBytesOf (a), listed))
        {
            const auto entryA = entryOpenedBy (nameA, listed), entryB = entryOpenedBy (nameB, listed);

            if (entryA && entryB && *entryA != *entryB)
                return ! S_ISDIR (infoA.st_mode) && infoA.st_nlink > 1 && sameAttributes (infoA, infoB);

            if (entryA && entryB)
                return true;
        }

        // The disk matched a name in a way not known here (or the folder
        // cannot be listed): what the two show decides, and only a
        // difference proves two files.
        return sameAttributes (infoA, infoB);
    }

    std::string bytesOf (const juce::File& file)
    {
        return file.getFullPathName().toStdString();
    }
}

//==============================================================================
bool isSameFile (const juce::File& a, const juce::File& b, FileLookup& lookup)
{
    if (a == juce::File() || b == juce::File())
        return a == b;

    const auto placeA = placeOf (bytesOf (a), lookup), placeB = placeOf (bytesOf (b), lookup);

    if (placeA.missing.size() != placeB.missing.size() || ! sameExisting (placeA.existing, placeB.existing, lookup))
        return false;

    if (placeA.missing.empty())
        return true;

    // Two names still to be made in one folder: the folders that will hold
    // them are made on the same disk, and may ignore case as this one does.
    const auto ignoresCase = placeA.missing != placeB.missing && mayIgnoreCase (placeA.existing, lookup);

    for (size_t i = 0; i < placeA.missing.size(); ++i)
        if (placeA.missing[i] != placeB.missing[i] && ! (ignoresCase && equalIgnoringCase (placeA.missing[i], placeB.missing[i])))
            return false;

    return true;
}

bool isSameOrInside (const juce::File& file, const juce::File& folder, FileLookup& lookup)
{
    if (file == folder || isInside (file, folder))
        return true;

    const auto folderPlace = placeOf (bytesOf (folder), lookup);

    if (folder == juce::File() || ! folderPlace.missing.empty())
        return false;

    // Every folder the file lies in, from its own up to the root.
    for (auto path = placeOf (bytesOf (file), lookup).existing; ! path.empty(); path = folderBytesOf (path))
    {
        if (sameExisting (path, folderPlace.existing, lookup))
            return true;

        if (path == "/")
            break;
    }

    return false;
}
