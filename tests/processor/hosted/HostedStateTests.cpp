// Saved states a project hands the built VELDRA.vst3 through a host: states
// the plug-in never wrote, paths whose names are not UTF-8, and results that
// are not recordings.

#include "HostedPluginSupport.h"
#include "../../support/SavedStates.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>

using hosted::HostedPlugin;

namespace
{
// The file whose path has exactly these bytes.
juce::File fileWithBytes (const std::string& bytes)
{
    return juce::File (juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size())));
}

// Half a second of a quiet stereo tone at 48 kHz, 24-bit.
bool writeTone (const juce::File& file)
{
    juce::AudioBuffer<float> tone (2, 24000);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (c, i, 0.25f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / 48000.0)));

    return hosted::writeWav (file, tone, 48000.0, 24);
}

class HostedState : public HostedPlugin
{
protected:
    juce::TemporaryFile folderName;
    juce::File folder = folderName.getFile();

    void SetUp() override
    {
        HostedPlugin::SetUp();
        ASSERT_TRUE (folder.createDirectory());
    }

    void TearDown() override
    {
        plugin.reset();
        folder.deleteRecursively();
    }

    // The plug-in's own state with these properties changed.
    std::unique_ptr<juce::XmlElement> stateWith (const juce::StringPairArray& properties)
    {
        auto xml = pluginStateOf (*plugin);

        for (const auto& key : properties.getAllKeys())
            xml->setAttribute (key, properties[key]);

        return xml;
    }
};
} // namespace

TEST_F (HostedState, StatesOfAnotherFormLeaveTheHostRunningAndThePluginClean)
{
    // Each of these took the host down.
    for (const auto& [name, text] : fixtures::statesThatOverflowTheParser())
    {
        auto instance = create();
        ASSERT_NE (instance, nullptr);
        setPluginState (*instance, fixtures::wrappedState (text));
        ASSERT_TRUE (deliverPendingMessages());

        EXPECT_EQ (findParameter (*instance, "Target Output Level")->getCurrentValueAsText(), "-3 dB") << name;
        const auto state = pluginStateOf (*instance);
        ASSERT_NE (state, nullptr) << name;
        EXPECT_EQ (state->getStringAttribute ("file"), "") << name;
        EXPECT_EQ (state->getStringAttribute ("result"), "") << name;
    }
}

TEST_F (HostedState, AReopenedProjectKeepsNamesThatAreNotUtf8)
{
    // caf<0xE9>.wav and its result, an old Latin-1 name. The state holds
    // each byte that is not UTF-8 as the character U+DC00 + byte.
    const auto folderBytes = folder.getFullPathName().toStdString();
    const auto source = fileWithBytes (folderBytes + "/caf\xE9.wav");
    const auto result = fileWithBytes (folderBytes + "/caf\xE9_VELDRA.wav");
    ASSERT_TRUE (writeTone (source));
    ASSERT_TRUE (writeTone (result));

    const auto text = [&] (const char* rest)
    {
        return folder.getFullPathName() + "/caf" + juce::String::charToString ((juce::juce_wchar) 0xdce9) + rest;
    };

    juce::StringPairArray properties;
    properties.set ("file", text (".wav"));
    properties.set ("result", text ("_VELDRA.wav"));
    properties.set ("resultTarget", "1");
    properties.set ("resultOs", "2");
    setPluginState (*plugin, *stateWith (properties));

    // The project is saved again and opened in a new instance.
    juce::MemoryBlock project;
    plugin->getStateInformation (project);
    auto reopened = create();
    ASSERT_NE (reopened, nullptr);
    reopened->setStateInformation (project.getData(), static_cast<int> (project.getSize()));

    const auto state = pluginStateOf (*reopened);
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getStringAttribute ("file"), text (".wav"));
    EXPECT_EQ (state->getStringAttribute ("result"), text ("_VELDRA.wav"));
}

TEST_F (HostedState, OnlyARecordingBesideTheSourceIsTakenAsTheResult)
{
    const auto source = folder.getChildFile ("talk.wav");
    const auto fifo = folder.getChildFile ("fifo_VELDRA.wav");
    const auto notes = folder.getChildFile ("notes_VELDRA.wav");
    const auto recording = folder.getChildFile ("talk_VELDRA.wav");
    ASSERT_TRUE (writeTone (source));
    ASSERT_TRUE (writeTone (recording));
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE (notes.replaceWithText ("not audio"));

    const std::pair<juce::File, bool> cases[] = {
        { juce::File ("/dev/zero"), false },
        { fifo, false },
        { source, false },
        { notes, false },
        { recording, true },
    };

    for (const auto& [result, taken] : cases)
    {
        auto instance = create();
        ASSERT_NE (instance, nullptr);
        juce::StringPairArray properties;
        properties.set ("file", source.getFullPathName());
        properties.set ("result", result.getFullPathName());
        properties.set ("resultTarget", "1");
        properties.set ("resultOs", "2");
        setPluginState (*instance, *stateWith (properties));

        // The state saved again says what the plug-in took: the source, and
        // the result only when it is one.
        const auto state = pluginStateOf (*instance);
        ASSERT_NE (state, nullptr) << result.getFullPathName();
        EXPECT_EQ (state->getStringAttribute ("file"), source.getFullPathName()) << result.getFullPathName();
        EXPECT_EQ (state->getStringAttribute ("result"), taken ? result.getFullPathName() : "") << result.getFullPathName();
    }
}
