/*
 * Drives the processor's preview, the playback of a source recording against its enhanced result,
 * block by block, and checks what comes out of processBlock. The fixture writes constant-valued
 * files into a scratch folder, so an output sample shows by its value which file it came from and
 * how strongly. A typical test loads a source, sets a finished job outcome, calls prepareToPlay,
 * then startPreview, and pulls blocks until background reading has caught up. After that it
 * changes one thing, such as the side, the host state or the sources, and looks at the next
 * blocks. When the preview does not play, the live chain is expected to take the block, which
 * shows in its sample position.
 */
#include "ProcessorTestSupport.h"

#include "engine/DspMath.h"
#include "support/TestSignals.h"

#include <thread>

using namespace processor_test;

namespace
{
// Two-channel DC files: the source holds (0.2, 0.6), the enhanced file
// (0.7, 0.1). From the two output channels of a preview block the weight of
// each file can be solved at every sample.
constexpr float sourceLeft = 0.2f, sourceRight = 0.6f;
constexpr float enhancedLeft = 0.7f, enhancedRight = 0.1f;

// Shares of the two files in one output frame. During a crossfade they should add up to 1.
struct Weights
{
    float source, enhanced;
};

// Solves the two channel equations by Cramer's rule. This needs a determinant other than zero, so
// the left-to-right ratios of the two files must differ; here it is 0.2 * 0.1 - 0.7 * 0.6 = -0.4.
// A frame of (0.7, 0.1) gives source 0 and enhanced -0.4 / -0.4 = 1.
Weights solveWeights (float left, float right)
{
    // left = a * sourceLeft + b * enhancedLeft, right = a * sourceRight + b * enhancedRight
    const float det = sourceLeft * enhancedRight - enhancedLeft * sourceRight;
    return { (left * enhancedRight - enhancedLeft * right) / det, (sourceLeft * right - left * sourceRight) / det };
}

class ProcessorPreview : public ::testing::Test
{
protected:
    // Equal to the rate the processor is prepared with in the constant-value tests, so samples
    // need no resampling and can be compared exactly.
    static constexpr double rate = 48000.0;

    // Members are built in this order and destroyed in reverse: JUCE is up before the processor
    // exists and goes down after it, and the play head outlives the processor that is given its
    // address.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    fixtures::ScratchFolder scratch;
    TestPlayHead playHead;
    VeldraAudioProcessor processor;
    juce::MidiBuffer midi;

    void SetUp() override
    {
        processor.setPlayHead (&playHead);
        // Two seconds, 96000 frames or about 187 blocks of 512, leave room for blocks spent
        // waiting without reaching the end of the file.
        ASSERT_TRUE (writeDcWav (scratch.file ("source.wav"), rate, { sourceLeft, sourceRight }, 2 * (int) rate));
        ASSERT_TRUE (writeDcWav (scratch.file ("enhanced.wav"), rate, { enhancedLeft, enhancedRight }, 2 * (int) rate));
    }

    // A source with a finished result, as a collected job leaves it.
    void loadWithResult (const juce::File& source, const juce::File& enhanced)
    {
        juce::String error;
        ASSERT_TRUE (processor.loadFile (source, error)) << error;
        // Sets the outcome directly, so no job has to run. The source is loaded first, because the
        // result belongs to the file that is loaded.
        processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, "Enhanced", enhanced);
        ASSERT_TRUE (processor.isPreviewReady());
    }

    void loadWithResult() { loadWithResult (scratch.file ("source.wav"), scratch.file ("enhanced.wav")); }

    // Runs one block through the processor and returns the processed copy. The default input is
    // silence, so sound in the output cannot be input passed through; tests of the live path give
    // 0.3 to make such a leak visible.
    juce::AudioBuffer<float> process (int numSamples, int numChannels = 2, float inputValue = 0.0f)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);

        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), inputValue, numSamples);

        processor.processBlock (buffer, midi);
        return buffer;
    }

    // Runs blocks until the preview delivers the expected steady values: the
    // read-ahead thread fills the transports' buffers in the background.
    bool playUntilSteady (float left, float right, int blockSize = 512)
    {
        return waitUntil ([&]
        {
            // Each try consumes a block. The first and last samples are both checked, so a block
            // in which the audio sets in or a fade ends halfway does not count. Exact equality
            // holds only when one side has full weight.
            const auto block = process (blockSize);
            const int last = blockSize - 1;

            return block.getSample (0, 0) == left && block.getSample (1, 0) == right
                && block.getSample (0, last) == left && block.getSample (1, last) == right;
        });
    }
};
} // namespace

// Takes away one condition at a time while the others hold, so each refusal has a single cause,
// and ends with the case where the start succeeds.
TEST_F (ProcessorPreview, NeedsAResultAPreparedProcessorAndAStoppedHost)
{
    juce::String error;
    ASSERT_TRUE (processor.loadFile (scratch.file ("source.wav"), error));
    processor.prepareToPlay (rate, 512);
    EXPECT_FALSE (processor.isPreviewReady());
    EXPECT_FALSE (processor.startPreview()) << "no result yet";

    processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, "Enhanced", scratch.file ("enhanced.wav"));
    // The result is there by now, so only the missing preparation can make the start fail.
    processor.releaseResources();
    EXPECT_FALSE (processor.startPreview()) << "not prepared";

    processor.prepareToPlay (rate, 512);
    playHead.playing = true;
    // A block runs after each change of the play head, so that the processor has met the new host
    // state before it is asked to start.
    process (64);
    EXPECT_FALSE (processor.startPreview()) << "host playing";

    playHead.playing = false;
    process (64);
    EXPECT_TRUE (processor.startPreview());
    EXPECT_TRUE (processor.previewPlaying.load());
}

TEST_F (ProcessorPreview, StartsOnTheChosenSideAndCrossfadesLinearlyOver30Ms)
{
    loadWithResult();
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());
    // The mix is at its end value before the first block, so a preview starts on the enhanced side
    // without fading in from the source.
    EXPECT_EQ (processor.previewMix.load(), 1.0f);
    // Waiting for the steady state first means the ramp measured below mixes two files that are
    // already delivering samples.
    ASSERT_TRUE (playUntilSteady (enhancedLeft, enhancedRight));

    processor.listenEnhanced = false;
    std::vector<Weights> weights;

    // Four blocks are 2048 samples, enough for the whole ramp of 1440 and a stretch after it where
    // the weight must stay at 0.
    for (int block = 0; block < 4; ++block)
    {
        const auto out = process (512);

        for (int i = 0; i < 512; ++i)
            weights.push_back (solveWeights (out.getSample (0, i), out.getSample (1, i)));
    }

    const float step = 1.0f / (0.03f * static_cast<float> (rate));
    int rampLength = 0;

    for (size_t i = 0; i < weights.size(); ++i)
    {
        const auto& w = weights[i];
        ASSERT_NEAR (w.source + w.enhanced, 1.0f, 1.0e-4f) << "sample " << i;
        // The first sample after the switch has already moved one step: index 0 expects 1 -
        // 1/1440, about 0.9993, index 719 expects 0.5, and from index 1439 on the floor of 0
        // holds.
        const float expected = std::max (0.0f, 1.0f - static_cast<float> (i + 1) * step);
        ASSERT_NEAR (w.enhanced, expected, 1.0e-3f) << "sample " << i;

        // The last sample above the threshold is index 1438 with a weight of 1/1440, about 0.0007,
        // so the count comes to 1439 or 1440 depending on rounding, hence the tolerance of 1.
        if (w.enhanced > 1.0e-4f)
            rampLength = static_cast<int> (i) + 1;
    }

    // 30 ms at 48 kHz is 1440 samples.
    EXPECT_NEAR (rampLength, 1440, 1);
    EXPECT_EQ (processor.previewMix.load(), 0.0f);
}

TEST_F (ProcessorPreview, ChannelsBeyondTheFirstTakeTheSecondSide)
{
    loadWithResult();
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());
    ASSERT_TRUE (playUntilSteady (enhancedLeft, enhancedRight));

    const auto three = process (256, 3);
    EXPECT_EQ (three.getSample (0, 100), enhancedLeft);
    EXPECT_EQ (three.getSample (1, 100), enhancedRight);
    EXPECT_EQ (three.getSample (2, 100), enhancedRight);

    // Mono takes the first side alone. A downmix of both sides would give (0.7 + 0.1) / 2 = 0.4
    // instead.
    const auto mono = process (256, 1);
    EXPECT_EQ (mono.getSample (0, 100), enhancedLeft);
}

TEST_F (ProcessorPreview, TinyBlocksPreviewInChunksOfTheScratch)
{
    loadWithResult();
    processor.prepareToPlay (rate, 10);
    // The scratch has a lower bound: an announced block of 10 samples still gets 128.
    EXPECT_EQ (processor.previewScratch.getNumSamples(), 128);
    ASSERT_TRUE (processor.startPreview());
    ASSERT_TRUE (playUntilSteady (enhancedLeft, enhancedRight, 10));

    // A host may still deliver a longer block than it announced; the preview
    // copes by working in chunks.
    const auto longBlock = process (1000);
    EXPECT_EQ (longBlock.getSample (0, 999), enhancedLeft);
    EXPECT_EQ (longBlock.getSample (1, 500), enhancedRight);
}

// The audio callback only steps aside for the host; the playing flag stays set until pollJob
// clears it. Both halves are checked in that order.
TEST_F (ProcessorPreview, HostPlayingRunsTheLiveAudioAndThePollEndsThePreview)
{
    loadWithResult();
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());

    playHead.playing = true;
    // Read before the block, so that the advance by exactly 512 shows that this block went through
    // the live chain.
    const auto livePosition = processor.liveDenoiser.samplePosition;
    const auto block = process (512, 2, 0.3f);
    EXPECT_EQ (processor.liveDenoiser.samplePosition, livePosition + 512) << "the live chain takes the block";
    EXPECT_EQ (block.getMagnitude (0, 0, 512), 0.0f) << "inside the live chain's delay, no preview audio";
    EXPECT_TRUE (processor.previewPlaying.load());

    processor.pollJob();
    EXPECT_FALSE (processor.previewPlaying.load());
}

TEST_F (ProcessorPreview, AfterReleaseResourcesThePreviewDoesNotPlay)
{
    loadWithResult();
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());
    processor.releaseResources();
    const auto livePosition = processor.liveDenoiser.samplePosition;
    const auto block = process (512, 2, 0.3f);
    EXPECT_EQ (processor.liveDenoiser.samplePosition, livePosition + 512) << "the live chain takes the block";
    EXPECT_EQ (block.getMagnitude (1, 0, 512), 0.0f) << "inside the live chain's delay, no preview audio";
}

// Both files last 4800 frames, under ten blocks of 512, so playback has to end by itself soon
// after the steady state is reached.
TEST_F (ProcessorPreview, EndsAtTheEndOfTheRecordingsAndRestartsFromTheStart)
{
    const auto shortSource = scratch.file ("short-source.wav");
    const auto shortEnhanced = scratch.file ("short-enhanced.wav");
    ASSERT_TRUE (writeDcWav (shortSource, rate, { sourceLeft, sourceRight }, 4800));
    ASSERT_TRUE (writeDcWav (shortEnhanced, rate, { enhancedLeft, enhancedRight }, 4800));
    loadWithResult (shortSource, shortEnhanced);
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());
    ASSERT_TRUE (playUntilSteady (enhancedLeft, enhancedRight));

    int blocks = 0;

    // The cap of 100 keeps the loop from hanging if the preview does not end; the check below then
    // fails instead.
    while (processor.previewPlaying.load() && blocks < 100)
    {
        process (512);
        ++blocks;
    }

    EXPECT_FALSE (processor.previewPlaying.load());
    EXPECT_LT (blocks, 20);

    // The next block is live audio again: the live chain takes it.
    const auto livePosition = processor.liveDenoiser.samplePosition;
    EXPECT_EQ (process (64, 2, 0.3f).getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (processor.liveDenoiser.samplePosition, livePosition + 64);

    // Starting again after a natural end goes back to the beginning, unlike a start after
    // stopPreview, which continues from the kept position.
    ASSERT_TRUE (processor.startPreview());
    EXPECT_LT (processor.previewPosition(), 0.001);
}

// The source ends after 2400 frames, less than five blocks, while the enhanced file has 96000.
// Twenty more blocks are well past the shorter end, so the end of one side alone must not stop the
// preview.
TEST_F (ProcessorPreview, APreviewWhoseEnhancedFileIsLongerKeepsPlaying)
{
    const auto shortSource = scratch.file ("short-source.wav");
    ASSERT_TRUE (writeDcWav (shortSource, rate, { sourceLeft, sourceRight }, 2400));
    loadWithResult (shortSource, scratch.file ("enhanced.wav"));
    processor.prepareToPlay (rate, 512);
    ASSERT_TRUE (processor.startPreview());
    ASSERT_TRUE (playUntilSteady (enhancedLeft, enhancedRight));

    for (int block = 0; block < 20; ++block)
        process (512);

    EXPECT_TRUE (processor.previewPlaying.load());
}

TEST_F (ProcessorPreview, StopKeepsThePositionAndReturnsAtOnce)
{
    loadWithResult();
    processor.prepareToPlay (rate, 512);

    // Once with an audio thread pulling the preview, once with none.
    for (const bool withAudioThread : { true, false })
    {
        std::vector<double> stopTimesMs;

        for (int round = 0; round < 5; ++round)
        {
            // This fatal check stands before the thread is created. Leaving the test with a
            // joinable std::thread would terminate the program.
            ASSERT_TRUE (processor.startPreview());
            std::atomic<bool> running { true };
            std::thread audio;

            if (withAudioThread)
                audio = std::thread ([&]
                {
                    juce::AudioBuffer<float> buffer (2, 512);
                    juce::MidiBuffer events;

                    while (running.load())
                    {
                        processor.processBlock (buffer, events);
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                    }
                });
            else
                playUntilSteady (enhancedLeft, enhancedRight);

            juce::Thread::sleep (30);
            const auto start = juce::Time::getMillisecondCounterHiRes();
            // The audio thread is still running here, so the time includes any handover with
            // processBlock. It is told to finish only after the stop has been measured.
            processor.stopPreview();
            stopTimesMs.push_back (juce::Time::getMillisecondCounterHiRes() - start);
            EXPECT_FALSE (processor.previewPlaying.load());

            running = false;

            // Joined before the block below, so that processBlock is not called from two threads
            // at once.
            if (audio.joinable())
                audio.join();

            // The position stays: after the stop no block moves it.
            const auto position = processor.previewPosition();
            process (512);
            EXPECT_EQ (processor.previewPosition(), position);
        }

        std::sort (stopTimesMs.begin(), stopTimesMs.end());
        // The median of five rounds, index 2 after sorting, so one or two rounds delayed by the
        // scheduler do not fail the test.
        EXPECT_LT (stopTimesMs[stopTimesMs.size() / 2], 50.0) << (withAudioThread ? "with" : "without") << " an audio thread";
    }
}

TEST_F (ProcessorPreview, SourcesCanChangeWhileTheAudioThreadRuns)
{
    loadWithResult();
    processor.prepareToPlay (rate, 256);
    std::atomic<bool> running { true };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer events;

        // No pause between blocks, so that calls from the other thread overlap with a running
        // block as often as possible.
        while (running.load())
            processor.processBlock (buffer, events);
    });

    // The message thread re-sources the transports while the audio thread
    // previews and checks their ends.
    for (int round = 0; round < 15; ++round)
    {
        // The results are not asserted here: a fatal failure would leave the test while the audio
        // thread is joinable and still using the processor.
        processor.startPreview();
        juce::Thread::sleep (1);
        processor.rebuildPreviewSources();
        processor.startPreview();

        // Rounds 0, 5 and 10 also pass through the state without a file; the others load over the
        // file that is already there.
        if (round % 5 == 0)
            processor.unloadFile();

        juce::String error;
        processor.loadFile (scratch.file ("source.wav"), error);
        processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, "Enhanced", scratch.file ("enhanced.wav"));
    }

    running = false;
    audio.join();
    // Each round ends with a load and a finished outcome, so whatever overlapped before, the
    // preview must be ready.
    EXPECT_TRUE (processor.isPreviewReady());
}

TEST_F (ProcessorPreview, PlaysAnMp3SourceFromAnyPosition)
{
    // Noise identifies every position. At 44.1 kHz, the device's rate, the
    // transport passes the decoded samples through.
    const double mp3Rate = 44100.0;
    juce::AudioBuffer<float> noise (2, 6 * (int) mp3Rate);
    noise.clear();
    fixtures::addNoise (noise, -20.0f, 3);
    const auto wav = scratch.file ("noise.wav");
    const auto mp3 = scratch.file ("noise.mp3");
    ASSERT_TRUE (fixtures::writeWav (wav, noise, mp3Rate, 24));
    ASSERT_TRUE (fixtures::convertWithFfmpeg (wav, mp3, { "-c:a", "libmp3lame", "-b:a", "192k" }));
    const auto decoded = fixtures::readInput (mp3).buffer;
    ASSERT_GT (decoded.getNumSamples(), 5 * (int) mp3Rate);

    const auto enhanced = scratch.file ("enhanced-long.wav");
    ASSERT_TRUE (writeDcWav (enhanced, mp3Rate, { enhancedLeft, enhancedRight }, noise.getNumSamples()));
    loadWithResult (mp3, enhanced);
    // The length the processor reports has to agree with the full decode, or positions in the two
    // would not refer to the same samples.
    EXPECT_EQ (processor.inputLengthSamples, decoded.getNumSamples());
    // Set before the start, so the preview begins on the source side and no fade mixes the
    // constant file into the noise.
    processor.listenEnhanced = false;
    processor.prepareToPlay (mp3Rate, 512);

    // The block played from `at` on equals the decoded samples there (after
    // a jump the transport's resampler starts a few samples late).
    const auto matches = [&] (const juce::AudioBuffer<float>& block, juce::int64 at)
    {
        // Tries shifts of up to eight samples either way. Comparison starts at i = 8, which skips
        // the late start and keeps the index from going below zero: at position 3 with lag -8 the
        // first sample read is 3 - 8 + 8 = 3.
        for (int lag = -8; lag <= 8; ++lag)
        {
            float largest = 0.0f;
            for (int c = 0; c < 2; ++c)
                for (int i = 8; i < block.getNumSamples(); ++i)
                    largest = std::max (largest, std::abs (block.getSample (c, i) - decoded.getSample (c, (int) at + lag + i)));

            if (largest < 1.0e-5f)
                return true;
        }

        return false;
    };

    // Jumps go backward as well as forward, and none of the positions is a multiple of 1152, the
    // MP3 frame length at this rate, so decoding has to reach into the middle of a frame.
    for (const juce::int64 position : { (juce::int64) 150001, (juce::int64) 3, (juce::int64) 240000, (juce::int64) 60000 })
    {
        processor.stopPreview();
        processor.originalTransport.setNextReadPosition (position);
        ASSERT_TRUE (processor.startPreview()) << position;

        // Silent blocks while the read-ahead is still filling.
        juce::int64 at = 0;
        juce::AudioBuffer<float> block;
        ASSERT_TRUE (waitUntil ([&]
        {
            // Read before the block, because processing moves the position on; this way it refers
            // to the block's first sample.
            at = processor.originalTransport.getNextReadPosition();
            block = process (512);
            return block.getMagnitude (0, 512) != 0.0f;
        })) << position;

        EXPECT_GE (at, position);
        // The position may advance during silent blocks, so up to 20 blocks, 10240 samples or
        // about 0.23 s, are allowed.
        EXPECT_LT (at, position + 20 * 512) << "the preview plays where it was started";
        EXPECT_TRUE (matches (block, at)) << position;
    }
}

TEST_F (ProcessorPreview, SamplesNoRecordingHoldsPlayAsSilenceOnBothSides)
{
    // Speech at 44.1 kHz, previewed at 48 kHz through the transports'
    // resamplers. Every 50th sample of the source is one no recording holds;
    // the enhanced file is the clean speech.
    constexpr double fileRate = 44100.0;
    const auto spoken = fixtures::speech ("The preview plays what the engine reads.", fileRate);
    juce::AudioBuffer<float> clean (2, spoken.getNumSamples());
    clean.copyFrom (0, 0, spoken, 0, 0, spoken.getNumSamples());
    clean.copyFrom (1, 0, spoken, 0, 0, spoken.getNumSamples());

    auto damaged = clean;
    fixtures::addImpossibleSamples (damaged.getArrayOfWritePointers(), damaged.getNumChannels(), damaged.getNumSamples());

    const auto source = scratch.file ("damaged.wav");
    const auto enhanced = scratch.file ("clean.wav");
    // Written with 32 bits, since 24-bit integer samples cannot hold values that are not finite or
    // lie beyond full scale.
    ASSERT_TRUE (fixtures::writeWav (source, damaged, fileRate, 32));
    ASSERT_TRUE (fixtures::writeWav (enhanced, clean, fileRate, 24));
    loadWithResult (source, enhanced);
    // The device rate differs from the file rate on purpose: a resampler computes output from
    // neighbouring samples, so one bad value left in could spread to several.
    processor.prepareToPlay (rate, 512);
    processor.listenEnhanced = false;
    ASSERT_TRUE (processor.startPreview());

    // The side listened to changes every 40 blocks, so that both sides and
    // the crossfades between them play the damaged stretches.
    float heard[2] = { 0.0f, 0.0f };
    int blocks = 0;

    for (; processor.previewPlaying.load() && blocks < 5000; ++blocks)
    {
        // Blocks 0 to 39 play the source, 40 to 79 the enhanced file, and so on. A crossfade of
        // 1440 samples takes under three blocks, so most of each stretch is one side alone.
        const int side = (blocks / 40) % 2;
        processor.listenEnhanced = side == 1;
        const auto block = process (512);

        for (int c = 0; c < 2; ++c)
        {
            for (int i = 0; i < 512; ++i)
            {
                const auto sample = block.getSample (c, i);
                ASSERT_TRUE (std::isfinite (sample)) << "block " << blocks << ", sample " << i;
                ASSERT_LE (std::abs (sample), largestInputSample) << "block " << blocks << ", sample " << i;
            }

            // The meters are checked as well, because a single value that is not finite would
            // spoil a whole mean even if the output were cleaned afterwards.
            for (auto* level : { &processor.meterLevels.outPeak[c], &processor.meterLevels.outMeanSquare[c] })
                ASSERT_TRUE (std::isfinite (MeterLevels::take (*level))) << "block " << blocks;
        }

        heard[side] = std::max (heard[side], block.getMagnitude (0, 512));

        if (block.getMagnitude (0, 512) == 0.0f)
            juce::Thread::sleep (1);   // the read-ahead may still be filling
    }

    // Shows that the loop ended with the recordings and not at its limit of 5000 blocks.
    EXPECT_FALSE (processor.previewPlaying.load());
    EXPECT_GT (heard[0], 0.1f) << "the source side played speech";
    EXPECT_GT (heard[1], 0.1f) << "the enhanced side played speech";
}
