#include "processor/VeldraAudioProcessor.h"

#include "engine/DspMath.h"
#include "engine/InputFileStream.h"
#include "engine/OutputFile.h"
#include "engine/PathText.h"
#include "engine/SameFile.h"

#include <fcntl.h>

// The source file, the two preview transports that play the source and the
// enhanced file in step, and export of the result.

namespace
{
// The bytes one read and one write of an export's copy take.
constexpr int exportChunkBytes = 1 << 16;

// How a copy of the result into place ended.
enum class CopyEnding
{
    placed,       // the destination holds the whole result
    missing,      // the result did not open
    unreadable,   // reading the result failed, or it changed meanwhile
    notWritten,   // writing, forcing to disk or closing the copy failed
    notPlaced     // the finished copy could not be renamed over the destination
};

// Copies the result into a hidden file beside the destination, checks that
// every byte arrived, forces it to disk, closes it and only then renames it
// over the destination: whatever fails, the destination holds what it held
// before, and the hidden file goes with `hidden`.
CopyEnding copyIntoPlace (const juce::File& result, const juce::File& destination, HiddenFile& hidden)
{
    InputOpenFailure failure;
    const auto in = InputFileStream::open (result, failure);

    if (in == nullptr)
        return CopyEnding::missing;

    if (! hidden.create (destination))
        return CopyEnding::notWritten;

    {
        const auto out = hidden.createStream (exportChunkBytes);
        juce::HeapBlock<char> chunk (exportChunkBytes);

        for (int got; (got = in->read (chunk, exportChunkBytes)) > 0;)
            if (! out->write (chunk, (size_t) got))
                break;
    }

    if (! in->isIntact())
        return CopyEnding::unreadable;

    if (! hidden.complete (in->getTotalLength()))
        return CopyEnding::notWritten;

    if (hidden.place (destination, HiddenFile::Placing::replace) == juce::File())
        return CopyEnding::notPlaced;

    return CopyEnding::placed;
}

// Why no file can be put at the path, as the user is told, when something
// other than a regular file is there; empty when a regular file or nothing
// is. A link counts as what it leads to.
juce::String whyNotAFile (const juce::File& file)
{
    const auto* kind = nonRegularKindAt (file);

    if (kind == nullptr)
        return {};

    return juce::String ("it is ") + kind + (file.isDirectory() ? ", not a file" : ", not a regular file");
}

// A file's samples as the engine reads them: those no recording holds read
// as silence before the transport's buffer and resampler see them, whose
// filters would keep a NaN for good.
class BoundedReaderSource : public juce::AudioFormatReaderSource
{
public:
    using juce::AudioFormatReaderSource::AudioFormatReaderSource;

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& block) override
    {
        juce::AudioFormatReaderSource::getNextAudioBlock (block);
        silenceImpossibleSamples (block);
    }
};
} // namespace

void silenceImpossibleSamples (const juce::AudioSourceChannelInfo& block) noexcept
{
    for (int channel = 0; channel < block.buffer->getNumChannels(); ++channel)
        silenceImpossibleSamples (block.buffer->getWritePointer (channel, block.startSample), block.numSamples);
}

//==============================================================================
bool VeldraAudioProcessor::loadFile (const juce::File& file, juce::String& error)
{
    if (getJobState() == JobState::running)
    {
        error = "Wait for the current job to finish";
        return false;
    }

    auto opened = openAudioInput (formatManager, file);
    auto& reader = opened.reader;

    if (reader == nullptr || opened.readFailed)
    {
        error = "Unsupported or unreadable audio file";
        return false;
    }

    haltPreview();

    if (isStandalone)
    {
        // An unexported result in the work folder is discarded with its source
        // (unless it is the very file being loaded now).
        const auto previousResult = getResultFile();

        if (previousResult != juce::File() && workFolder != juce::File()
            && isInside (previousResult, workFolder) && ! isSameFile (previousResult, file))
        {
            detachPreviewSources();
            previousResult.deleteFile();
        }

        const juce::ScopedLock sl (lock);
        lastExportFile = juce::File();
    }

    inputFile = file;
    inputSampleRate = reader->sampleRate;
    inputNumChannels = static_cast<int> (reader->numChannels);
    inputLengthSamples = reader->lengthInSamples;
    fileLoaded = true;

    {
        const juce::ScopedLock sl (lock);
        resultFile = juce::File();
        resultStamp = {};
        resultTarget = -1;
        resultOs = -1;
        errorText.clear();
        statusText.clear();
    }

    jobState.exchange (static_cast<int> (JobState::idle));
    progress.exchange (0.0f);

    // The preview sources open their own readers.
    reader.reset();
    rebuildPreviewSources();
    return true;
}

void VeldraAudioProcessor::unloadFile()
{
    if (getJobState() == JobState::running)
        return;

    haltPreview();

    inputFile = juce::File();
    inputSampleRate = 0.0;
    inputNumChannels = 0;
    inputLengthSamples = 0;
    fileLoaded = false;

    jobState.exchange (static_cast<int> (JobState::idle));

    {
        const juce::ScopedLock sl (lock);
        resultFile = juce::File();
        resultStamp = {};
    }

    rebuildPreviewSources();
}

void VeldraAudioProcessor::setLoadedFileInfo (const juce::String& fileName,
                                              double sampleRate,
                                              int numChannels,
                                              juce::int64 lengthSamples)
{
    inputFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (fileName);
    inputSampleRate = sampleRate;
    inputNumChannels = numChannels;
    inputLengthSamples = lengthSamples;
    fileLoaded = true;
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReaderSource> VeldraAudioProcessor::makeReaderSource (const juce::File& file,
                                                                                      const FileStamp* mustBe)
{
    if (! file.existsAsFile())
        return {};

    auto opened = openAudioInput (formatManager, file);

    if (opened.reader == nullptr)
        return {};

    // What was opened is judged, not what the path held a moment before.
    if (mustBe != nullptr && FileStamp::of (opened.stream->getOpenedInfo()) != *mustBe)
        return {};

    return std::make_unique<BoundedReaderSource> (opened.reader.release(), true);
}

void VeldraAudioProcessor::attachSource (juce::AudioTransportSource& transport, juce::AudioFormatReaderSource& source)
{
    if (! previewThread.isThreadRunning())
        previewThread.startThread();

    transport.setSource (&source,
                         previewReadAheadSamples,
                         &previewThread,
                         source.getAudioFormatReader()->sampleRate,
                         2);
}

void VeldraAudioProcessor::detachPreviewSources()
{
    // A source is always detached from its transport before it is deleted.
    originalTransport.setSource (nullptr);
    enhancedTransport.setSource (nullptr);
    originalSource.reset();
    enhancedSource.reset();
}

void VeldraAudioProcessor::haltPreview()
{
    // The audio callback stops pulling the transports at its next block, so
    // they stay where they are. juce::AudioTransportSource::stop is not used:
    // it waits up to a second for an audio callback to pull the transport,
    // and once the preview flag is down no callback does.
    previewPlaying.exchange (false);
}

void VeldraAudioProcessor::rebuildPreviewSources()
{
    haltPreview();
    detachPreviewSources();

    if (fileLoaded)
    {
        originalSource = makeReaderSource (inputFile);

        if (originalSource != nullptr)
            attachSource (originalTransport, *originalSource);
    }

    if (getJobState() == JobState::done)
    {
        juce::File result;
        FileStamp stamp;

        {
            const juce::ScopedLock sl (lock);
            result = resultFile;
            stamp = resultStamp;
        }

        // Never another render put at the result's name.
        enhancedSource = makeReaderSource (result, &stamp);

        if (enhancedSource != nullptr)
            attachSource (enhancedTransport, *enhancedSource);
    }
}

bool VeldraAudioProcessor::isPreviewReady() const
{
    return originalSource != nullptr && enhancedSource != nullptr && getJobState() == JobState::done
        && hasResultFile();
}

bool VeldraAudioProcessor::startPreview()
{
    if (! isPreviewReady() || hostPlaying.load() || ! prepared.load())
        return false;

    if (transportHasFinished (originalTransport) || transportHasFinished (enhancedTransport))
        originalTransport.setNextReadPosition (0);

    // Both transports restart from the same sample, their resamplers flushed,
    // so the two recordings play the same moment.
    const auto position = originalTransport.getNextReadPosition();
    originalTransport.setNextReadPosition (position);
    enhancedTransport.setNextReadPosition (position);

    originalTransport.start();
    enhancedTransport.start();

    // The preview starts on the chosen side without a crossfade.
    previewMix.store (listenEnhanced.load() ? 1.0f : 0.0f, std::memory_order_relaxed);
    previewPlaying.exchange (true);
    return true;
}

void VeldraAudioProcessor::stopPreview()
{
    haltPreview();
}

double VeldraAudioProcessor::previewPosition() const
{
    return originalTransport.getCurrentPosition();
}

//==============================================================================
bool VeldraAudioProcessor::exportTo (const juce::File& destination, juce::String& error)
{
    if (getJobState() != JobState::done)
    {
        error = "Nothing to export yet";
        return false;
    }

    const auto result = getResultFile();

    if (! hasResultFile())
    {
        error = "The enhanced audio is missing - press Enhance Audio again";
        return false;
    }

    // The work folder is deleted when the program quits: a result "exported"
    // into it would be lost with it.
    if (workFolder != juce::File() && isSameOrInside (destination, workFolder))
    {
        error = "Choose a folder outside VELDRA's temporary work folder - it is deleted when VELDRA quits";
        return false;
    }

    // The export would put a file in its place: a device node, a FIFO or a
    // folder of that name is never replaced.
    if (const auto reason = whyNotAFile (destination); reason.isNotEmpty())
    {
        error = "Cannot export over " + printableName (destination) + " - " + reason;
        return false;
    }

    if (isSameFile (destination, result))
    {
        const juce::ScopedLock sl (lock);
        lastExportFile = destination;
        return true;
    }

    // No reader may hold the result open while it is copied or moved.
    haltPreview();
    detachPreviewSources();

    createFolders (parentOf (destination));

    const bool moving = workFolder != juce::File() && isInside (result, workFolder);
    const bool replacing = destination.existsAsFile();
    const auto couldNotSave = "Could not save " + printablePath (destination);

    // The preview comes back on the result, wherever the export ends.
    const auto fail = [&] (const juce::String& text)
    {
        error = text;
        rebuildPreviewSources();
        return false;
    };

    if (! parentOf (destination).isDirectory())
        return fail (couldNotSave + " (disk full or no write access?)");

    // On one file system the result moves by a rename, which replaces an
    // earlier file in one step. Otherwise (the work folder in /tmp, the
    // destination on another disk: EXDEV) it is copied, and the result stays
    // where it is until the copy is in place.
    const bool renamed = moving
                      && exportCalls->rename (AT_FDCWD, result.getFullPathName().toRawUTF8(),
                                              AT_FDCWD, destination.getFullPathName().toRawUTF8()) == 0;

    if (! renamed)
    {
        HiddenFile hidden (*exportCalls);

        switch (copyIntoPlace (result, destination, hidden))
        {
            case CopyEnding::placed:
                break;

            case CopyEnding::missing:
                return fail ("The enhanced audio is missing - press Enhance Audio again");

            case CopyEnding::unreadable:
                return fail (couldNotSave + " (the enhanced audio could not be read)");

            case CopyEnding::notWritten:
                return fail (couldNotSave + " (" + hidden.getReasonText() + ")");

            case CopyEnding::notPlaced:
                return fail ((replacing ? "Cannot replace " + printableName (destination) : couldNotSave)
                             + " (" + hidden.getReasonText() + ")");
        }

        if (moving)
            result.deleteFile();
    }

    // A moved result is known by the file now at the destination.
    const auto movedStamp = moving ? FileStamp::at (destination) : FileStamp();

    {
        const juce::ScopedLock sl (lock);

        if (moving)
        {
            resultFile = destination;
            resultStamp = movedStamp;
        }

        lastExportFile = destination;
    }

    rebuildPreviewSources();
    return true;
}

juce::File VeldraAudioProcessor::getLastExportFile() const
{
    const juce::ScopedLock sl (lock);
    return lastExportFile;
}

bool VeldraAudioProcessor::hasUnexportedResult() const
{
    juce::File exported;

    {
        const juce::ScopedLock sl (lock);
        exported = lastExportFile;
    }

    return isStandalone && getJobState() == JobState::done && exported == juce::File() && hasResultFile();
}
