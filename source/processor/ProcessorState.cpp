#include "processor/VeldraAudioProcessor.h"

#include "engine/InputFileStream.h"
#include "engine/PathText.h"
#include "engine/SameFile.h"
#include "processor/SavedStateForm.h"

#include <sys/stat.h>

// The state the host stores with its project: the parameter tree with the
// editor width, the program, the source file and a finished result with the
// settings it was rendered with, as XML in JUCE's binary wrapper.
//
// The paths are stored as their text (PathText.h), so that a name that is not
// UTF-8 comes back with its bytes; a plain UTF-8 path is its own text.

namespace
{
// The tree and its parameter entries: no state this plug-in writes nests
// deeper.
constexpr int deepestStateNesting = 2;

bool namesExistingFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && fileOfPathText (path).existsAsFile();
}

// Whether the file found at the saved result's path is the result the state
// was saved with. A state saved before results were stamped names only the
// path, and its result is taken as it is.
bool isTheSavedResult (const FileStamp& found, const juce::ValueTree& state)
{
    if (! state.hasProperty ("resultSize") && ! state.hasProperty ("resultModified"))
        return true;

    FileStamp saved;
    saved.size = static_cast<juce::int64> (state.getProperty ("resultSize", -1));
    saved.modifiedNs = static_cast<juce::int64> (state.getProperty ("resultModified", 0));
    return found.hasSizeAndTimeOf (saved);
}
} // namespace

void VeldraAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // A job that has finished but was not collected yet (no editor open)
    // would otherwise be saved without its result.
    if (job != nullptr && job->finished.load())
        finishJob();

    auto state = apvts.copyState();
    state.setProperty ("file", fileLoaded ? pathText (inputFile) : juce::String(), nullptr);

    {
        const juce::ScopedLock sl (lock);
        const bool done = getJobState() == JobState::done;
        state.setProperty ("result", done ? pathText (resultFile) : juce::String(), nullptr);
        state.setProperty ("resultTarget", resultTarget, nullptr);
        state.setProperty ("resultOs", resultOs, nullptr);

        // What tells this result from another render put at its name later,
        // after a restart too: its size and modification time (device and
        // inode numbers may change with a remount). A restored state's tree
        // may still hold an earlier result's.
        state.removeProperty ("resultSize", nullptr);
        state.removeProperty ("resultModified", nullptr);

        if (done && resultStamp.isKnown())
        {
            state.setProperty ("resultSize", (juce::int64) resultStamp.size, nullptr);
            state.setProperty ("resultModified", (juce::int64) resultStamp.modifiedNs, nullptr);
        }
    }

    state.setProperty ("program", currentProgram, nullptr);
    state.setProperty ("version", "1.0.0", nullptr);

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void VeldraAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A project may hand over anything: a state this plug-in never wrote is
    // not parsed at all, and the plug-in stays as it is.
    const auto text = xmlTextOfState (data, sizeInBytes);

    if (! hasSavedStateForm (text, deepestStateNesting))
        return;

    const auto xml = juce::parseXML (text);

    if (xml == nullptr || ! xml->hasTagName (apvts.state.getType()))
        return;

    const auto state = juce::ValueTree::fromXml (*xml);
    apvts.replaceState (state);

    currentProgram = juce::jlimit (0, getNumPrograms() - 1, static_cast<int> (state.getProperty ("program", 0)));

    const auto file = state.getProperty ("file").toString();
    const auto result = state.getProperty ("result").toString();

    if (getJobState() == JobState::running || ! namesExistingFile (file))
        return;

    // A source that exists but cannot be read leaves the processor as it was:
    // a result is re-attached only beside the source it was made from.
    juce::String error;

    if (! loadFile (fileOfPathText (file), error))
        return;

    const auto stamp = namesExistingFile (result) ? stampOfReattachableResult (fileOfPathText (result)) : FileStamp();

    if (! stamp.isKnown() || ! isTheSavedResult (stamp, state))
    {
        rebuildPreviewSources();
        return;
    }

    reattachResult (fileOfPathText (result), stamp,
                    static_cast<int> (state.getProperty ("resultTarget", -1)),
                    static_cast<int> (state.getProperty ("resultOs", -1)));
}

FileStamp VeldraAudioProcessor::stampOfReattachableResult (const juce::File& result)
{
    // Only a recording counts as the result: a regular file that opens as
    // audio, not the source itself. It is judged by what was opened, without
    // waiting (a FIFO or a device is never waited on), so nothing can be put
    // at the path between a look at it and the open; and by its name, which
    // may spell the source another way.
    const auto opened = openAudioInput (formatManager, result);

    if (opened.reader == nullptr || opened.readFailed)
        return {};

    const auto& info = opened.stream->getOpenedInfo();
    struct stat source {};

    const bool openedTheSource = ::stat (inputFile.getFullPathName().toRawUTF8(), &source) == 0
                              && source.st_dev == info.st_dev && source.st_ino == info.st_ino;

    if (openedTheSource || isSameFile (result, inputFile))
        return {};

    return FileStamp::of (info);
}

void VeldraAudioProcessor::reattachResult (const juce::File& result, const FileStamp& stamp, int target, int oversampling)
{
    {
        const juce::ScopedLock sl (lock);
        resultFile = result;
        resultStamp = stamp;
        resultTarget = target;
        resultOs = oversampling;
        jobState.exchange (static_cast<int> (JobState::done));
        progress.exchange (1.0f);
        statusText = "Enhanced";
    }

    rebuildPreviewSources();
}
