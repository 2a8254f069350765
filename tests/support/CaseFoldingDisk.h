#pragma once

#include "FuseMount.h"
#include "engine/SameFile.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

// Disks whose names ignore case, as FAT, exFAT and NTFS sticks look through
// their FUSE drivers: a name opens the entry it matches in any case (and a
// short name such as INTERV~1.WAV the long name it stands for), a listing
// shows each entry as it was made, and every spelling of a name has an inode
// number of its own.
namespace fixtures
{
    // Such a disk played by the look-ups over a real folder, `disk`: paths
    // inside it are looked up as the disk does, with times as FAT keeps them
    // (whole even seconds). Paths elsewhere are the system's, and a symbolic
    // link there may lead onto the disk; the disk itself holds no links.
    class CaseFoldingLookup : public FileLookup
    {
    public:
        explicit CaseFoldingLookup (const juce::File& disk);

        bool resolve (const std::string& path, std::string& resolved) override;
        bool status (const std::string& path, struct stat& info) override;
        bool list (const std::string& folder, std::vector<std::string>& names) override;

    private:
        bool isOnDisk (const std::string& path) const;
        std::string realPathOf (const std::string& path) const;

        std::string root;
    };

    // The same disk mounted through FUSE (tests/support/case_folding_disk.py)
    // at mountAt, an empty folder, for as long as the object lives; see
    // FuseMount for what it needs.
    class CaseFoldingMount : public FuseMount
    {
    public:
        CaseFoldingMount (const juce::File& folder, const juce::File& mountAt)
            : FuseMount ("case_folding_disk.py", { folder.getFullPathName() }, mountAt)
        {
        }
    };
}
