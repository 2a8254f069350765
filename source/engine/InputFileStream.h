#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>

/** Why an input file did not open.

    notRegular: something other than a regular file is at the path (a
    folder, a FIFO, a device or a socket), named by `kind`. */
struct InputOpenFailure
{
    enum class Reason { none, permissionDenied, notRegular, other };

    Reason reason = Reason::none;
    const char* kind = "";   // "a folder", "a FIFO", "a device", "a socket" for notRegular
};

/** An input audio file, opened once and read through its descriptor by every
    reader of it.

    The file is opened without waiting (a FIFO or a device is never waited
    on) and kept only when what opened is a regular file. Its length is the
    one it had when it was opened: a file opened once keeps its data through
    a rename, a delete or a change of permissions, and reads the same to the
    end.

    A read gives every byte asked for up to that length. A read that the
    system interrupts (EINTR) or asks to try again (EAGAIN) is tried again;
    any other error, or a file that ends before that length (cut while it is
    read), makes the stream fail: that read and every later one give what
    was read before the failure and then nothing, so a decoder sees the end
    of the data, and hasFailed() tells that it was not the end of the file.

    A rewrite in place (cp, sox, an editor saving) changes the bytes under
    the descriptor. hasChanged() tells whether the file's size or time of
    last modification differs from when it was opened, which such a rewrite,
    a cut and appended data all change and a rename, delete or change of
    permissions never does.
*/
class InputFileStream : public juce::InputStream
{
public:
    /** Reads like pread(2): up to `bytes` bytes at `offset`; -1 with errno set. */
    using ReadAt = std::function<ssize_t (int descriptor, void* destination, size_t bytes, off_t offset)>;

    /** Tells like lseek(2) with SEEK_DATA: where the next bytes the file
        system stores start, at or after `offset`; -1 with errno set (ENXIO:
        none follow). */
    using FindData = std::function<off_t (int descriptor, off_t offset)>;

    /** Opens the file for reading; nullptr with the reason when it cannot be
        or is not a regular file. `readAt` stands in for pread(2) (tests put
        faults there), `findData` for lseek(2) with SEEK_DATA (tests say
        where holes are). */
    static std::unique_ptr<InputFileStream> open (const juce::File& file, InputOpenFailure& failure,
                                                  ReadAt readAt = {}, FindData findData = {});

    ~InputFileStream() override;

    juce::int64 getTotalLength() override                { return openedLength(); }
    bool isExhausted() override                          { return position >= openedLength(); }
    juce::int64 getPosition() override                   { return position; }
    bool setPosition (juce::int64 newPosition) override;
    int read (void* destination, int bytes) override;

    /** Where the hole that the file system keeps at this position ends: the
        next position whose bytes it stores, or the length when it stores
        none after it. A hole reads as zeros, so what it holds is known
        without reading it. The position itself when the bytes there are
        stored, or when the system cannot tell (they are then read). */
    juce::int64 endOfHoleAt (juce::int64 position) const;

    /** True once a read has failed (see the class comment). */
    bool hasFailed() const noexcept                      { return failed; }

    /** True when the file's contents may differ from what they were when it
        was opened, also when it can no longer be looked at. */
    bool hasChanged() const;

    /** Neither failed nor changed: everything read so far is the file as it
        was opened. */
    bool isIntact() const                                { return ! failed && ! hasChanged(); }

    /** What fstat said of the file when it was opened: its device and inode
        name the file that was opened, whatever is at its path now. */
    const struct stat& getOpenedInfo() const noexcept    { return opened; }

private:
    InputFileStream (int descriptor, const struct stat& info, ReadAt readAt, FindData findData);

    // One read call of the system, tried again while it is interrupted or
    // asked to wait: the count, 0 at the end, -1 on an error.
    ssize_t readOnce (void* destination, size_t bytes, off_t offset);

    // The length is the size at open: a rewrite is caught by hasChanged.
    juce::int64 openedLength() const noexcept    { return (juce::int64) opened.st_size; }

    const int descriptor;
    const struct stat opened;
    ReadAt readAt;
    FindData findData;
    juce::int64 position = 0;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE (InputFileStream)
};

//==============================================================================
/** A reader for an input file, made by the first registered format whose
    extensions hold the file's extension and which can read it, all of them
    reading through one InputFileStream. */
struct OpenedInput
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    InputFileStream* stream = nullptr;   // owned by the reader; null without one
    InputOpenFailure failure;            // why the file did not open at all
    bool readFailed = false;             // the file opened, but reading it failed or it changed meanwhile
};

OpenedInput openAudioInput (juce::AudioFormatManager& formats, const juce::File& file,
                            InputFileStream::ReadAt readAt = {}, InputFileStream::FindData findData = {});
