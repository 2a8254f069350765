#include "HiddenFile.h"

#include "PathText.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined (__linux__)
 #include <sys/vfs.h>
#endif

ssize_t FileCalls::write (int fd, const void* data, size_t numBytes)
{
    // A write that starts at or past the process's file size limit raises
    // SIGXFSZ, which ends the process; the plug-in may not change its host's
    // handling of signals. So such a write fails here as the system fails it
    // when the signal is ignored, and never reaches the system. (A write
    // that only crosses the limit is cut short there, without the signal.)
    rlimit limit {};

    if (::getrlimit (RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        const auto position = ::lseek (fd, 0, SEEK_CUR);

        if (position >= 0 && (rlim_t) position >= limit.rlim_cur)
        {
            errno = EFBIG;
            return -1;
        }
    }

    return ::write (fd, data, numBytes);
}

off_t FileCalls::seek (int fd, off_t position)                        { return ::lseek (fd, position, SEEK_SET); }
int FileCalls::sync (int fd)                                          { return ::fsync (fd); }
int FileCalls::close (int fd)                                         { return ::close (fd); }
int FileCalls::link (int folder, const char* from, const char* to)    { return ::linkat (folder, from, folder, to, 0); }
int FileCalls::unlinkAt (int folder, const char* name)                { return ::unlinkat (folder, name, 0); }

int FileCalls::startWriteBack (int fd, off_t offset, off_t numBytes)
{
   #if defined (__linux__)
    return ::sync_file_range (fd, offset, numBytes, SYNC_FILE_RANGE_WRITE);
   #else
    juce::ignoreUnused (fd, offset, numBytes);
    return 0;
   #endif
}

int FileCalls::dataSync (int fd)
{
   #if defined (__linux__)
    return ::fdatasync (fd);
   #else
    return ::fsync (fd);   // not every system has fdatasync; fsync does what it does, and more
   #endif
}

bool FileCalls::syncHoldsWrites (int fd)
{
   #if defined (__linux__)
    constexpr auto fuseMagic = 0x65735546;   // FUSE_SUPER_MAGIC, for fuse and fuseblk alike
    struct statfs info {};
    return ::fstatfs (fd, &info) == 0 && info.f_type == fuseMagic;
   #else
    juce::ignoreUnused (fd);
    return false;
   #endif
}

int FileCalls::rename (int fromFolder, const char* from, int toFolder, const char* to)
{
    return ::renameat (fromFolder, from, toFolder, to);
}

int FileCalls::renameNoReplace (int folder, const char* from, const char* to)
{
    return ::renameat2 (folder, from, folder, to, RENAME_NOREPLACE);
}

FileCalls& FileCalls::system()
{
    static FileCalls calls;
    return calls;
}

//==============================================================================
namespace
{
    // How many numbered siblings a placing tries before it gives up.
    constexpr int maxNumberedSiblings = 100000;

    // The text cut to at most maxBytes bytes of UTF-8, never inside a character.
    // A path's text is never shorter than its bytes, so a name cut this way
    // fits on disk too.
    juce::String firstBytesOf (const juce::String& text, size_t maxBytes)
    {
        const auto utf8 = text.toStdString();

        if (utf8.size() <= maxBytes)
            return text;

        auto end = maxBytes;

        while (end > 0 && (static_cast<unsigned char> (utf8[end]) & 0xc0) == 0x80)   // a continuation byte
            --end;

        return juce::String::fromUTF8 (utf8.data(), (int) end);
    }

    std::string bytesOf (const juce::File& file)
    {
        return file.getFullPathName().toStdString();
    }

    // Errors that say the file system has no rename that refuses to replace,
    // no hard links, or no data sync.
    bool isUnsupported (int error)
    {
        return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
    }

    // A new hidden file name in the target's folder, so that a finished file
    // can be renamed over the target within one file system:
    // ".<name>.<16 hex>.part", with the name shortened when the whole would
    // be too long for the file system, so that every name it takes for the
    // target can be written.
    juce::File makeTemporarySibling (const juce::File& target)
    {
        const auto folder = parentOf (target);

        for (;;)
        {
            const auto tag = juce::String::toHexString (juce::Random().nextInt64()).paddedLeft ('0', 16);
            const auto suffix = "." + tag + ".part";
            const auto room = maxFileNameBytes - 1 - suffix.getNumBytesAsUTF8();
            const auto file = childOf (folder, "." + firstBytesOf (nameOf (target), room) + suffix);

            if (! file.exists())
                return file;
        }
    }
}

//==============================================================================
// Forces what the writer has handed over to disk on a thread of its own, so
// that the writer never waits for the disk: told while a sync is running, it
// only notes that another is wanted, and the next sync then covers all that
// was handed over meanwhile. The first failure a sync reports is kept for
// stop(): Linux tells a failed write-back to each open file once, so the
// final fsync would not see it again. A file system without such a sync
// (ENOSYS, EINVAL) only ends the syncs here; the final fsync still decides.
class HiddenFile::BackgroundSync
{
public:
    /** The thread, started, or nothing when the system refuses one. */
    static std::unique_ptr<BackgroundSync> start (FileCalls& calls, int fd)
    {
        std::unique_ptr<BackgroundSync> sync (new BackgroundSync (calls, fd));

        try
        {
            sync->thread = std::thread ([syncing = sync.get()] { syncing->run(); });
        }
        catch (const std::system_error&)
        {
            return {};
        }

        return sync;
    }

    ~BackgroundSync()
    {
        stop();
    }

    /** Asks for everything written so far to be forced to disk; never waits
        for a sync. */
    void request()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            wanted = true;
        }

        wake.notify_one();
    }

    /** Ends the thread as soon as a sync it is in has returned (none starts
        after this), and returns the first error a sync reported, or 0. */
    int stop()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopping = true;
        }

        wake.notify_one();

        if (thread.joinable())
            thread.join();

        return error;
    }

private:
    BackgroundSync (FileCalls& callsToUse, int fdToSync) : calls (callsToUse), fd (fdToSync) {}

    void run()
    {
        std::unique_lock<std::mutex> guard (lock);

        for (;;)
        {
            wake.wait (guard, [this] { return wanted || stopping; });

            if (stopping)
                return;

            wanted = false;
            guard.unlock();
            const auto result = syncAll();
            guard.lock();

            // After a failure another sync tells nothing new.
            if (result != 0)
            {
                if (! isUnsupported (result))
                    error = result;

                return;
            }
        }
    }

    int syncAll()
    {
        int synced;

        while ((synced = calls.dataSync (fd)) != 0 && errno == EINTR)
        {
        }

        return synced == 0 ? 0 : (errno != 0 ? errno : EIO);
    }

    FileCalls& calls;
    const int fd;
    std::mutex lock;
    std::condition_variable wake;
    bool wanted = false, stopping = false;
    int error = 0;
    std::thread thread;
};

//==============================================================================
// Buffers small writes (the WAV header's fields) as juce::FileOutputStream
// does, so the file receives the same bytes; everything goes to the hidden
// file's descriptor, and the first failure is kept there.
class HiddenFile::Stream : public juce::OutputStream
{
public:
    Stream (HiddenFile& fileToWrite, int bufferBytes)
        : owner (fileToWrite), buffer ((size_t) bufferBytes), bufferSize ((size_t) bufferBytes)
    {
    }

    ~Stream() override
    {
        flushBuffer();
    }

    void flush() override
    {
        flushBuffer();
    }

    juce::int64 getPosition() override
    {
        return position;
    }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition == position)
            return ! owner.hasFailed();

        if (! flushBuffer() || ! owner.seekTo (newPosition))
            return false;

        position = newPosition;
        return true;
    }

    bool write (const void* data, size_t numBytes) override
    {
        if (owner.hasFailed())
            return false;

        if (bytesInBuffer + numBytes < bufferSize)
        {
            std::memcpy (buffer + bytesInBuffer, data, numBytes);
            bytesInBuffer += numBytes;
        }
        else
        {
            if (! flushBuffer())
                return false;

            if (numBytes < bufferSize)
            {
                std::memcpy (buffer, data, numBytes);
                bytesInBuffer = numBytes;
            }
            else if (! owner.writeAll (data, numBytes))
            {
                return false;
            }
        }

        position += (juce::int64) numBytes;
        return true;
    }

private:
    bool flushBuffer()
    {
        const auto numBytes = bytesInBuffer;
        bytesInBuffer = 0;

        if (owner.hasFailed())
            return false;

        return numBytes == 0 || owner.writeAll (buffer, numBytes);
    }

    HiddenFile& owner;
    juce::HeapBlock<char> buffer;
    const size_t bufferSize;
    size_t bytesInBuffer = 0;
    juce::int64 position = 0;
};

//==============================================================================
HiddenFile::HiddenFile (FileCalls& callsToUse) : calls (callsToUse) {}

HiddenFile::~HiddenFile()
{
    abandon();
}

bool HiddenFile::create (const juce::File& target, const TemporaryFileCallback& onTemporaryFile)
{
    jassert (folderFd < 0 && fd < 0);
    folderPath = bytesOf (parentOf (target));

    // The folder is held from here on: the hidden file can be found and
    // removed through it even after the folder has been moved.
    folderFd = ::open (folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

    if (folderFd < 0)
        return fail (errno);

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        file = makeTemporarySibling (target);
        path = bytesOf (file);
        name = nameBytesOf (path);

        if (onTemporaryFile)
            onTemporaryFile (file);

        fd = ::openat (folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);

        if (fd >= 0)
            break;

        if (errno != EEXIST)
            return fail (errno);
    }

    struct stat info {};

    if (fd < 0 || ::fstat (fd, &info) != 0)
        return fail (fd < 0 ? EEXIST : errno);

    device = info.st_dev;
    inode = info.st_ino;

    // A FUSE disk may number a file anew once nothing holds it; held open
    // (without opening it for the file system) until the end, the file
    // keeps the device and inode that tell it at the hidden name.
    heldFd = ::openat (folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return true;
}

std::unique_ptr<juce::OutputStream> HiddenFile::createStream (int bufferBytes)
{
    return std::make_unique<Stream> (*this, bufferBytes);
}

bool HiddenFile::writeAll (const void* data, size_t numBytes)
{
    const auto* bytes = static_cast<const char*> (data);

    // A write may take fewer bytes than asked, or be interrupted by a signal.
    while (numBytes > 0)
    {
        const auto written = calls.write (fd, bytes, numBytes);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return fail (written < 0 ? errno : EIO);

        bytes += written;
        numBytes -= (size_t) written;
        writePosition += written;
    }

    handOverWhatIsWritten();
    return true;
}

// Without this, the disk would get the whole file only at the sync, and
// the end of every render would wait for it there; with it, the disk
// writes the file while the rest is still being made, and the sync finds
// little left to do. The write-back only sends the pages on their way;
// the sync at the end would still wait for the device to hold them all
// (its cache flushed), so the file's own thread forces each chunk to disk
// as well. Both are only help: where either is missing or the write-back
// fails, it is asked no more, and the sync at the end still does
// everything left and says whether it worked.
void HiddenFile::handOverWhatIsWritten()
{
    if (writePosition - writeBackFrom < writeBackBytes)
        return;

    if (writeBackWorks && calls.startWriteBack (fd, (off_t) writeBackFrom, (off_t) (writePosition - writeBackFrom)) != 0)
        writeBackWorks = false;

    writeBackFrom = writePosition;
    syncInBackground();
}

// Where a sync holds up the writes (FUSE), the writer would wait for each
// one in turn, and seconds per chunk on a slow disk; the single sync at the
// end costs it less there.
void HiddenFile::syncInBackground()
{
    if (backgroundSync == nullptr && backgroundSyncWorks)
    {
        if (! calls.syncHoldsWrites (fd))
            backgroundSync = BackgroundSync::start (calls, fd);

        backgroundSyncWorks = backgroundSync != nullptr;
    }

    if (backgroundSync != nullptr)
        backgroundSync->request();
}

// Waits for a sync in progress to return; the thread is gone after this,
// and none is started again.
int HiddenFile::stopBackgroundSync()
{
    backgroundSyncWorks = false;

    if (backgroundSync == nullptr)
        return 0;

    const auto error = backgroundSync->stop();
    backgroundSync.reset();
    return error;
}

bool HiddenFile::seekTo (int64_t position)
{
    const auto reached = calls.seek (fd, (off_t) position);

    if (reached < 0)
        return fail (errno);

    if (reached != (off_t) position)
        return fail (EIO);

    writePosition = position;
    return true;
}

bool HiddenFile::complete (int64_t expectedBytes)
{
    if (hasFailed())
        return false;

    if (fd < 0)
        return fail (EBADF);

    // The file's own thread is gone before the final sync and the close. A
    // failure it was told fails the file as the final sync's own would:
    // that sync is not told it again.
    if (const auto error = stopBackgroundSync(); error != 0)
        return fail (error);

    // Every write succeeded, so a size that differs means someone else
    // changed the file.
    struct stat info {};

    if (::fstat (fd, &info) != 0)
        return fail (errno);

    if ((int64_t) info.st_size != expectedBytes)
        return fail (EIO);

    int synced;

    while ((synced = calls.sync (fd)) != 0 && errno == EINTR)
    {
    }

    if (synced != 0)
        return fail (errno);

    // The descriptor is gone whatever close says. An interrupted close lost
    // nothing: the data is already on disk.
    const auto closed = calls.close (fd);
    const auto closeError = errno;
    fd = -1;

    if (closed != 0 && closeError != EINTR)
        return fail (closeError);

    return true;
}

int HiddenFile::claim (const std::string& targetName)
{
    if (calls.renameNoReplace (folderFd, name.c_str(), targetName.c_str()) == 0)
        return 0;

    if (! isUnsupported (errno))
        return errno;

    // Network file systems may have no rename that refuses to replace; a
    // hard link refuses too, and then the hidden name goes.
    if (calls.link (folderFd, name.c_str(), targetName.c_str()) == 0)
    {
        calls.unlinkAt (folderFd, name.c_str());
        return 0;
    }

    // Only EEXIST says the name is taken. Any other refusal (EPERM on FAT,
    // EROFS from a FUSE disk that leaves links out, on a disk that is
    // writable) says there are no hard links here.
    if (errno == EEXIST)
        return EEXIST;

    return claimThroughPlaceholder (targetName);
}

int HiddenFile::claimThroughPlaceholder (const std::string& targetName)
{
    // An empty file made only where nothing is holds the name until the
    // rename replaces it.
    const auto holder = ::openat (folderFd, targetName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);

    if (holder < 0)
        return errno;

    struct stat held {};
    const bool known = ::fstat (holder, &held) == 0;
    ::close (holder);

    if (calls.rename (folderFd, name.c_str(), folderFd, targetName.c_str()) == 0)
        return 0;

    // The placeholder goes, but never what another program has put there since.
    const auto error = errno;
    struct stat atName {};

    if (known && ::fstatat (folderFd, targetName.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0
        && atName.st_dev == held.st_dev && atName.st_ino == held.st_ino)
        calls.unlinkAt (folderFd, targetName.c_str());

    return error;
}

// The target's name, when it lies in the folder the hidden file was made in
// (the only folder a rename through its descriptor reaches); empty otherwise.
std::string HiddenFile::nameInFolder (const juce::File& target) const
{
    if (bytesOf (parentOf (target)) != folderPath)
        return {};

    return nameBytesOf (bytesOf (target));
}

juce::File HiddenFile::place (const juce::File& target, Placing how)
{
    if (hasFailed() || fd >= 0 || folderFd < 0 || placed)
        return {};

    placing = true;

    // The renames go through the folder's descriptor: a folder moved away
    // meanwhile would receive the file where nobody looks for it, and the
    // earlier file there would be replaced. What another program has put at
    // the hidden name is never put in place.
    if (! isFolderAtItsPath() || ! isOursAtHiddenName())
    {
        fail (ENOENT);
        return {};
    }

    auto candidate = target;
    int refusal = 0;   // why the target itself could not be replaced

    if (how != Placing::numbered)
    {
        // A rename replaces a file, or a link, at the name in one step;
        // onto a folder it fails, and the folder stays.
        const auto targetName = nameInFolder (target);

        if (targetName.empty())
        {
            fail (EXDEV);
            return {};
        }

        if (calls.rename (folderFd, name.c_str(), folderFd, targetName.c_str()) == 0)
            return placedAt (target);

        if (how == Placing::replace)
        {
            fail (errno);
            return {};
        }

        refusal = errno;
        candidate = nextNumberedSiblingOf (target);
    }

    for (int attempt = 0; attempt < maxNumberedSiblings; ++attempt)
    {
        const auto candidateName = nameInFolder (candidate);
        const auto error = candidateName.empty() ? EXDEV : claim (candidateName);

        if (error == 0)
            return placedAt (candidate);

        if (error != EEXIST)
        {
            fail (refusal != 0 ? refusal : error);
            return {};
        }

        candidate = nextNumberedSiblingOf (candidate);
    }

    fail (refusal != 0 ? refusal : EEXIST);
    return {};
}

juce::File HiddenFile::placedAt (const juce::File& placedFile)
{
    // Taken at once from the name it has now: later looks at that name are
    // compared with it, whatever number a file system gives a renamed file.
    placed = true;
    placedStamp = FileStamp::atName (folderFd, nameInFolder (placedFile).c_str());
    return placedFile;
}

bool HiddenFile::isOursAtHiddenName() const
{
    struct stat info {};
    return ::fstatat (folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && info.st_dev == device && info.st_ino == inode;
}

bool HiddenFile::isFolderAtItsPath() const
{
    struct stat atPath {}, held {};
    return folderFd >= 0 && ::stat (folderPath.c_str(), &atPath) == 0 && ::fstat (folderFd, &held) == 0
        && atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino;
}

void HiddenFile::abandon()
{
    // A sync in progress cannot be left early: the thread ends once it has
    // returned, before the descriptor it syncs is closed.
    stopBackgroundSync();

    if (folderFd >= 0 && ! placed && ! name.empty())
        releaseHiddenName();

    if (fd >= 0)
        calls.close (fd);

    if (heldFd >= 0)
        ::close (heldFd);

    if (folderFd >= 0)
        ::close (folderFd);

    fd = heldFd = folderFd = -1;
}

void HiddenFile::releaseHiddenName()
{
    if (isOursAtHiddenName())
        calls.unlinkAt (folderFd, name.c_str());

    // Still linked somewhere (a folder this user may no longer write, or the
    // file was moved): at least give its space back. A closed file is
    // opened again for that, only if it is still ours.
    auto writable = fd;

    if (writable < 0 && isOursAtHiddenName())
        writable = ::openat (folderFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);

    struct stat info {};

    if (writable >= 0 && ::fstat (writable, &info) == 0 && info.st_nlink > 0
        && info.st_dev == device && info.st_ino == inode)
        ::ftruncate (writable, 0);

    if (writable >= 0 && writable != fd)
        ::close (writable);
}

bool HiddenFile::fail (int error)
{
    if (errorNumber != 0)
        return false;

    errorNumber = error != 0 ? error : EIO;

    // A name that is no longer there: find out whether the folder went (moved
    // or deleted), or only the hidden file in it, and whether something else
    // took its name.
    if (errorNumber == ENOENT || errorNumber == ESTALE || errorNumber == ENOTDIR)
    {
        struct stat atName {};

        if (! isFolderAtItsPath())
            happened = Happened::folderGone;
        else if (! name.empty() && ! isOursAtHiddenName())
            happened = ::fstatat (folderFd, name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 ? Happened::fileReplaced
                                                                                             : Happened::fileGone;
    }

    return false;
}

juce::String HiddenFile::getErrorText() const
{
    return "Write failed (" + getReasonText() + ")";
}

juce::String HiddenFile::getReasonText() const
{
    if (happened == Happened::folderGone)
        return "the folder of the file was moved or deleted";

    if (happened == Happened::fileGone)
        return "the file being written was deleted";

    if (happened == Happened::fileReplaced)
        return "the file being written was replaced";

    switch (errorNumber)
    {
        case ENOSPC:
        case EDQUOT:    return "disk full?";
        case EFBIG:     return "file too large";
        case EACCES:
        case EPERM:     return "permission denied";
        case EROFS:     return "read-only file system";
        default:        break;
    }

    return placing ? "the file could not be renamed into place"
                   : "input/output error";
}
