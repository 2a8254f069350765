#pragma once

#include "engine/HiddenFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fixtures
{
// System calls that fail the way storage can, where a test asks: a
// write that reaches a byte offset, the rewrite of the header at offset
// 0 once audio is there, fsync, close, and the renames, links and
// removal that put a file in place or take it away. Writes may also be
// interrupted or cut short, which a writer must simply go on from. Every
// write-back asked for is noted, and so is the file's size at each data
// sync (which comes from a thread of the writer's own); fsync and the data
// syncs can be held as a slow disk holds them.
struct FaultyCalls : FileCalls
{
    int64_t failWritesFrom = -1;    // byte offset
    int writeError = 0, headerError = 0, syncError = 0, closeError = 0, writeBackError = 0, dataSyncError = 0;
    int renameError = 0, noReplaceError = 0, linkError = 0, unlinkError = 0;
    std::string refusedName;        // when set, renames fail only onto this path
    std::string refusedFrom;        // when set, renames fail only from this path
    bool interruptEveryOtherWrite = false;
    bool syncsHoldWrites = false;   // as on a FUSE disk
    size_t mostBytesPerWrite = 0;   // 0: all asked for
    int writes = 0;
    size_t largestWrite = 0;        // the most bytes one write passed on
    std::vector<std::pair<off_t, off_t>> writeBacks;   // offset and length of each, in order
    std::function<void()> duringSync;                  // runs inside fsync, before the data goes to disk
    std::function<void()> duringDataSync;              // runs inside each data sync, before the data goes to disk
    std::atomic<int> dataSyncs { 0 };                  // data syncs begun
    std::vector<off_t> dataSyncSizes;                  // the file's size as each began; read it once the writer is done
    std::atomic<bool> closedDuringDataSync { false };  // the descriptor was gone before a data sync returned

    ssize_t write (int fd, const void* data, size_t numBytes) override
    {
        const auto at = ::lseek (fd, 0, SEEK_CUR);

        if (interruptEveryOtherWrite && ++writes % 2 == 0)
            return failWith (EINTR);

        if (writeError != 0 && failWritesFrom >= 0 && at + (off_t) numBytes > failWritesFrom)
            return failWith (writeError);

        if (headerError != 0 && at == 0 && fileSize (fd) > 0)
            return failWith (headerError);

        const auto asked = mostBytesPerWrite > 0 ? std::min (numBytes, mostBytesPerWrite) : numBytes;
        largestWrite = std::max (largestWrite, asked);
        return FileCalls::write (fd, data, asked);
    }

    int sync (int fd) override
    {
        if (duringSync)
            duringSync();

        return syncError != 0 ? failWith (syncError) : FileCalls::sync (fd);
    }

    int startWriteBack (int fd, off_t offset, off_t numBytes) override
    {
        writeBacks.emplace_back (offset, numBytes);
        return writeBackError != 0 ? failWith (writeBackError) : FileCalls::startWriteBack (fd, offset, numBytes);
    }

    bool syncHoldsWrites (int) override    { return syncsHoldWrites; }

    int dataSync (int fd) override
    {
        dataSyncSizes.push_back (fileSize (fd));
        ++dataSyncs;

        if (duringDataSync)
            duringDataSync();

        const auto result = dataSyncError != 0 ? failWith (dataSyncError) : FileCalls::dataSync (fd);
        const auto error = errno;

        if (::fcntl (fd, F_GETFD) == -1)
            closedDuringDataSync = true;

        errno = error;
        return result;
    }

    int rename (int fromFolder, const char* from, int toFolder, const char* to) override
    {
        if (renameError != 0 && (refusedName.empty() || refusedName == pathOf (toFolder, to))
            && (refusedFrom.empty() || refusedFrom == pathOf (fromFolder, from)))
            return failWith (renameError);

        return FileCalls::rename (fromFolder, from, toFolder, to);
    }

    int link (int folder, const char* from, const char* to) override
    {
        return linkError != 0 ? failWith (linkError) : FileCalls::link (folder, from, to);
    }

    int unlinkAt (int folder, const char* name) override           { return unlinkError != 0 ? failWith (unlinkError) : FileCalls::unlinkAt (folder, name); }

    int close (int fd) override
    {
        FileCalls::close (fd);
        return closeError != 0 ? failWith (closeError) : 0;
    }

    int renameNoReplace (int folder, const char* from, const char* to) override
    {
        return noReplaceError != 0 ? failWith (noReplaceError) : FileCalls::renameNoReplace (folder, from, to);
    }

    // The path a name relative to a folder's descriptor stands for.
    static std::string pathOf (int folder, const char* name)
    {
        if (folder == AT_FDCWD || name[0] == '/')
            return name;

        char folderPath[PATH_MAX] = {};
        const auto length = ::readlink (("/proc/self/fd/" + std::to_string (folder)).c_str(), folderPath, sizeof (folderPath) - 1);
        return length > 0 ? std::string (folderPath, (size_t) length) + "/" + name : name;
    }

    static int failWith (int error)
    {
        errno = error;
        return -1;
    }

    static off_t fileSize (int fd)
    {
        struct stat info {};
        return ::fstat (fd, &info) == 0 ? info.st_size : 0;
    }
};

// A file size limit for this test process only (ulimit -f), with SIGXFSZ at
// its default action, which ends the process, as in a host that runs the
// plug-in: a writer must fail (EFBIG) before the system would raise it.
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit (rlim_t bytes)
    {
        previousHandler = std::signal (SIGXFSZ, SIG_DFL);
        ::getrlimit (RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = bytes;
        ::setrlimit (RLIMIT_FSIZE, &limit);
    }

    ~ScopedFileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousHandler);
    }

    ScopedFileSizeLimit (const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator= (const ScopedFileSizeLimit&) = delete;

private:
    rlimit previous {};
    void (*previousHandler) (int) = nullptr;
};
} // namespace fixtures
