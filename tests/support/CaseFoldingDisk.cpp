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

            if (::lstat ((folder + "/" + name).c_str(), &info) == 0)
                return name;

            const auto entries = namesIn (folder);

            for (const auto& entry : entries)
                if (textOf (entry).toLowerCase() == textOf (name).toLowerCase())
                    return entry;

            return longNameOf (name, entries);
        }

        juce::File pathToPython()
        {
            // Debian's python3-fusepy belongs to the system's own Python.
            const juce::File system ("/usr/bin/python3");
            return system.existsAsFile() ? system : juce::File();
        }

        juce::File pathToFusermount()
        {
            for (const auto* path : { "/usr/bin/fusermount", "/bin/fusermount" })
                if (juce::File (path).existsAsFile())
                    return juce::File (path);

            return {};
        }

        bool isMountPoint (const juce::File& folder)
        {
            struct stat own {}, parent {};
            return ::stat (bytesOf (folder).c_str(), &own) == 0
                && ::stat (bytesOf (folder.getParentDirectory()).c_str(), &parent) == 0
                && own.st_dev != parent.st_dev;
        }
    }

    //==============================================================================
    CaseFoldingLookup::CaseFoldingLookup (const juce::File& disk)
    {
        FileLookup::system().resolve (bytesOf (disk), root);
    }

    bool CaseFoldingLookup::isOnDisk (const std::string& path) const
    {
        return path == root || path.rfind (root + "/", 0) == 0;
    }

    std::string CaseFoldingLookup::realPathOf (const std::string& path) const
    {
        auto real = root;

        for (const auto& name : juce::StringArray::fromTokens (textOf (path.substr (root.size())), "/", {}))
        {
            if (name.isEmpty())
                continue;

            const auto bytes = bytesOfPathText (name);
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
        info.st_mtim = { info.st_mtim.tv_sec - info.st_mtim.tv_sec % 2, 0 };
        info.st_atim = info.st_ctim = info.st_mtim;
        return true;
    }

    bool CaseFoldingLookup::list (const std::string& folder, std::vector<std::string>& names)
    {
        return FileLookup::list (isOnDisk (folder) ? realPathOf (folder) : folder, names);
    }

    //==============================================================================
    CaseFoldingMount::CaseFoldingMount (const juce::File& folder, const juce::File& mountPoint_)
        : mountPoint (mountPoint_)
    {
        const auto python = pathToPython();
        const auto fusermount = pathToFusermount();
        const auto script = juce::File (VELDRA_TEST_SUPPORT_DIR).getChildFile ("case_folding_disk.py");

        if (::access ("/dev/fuse", R_OK | W_OK) != 0)
            problem = "no FUSE here (/dev/fuse cannot be opened)";
        else if (fusermount == juce::File())
            problem = "no fusermount here (Debian's fuse package)";
        else if (python == juce::File() || ! runCommand ({ python.getFullPathName(), "-c", "import fusepy" }))
            problem = "no fusepy here (Debian's python3-fusepy)";

        if (problem.isNotEmpty())
            return;

        mountPoint.createDirectory();
        process = std::make_unique<juce::ChildProcess>();

        if (! process->start (juce::StringArray { python.getFullPathName(), script.getFullPathName(),
                                                  folder.getFullPathName(), mountPoint.getFullPathName() },
                              0))
        {
            problem = "the case-folding disk did not start";
            return;
        }

        // The mount appears once the driver runs; one that cannot mount ends.
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;

        while (! isMountPoint (mountPoint) && process->isRunning() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (10);

        mounted = isMountPoint (mountPoint);

        if (! mounted)
            problem = "the case-folding disk could not be mounted (no right to mount?)";
    }

    CaseFoldingMount::~CaseFoldingMount()
    {
        if (process == nullptr)
            return;

        const auto fusermount = pathToFusermount().getFullPathName();

        // A driver that never mounted is ended. A file still open on the disk
        // keeps it busy: it is then taken out of the tree at once, and its
        // driver ended.
        if (! mounted)
        {
            process->kill();
        }
        else if (! runCommand ({ fusermount, "-u", mountPoint.getFullPathName() }))
        {
            runCommand ({ fusermount, "-u", "-z", mountPoint.getFullPathName() });
            process->kill();
        }

        if (! process->waitForProcessToFinish (60000))
            process->kill();
    }
}
