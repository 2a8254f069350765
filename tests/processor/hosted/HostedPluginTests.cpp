// The built VELDRA.vst3 as a host sees it: loaded through JUCE's VST3 hosting,
// with its description, parameters, programs, state, bus layouts and audio.

#include "HostedPluginSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

// Checks the built module from two sides: the fixture tests drive an instance hosted by JUCE,
// while the two Linux tests open the binary with dlopen and call its exported functions
// themselves. Each fixture test starts from the instance that SetUp has just created, so changed
// parameters, programs and layouts do not carry over to another test. Changes go in through the
// host's interface and are read back there or from the plug-in's own XML, which pluginStateOf
// takes out of the host's state. The audio test also compares the host's latency with the one
// asked of the VST3 component directly.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow")
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#if JUCE_LINUX
 #include <dlfcn.h>
 JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wshadow")
 #include <pluginterfaces/base/ipluginbase.h>
 JUCE_END_IGNORE_WARNINGS_GCC_LIKE
#endif

using hosted::bundle;
using hosted::HostedPlugin;

namespace
{
// The latency the plug-in reports now, asked the way a host asks it
// (IAudioProcessor::getLatencySamples); -1 when it cannot be asked.
int latencyThePluginReports (juce::AudioPluginInstance& instance)
{
    // getExtensions calls back the visit method that fits the instance's format. Only the VST3 one
    // is overridden, so for another format component stays null and the function returns -1.
    struct ComponentOf : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;

    instance.getExtensions (visitor);
    auto* component = visitor.component;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;

    // The null test must come first, since the second operand calls through the pointer. A
    // successful queryInterface hands over a reference to the processor, which this function then
    // owns.
    if (component == nullptr
        || component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor)) != Steinberg::kResultOk
        || processor == nullptr)
        return -1;

    const auto latency = static_cast<int> (processor->getLatencySamples());
    // Gives back the reference from queryInterface, after the last use of the pointer. The
    // component was only lent by the host's instance, so it is not released.
    processor->release();
    return latency;
}
} // namespace

TEST_F (HostedPlugin, DescribesItselfAsAnEffectOfQuenby)
{
    // These fields come from the scan of the bundle in SetUp; the checks on plugin further down
    // ask the created instance, so the two sources are tested separately.
    EXPECT_EQ (description.name, "VELDRA");
    EXPECT_EQ (description.descriptiveName, "VELDRA");
    EXPECT_EQ (description.manufacturerName, "QUENBY");
    EXPECT_EQ (description.category, "Fx|Restoration");
    EXPECT_EQ (description.version, "1.0.0");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);

    EXPECT_EQ (plugin->getName(), "VELDRA");
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
}

#if JUCE_LINUX
TEST (HostedPluginModule, ExportsTheLinuxEntryPoints)
{
    // RTLD_NOW resolves the undefined symbols at load time, so a missing one fails here with a
    // dlerror text and not at a later call. RTLD_LOCAL keeps the module's symbols from serving
    // libraries loaded afterwards.
    auto* handle = dlopen (VELDRA_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();

    // EXPECT rather than ASSERT, so one run names each entry point that is absent.
    for (const char* symbol : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_NE (dlsym (handle, symbol), nullptr) << symbol;

    dlclose (handle);
}

TEST (HostedPluginModule, FactoryDeclaresTheVendorAndItsClasses)
{
    auto* handle = dlopen (VELDRA_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();
    using ModuleEntry = bool (*) (void*);
    using ModuleExit = bool (*)();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    // dlsym returns untyped addresses, so nothing checks these casts: the signatures must match
    // the ones VST3 lays down for Linux modules, where ModuleEntry takes the handle from dlopen.
    const auto entry = reinterpret_cast<ModuleEntry> (dlsym (handle, "ModuleEntry"));
    const auto exit = reinterpret_cast<ModuleExit> (dlsym (handle, "ModuleExit"));
    const auto getFactory = reinterpret_cast<GetFactory> (dlsym (handle, "GetPluginFactory"));
    ASSERT_TRUE (entry != nullptr && exit != nullptr && getFactory != nullptr);
    // The module has to be initialised before its factory is asked for; ModuleExit is the
    // counterpart at the end.
    ASSERT_TRUE (entry (handle));

    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);
    Steinberg::PFactoryInfo info;
    ASSERT_EQ (factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "QUENBY");

    // The vendor, version and subcategories of a class are only in PClassInfo2, which needs the
    // IPluginFactory2 interface. The query adds a reference of its own, released separately from
    // factory's.
    Steinberg::IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ (factory->queryInterface (Steinberg::IPluginFactory2::iid, reinterpret_cast<void**> (&factory2)), Steinberg::kResultOk);
    std::map<std::string, int> categories;

    for (Steinberg::int32 i = 0; i < factory2->countClasses(); ++i)
    {
        Steinberg::PClassInfo2 classInfo;
        ASSERT_EQ (factory2->getClassInfo2 (i, &classInfo), Steinberg::kResultOk);
        EXPECT_STREQ (classInfo.name, "VELDRA");
        EXPECT_STREQ (classInfo.vendor, "QUENBY");
        EXPECT_STREQ (classInfo.version, "1.0.0");
        EXPECT_STREQ (classInfo.subCategories, "Fx|Restoration");
        // The SDK version of the JUCE the module was built with.
        EXPECT_TRUE (juce::String (classInfo.sdkVersion).startsWith ("VST 3.")) << classInfo.sdkVersion;
        // Counts the classes per category. A category that never occurs reads as 0 from the map,
        // so a missing class fails the comparison with 1 below.
        ++categories[classInfo.category];
    }

    // The audio module class and the component controller class.
    EXPECT_EQ (categories["Audio Module Class"], 1);
    EXPECT_EQ (categories["Component Controller Class"], 1);

    // Both references go before ModuleExit, and dlclose comes last, because the code behind
    // release and exit lies in the module itself.
    factory2->release();
    factory->release();
    EXPECT_TRUE (exit());
    dlclose (handle);
}
#endif

TEST_F (HostedPlugin, HasTheTwoChoiceParametersWithTheirDefaults)
{
    struct Case
    {
        const char* name;
        juce::StringArray choices;
        int defaultIndex;
    };

    const Case cases[] = {
        { "Target Output Level", { "0 dB", "-3 dB", "-6 dB" }, 1 },
        { "Quality", { "Normal", "HQ", "Ultra" }, 2 },
    };

    for (const auto& c : cases)
    {
        auto* parameter = findParameter (*plugin, c.name);
        ASSERT_NE (parameter, nullptr) << c.name;
        EXPECT_EQ (parameter->getNumSteps(), 3) << c.name;
        EXPECT_TRUE (parameter->isDiscrete()) << c.name;
        EXPECT_TRUE (parameter->isAutomatable()) << c.name;

        // A host sees a choice as a value from 0 to 1: with three choices, index / 2 gives 0, 0.5
        // and 1. For the target level, index 1 is 0.5 and must read "-3 dB".
        for (int index = 0; index < 3; ++index)
            EXPECT_EQ (parameter->getText (static_cast<float> (index) / 2.0f, 100), c.choices[index]) << c.name;

        EXPECT_FLOAT_EQ (parameter->getDefaultValue(), static_cast<float> (c.defaultIndex) / 2.0f) << c.name;
        // The instance is new and nothing has set it, so its current value must equal the default:
        // 0.5 for the target level, 1.0 for the quality.
        EXPECT_FLOAT_EQ (parameter->getValue(), static_cast<float> (c.defaultIndex) / 2.0f) << c.name;
        EXPECT_EQ (parameter->getCurrentValueAsText(), c.choices[c.defaultIndex]) << c.name;
    }
}

TEST_F (HostedPlugin, OffersTheThreePrograms)
{
    ASSERT_EQ (plugin->getNumPrograms(), 3);
    EXPECT_EQ (plugin->getProgramName (0), "Podcast (-3 dB peak)");
    EXPECT_EQ (plugin->getProgramName (1), "Loud (0 dB peak)");
    EXPECT_EQ (plugin->getProgramName (2), "Headroom (-6 dB peak)");

    // A program chosen by the host sets the plug-in's target, as its saved
    // state shows.
    const std::pair<int, int> cases[] = { { 1, 0 }, { 2, 2 }, { 0, 1 } };

    // Program 0 comes last on purpose of the check: its target, index 1, is also the default, so
    // after program 2 has set index 2 it passes only if choosing the program really changes the
    // target.
    for (const auto& [program, targetIndex] : cases)
    {
        plugin->setCurrentProgram (program);
        EXPECT_EQ (plugin->getCurrentProgram(), program);
        const auto state = pluginStateOf (*plugin);
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (state->getIntAttribute ("program"), program);
        // The saved value is the choice's index, not the host's 0 to 1 value: "-6 dB" is stored as
        // 2.
        auto* target = state->getChildByAttribute ("id", "target");
        ASSERT_NE (target, nullptr);
        EXPECT_EQ (target->getDoubleAttribute ("value"), targetIndex) << program;
    }
}

TEST_F (HostedPlugin, StateTravelsThroughTheHost)
{
    auto* target = findParameter (*plugin, "Target Output Level");
    auto* quality = findParameter (*plugin, "Quality");
    ASSERT_NE (target, nullptr);
    ASSERT_NE (quality, nullptr);

    // 1.0 selects index 2, "-6 dB", and 0.5 selects index 1, "HQ". Both differ from the defaults,
    // "-3 dB" and "Ultra", so a restore that did nothing would be noticed.
    target->setValueNotifyingHost (1.0f);
    quality->setValueNotifyingHost (0.5f);
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    auto restored = create();
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    // The checks below read the host's copies of the parameters, so whatever the restore has
    // posted to the host's message thread is delivered first.
    ASSERT_TRUE (deliverPendingMessages());

    EXPECT_EQ (findParameter (*restored, "Target Output Level")->getCurrentValueAsText(), "-6 dB");
    EXPECT_EQ (findParameter (*restored, "Quality")->getCurrentValueAsText(), "HQ");

    // The host stores the plug-in's own state, the parameter tree in JUCE's
    // XML wrapper, as the component's state.
    const auto pluginXml = pluginStateOf (*plugin);
    ASSERT_NE (pluginXml, nullptr);
    EXPECT_EQ (pluginXml->getTagName(), "VELDRA");
    EXPECT_EQ (pluginXml->getStringAttribute ("version"), "1.0.0");
    EXPECT_EQ (pluginXml->getStringAttribute ("file"), "");
    // Setting the parameters directly leaves the program number at 0, although the target no
    // longer matches that program.
    EXPECT_EQ (pluginXml->getIntAttribute ("program"), 0);
}

TEST_F (HostedPlugin, AcceptsMatchingMonoOrStereoBuses)
{
    ASSERT_EQ (plugin->getBusCount (true), 1);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());

    using Set = juce::AudioChannelSet;
    const std::tuple<Set, Set, bool> cases[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
    };

    for (const auto& [input, output, supported] : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (input);
        layout.outputBuses.add (output);
        // Only asks whether the layout would do; the instance stays stereo until setBusesLayout
        // below.
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), supported)
            << input.getDescription() << " -> " << output.getDescription();
    }

    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add (Set::mono());
    mono.outputBuses.add (Set::mono());
    ASSERT_TRUE (plugin->setBusesLayout (mono));
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 1);
}

TEST_F (HostedPlugin, PassesAudioAtCommonRatesWithVaryingBlocks)
{
    // The live chain delays by the latency it reports: before it only the
    // faint pre-echo of the filters and the spectral frames comes out (under
    // -40 dB), after it the processed audio, finite and under the ceiling of
    // the default target ("-3 dB": the limiters hold 10^-0.1515).
    constexpr int maxBlock = 4096;
    // One pass is 9411 samples, so three rounds give 28233, about 0.29 s at 96 kHz. The latency
    // must stay below that total, or the unsigned subtraction in the mean energy would wrap. No
    // size may exceed maxBlock, which prepareToPlay announces.
    const int blockSizes[] = { 1, 64, 512, 4096, 64, 1, 4096, 512, 1, 64 };

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        plugin->releaseResources();
        plugin->setRateAndBufferSizeDetails (rate, maxBlock);
        plugin->prepareToPlay (rate, maxBlock);

        // The host reads the plug-in's latency before the plug-in prepares
        // for the new rate; the plug-in then announces its new latency from
        // its own message thread, which may post it to the host's only after
        // a while on a busy machine. So the host's figure is taken once it
        // agrees with what the plug-in itself reports.
        ASSERT_TRUE (runMessagesUntil ([&] { return plugin->getLatencySamples() == latencyThePluginReports (*plugin); }))
            << "the host's latency " << plugin->getLatencySamples()
            << ", the plug-in's " << latencyThePluginReports (*plugin) << " at " << rate << " Hz";
        const int latency = plugin->getLatencySamples();

        // Seeded anew for each rate, so the same noise sequence is used at all three.
        std::mt19937 random (7);
        std::uniform_real_distribution<float> noise (-0.05f, 0.05f);
        std::vector<float> input[2], output[2];
        juce::MidiBuffer midi;
        // Runs on across blocks and rounds, so the sine has no phase jump where the block size
        // changes.
        int position = 0;

        for (int round = 0; round < 3; ++round)
        {
            for (const int blockSize : blockSizes)
            {
                juce::AudioBuffer<float> buffer (2, blockSize);

                for (int i = 0; i < blockSize; ++i, ++position)
                {
                    const auto phase = 2.0 * juce::MathConstants<double>::pi * 220.0 * position / rate;

                    for (int c = 0; c < 2; ++c)
                    {
                        // The second channel is one radian ahead, so the two differ. The input
                        // stays within 0.3 + 0.05 = 0.35.
                        const float sample = 0.3f * static_cast<float> (std::sin (phase + c)) + noise (random);
                        buffer.setSample (c, i, sample);
                        input[c].push_back (sample);
                    }
                }

                plugin->processBlock (buffer, midi);

                for (int c = 0; c < 2; ++c)
                    output[c].insert (output[c].end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + blockSize);
            }
        }

        // With a latency of 0 no sample would count as early, and the earlyPeak check would pass
        // without testing anything.
        ASSERT_GT (latency, 0);

        for (int c = 0; c < 2; ++c)
        {
            ASSERT_EQ (output[c].size(), input[c].size());
            double energyAfterLatency = 0.0;
            float peak = 0.0f, earlyPeak = 0.0f;

            for (size_t i = 0; i < output[c].size(); ++i)
            {
                // Must precede the peak checks: std::max (peak, NaN) keeps peak, so a NaN would go
                // unseen there.
                ASSERT_TRUE (std::isfinite (output[c][i]));

                if (i < static_cast<size_t> (latency))
                    earlyPeak = std::max (earlyPeak, std::abs (output[c][i]));
                else
                    energyAfterLatency += output[c][i] * output[c][i];

                peak = std::max (peak, std::abs (output[c][i]));
            }

            // A mean square of 0.001 is an RMS of about 0.032, or -30 dB. The input's is about 0.3
            // * 0.3 / 2 = 0.045, so this catches a silent or nearly silent output.
            EXPECT_GT (energyAfterLatency / static_cast<double> (output[c].size() - static_cast<size_t> (latency)), 1.0e-3)
                << "rate " << rate << ", channel " << c;
            // The ceiling is about 0.7055, roughly -3.03 dB.
            EXPECT_LE (peak, std::pow (10.0f, -0.1515f)) << "rate " << rate << ", channel " << c;
            EXPECT_LT (earlyPeak, 0.01f) << "rate " << rate << ", channel " << c;
        }
    }

    plugin->releaseResources();
}
