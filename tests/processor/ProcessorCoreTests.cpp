/*
 * Checks the plug-in processor as a host sees it: its fixed answers, two choice parameters,
 * programs, bus layouts, meter levels and what the audio callback does to a block. The
 * ProcessorCore fixture gives a test its own processor, and ProcessorCallback adds a play head and
 * a way to prepare. Parameter tests go in through setChoice, setCurrentProgram or nothing at all
 * and read the parameters back; callback tests prepare first, run processBlock and then read the
 * meter atomics and the playing flag. Job and audio thread share those meters, so one test without
 * the fixture races two writers over them.
 */
#include "ProcessorTestSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

using namespace processor_test;

namespace
{
// GoogleTest builds the fixture anew for a test, so parameters moved or meters raised in one test
// cannot show up in the next.
class ProcessorCore : public ::testing::Test
{
protected:
    // Must stand before the processor: members are built in this order and destroyed in reverse,
    // so JUCE is up for the processor's whole life.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    VeldraAudioProcessor processor;

    // The id has to name a choice parameter. The cast gives null for an unknown id or another
    // parameter type, and the expectation then prints the id.
    juce::AudioParameterChoice& choice (const char* id)
    {
        auto* parameter = dynamic_cast<juce::AudioParameterChoice*> (processor.apvts.getParameter (id));
        EXPECT_NE (parameter, nullptr) << id;
        return *parameter;
    }

    void setChoice (const char* id, int index) { processor_test::setChoice (processor, id, index); }
};
} // namespace

TEST_F (ProcessorCore, FixedAnswersToTheHost)
{
    EXPECT_EQ (processor.getName(), "VELDRA");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    // Nothing has been prepared yet, so the latency must already fit the default quality, index 2.
    EXPECT_EQ (processor.getLatencySamples(), processor.liveLatencyForOversampling (2));

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (true, 0)->isEnabled());
}

TEST_F (ProcessorCore, ParametersHaveTheirNamesChoicesAndDefaults)
{
    struct Case
    {
        const char* id;
        const char* name;
        juce::StringArray choices;
        int defaultIndex;
    };

    // The loop pairs these rows with the processor's parameters by position, so their order is
    // checked too.
    const Case cases[] = {
        { "target", "Target Output Level", { "0 dB", "-3 dB", "-6 dB" }, 1 },
        { "oversampling", "Quality", { "Normal", "HQ", "Ultra" }, 2 },
    };

    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 2);

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& expected = cases[i];
        auto* parameter = dynamic_cast<juce::AudioParameterChoice*> (parameters[static_cast<int> (i)]);
        ASSERT_NE (parameter, nullptr);
        EXPECT_EQ (parameter->getParameterID(), expected.id);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        EXPECT_EQ (parameter->getName (100), expected.name);
        EXPECT_EQ (parameter->choices, expected.choices);
        EXPECT_EQ (parameter->getIndex(), expected.defaultIndex);
        // The default is normalised: of three choices, index 1 becomes 0.5 and index 2 becomes 1.
        // The cast is needed because AudioParameterChoice overrides getDefaultValue privately.
        EXPECT_FLOAT_EQ (static_cast<juce::AudioProcessorParameter*> (parameter)->getDefaultValue(), parameter->convertTo0to1 (static_cast<float> (expected.defaultIndex)));
    }

    // The raw values hold the choice index itself, not the normalised value: 1 is "-3 dB" and 2 is
    // "Ultra".
    EXPECT_EQ (processor.targetParam->load(), 1.0f);
    EXPECT_EQ (processor.oversamplingParam->load(), 2.0f);
}

TEST_F (ProcessorCore, ChoiceIndexRoundsHalvesAwayFromZeroAndClamps)
{
    // Rounding comes first, then the clamp to 0..2: 1.49 gives 1, 1.5 gives 2, 7 ends at 2, and
    // -0.5 rounds to -1 and ends at 0. Values that are not finite give 0, so infinity does not
    // land on the upper end.
    const std::pair<float, int> cases[] = {
        { 0.0f, 0 }, { 0.4f, 0 }, { 0.5f, 1 }, { 1.49f, 1 }, { 1.5f, 2 }, { 1.6f, 2 },
        { 2.0f, 2 }, { 7.0f, 2 }, { -0.5f, 0 }, { -3.0f, 0 },
        { std::numeric_limits<float>::quiet_NaN(), 0 }, { std::numeric_limits<float>::infinity(), 0 },
    };

    for (const auto& [raw, index] : cases)
        EXPECT_EQ (VeldraAudioProcessor::choiceIndex (raw), index) << raw;
}

TEST_F (ProcessorCore, ProgramsSetOnlyTheTarget)
{
    struct Case
    {
        int requested;
        int program;
        const char* name;
        int target;
    };

    // A program's index is not its target index: program 0 sets target 1 and program 1 sets target
    // 0. Requests out of range go to the nearest end, 7 to program 2 and -5 to program 0.
    const Case cases[] = {
        { 0, 0, "Podcast (-3 dB peak)", 1 },
        { 1, 1, "Loud (0 dB peak)", 0 },
        { 2, 2, "Headroom (-6 dB peak)", 2 },
        { 7, 2, "Headroom (-6 dB peak)", 2 },
        { -5, 0, "Podcast (-3 dB peak)", 1 },
    };

    EXPECT_EQ (processor.getNumPrograms(), 3);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    // Differs from the default 2, so a program that reset the quality would be noticed in the
    // loop.
    setChoice ("oversampling", 1);

    for (const auto& c : cases)
    {
        // A program that set nothing would otherwise pass: an expected 0 starts from 2, an
        // expected 1 or 2 from 0.
        setChoice ("target", c.target == 0 ? 2 : 0);   // anything else first
        processor.setCurrentProgram (c.requested);
        EXPECT_EQ (processor.getCurrentProgram(), c.program) << c.requested;
        EXPECT_EQ (processor.getProgramName (c.program), c.name);
        EXPECT_EQ (choice ("target").getIndex(), c.target) << c.requested;
        EXPECT_EQ (processor.currentOversamplingIndex(), 1) << "programs never touch the quality";
    }

    // Unlike a request to switch programs, a name asked for out of range is not clamped but comes
    // back empty.
    EXPECT_EQ (processor.getProgramName (3), "");
    EXPECT_EQ (processor.getProgramName (-1), "");

    // The program names are fixed, so renaming has no effect.
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getProgramName (0), "Podcast (-3 dB peak)");
}

TEST_F (ProcessorCore, BusLayoutsMustMatchAndBeMonoOrStereo)
{
    using Set = juce::AudioChannelSet;

    struct Case
    {
        // Without a value the layout has no input bus at all, which is a different case from the
        // disabled bus in the last row.
        std::optional<Set> input;
        Set output;
        bool supported;
    };

    const Case cases[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
        { std::nullopt, Set::stereo(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::disabled(), Set::disabled(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;

        if (c.input)
            layout.inputBuses.add (*c.input);

        layout.outputBuses.add (c.output);
        // This only asks about the layout and applies nothing, so the rows do not affect one
        // another.
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported)
            << (c.input ? c.input->getDescription() : juce::String ("no input")) << " -> " << c.output.getDescription();
    }
}

TEST_F (ProcessorCore, MeterLevelsOnlyRiseUntilTaken)
{
    MeterLevels levels;
    // Raising keeps the maximum, and taking returns it and sets the level back to zero. That is
    // why 0.2 is ignored after 0.5 but counts once the 0.5 has been taken.
    MeterLevels::raise (levels.inPeak[0], 0.5f);
    MeterLevels::raise (levels.inPeak[0], 0.2f);
    EXPECT_EQ (levels.inPeak[0].load(), 0.5f);
    EXPECT_EQ (MeterLevels::take (levels.inPeak[0]), 0.5f);
    EXPECT_EQ (levels.inPeak[0].load(), 0.0f);
    MeterLevels::raise (levels.inPeak[0], 0.2f);
    EXPECT_EQ (MeterLevels::take (levels.inPeak[0]), 0.2f);
    EXPECT_EQ (levels.inChannels, 2);
    EXPECT_EQ (levels.outChannels, 2);
}

// The job thread and the audio thread raise the same levels at once: the
// smaller of two racing values must never land over the larger one. In each
// round two writers raise a row of levels from opposite ends, so that they
// meet on one of them whenever they run at the same time. On a quiet machine
// the rounds take a fraction of a second; on a busy one every handover waits
// for a time slice, so the rounds also end when their time is up.
TEST (MeterLevelsRace, TwoWritersAtOnceKeepTheLarger)
{
    constexpr int rounds = 100000;
    // No round has this number, so a waiting writer can tell the end from its next round.
    constexpr int stopped = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (1);
    std::array<std::atomic<float>, 64> levels {};
    std::atomic<int> round { 0 };   // the rounds count from 1
    std::atomic<int> finished { 0 };

    // Looks often, so that the writers start a round together, and gives
    // way now and then to threads that wait for a processor.
    const auto spinUntil = [] (auto&& condition)
    {
        for (int looks = 1; ! condition(); ++looks)
            if (looks % 1024 == 0)
                std::this_thread::yield();
    };

    const auto writer = [&] (float value, bool fromTheEnd)
    {
        // The writer counts along by itself and waits for exactly its next number, so it cannot
        // play one round twice.
        for (int r = 1;; ++r)
        {
            // One load serves both comparisons; with two loads the value could change in between.
            spinUntil ([&] { const auto current = round.load(); return current == r || current == stopped; });

            if (round.load() == stopped)
                return;

            for (size_t i = 0; i < levels.size(); ++i)
                MeterLevels::raise (levels[fromTheEnd ? levels.size() - 1 - i : i], value);

            // Counted only after the whole row is raised, so at a count of 2 the main thread may
            // judge the levels.
            ++finished;
        }
    };

    // Both writers wait at first, because the round is still 0 and they look for 1.
    std::thread small (writer, 0.25f, false), large (writer, 1.0f, true);
    int played = 0, lost = 0;

    while (played < rounds && std::chrono::steady_clock::now() < deadline)
    {
        // Clearing is possible here because both writers are between rounds and touch no level
        // until the next number is stored.
        for (auto& level : levels)
            level.store (0.0f);

        // Must come before the new round is announced. Reset afterwards, it could wipe out a quick
        // writer's count, and the wait for 2 would never end.
        finished.store (0);
        round.store (++played);
        spinUntil ([&] { return finished.load() == 2; });
        // The large writer visits each level, so anything but 1 means that 0.25 was stored over
        // it.
        lost += (int) std::count_if (levels.begin(), levels.end(), [] (const auto& level) { return level.load() != 1.0f; });
    }

    // Both writers are waiting for a further round by now; without this value the joins would
    // never return.
    round.store (stopped);
    small.join();
    large.join();
    EXPECT_EQ (lost, 0) << "levels on which the smaller value overwrote the larger, in " << played << " rounds";
}

TEST_F (ProcessorCore, JobLevelsRaiseBothChannelsWithDerivedMeanSquares)
{
    processor.pushJobLevels (0.5f, 0.25f);
    // Smaller than the first pair, so it must leave the peaks and mean squares as they are.
    processor.pushJobLevels (0.1f, 0.1f);

    for (int channel = 0; channel < 2; ++channel)
    {
        auto& m = processor.meterLevels;
        EXPECT_FLOAT_EQ (m.inPeak[channel].load(), 0.5f);
        EXPECT_FLOAT_EQ (m.outPeak[channel].load(), 0.25f);
        // The job passes peaks only, and the mean squares are worked out from them: 0.5 squared
        // times 0.03 is 0.0075 for the input, 0.25 squared times 0.06 is 0.00375 for the output.
        EXPECT_FLOAT_EQ (m.inMeanSquare[channel].load(), 0.5f * 0.5f * 0.03f);
        EXPECT_FLOAT_EQ (m.outMeanSquare[channel].load(), 0.25f * 0.25f * 0.06f);
    }
}

TEST_F (ProcessorCore, CreatesAnEditorThatTheCallerOwns)
{
    // Held by the test, so the editor is destroyed before the fixture's processor it refers to.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getAudioProcessor(), &processor);
}

TEST_F (ProcessorCore, PluginFactoryMakesTheProcessor)
{
    // JUCE's plug-in wrappers get their processor from this function, so it has to return the real
    // class.
    std::unique_ptr<juce::AudioProcessor> made (createPluginFilter());
    ASSERT_NE (dynamic_cast<VeldraAudioProcessor*> (made.get()), nullptr);
    EXPECT_EQ (made->getName(), "VELDRA");
}

//==============================================================================
// The audio callback outside the preview: the audio passes through, the
// meters measure it, and the host's transport state is recorded.

namespace
{
class ProcessorCallback : public ProcessorCore
{
protected:
    TestPlayHead playHead;

    // The processor gets a pointer to the play head, so a test can change its fields between two
    // blocks and the next callback sees the change.
    void prepare (double sampleRate, int blockSize)
    {
        processor.setPlayHead (&playHead);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    // Each channel rises to its peak on the last sample, and the peak is scale times the channel
    // number counted from 1. With a scale of 0.25 the channels peak at 0.25 and 0.5, which shows
    // up swapped channels.
    static juce::AudioBuffer<float> ramp (int numChannels, int numSamples, float scale)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, scale * (c + 1) * static_cast<float> (i + 1) / static_cast<float> (numSamples));

        return buffer;
    }
};
} // namespace

TEST_F (ProcessorCallback, PreparationFollowsTheOutputChannelsAndBlockSize)
{
    struct Case
    {
        juce::AudioChannelSet set;
        int blockSize;
        int channels;
        int scratchSamples;
    };

    const Case cases[] = {
        { juce::AudioChannelSet::stereo(), 512, 2, 1024 },
        { juce::AudioChannelSet::mono(), 10, 1, 128 },
        { juce::AudioChannelSet::stereo(), 0, 2, 128 },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.set);
        layout.outputBuses.add (c.set);
        // The layout has to be set before preparing, since the channel counts are taken from it.
        ASSERT_TRUE (processor.setBusesLayout (layout));

        prepare (48000.0, c.blockSize);
        EXPECT_EQ (processor.meterLevels.inChannels, c.channels);
        EXPECT_EQ (processor.meterLevels.outChannels, c.channels);
        EXPECT_EQ (processor.liveNumChannels, c.channels);
        // A block size of 0 is treated as 1.
        EXPECT_EQ (processor.liveBlockSize, std::max (c.blockSize, 1));
        // The scratch has two channels even when the layout is mono.
        EXPECT_EQ (processor.previewScratch.getNumChannels(), 2);
        EXPECT_EQ (processor.previewScratch.getNumSamples(), c.scratchSamples);
        EXPECT_TRUE (processor.prepared.load());
        EXPECT_EQ (processor.getLatencySamples(), processor.liveLatencySamples (processor.liveOversamplingIndex));
    }

    processor.releaseResources();
    EXPECT_FALSE (processor.prepared.load());
}

TEST_F (ProcessorCallback, PreparingAgainWithTheSameBlockSizeKeepsTheScratch)
{
    prepare (48000.0, 256);
    const auto* before = processor.previewScratch.getReadPointer (0);
    prepare (44100.0, 256);
    // The same address shows that the buffer was not allocated again, although the sample rate
    // changed.
    EXPECT_EQ (processor.previewScratch.getReadPointer (0), before);
}

TEST_F (ProcessorCallback, LiveAudioIsMeteredBeforeAndAfterTheChain)
{
    prepare (48000.0, 256);
    auto buffer = ramp (2, 256, 0.25f);
    // processBlock works in place, so the input's level has to come from a copy.
    const auto original = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // The live chain delays by far more than one block: the first block out
    // is silent.
    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);

    auto& m = processor.meterLevels;
    EXPECT_FLOAT_EQ (m.inPeak[0].load(), 0.25f);
    EXPECT_FLOAT_EQ (m.inPeak[1].load(), 0.5f);
    EXPECT_NEAR (m.inMeanSquare[1].load(), original.getRMSLevel (1, 0, 256) * original.getRMSLevel (1, 0, 256), 1e-7f);
    EXPECT_FLOAT_EQ (m.outPeak[1].load(), buffer.getMagnitude (1, 0, 256));
    EXPECT_FALSE (processor.hostPlaying.load());
}

TEST_F (ProcessorCallback, OnlyTheFirstTwoChannelsAreMeteredAndSurplusChannelsCleared)
{
    prepare (48000.0, 64);
    // Channels 2 and 3 come in with peaks of 0.3 and 0.4, so silence afterwards means that they
    // were cleared.
    auto buffer = ramp (4, 64, 0.1f);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // The processor has two inputs: the buffer's channels 2 and 3 are outputs only.
    EXPECT_EQ (buffer.getMagnitude (2, 0, 64), 0.0f);
    EXPECT_EQ (buffer.getMagnitude (3, 0, 64), 0.0f);
    EXPECT_FLOAT_EQ (processor.meterLevels.inPeak[1].load(), 0.2f);
}

TEST_F (ProcessorCallback, AnEmptyBlockChangesNothing)
{
    prepare (48000.0, 64);
    // The play head reports playing, yet the flag stays false: an empty block leaves even the
    // transport state alone.
    playHead.playing = true;
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    processor.processBlock (empty, midi);
    EXPECT_FALSE (processor.hostPlaying.load());
    EXPECT_EQ (processor.meterLevels.inPeak[0].load(), 0.0f);
}

TEST_F (ProcessorCallback, HostPlayingFollowsThePlayHead)
{
    prepare (48000.0, 64);
    auto buffer = ramp (2, 64, 0.1f);
    juce::MidiBuffer midi;

    playHead.playing = true;
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (processor.hostPlaying.load());

    // The play head still says playing, but without a position that does not count.
    playHead.hasPosition = false;
    processor.processBlock (buffer, midi);
    EXPECT_FALSE (processor.hostPlaying.load());

    // Brings the flag back to true, so that the false below can only come from the missing play
    // head.
    playHead.hasPosition = true;
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (processor.hostPlaying.load());

    processor.setPlayHead (nullptr);
    processor.processBlock (buffer, midi);
    EXPECT_FALSE (processor.hostPlaying.load());
}
