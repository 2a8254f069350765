/*
 * Runs a Python FUSE script as a child process and ties the file system it mounts to the life of
 * one object. The constructor looks for the tools, starts the driver and polls until the folder
 * has become a mount point or the driver has ended. A failed step leaves its reason in problem and
 * throws nothing here. The destructor reads process and mounted to tell how much there is to undo.
 */
#include "FuseMount.h"

#include "AudioFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

namespace fixtures
{
    namespace
    {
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

        // A mounted folder lies on another device than its parent, so their st_dev values differ.
        // If either stat fails, the folder counts as not mounted.
        bool isMountPoint (const juce::File& folder)
        {
            struct stat own {}, parent {};
            return ::stat (folder.getFullPathName().toRawUTF8(), &own) == 0
                && ::stat (folder.getParentDirectory().getFullPathName().toRawUTF8(), &parent) == 0
                && own.st_dev != parent.st_dev;
        }
    }

    FuseMount::FuseMount (const juce::String& script, const juce::StringArray& arguments, const juce::File& mountPoint_)
        : mountPoint (mountPoint_)
    {
        const auto python = pathToPython();
        const auto fusermount = pathToFusermount();

        // The first failing check sets the text. The import comes last, as it has to start a
        // Python, and || skips it when there is none to start.
        if (::access ("/dev/fuse", R_OK | W_OK) != 0)
            problem = "no FUSE here (/dev/fuse cannot be opened)";
        else if (fusermount == juce::File())
            problem = "no fusermount here (Debian's fuse package)";
        else if (python == juce::File() || ! runCommand ({ python.getFullPathName(), "-c", "import fusepy" }))
            problem = "no fusepy here (Debian's python3-fusepy)";

        // Leaving here keeps process null, which tells the destructor that nothing was started.
        if (problem.isNotEmpty())
            return;

        mountPoint.createDirectory();
        process = std::make_unique<juce::ChildProcess>();

        juce::StringArray command { python.getFullPathName(),
                                    juce::File (VELDRA_TEST_SUPPORT_DIR).getChildFile (script).getFullPathName() };
        command.addArray (arguments);
        command.add (mountPoint.getFullPathName());

        // Without stream flags the driver's output is not piped back, so it cannot stall on a full
        // pipe that nobody reads.
        if (! process->start (command, 0))
        {
            problem = script + " did not start";
            return;
        }

        // The mount appears once the driver runs; one that cannot mount ends.
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;

        while (! isMountPoint (mountPoint) && process->isRunning() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep (10);

        // The loop also ends when the driver does or the minute is up, so the mount is tested once
        // more.
        mounted = isMountPoint (mountPoint);

        if (! mounted)
            problem = script + " could not be mounted (no right to mount?)";
    }

    FuseMount::~FuseMount()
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

        // After a plain unmount the driver leaves its loop and exits by itself; it gets a minute
        // for that before it is killed.
        if (! process->waitForProcessToFinish (60000))
            process->kill();
    }
}
