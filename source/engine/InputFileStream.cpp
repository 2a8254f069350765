#include "InputFileStream.h"

#include "PathText.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace
{
    // A file system that keeps asking to try again is given this many tries,
    // after the first a millisecond apart, before the read counts as failed:
    // an endless wait here could not even be cancelled.
    constexpr int mostTriesAgain = 5000;

    // Something other than a regular file, named by its kind
    // (nonRegularKindOf); without a kind, a failure with no words of its own.
    InputOpenFailure failureFor (const char* kind)
    {
        if (kind == nullptr)
            return { InputOpenFailure::Reason::other, "" };

        return { InputOpenFailure::Reason::notRegular, kind };
    }

    // Why the path could not be opened: no permission, or something there
    // that cannot be opened for reading at all (a socket).
    InputOpenFailure whyNotOpened (const juce::File& file, int error)
    {
        if (error == EACCES)
            return { InputOpenFailure::Reason::permissionDenied, "" };

        return failureFor (nonRegularKindAt (file));
    }

    bool sameTime (const struct timespec& a, const struct timespec& b) noexcept
    {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
}

std::unique_ptr<InputFileStream> InputFileStream::open (const juce::File& file, InputOpenFailure& failure, ReadAt readAt,
                                                       FindData findData)
{
    failure = {};
    const auto* path = file.getFullPathName().toRawUTF8();

    // Without O_NONBLOCK, opening a FIFO waits for a writer, and the path is
    // checked only through what it opened: it may change between a look at
    // it and the open.
    int descriptor = -1;
    do
        descriptor = ::open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);

    if (descriptor < 0)
    {
        failure = whyNotOpened (file, errno);
        return nullptr;
    }

    struct stat info {};

    if (::fstat (descriptor, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        failure = failureFor (info.st_mode != 0 ? nonRegularKindOf (info.st_mode) : nullptr);
        ::close (descriptor);
        return nullptr;
    }

    // A regular file reads the same either way; reads wait as usual from here.
    if (const auto flags = ::fcntl (descriptor, F_GETFL); flags >= 0)
        ::fcntl (descriptor, F_SETFL, flags & ~O_NONBLOCK);

    if (! readAt)
        readAt = [] (int d, void* destination, size_t bytes, off_t offset) { return ::pread (d, destination, bytes, offset); };

    if (! findData)
        findData = [] (int d, off_t offset) { return ::lseek (d, offset, SEEK_DATA); };

    return std::unique_ptr<InputFileStream> (new InputFileStream (descriptor, info, std::move (readAt), std::move (findData)));
}

InputFileStream::InputFileStream (int d, const struct stat& info, ReadAt reader, FindData dataFinder)
    : descriptor (d), opened (info), readAt (std::move (reader)), findData (std::move (dataFinder))
{
}

InputFileStream::~InputFileStream()
{
    ::close (descriptor);
}

bool InputFileStream::setPosition (juce::int64 newPosition)
{
    position = juce::jlimit ((juce::int64) 0, openedLength(), newPosition);
    return true;
}

ssize_t InputFileStream::readOnce (void* destination, size_t bytes, off_t offset)
{
    for (int triesAgain = 0;;)
    {
        const auto got = readAt (descriptor, destination, bytes, offset);

        if (got >= 0)
            return got;

        if (errno == EINTR)
            continue;

        if ((errno != EAGAIN && errno != EWOULDBLOCK) || ++triesAgain > mostTriesAgain)
            return -1;

        // Once at once; a file system still not ready is given a moment.
        if (triesAgain > 1)
            juce::Thread::sleep (1);
    }
}

int InputFileStream::read (void* destination, int bytes)
{
    if (failed || bytes <= 0)
        return 0;

    const auto wanted = (int) std::min<juce::int64> (bytes, openedLength() - position);
    auto* out = static_cast<char*> (destination);
    int done = 0;

    // The system may return fewer bytes than asked for at any time: only an
    // end before the size at open is the end, and that is a cut file.
    while (done < wanted)
    {
        const auto got = readOnce (out + done, (size_t) (wanted - done), (off_t) (position + done));

        if (got <= 0)
        {
            failed = true;
            break;
        }

        done += (int) got;
    }

    position += done;
    return done;
}

juce::int64 InputFileStream::endOfHoleAt (juce::int64 from) const
{
    if (from < 0 || from >= openedLength())
        return from;

    const auto data = findData (descriptor, (off_t) from);

    if (data >= 0)
        return std::min<juce::int64> (data, openedLength());

    // No data after it: a hole to the end, unless the file was cut
    // meanwhile, which a read is to find.
    struct stat now {};

    if (errno == ENXIO && ::fstat (descriptor, &now) == 0 && now.st_size >= opened.st_size)
        return openedLength();

    return from;
}

bool InputFileStream::hasChanged() const
{
    struct stat now {};

    return ::fstat (descriptor, &now) != 0 || now.st_size != opened.st_size
        || ! sameTime (now.st_mtim, opened.st_mtim);
}

//==============================================================================
OpenedInput openAudioInput (juce::AudioFormatManager& formats, const juce::File& file, InputFileStream::ReadAt readAt,
                            InputFileStream::FindData findData)
{
    OpenedInput opened;
    auto stream = InputFileStream::open (file, opened.failure, std::move (readAt), std::move (findData));

    if (stream == nullptr)
        return opened;

    // Each format whose extension matches tries the one stream in turn; the
    // extension alone decides, the path is not looked at again.
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);

        if (! format->canHandleFile (file))
            continue;

        stream->setPosition (0);
        std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.get(), false));

        if (reader != nullptr)
        {
            opened.stream = stream.release();
            opened.reader = std::move (reader);
            opened.readFailed = ! opened.stream->isIntact();
            return opened;
        }

        if (! stream->isIntact())
            break;
    }

    opened.readFailed = ! stream->isIntact();
    return opened;
}
