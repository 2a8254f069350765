#pragma once

// The built VELDRA.vst3 loaded through JUCE's VST3 hosting, as the hosted
// test programs share it.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace hosted
{
// The module file sits in VELDRA.vst3/Contents/<architecture>/.
inline juce::File bundle()
{
    return juce::File (VELDRA_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
}

// Writes the buffer as a WAV file: 32-bit float or 24-bit PCM.
inline bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    if (! stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(),
                                                                          bits, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release();   // the writer owns it now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

class HostedPlugin : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::VST3PluginFormat format;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> plugin;

    void SetUp() override
    {
        ASSERT_TRUE (bundle().isDirectory()) << bundle().getFullPathName();
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle().getFullPathName());
        ASSERT_EQ (found.size(), 1);
        description = *found[0];
        plugin = create();
        ASSERT_NE (plugin, nullptr);
    }

    std::unique_ptr<juce::AudioPluginInstance> create()
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    // The plug-in's own saved state inside the state the host keeps: JUCE's
    // host stores the component's state base64-encoded in its own XML.
    static std::unique_ptr<juce::XmlElement> pluginStateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        const auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));

        if (hostXml == nullptr || hostXml->getChildByName ("IComponent") == nullptr)
            return {};

        juce::MemoryBlock componentState;

        if (! componentState.fromBase64Encoding (hostXml->getChildByName ("IComponent")->getAllSubText()))
            return {};

        return juce::AudioProcessor::getXmlFromBinary (componentState.getData(), static_cast<int> (componentState.getSize()));
    }

    // Hands the plug-in these bytes as its own saved state, inside the state
    // the host keeps, as a project's file would.
    static void setPluginState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& pluginState)
    {
        juce::MemoryBlock hostState;
        instance.getStateInformation (hostState);
        auto hostXml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), static_cast<int> (hostState.getSize()));
        ASSERT_NE (hostXml, nullptr);
        auto* component = hostXml->getChildByName ("IComponent");
        ASSERT_NE (component, nullptr);

        component->deleteAllTextElements();
        component->addTextElement (pluginState.toBase64Encoding());

        juce::AudioProcessor::copyXmlToBinary (*hostXml, hostState);
        instance.setStateInformation (hostState.getData(), static_cast<int> (hostState.getSize()));
    }

    static void setPluginState (juce::AudioPluginInstance& instance, const juce::XmlElement& pluginXml)
    {
        juce::MemoryBlock pluginState;
        juce::AudioProcessor::copyXmlToBinary (pluginXml, pluginState);
        setPluginState (instance, pluginState);
    }

    // Runs the message loop until the condition holds or ten seconds pass:
    // no fixed time, however busy the machine. Returns the condition.
    template <typename Condition>
    static bool runMessagesUntil (Condition&& condition)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;

        while (! condition() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        return condition();
    }

    // Runs the message loop until every message posted to the host before
    // this call has been delivered (a marker posted now arrives after them).
    // What the plug-in's own message thread has yet to send is not among them.
    static bool deliverPendingMessages()
    {
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered] { delivered->store (true); });
        return runMessagesUntil ([delivered] { return delivered->load(); });
    }

    static juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& name)
    {
        for (auto* parameter : processor.getParameters())
            if (parameter->getName (100) == name)
                return parameter;

        return nullptr;
    }
};
} // namespace hosted
