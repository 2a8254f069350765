#include "AllocationCounter.h"
#include "processor/ProcessorTestSupport.h"

#include <future>
#include <random>

// The audio callback must never touch the heap or wait for the processor's
// lock. These tests run processBlock on a thread of its own, as a host's
// audio thread would, and count every allocator call made on that thread
// while processBlock runs, after a warm-up.

using namespace processor_test;
using allocation_counter::ScopedAllocationCount;

namespace
{
class RealtimeSafety : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    VeldraAudioProcessor processor;
    std::mt19937 random { 11 };

    void setChoice (const char* id, int index) { processor_test::setChoice (processor, id, index); }

    // Speech-like bursts of noise, loud enough at times for the clipper and
    // the limiters to work.
    void fill (juce::AudioBuffer<float>& buffer, int numSamples)
    {
        std::normal_distribution<float> gaussian;
        std::uniform_real_distribution<float> chance;
        const float gain = chance (random) < 0.3f ? 0.001f : 0.6f * chance (random);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (c, i, gain * gaussian (random));
    }

    // One callback on the audio thread with a buffer of the given shape;
    // returns the allocator calls it made.
    int64_t countedBlock (juce::AudioBuffer<float>& storage, int numChannels, int numSamples)
    {
        fill (storage, numSamples);
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);
        juce::MidiBuffer midi;

        ScopedAllocationCount counting;
        processor.processBlock (block, midi);
        return counting.count();
    }

    // Runs work on a separate thread that plays the audio thread.
    static void onAudioThread (const std::function<void()>& work)
    {
        std::thread audioThread (work);
        audioThread.join();
    }
};

struct LiveCase
{
    const char* name;
    int quality;
    int blockSize;      // 0: the prepared size; negative: that many times the prepared size
    int numChannels;
};

class RealtimeLiveChain : public RealtimeSafety, public ::testing::WithParamInterface<LiveCase>
{
};

constexpr int preparedBlockSize = 256;

// A case's block size (LiveCase::blockSize) in samples.
int blockLength (int caseBlockSize)
{
    if (caseBlockSize == 0)
        return preparedBlockSize;
    return caseBlockSize < 0 ? -caseBlockSize * preparedBlockSize : caseBlockSize;
}
} // namespace

TEST_P (RealtimeLiveChain, AllocatesNothingAfterWarmUp)
{
    const auto& c = GetParam();
    setChoice ("oversampling", c.quality);
    processor.prepareToPlay (48000.0, preparedBlockSize);

    const int length = blockLength (c.blockSize);
    juce::AudioBuffer<float> storage (std::max (c.numChannels, 1), std::max (length, 1));
    int64_t allocations = 0;

    onAudioThread ([&] {
        const int blocks = std::max (40, 96000 / std::max (length, 1));

        for (int i = 0; i < blocks; ++i)
        {
            const int64_t count = countedBlock (storage, c.numChannels, length);

            // The first blocks are warm-up and may settle lazily built state.
            if (i >= blocks / 4)
                allocations += count;
        }
    });

    EXPECT_EQ (allocations, 0);
}

INSTANTIATE_TEST_SUITE_P (RealtimeSafety, RealtimeLiveChain, ::testing::Values (
    LiveCase { "Normal_Block1", 0, 1, 2 },
    LiveCase { "Normal_Block17", 0, 17, 2 },
    LiveCase { "Normal_PreparedSize", 0, 0, 2 },
    LiveCase { "Normal_TwicePrepared", 0, -2, 2 },
    LiveCase { "HQ_Block1", 1, 1, 2 },
    LiveCase { "HQ_Block17", 1, 17, 2 },
    LiveCase { "HQ_PreparedSize", 1, 0, 2 },
    LiveCase { "HQ_TwicePrepared", 1, -2, 2 },
    LiveCase { "Ultra_Block1", 2, 1, 2 },
    LiveCase { "Ultra_Block17", 2, 17, 2 },
    LiveCase { "Ultra_PreparedSize", 2, 0, 2 },
    LiveCase { "Ultra_TwicePrepared", 2, -2, 2 },
    LiveCase { "Ultra_SixChannels", 2, 0, 6 },
    LiveCase { "Ultra_OneChannel", 2, 0, 1 },
    LiveCase { "Ultra_NoChannels", 2, 0, 0 }),
    [] (const auto& p) { return std::string (p.param.name); });

TEST_F (RealtimeSafety, DenoiserAllocatesNothingAtAnyFrameSize)
{
    // The live chain's denoiser at 48, 96 and 192 kHz: frames of 1024, 2048
    // and 4096 samples, each with transforms planned for its size.
    for (double rate : { 48000.0, 96000.0, 192000.0 })
    {
        SpectralDenoiser denoiser;
        denoiser.prepare (rate, 2);
        denoiser.adaptiveTracking = true;
        juce::AudioBuffer<float> storage (2, preparedBlockSize);
        int64_t allocations = 0;

        onAudioThread ([&] {
            for (int i = 0; i < 200; ++i)
            {
                fill (storage, preparedBlockSize);
                ScopedAllocationCount counting;
                denoiser.process (storage.getArrayOfWritePointers(), 2, preparedBlockSize);

                if (i >= 20)
                    allocations += counting.count();
            }
        });

        EXPECT_EQ (allocations, 0) << rate;
    }
}

TEST_F (RealtimeSafety, EmptyBlocksAllocateNothing)
{
    processor.prepareToPlay (48000.0, preparedBlockSize);
    juce::AudioBuffer<float> storage (2, preparedBlockSize);
    int64_t allocations = 0;

    onAudioThread ([&] {
        countedBlock (storage, 2, preparedBlockSize);
        for (int i = 0; i < 100; ++i)
            allocations += countedBlock (storage, 2, 0);
    });

    EXPECT_EQ (allocations, 0);
}

TEST_F (RealtimeSafety, QualitySwitchesAllocateNothing)
{
    processor.prepareToPlay (48000.0, preparedBlockSize);
    juce::AudioBuffer<float> storage (2, preparedBlockSize);
    int64_t allocations = 0;
    int switches = 0;

    onAudioThread ([&] {
        for (int i = 0; i < 50; ++i)
            countedBlock (storage, 2, preparedBlockSize);

        // The parameter is set between callbacks, as the message thread
        // would; only the callbacks that pick the change up are counted.
        for (int round = 0; round < 12; ++round)
        {
            setChoice ("oversampling", round % 3);
            const int latencyBefore = processor.getLatencySamples();
            allocations += countedBlock (storage, 2, preparedBlockSize);
            switches += processor.getLatencySamples() != latencyBefore ? 1 : 0;

            for (int i = 0; i < 10; ++i)
                allocations += countedBlock (storage, 2, preparedBlockSize);
        }
    });

    EXPECT_EQ (allocations, 0);
    EXPECT_GE (switches, 11);
}

TEST_F (RealtimeSafety, PreviewWithBothTransportsPlayingAllocatesNothing)
{
    const fixtures::ScratchFolder folder;
    const auto source = folder.file ("source.wav");
    const auto enhanced = folder.file ("source_VELDRA.wav");
    ASSERT_TRUE (writeToneWav (source, 44100.0, 2, 3.0));
    ASSERT_TRUE (writeToneWav (enhanced, 44100.0, 2, 3.0));

    processor.prepareToPlay (48000.0, preparedBlockSize);
    juce::String error;
    ASSERT_TRUE (processor.loadFile (source, error)) << error;
    processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, {}, enhanced);
    ASSERT_TRUE (processor.isPreviewReady());
    ASSERT_TRUE (processor.startPreview());

    juce::AudioBuffer<float> storage (2, 2 * preparedBlockSize);
    int64_t allocations = 0;
    float loudest = 0.0f;

    onAudioThread ([&] {
        for (int i = 0; i < 40; ++i)
        {
            // Switch sides now and then, so the crossfade runs too.
            processor.listenEnhanced.store ((i / 8) % 2 == 0);
            const int length = i % 3 == 0 ? 2 * preparedBlockSize : (i % 3 == 1 ? 17 : preparedBlockSize);
            const int64_t count = countedBlock (storage, 2, length);
            loudest = std::max (loudest, storage.getMagnitude (0, 0, length));

            if (i >= 10)
                allocations += count;

            juce::Thread::sleep (2);
        }
    });

    EXPECT_TRUE (processor.originalTransport.isPlaying());
    EXPECT_TRUE (processor.enhancedTransport.isPlaying());
    EXPECT_TRUE (processor.previewPlaying.load());
    EXPECT_GT (loudest, 0.1f);
    EXPECT_EQ (allocations, 0);
    processor.stopPreview();
}

TEST_F (RealtimeSafety, CallbackNeverWaitsForTheProcessorLock)
{
    const fixtures::ScratchFolder folder;
    const auto source = folder.file ("source.wav");
    ASSERT_TRUE (writeToneWav (source, 48000.0, 2, 1.0));
    juce::String error;
    ASSERT_TRUE (processor.loadFile (source, error)) << error;
    processor.setJobOutcome (static_cast<int> (JobState::done), 1.0f, {}, source);
    processor.prepareToPlay (48000.0, preparedBlockSize);
    ASSERT_TRUE (processor.startPreview());

    // Another thread takes the lock and keeps it until told to let go.
    std::promise<void> locked, release;
    std::thread holder ([&] {
        const juce::ScopedLock hold (processor.lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();

    juce::AudioBuffer<float> storage (2, preparedBlockSize);
    auto callbacks = std::async (std::launch::async, [&] {
        for (int i = 0; i < 20; ++i)
            countedBlock (storage, 2, preparedBlockSize);      // preview path

        processor.previewPlaying.store (false);
        for (int i = 0; i < 20; ++i)
            countedBlock (storage, 2, preparedBlockSize);      // live path
    });

    const bool returned = callbacks.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    callbacks.wait();

    EXPECT_TRUE (returned) << "processBlock waited for the processor's lock";
}
