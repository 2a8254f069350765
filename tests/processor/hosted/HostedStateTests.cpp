// Saved states a project hands the built VELDRA.vst3 through a host.

#include "HostedPluginSupport.h"
#include "../../support/SavedStates.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <string>

using hosted::HostedPlugin;

namespace
{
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
