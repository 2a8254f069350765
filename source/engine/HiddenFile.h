#pragma once

#include "EnhanceTypes.h"
#include "FileStamp.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

#include <sys/types.h>

/** The system calls through which a file is written and put in place. Each
    returns what the system call returns and leaves errno as the system set
    it; a test replaces some of them to fail the way storage can (EIO at
    close, ENOSPC halfway, a refused rename). A name is taken relative to its
    folder's descriptor (AT_FDCWD: the working folder), so that a file whose
    whole path is longer than the system takes can still be put in place. */
class FileCalls
{
public:
    virtual ~FileCalls() = default;

    /** write(2); one that would raise SIGXFSZ (it starts at or past the
        file size limit) fails with EFBIG instead, without the signal. */
    virtual ssize_t write (int fd, const void* data, size_t numBytes);
    virtual off_t seek (int fd, off_t position);
    virtual int sync (int fd);

    /** Starts writing a range of the file to disk without waiting for it
        (Linux's sync_file_range with SYNC_FILE_RANGE_WRITE). Where the
        system has no such call it does nothing and returns 0. */
    virtual int startWriteBack (int fd, off_t offset, off_t numBytes);

    /** Forces the file's data to disk and waits for it (fdatasync): sync
        without the metadata that reading the data back does not need.
        Called from a thread of the writer's own while it goes on writing. */
    virtual int dataSync (int fd);

    /** Whether a sync of the file holds up every write to it until the sync
        returns: a FUSE file system locks the file for the whole of a sync,
        which on a network or slow disk takes seconds. */
    virtual bool syncHoldsWrites (int fd);

    virtual int close (int fd);
    virtual int rename (int fromFolder, const char* from, int toFolder, const char* to);

    /** A rename within the folder that fails with EEXIST when anything is at `to`. */
    virtual int renameNoReplace (int folder, const char* from, const char* to);

    virtual int link (int folder, const char* from, const char* to);
    virtual int unlinkAt (int folder, const char* name);

    /** The calls as the system makes them. */
    static FileCalls& system();
};

/** A file written under a hidden name in the folder of the file it is meant
    to become, and given that name only by a rename once every byte is on
    disk, so that nothing at the name changes until then and a reader never
    sees half a file there.

    Every failure is kept with what the system said, and getErrorText tells
    the user what happened. A file that is not put in place is removed
    through the folder opened at the start, wherever that folder has been
    moved since; a file that cannot be removed is emptied.
*/
class HiddenFile
{
public:
    explicit HiddenFile (FileCalls& calls = FileCalls::system());
    ~HiddenFile();

    HiddenFile (const HiddenFile&) = delete;
    HiddenFile& operator= (const HiddenFile&) = delete;

    /** Makes a new, empty hidden file ".<name>.<16 hex>.part" beside target,
        whose folder must exist. onTemporaryFile, when set, is told its path
        just before it is made. */
    bool create (const juce::File& target, const TemporaryFileCallback& onTemporaryFile = {});

    /** The hidden file (the empty file before create). */
    const juce::File& getFile() const noexcept     { return file; }

    /** A stream that writes the file through a buffer of bufferBytes, for
        one writer at a time. A failed write, seek or flush is kept here, and
        after it the stream writes nothing more. The stream must be gone
        before complete() or abandon(). */
    std::unique_ptr<juce::OutputStream> createStream (int bufferBytes);

    /** True once anything written, completed or placed has failed. */
    bool hasFailed() const noexcept                { return errorNumber != 0; }

    /** Checks that the file holds exactly expectedBytes, then forces it to
        disk (fsync) and closes it; each must succeed, since storage that
        loses writes may say so only there. Most of the file is on disk by
        then: every writeBackBytes written are handed to the disk as soon
        as they are written, and a thread of the file's own forces them
        there (dataSync) while the writer goes on, unless such a sync would
        hold up the writer (syncHoldsWrites). A failure that thread was
        told fails the file here, as the fsync's own would. */
    bool complete (int64_t expectedBytes);

    enum class Placing
    {
        replace,            // at the target, replacing what is there
        replaceOrNumbered,  // so, and when that fails, at the first free numbered sibling
        numbered            // at the target or its first free numbered sibling, replacing nothing
    };

    /** Gives the completed file the target's name, or a numbered sibling's,
        by a rename in the folder it was made in (target must be in that
        folder): never by copying and never after removing what is there, so
        a folder at the name stays. A free name is taken in the same step as
        it is found, so runs side by side never end at one name. Nothing is
        put in place once the folder has moved away from its path, or when
        the hidden name no longer holds this file (another program took it
        away or put something of its own there). Returns the file's final
        place, or the empty file when it could not be put anywhere; when a
        refused replace falls back to a numbered sibling that fails too, the
        error kept is the replace's. */
    juce::File place (const juce::File& target, Placing how);

    /** The placed file as it stood at its name right after the rename
        (unknown before, or when it was gone at once): what tells it from a
        file put at that name later. */
    const FileStamp& getPlacedStamp() const noexcept   { return placedStamp; }

    /** Removes a file not put in place (emptying it when it cannot be
        removed). Done by the destructor too. */
    void abandon();

    /** What went wrong, in the user's words: "Write failed (...)" with what
        the system said, naming a full disk only when the system did. */
    juce::String getErrorText() const;

    /** The words in getErrorText's brackets, for a caller that names the
        file itself: "disk full?", "permission denied" ... */
    juce::String getReasonText() const;

    /** How much is written before it is handed to the disk (startWriteBack,
        then dataSync on the file's own thread). A file smaller than this
        starts no thread. */
    static constexpr int64_t writeBackBytes = 8 << 20;

private:
    class Stream;
    class BackgroundSync;

    bool writeAll (const void* data, size_t numBytes);
    bool seekTo (int64_t position);
    void handOverWhatIsWritten();
    void syncInBackground();
    int stopBackgroundSync();
    bool fail (int error);
    int claim (const std::string& targetName);
    int claimThroughPlaceholder (const std::string& targetName);
    std::string nameInFolder (const juce::File& target) const;
    juce::File placedAt (const juce::File& placedFile);
    void releaseHiddenName();
    bool isOursAtHiddenName() const;
    bool isFolderAtItsPath() const;

    enum class Happened { systemError, folderGone, fileGone, fileReplaced };

    FileCalls& calls;
    juce::File file;
    std::string folderPath, path, name;      // as bytes: names need not be UTF-8
    int folderFd = -1, fd = -1;
    int heldFd = -1;                         // O_PATH: keeps the file known after the close (see create)
    dev_t device = 0;
    ino_t inode = 0;
    bool placed = false, placing = false;
    FileStamp placedStamp;
    int64_t writePosition = 0;      // where the next write goes
    int64_t writeBackFrom = 0;      // the start of what has not been handed to the disk yet
    bool writeBackWorks = true;
    bool backgroundSyncWorks = true;         // false where it would hold up the writer, or its thread could not be started
    std::unique_ptr<BackgroundSync> backgroundSync;
    int errorNumber = 0;
    Happened happened = Happened::systemError;
};
