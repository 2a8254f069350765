/*
 * Plays a case-ignoring disk over a real folder by translating names before the system is asked.
 * Paths are compared as text with root, which the constructor sets and the look-ups only read. A
 * path under root is respelled name by name to match the entries that exist, and the result goes
 * to the system; other paths go there unchanged. Resolving keeps the caller's spelling, and status
 * derives the inode number from it, so paths should be resolved before their status is asked.
 */
#include "CaseFoldingDisk.h"

#include "AudioFixtures.h"
#include "engine/PathText.h"

#include <algorithm>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fixtures
{
    namespace
    {
        std::string bytesOf (const juce::File& file)
        {
            return file.getFullPathName().toStdString();
        }

        juce::String textOf (const std::string& bytes)
        {
            return textOfPathBytes (bytes.c_str());
        }

        // Sorted, so that which of several matching entries comes first doesn't depend on the
        // order the file system lists them in.
        std::vector<std::string> namesIn (const std::string& folder)
        {
            std::vector<std::string> names;
            FileLookup::system().list (folder, names);
            std::sort (names.begin(), names.end());
            return names;
        }

        // The long name that a short name "STEM~1.EXT" stands for: the first
        // whose name, without blanks, starts with the stem and whose
        // extension starts with the short one, in any case.
        std::optional<std::string> longNameOf (const std::string& name, const std::vector<std::string>& entries)
        {
            // INTERV~1.WAV gives the stem INTERV and the extension WAV; "Inter view.wav" matches,
            // as it becomes INTERVIEW and WAV.
            const auto text = textOf (name).toUpperCase();
            const auto stem = text.upToFirstOccurrenceOf ("~1.", false, false);
            const auto extension = text.fromFirstOccurrenceOf ("~1.", false, false);

            if (! text.contains ("~1.") || stem.isEmpty() || stem.length() > 6 || stem.containsAnyOf (".~")
                || extension.isEmpty() || extension.length() > 3 || extension.containsChar ('.'))
                return {};

            for (const auto& entry : entries)
            {
                const auto entryText = textOf (entry).toUpperCase();

                if (entryText.upToLastOccurrenceOf (".", false, false).removeCharacters (" ").startsWith (stem)
                    && entryText.fromLastOccurrenceOf (".", false, false).startsWith (extension))
                    return entry;
            }

            return {};
        }

        // The entry of the folder (a real path) that the name opens on the disk.
        std::optional<std::string> entryOf (const std::string& folder, const std::string& name)
        {
            struct stat info {};

            // An exact spelling wins, so entries that differ only in case can each still be opened
            // by their own name.
            if (::lstat ((folder + "/" + name).c_str(), &info) == 0)
                return name;

            const auto entries = namesIn (folder);

            for (const auto& entry : entries)
                if (textOf (entry).toLowerCase() == textOf (name).toLowerCase())
                    return entry;

            // Tried last: an entry really named like a short name comes before the long name it
            // could stand for.
            return longNameOf (name, entries);
        }
    }

    //==============================================================================
    CaseFoldingLookup::CaseFoldingLookup (const juce::File& disk)
    {
        FileLookup::system().resolve (bytesOf (disk), root);
    }

    bool CaseFoldingLookup::isOnDisk (const std::string& path) const
    {
        // The added slash keeps a sibling out: with root /tmp/disk, /tmp/disk2/a is not on the
        // disk.
        return path == root || path.rfind (root + "/", 0) == 0;
    }

    // The path must be on the disk, as root's length is cut off its front.
    std::string CaseFoldingLookup::realPathOf (const std::string& path) const
    {
        auto real = root;

        for (const auto& name : juce::StringArray::fromTokens (textOf (path.substr (root.size())), "/", {}))
        {
            if (name.isEmpty())
                continue;

            const auto bytes = bytesOfPathText (name);
            // Each name is looked up in the real folder found so far. One that matches nothing
            // stays as given, so the caller's stat fails on it.
            real += "/" + entryOf (real, bytes).value_or (bytes);
        }

        return real;
    }

    bool CaseFoldingLookup::resolve (const std::string& path, std::string& resolved)
    {
        if (FileLookup::resolve (path, resolved))
            return true;

        // The part the system finds, and below it the names only the disk finds.
        auto found = path;
        std::string rest;

        // With /link leading to the disk, /link/TALK.wav fails at first; then /link resolves and
        // rest holds /TALK.wav.
        while (! FileLookup::resolve (found, resolved))
        {
            const auto slash = found.rfind ('/');

            if (slash == std::string::npos || found == "/")
                return false;

            rest = found.substr (slash) + rest;
            found = slash == 0 ? "/" : found.substr (0, slash);
        }

        const auto onDisk = resolved + rest;
        struct stat info {};

        if (! isOnDisk (resolved) || ::lstat (realPathOf (onDisk).c_str(), &info) != 0)
            return false;

        resolved = onDisk;
        return true;
    }

    bool CaseFoldingLookup::status (const std::string& path, struct stat& info)
    {
        if (! isOnDisk (path))
            return FileLookup::status (path, info);

        if (::stat (realPathOf (path).c_str(), &info) != 0)
            return false;

        // Each spelling has a number of its own. Times are FAT's: whole even
        // seconds, and no time of its own for a change of status.
        info.st_ino = (ino_t) std::hash<std::string>() (path);
        // 13.9 s becomes 12 s, so two changes within two seconds can show the same time.
        info.st_mtim = { info.st_mtim.tv_sec - info.st_mtim.tv_sec % 2, 0 };
        info.st_atim = info.st_ctim = info.st_mtim;
        return true;
    }

    bool CaseFoldingLookup::list (const std::string& folder, std::vector<std::string>& names)
    {
        return FileLookup::list (isOnDisk (folder) ? realPathOf (folder) : folder, names);
    }
}
