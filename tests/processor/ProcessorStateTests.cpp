#include "ProcessorTestSupport.h"

#include "engine/PathText.h"
#include "support/CaseFoldingDisk.h"
#include "support/SavedStates.h"

#include <sys/stat.h>

using namespace processor_test;

namespace
{
// Shared set-up and the helpers that turn a processor into a state block, a block into XML, and
// back. They are static where they need no fixture member, so they work on any processor a test
// creates.
class ProcessorState : public FakeRenderTest
{
protected:
    // Constructed after the members of the base class and destroyed before them, so JUCE, the
    // scratch folder and HOME are in place for its whole life.
    VeldraAudioProcessor processor;

    void SetUp() override
    {
        // Must be set before the first startJob. The function shares its state with `fake`, which
        // lets a test hold the job or count the calls. Processors that tests create themselves do
        // not get it; they only load and restore.
        processor.renderFunction = fake.function();
        ASSERT_TRUE (writeToneWav (source));
    }

    // Leaves p with a result rendered at whatever the parameters are at the call. On a new
    // processor that is target 1 and oversampling 2, the values later expected as resultTarget and
    // resultOs. A failed ASSERT here ends only this helper, not the test that called it.
    void loadAndRender (VeldraAudioProcessor& p)
    {
        juce::String error;
        ASSERT_TRUE (p.loadFile (source, error)) << error;
        startAndCollect (p);
        ASSERT_EQ (p.getJobState(), JobState::done);
    }

    static juce::MemoryBlock save (VeldraAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    // Gives null when the block does not carry JUCE's wrapper or its text does not parse, so tests
    // that go on to read the XML assert on the pointer first.
    static std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& block)
    {
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), static_cast<int> (block.getSize()));
    }

    static void restore (VeldraAudioProcessor& p, const juce::MemoryBlock& block)
    {
        p.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
    }

    // A state naming the source and the result, rendered at "-3 dB" and "Ultra".
    static juce::MemoryBlock stateNaming (const juce::File& file, const juce::File& result)
    {
        // The result's size and modification time are not set here. A recording named this way is
        // still reattached, as OnlyARecordingBesideTheSourceIsReattached shows.
        juce::StringPairArray properties;
        properties.set ("file", file.getFullPathName());
        properties.set ("result", result.getFullPathName());
        properties.set ("resultTarget", "1");
        properties.set ("resultOs", "2");
        return stateWith (properties);
    }

    // A state as the host would store it, with the properties given.
    static juce::MemoryBlock stateWith (const juce::StringPairArray& properties)
    {
        // Starting from a real save keeps the tag, the parameters and the other attributes valid,
        // so a test's outcome depends only on the properties it passes. setAttribute replaces a
        // value that is there and adds one that is not.
        VeldraAudioProcessor blank;
        auto xml = xmlOf (save (blank));

        for (const auto& key : properties.getAllKeys())
            xml->setAttribute (key, properties[key]);

        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);
        return block;
    }
};
} // namespace

TEST_F (ProcessorState, IsTheParameterTreeInJucesXmlWrapper)
{
    // Rendering comes before the settings move. The result then belongs to target 1 and
    // oversampling 2 while the parameters end at 0 and 0, so the two sets cannot be mistaken for
    // each other in the XML.
    loadAndRender (processor);
    setChoice (processor, "target", 2);
    setChoice (processor, "oversampling", 0);
    processor.setCurrentProgram (1);   // sets "target" to 0 dB
    processor.apvts.state.setProperty ("uiWidth", 1290, nullptr);

    const auto block = save (processor);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());

    // Magic number, text length, the XML on one line, a terminating zero.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    // The 9 bytes outside the text are the 4 of the magic number, the 4 of this length and the
    // closing zero. A block of 509 bytes would therefore state a length of 500.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), static_cast<juce::uint32> (block.getSize() - 9));
    EXPECT_EQ (bytes[block.getSize() - 1], 0);
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 8), static_cast<int> (block.getSize() - 9));
    EXPECT_TRUE (text.startsWith ("<?xml"));
    EXPECT_FALSE (text.containsChar ('\n'));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "VELDRA");
    EXPECT_EQ (xml->getIntAttribute ("uiWidth"), 1290);
    EXPECT_EQ (xml->getStringAttribute ("file"), source.getFullPathName());
    EXPECT_EQ (xml->getStringAttribute ("result"), scratch.file ("talk_VELDRA.wav").getFullPathName());
    EXPECT_EQ (xml->getIntAttribute ("resultTarget"), 1);
    EXPECT_EQ (xml->getIntAttribute ("resultOs"), 2);
    EXPECT_EQ (xml->getIntAttribute ("program"), 1);
    EXPECT_EQ (xml->getStringAttribute ("version"), "1.0.0");

    // The result's size and modification time tell it from another file put
    // at its name later.
    struct stat result {};
    ASSERT_EQ (::stat (scratch.file ("talk_VELDRA.wav").getFullPathName().toRawUTF8(), &result), 0);
    // Compared as text, because a size or a time in nanoseconds may not fit the int that
    // getIntAttribute returns.
    EXPECT_EQ (xml->getStringAttribute ("resultSize"), juce::String ((juce::int64) result.st_size));
    // Whole seconds and the nanosecond remainder are joined into one 64-bit count: 2 s and 5 ns
    // give 2000000005.
    EXPECT_EQ (xml->getStringAttribute ("resultModified"),
               juce::String ((juce::int64) result.st_mtim.tv_sec * 1000000000 + (juce::int64) result.st_mtim.tv_nsec));
    // The nine are the attributes checked one by one above. A new attribute in the state has to be
    // added here as well.
    EXPECT_EQ (xml->getNumAttributes(), 9);

    std::map<juce::String, float> parameters;

    for (auto* child : xml->getChildIterator())
        parameters[child->getStringAttribute ("id")] = static_cast<float> (child->getDoubleAttribute ("value"));

    // Must come before the lookups below: operator[] adds an absent key with 0.0f, which is just
    // the value expected, so a lost parameter would otherwise go unnoticed.
    EXPECT_EQ (parameters.size(), 2u);
    EXPECT_EQ (parameters["target"], 0.0f);
    EXPECT_EQ (parameters["oversampling"], 0.0f);
}

TEST_F (ProcessorState, WithNothingLoadedTheFileAndResultAreEmpty)
{
    const auto xml = xmlOf (save (processor));
    ASSERT_NE (xml, nullptr);
    // Asked separately because getStringAttribute returns an empty string for an absent attribute
    // too.
    EXPECT_TRUE (xml->hasAttribute ("file"));
    EXPECT_EQ (xml->getStringAttribute ("file"), "");
    EXPECT_EQ (xml->getStringAttribute ("result"), "");
    // getIntAttribute falls back to 0, so reading -1 proves that the attribute was written. No
    // choice has the index -1, so it can stand for "no result".
    EXPECT_EQ (xml->getIntAttribute ("resultTarget"), -1);
    EXPECT_EQ (xml->getIntAttribute ("resultOs"), -1);
    EXPECT_EQ (xml->getIntAttribute ("program"), 0);
    EXPECT_EQ (xml->getStringAttribute ("version"), "1.0.0");
    EXPECT_FALSE (xml->hasAttribute ("uiWidth"));
}

TEST_F (ProcessorState, WhileAJobRunsNoResultIsSaved)
{
    loadAndRender (processor);
    // Moves the parameter away from the finished result's target of 1, so the value saved below
    // can only come from that earlier result and not from the running job.
    setChoice (processor, "target", 0);
    fake.shared->hold = true;
    ASSERT_TRUE (processor.startJob());
    ASSERT_TRUE (fake.waitUntilHolding());

    const auto xml = xmlOf (save (processor));
    EXPECT_EQ (xml->getStringAttribute ("result"), "");
    // The bookkeeping describes the result that exists until the job succeeds.
    EXPECT_EQ (xml->getIntAttribute ("resultTarget"), 1);

    fake.shared->hold = false;
    ASSERT_TRUE (pollUntilCollected (processor));
}

TEST_F (ProcessorState, RestoreReattachesTheResultWithoutRendering)
{
    loadAndRender (processor);
    // With program 2, which selects target 2, the settings become 2 and 1 while the result was
    // made at 1 and 2. That is why the restored processor must report a result that does not match
    // its settings.
    setChoice (processor, "oversampling", 1);
    processor.setCurrentProgram (2);
    processor.apvts.state.setProperty ("uiWidth", 1000, nullptr);
    const auto block = save (processor);
    const auto result = processor.getResultFile();

    FakeRender counting;
    VeldraAudioProcessor restored;
    restored.renderFunction = counting.function();
    restore (restored, block);

    EXPECT_EQ (restored.getJobState(), JobState::done);
    EXPECT_EQ (restored.progress.load(), 1.0f);
    EXPECT_EQ (restored.getStatusText(), "Enhanced");
    EXPECT_EQ (restored.inputFile, source);
    EXPECT_EQ (restored.getResultFile(), result);
    EXPECT_EQ (restored.resultTarget, 1);
    EXPECT_EQ (restored.resultOs, 2);
    EXPECT_EQ (restored.getCurrentProgram(), 2);
    EXPECT_EQ (restored.currentTargetIndex(), 2);
    EXPECT_EQ (restored.currentOversamplingIndex(), 1);
    EXPECT_EQ (static_cast<int> (restored.apvts.state.getProperty ("uiWidth")), 1000);
    EXPECT_FALSE (restored.resultMatchesSettings());
    EXPECT_TRUE (restored.isPreviewReady());
    EXPECT_EQ (counting.shared->calls.load(), 0);
    EXPECT_EQ (restored.job, nullptr);
}

TEST_F (ProcessorState, ProgramIsClampedAndDefaultsToTheFirst)
{
    // The valid programs are 0 to 2, so 9 is brought down to 2 and -4 up to 0.
    const std::pair<const char*, int> cases[] = { { "9", 2 }, { "-4", 0 }, { "1", 1 } };

    for (const auto& [program, expected] : cases)
    {
        juce::StringPairArray properties;
        properties.set ("program", program);
        restore (processor, stateWith (properties));
        EXPECT_EQ (processor.getCurrentProgram(), expected) << program;
    }

    // Begins at a program other than 0, so the 0 expected at the end must come from the restore
    // and not from a program left untouched.
    processor.setCurrentProgram (2);
    auto xml = xmlOf (save (processor));
    xml->removeAttribute ("program");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    restore (processor, block);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
}

TEST_F (ProcessorState, ForeignStatesAreIgnored)
{
    // Away from the default of 1, so a foreign state that reset the parameters would show as well
    // as one that changed them.
    setChoice (processor, "target", 2);
    juce::MemoryBlock other;
    // The wrapper and the XML are valid here and only the root tag is wrong, unlike the garbage
    // below, which lacks the wrapper itself.
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("OTHER"), other);
    const char garbage[] = "definitely not a state";

    restore (processor, other);
    processor.setStateInformation (garbage, sizeof (garbage));
    processor.setStateInformation (nullptr, 0);
    EXPECT_EQ (processor.currentTargetIndex(), 2);
}

TEST_F (ProcessorState, AMissingSourceKeepsTheLoadedFileButRestoresTheParameters)
{
    juce::String error;
    ASSERT_TRUE (processor.loadFile (source, error));

    juce::StringPairArray properties;
    properties.set ("file", scratch.file ("gone.wav").getFullPathName());
    properties.set ("program", "1");
    const auto xml = xmlOf (stateWith (properties));
    // stateWith reaches only the root's attributes, so the parameter's child element is edited
    // directly. Its value is the choice index, not a fraction from 0 to 1.
    xml->getChildByAttribute ("id", "target")->setAttribute ("value", 2.0);
    juce::MemoryBlock edited;
    juce::AudioProcessor::copyXmlToBinary (*xml, edited);
    restore (processor, edited);

    EXPECT_EQ (processor.inputFile, source);
    // Calling setCurrentProgram (1) would move the target to index 0. The 2 expected next shows
    // that a restored program is only a number and does not overwrite the saved parameters.
    EXPECT_EQ (processor.getCurrentProgram(), 1);
    EXPECT_EQ (processor.currentTargetIndex(), 2);
}

TEST_F (ProcessorState, AMissingResultReloadsTheSourceAsIdle)
{
    juce::StringPairArray properties;
    properties.set ("file", source.getFullPathName());
    properties.set ("result", scratch.file ("gone_VELDRA.wav").getFullPathName());
    restore (processor, stateWith (properties));

    EXPECT_EQ (processor.inputFile, source);
    EXPECT_EQ (processor.getJobState(), JobState::idle);
    // The source's audio is loaded although its result is gone; only the preview, which needs both
    // sides, is not ready.
    EXPECT_NE (processor.originalSource, nullptr);
    EXPECT_FALSE (processor.isPreviewReady());
}

TEST_F (ProcessorState, AnUnreadableSourceReattachesNoResult)
{
    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeToneWav (other));
    juce::String error;
    ASSERT_TRUE (processor.loadFile (other, error));

    const auto unreadable = scratch.file ("broken.wav");
    ASSERT_TRUE (unreadable.replaceWithText ("not audio"));
    const auto result = scratch.file ("broken_VELDRA.wav");
    // A readable recording, so the unreadable source is the only reason left to refuse it.
    ASSERT_TRUE (writeToneWav (result));

    restore (processor, stateNaming (unreadable, result));

    // The result belongs to a source that is not loaded: it is not shown
    // beside the other file.
    EXPECT_EQ (processor.inputFile, other);
    EXPECT_EQ (processor.getJobState(), JobState::idle);
    EXPECT_EQ (processor.getResultFile(), juce::File());
}

TEST_F (ProcessorState, ARestoreWhileAJobRunsChangesOnlyTheParameters)
{
    loadAndRender (processor);
    const auto block = save (processor);

    const auto other = scratch.file ("other.wav");
    ASSERT_TRUE (writeToneWav (other));
    juce::String error;
    ASSERT_TRUE (processor.loadFile (other, error));
    // The saved state holds target 1, so moving to 0 makes the restored parameter visible. The
    // state also names the first source and its result, and neither may replace what the running
    // job works on.
    setChoice (processor, "target", 0);
    fake.shared->hold = true;
    ASSERT_TRUE (processor.startJob());
    ASSERT_TRUE (fake.waitUntilHolding());

    restore (processor, block);
    EXPECT_EQ (processor.currentTargetIndex(), 1);
    EXPECT_EQ (processor.inputFile, other);
    EXPECT_EQ (processor.getJobState(), JobState::running);

    fake.shared->hold = false;
    ASSERT_TRUE (pollUntilCollected (processor));
}

TEST_F (ProcessorState, AResultWithoutItsSettingsNeverMatches)
{
    loadAndRender (processor);
    auto xml = xmlOf (save (processor));
    // The parameters in this state still equal the settings of the render, 1 and 2. The mismatch
    // expected below therefore comes only from the lost attribute, which is read as -1.
    xml->removeAttribute ("resultTarget");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);

    VeldraAudioProcessor restored;
    restore (restored, block);
    EXPECT_EQ (restored.getJobState(), JobState::done);
    EXPECT_EQ (restored.resultTarget, -1);
    EXPECT_EQ (restored.resultOs, 2);
    EXPECT_FALSE (restored.resultMatchesSettings());
}

//==============================================================================
// States a project may hand over that this plug-in never wrote.

namespace
{
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";
// Index 2 of the choice, away from a new processor's 1, so it shows whether a state was taken.
const std::string targetMinus6 = "<PARAM id=\"target\" value=\"2.0\"/>";
} // namespace

// Each state meets a processor of its own with a known target and a loaded file, so one that was
// applied in part would show in either, and nothing carries over to the next.
TEST_F (ProcessorState, StatesOfAnotherFormAreRefusedBeforeTheyAreParsed)
{
    auto states = fixtures::statesThatOverflowTheParser();
    // A saved state has two levels, the root and its PARAM elements. The element inside PARAM
    // makes a third, though the XML is well formed and small.
    states.push_back ({ "one level deeper than a state is written",
                        header + "<VELDRA><PARAM id=\"target\" value=\"2.0\"><a/></PARAM></VELDRA>" });

    for (const auto& [name, text] : states)
    {
        VeldraAudioProcessor p;
        setChoice (p, "target", 1);
        juce::String error;
        ASSERT_TRUE (p.loadFile (source, error)) << error;

        restore (p, fixtures::wrappedState (text));

        EXPECT_EQ (p.currentTargetIndex(), 1) << name;
        EXPECT_EQ (p.inputFile, source) << name;
    }
}

// A new processor starts at target 1 and program 0, so both expected 2s must come from the text.
// The third state names a file that does not exist, written with named, decimal and hexadecimal
// escapes (233 and e9 are the same character); its parameters must be restored all the same.
TEST_F (ProcessorState, StatesAsJucesWriterLaysThemOutAreTaken)
{
    // On one line (as saved) or indented over several, with either quote.
    const std::pair<const char*, std::string> states[] = {
        { "one line", header + "<VELDRA program=\"2\">" + targetMinus6 + "</VELDRA>" },
        { "indented", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<VELDRA program=\"2\">\n  "
                      "<PARAM id = 'oversampling' value=\"0.0\"/>\n\t" + targetMinus6 + "\n</VELDRA>\n" },
        { "escaped characters", header + "<VELDRA program=\"2\" file=\"&lt;&amp;&quot;&#233;&#xe9;\">" + targetMinus6
                                + "<PARAM id=\"oversampling\" value=\"0.0\"></PARAM></VELDRA>" },
    };

    for (const auto& [name, text] : states)
    {
        VeldraAudioProcessor p;
        restore (p, fixtures::wrappedState (text));

        EXPECT_EQ (p.currentTargetIndex(), 2) << name;
        EXPECT_EQ (p.getCurrentProgram(), 2) << name;
    }
}

TEST_F (ProcessorState, NamesThatAreNotUtf8ComeBackByTheirBytes)
{
    // caf<0xE9>.wav, an old Latin-1 name.
    const auto named = fileOfPathText (pathText (scratch.getFolder()) + textOfPathBytes ("/caf\xE9.wav"));
    ASSERT_TRUE (writeToneWav (named));
    juce::String error;
    ASSERT_TRUE (processor.loadFile (named, error)) << error;
    startAndCollect (processor);
    ASSERT_EQ (processor.getJobState(), JobState::done);
    // Held as std::string so that the comparisons below are made byte by byte. A hex escape in a
    // literal runs on for as long as hex digits follow; here a full stop or an underscore ends it
    // after E9.
    const auto folderBytes = scratch.getFolder().getFullPathName().toStdString();
    ASSERT_EQ (processor.getResultFile().getFullPathName().toStdString(), folderBytes + "/caf\xE9_VELDRA.wav");

    const auto block = save (processor);
    const auto xml = xmlOf (block);
    ASSERT_NE (xml, nullptr);
    // The attribute holds a text form of the path, since a lone E9 byte is not valid UTF-8 and
    // could not stand in the XML. It has to be turned back into bytes before it is compared.
    EXPECT_EQ (bytesOfPathText (xml->getStringAttribute ("file")), folderBytes + "/caf\xE9.wav");
    EXPECT_EQ (bytesOfPathText (xml->getStringAttribute ("result")), folderBytes + "/caf\xE9_VELDRA.wav");

    VeldraAudioProcessor restored;
    restore (restored, block);
    EXPECT_EQ (restored.inputFile.getFullPathName().toStdString(), folderBytes + "/caf\xE9.wav");
    EXPECT_EQ (restored.getResultFile().getFullPathName().toStdString(), folderBytes + "/caf\xE9_VELDRA.wav");
    EXPECT_EQ (restored.getJobState(), JobState::done);
    EXPECT_TRUE (restored.isPreviewReady());
}

TEST_F (ProcessorState, OnlyARecordingBesideTheSourceIsReattached)
{
    const auto fifo = scratch.file ("fifo_VELDRA.wav");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto text = scratch.file ("notes_VELDRA.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio"));
    const auto link = scratch.file ("link_VELDRA.wav");
    // The link's name follows the pattern of a result, so it can be told from a recording only by
    // finding the file it leads to.
    ASSERT_TRUE (source.createSymbolicLink (link, true));
    const auto recording = scratch.file ("talk_VELDRA.wav");
    ASSERT_TRUE (writeToneWav (recording));

    // The last value says whether the result must be taken. The source is expected to load in
    // every case, so a refused result never costs the user the source.
    const std::tuple<const char*, juce::File, bool> cases[] = {
        { "a device", juce::File ("/dev/zero"), false },
        { "a FIFO (opening it would wait for a writer)", fifo, false },
        { "the source itself", source, false },
        { "a link to the source", link, false },
        { "a text file", text, false },
        { "a recording", recording, true },
    };

    for (const auto& [name, result, taken] : cases)
    {
        VeldraAudioProcessor p;
        restore (p, stateNaming (source, result));

        EXPECT_EQ (p.inputFile, source) << name;
        EXPECT_NE (p.originalSource, nullptr) << name;
        EXPECT_EQ (p.getJobState(), taken ? JobState::done : JobState::idle) << name;
        EXPECT_EQ (p.getResultFile(), taken ? result : juce::File()) << name;
        EXPECT_EQ (p.getStatusText(), taken ? "Enhanced" : "") << name;
        EXPECT_EQ (p.isPreviewReady(), taken) << name;
    }
}

TEST_F (ProcessorState, OnADiskThatIgnoresCaseTheSourceIsNeverReattachedAsItsResult)
{
    ASSERT_TRUE (scratch.file ("stick-files").createDirectory());
    const fixtures::CaseFoldingMount mount (scratch.file ("stick-files"), scratch.file ("stick"));

    // Ends the test as skipped, with the reason, where the disk cannot be mounted.
    if (! mount.isMounted())
        GTEST_SKIP() << mount.getProblem();

    const auto onStick = scratch.file ("stick/Talk.wav");
    ASSERT_TRUE (writeToneWav (onStick));
    ASSERT_TRUE (writeToneWav (scratch.file ("stick/talk_VELDRA.wav")));

    // As text, TALK.wav and Talk.wav are different paths, yet on this disk they open the same
    // file, so comparing names would take the source for its own result. The second case guards
    // against the opposite mistake of refusing a recording for its spelling.
    const std::tuple<const char*, juce::File, bool> cases[] = {
        { "the source in another case", scratch.file ("stick/TALK.wav"), false },
        { "the recording beside it in another case", scratch.file ("stick/TALK_veldra.wav"), true },
    };

    for (const auto& [name, result, taken] : cases)
    {
        // Lives for one pass of the loop, so it is gone before `mount` is destroyed.
        VeldraAudioProcessor p;
        restore (p, stateNaming (onStick, result));

        EXPECT_EQ (p.inputFile, onStick) << name;
        EXPECT_EQ (p.getJobState(), taken ? JobState::done : JobState::idle) << name;
        // On Linux juce::File compares paths with regard to case, so this also shows that the
        // result keeps the spelling of the state and not that on the disk.
        EXPECT_EQ (p.getResultFile(), taken ? result : juce::File()) << name;
    }
}
