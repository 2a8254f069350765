#include "ProcessorTestSupport.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <random>

using namespace processor_test;

namespace
{
class LiveChain : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<VeldraAudioProcessor> processor = std::make_unique<VeldraAudioProcessor>();

    void setChoice (VeldraAudioProcessor& p, const char* id, int index) { processor_test::setChoice (p, id, index); }
    void setChoice (const char* id, int index) { setChoice (*processor, id, index); }
};

// Stereo test signal: noise bursts of varying loudness over a faint noise
// floor, like words over room tone. Broadband, so its autocorrelation is a
// sharp spike and the cross-correlation peak marks the chain's delay.
struct StereoSignal
{
    std::vector<float> left, right;
};

StereoSignal burstyNoise (double sampleRate, double seconds, unsigned seed = 1)
{
    const int numSamples = static_cast<int> (seconds * sampleRate);
    const int burstLength = static_cast<int> (0.2 * sampleRate);
    const int period = static_cast<int> (0.35 * sampleRate);

    std::mt19937 random (seed);
    std::normal_distribution<float> gaussian;
    std::uniform_real_distribution<float> burstGainDb (-8.0f, 0.0f);

    StereoSignal signal;
    signal.left.resize (static_cast<size_t> (numSamples));
    signal.right.resize (static_cast<size_t> (numSamples));
    float burstGain = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        if (i % period == 0)
            burstGain = 0.08f * std::pow (10.0f, burstGainDb (random) / 20.0f);

        const float gain = (i % period) < burstLength ? burstGain : 0.001f;
        const float common = gaussian (random);
        const float own = gaussian (random);
        signal.left[static_cast<size_t> (i)] = gain * common;
        signal.right[static_cast<size_t> (i)] = gain * (0.7f * common + 0.3f * own);
    }

    return signal;
}

// Runs the signal through processBlock in blocks of the given sizes (cycled)
// and returns both output channels. beforeBlock sees each block's start.
StereoSignal runThrough (VeldraAudioProcessor& processor,
                         const StereoSignal& input,
                         std::vector<int> blockSizes,
                         const std::function<void (int)>& beforeBlock = {})
{
    StereoSignal output { input.left, input.right };
    const int numSamples = static_cast<int> (input.left.size());
    juce::MidiBuffer midi;
    size_t blockIndex = 0;

    for (int pos = 0; pos < numSamples;)
    {
        const int length = std::min (blockSizes[blockIndex++ % blockSizes.size()], numSamples - pos);

        if (beforeBlock)
            beforeBlock (pos);

        float* channels[] = { output.left.data() + pos, output.right.data() + pos };
        juce::AudioBuffer<float> block (channels, 2, length);
        processor.processBlock (block, midi);
        pos += length;
    }

    return output;
}

// The lag (0..maxLag) at which the cross-correlation of x and y peaks,
// over samples from start on. Worked out through the FFT.
int correlationPeakLag (const std::vector<float>& x, const std::vector<float>& y, size_t start, int maxLag)
{
    const size_t length = x.size() - start;
    int order = 1;
    while ((size_t (1) << order) < length + static_cast<size_t> (maxLag))
        ++order;

    const size_t size = size_t (1) << order;
    juce::dsp::FFT fft (order);
    std::vector<std::complex<float>> a (size), b (size), fa (size), fb (size);

    for (size_t i = 0; i < length; ++i)
    {
        a[i] = x[start + i];
        b[i] = y[start + i];
    }

    fft.perform (a.data(), fa.data(), false);
    fft.perform (b.data(), fb.data(), false);

    for (size_t i = 0; i < size; ++i)
        fa[i] = std::conj (fa[i]) * fb[i];

    fft.perform (fa.data(), a.data(), true);

    int best = 0;
    for (int lag = 1; lag <= maxLag; ++lag)
        if (a[static_cast<size_t> (lag)].real() > a[static_cast<size_t> (best)].real())
            best = lag;

    return best;
}

struct LatencyCase
{
    double sampleRate;
    int quality;
    int expectedLatency;
};

class LiveChainLatency : public LiveChain, public ::testing::WithParamInterface<LatencyCase>
{
};
} // namespace

//==============================================================================
// Latency: the sum of the delaying stages, reported to the host, and equal to
// the delay the audio really takes through processBlock.

// Denoiser frame + gate look-ahead + clipper delay + limiter latency; the
// oversamplers of this JUCE add 31 samples at 2x and 38 at 4x.
INSTANTIATE_TEST_SUITE_P (LiveChain, LiveChainLatency, ::testing::Values (
    LatencyCase { 44100.0, 0, 1024 + 441 + 0 + 82 },
    LatencyCase { 44100.0, 1, 1024 + 441 + 32 + 74 + 38 + 31 },
    LatencyCase { 44100.0, 2, 1024 + 441 + 32 + 66 + 38 + 38 },
    LatencyCase { 48000.0, 0, 1592 },
    LatencyCase { 48000.0, 1, 1687 },
    LatencyCase { 48000.0, 2, 1686 },
    LatencyCase { 96000.0, 0, 3168 },
    LatencyCase { 96000.0, 1, 2048 + 960 + 32 + 152 + 64 + 31 },
    LatencyCase { 96000.0, 2, 2048 + 960 + 32 + 144 + 64 + 38 }),
    [] (const auto& p) { return std::to_string (static_cast<int> (p.param.sampleRate)) + "Hz_Quality" + std::to_string (p.param.quality); });

TEST_P (LiveChainLatency, ReportedLatencyIsTheRealDelay)
{
    const auto& c = GetParam();
    setChoice ("oversampling", c.quality);
    processor->prepareToPlay (c.sampleRate, 512);

    ASSERT_EQ (processor->getLatencySamples(), c.expectedLatency);
    EXPECT_EQ (processor->liveLatencySamples (c.quality), c.expectedLatency);

    const auto input = burstyNoise (c.sampleRate, 2.5);
    const auto output = runThrough (*processor, input, { 512 });

    EXPECT_EQ (correlationPeakLag (input.left, output.left, 0, 3 * c.expectedLatency), c.expectedLatency);
    EXPECT_EQ (correlationPeakLag (input.right, output.right, 0, 3 * c.expectedLatency), c.expectedLatency);
}

TEST_P (LiveChainLatency, WorkedOutAheadOfPreparationForAnyIndex)
{
    // liveLatencyForOversampling uses the rate of the last preparation.
    const auto& c = GetParam();
    processor->prepareToPlay (c.sampleRate, 512);
    EXPECT_EQ (processor->liveLatencyForOversampling (c.quality), c.expectedLatency);

    if (c.quality == 0)
    {
        EXPECT_EQ (processor->liveLatencyForOversampling (-3), c.expectedLatency);
    }

    if (c.quality == 2)
    {
        EXPECT_EQ (processor->liveLatencyForOversampling (7), c.expectedLatency);
    }
}

TEST_F (LiveChain, FreshProcessorReportsTheUltraLatencyAt48kHz)
{
    EXPECT_EQ (processor->getLatencySamples(), 1686);
    EXPECT_EQ (processor->liveLatencyForOversampling (-3), 1592);
}

namespace
{
struct SwitchCase
{
    double sampleRate;
    int fromQuality;
    int toQuality;
};

class LiveChainQualitySwitch : public LiveChain, public ::testing::WithParamInterface<SwitchCase>
{
};
} // namespace

INSTANTIATE_TEST_SUITE_P (LiveChain, LiveChainQualitySwitch, ::testing::Values (
    SwitchCase { 48000.0, 2, 0 },
    SwitchCase { 48000.0, 0, 1 },
    SwitchCase { 48000.0, 1, 2 },
    SwitchCase { 44100.0, 0, 2 },
    SwitchCase { 96000.0, 2, 1 }),
    [] (const auto& p) { return std::to_string (static_cast<int> (p.param.sampleRate)) + "Hz_" + std::to_string (p.param.fromQuality) + "to" + std::to_string (p.param.toQuality); });

TEST_P (LiveChainQualitySwitch, LatencyFollowsAQualityChangeMidStream)
{
    const auto& c = GetParam();
    setChoice ("oversampling", c.fromQuality);
    processor->prepareToPlay (c.sampleRate, 256);
    const int latencyBefore = processor->getLatencySamples();

    const auto input = burstyNoise (c.sampleRate, 3.5, 7);
    const int switchAt = static_cast<int> (1.2 * c.sampleRate);
    bool switched = false;

    const auto output = runThrough (*processor, input, { 256 }, [&] (int pos)
    {
        if (! switched && pos >= switchAt)
        {
            setChoice ("oversampling", c.toQuality);
            switched = true;
        }
    });

    const int latencyAfter = processor->getLatencySamples();
    EXPECT_NE (latencyAfter, latencyBefore);
    EXPECT_EQ (latencyAfter, processor->liveLatencyForOversampling (c.toQuality));

    // Judged on the audio after the switched variant has filled its delay.
    const size_t start = static_cast<size_t> (switchAt + 2 * latencyAfter);
    EXPECT_EQ (correlationPeakLag (input.left, output.left, start, 3 * latencyAfter), latencyAfter);
}

//==============================================================================
// Variants, thresholds and the clipper knee.

TEST_F (LiveChain, SwitchingQualityResetsOnlyTheVariantTakenIntoUse)
{
    processor->prepareToPlay (48000.0, 128);
    const auto input = burstyNoise (48000.0, 0.1);
    auto& ultra = processor->liveLimiters[2].mainLimiter;
    auto& normal = processor->liveLimiters[0].mainLimiter;

    runThrough (*processor, input, { 128 });
    const auto ultraSamples = ultra.sampleCounter;
    EXPECT_GT (ultraSamples, 0);
    EXPECT_EQ (normal.sampleCounter, 0);

    setChoice ("oversampling", 0);
    runThrough (*processor, input, { 128 });
    EXPECT_EQ (processor->getLatencySamples(), 1592);
    EXPECT_EQ (processor->liveOversamplingIndex, 0);
    EXPECT_EQ (normal.sampleCounter, static_cast<juce::int64> (input.left.size()));
    EXPECT_EQ (ultra.sampleCounter, ultraSamples);

    // Back to Ultra: its stale state is cleared first, so it counts afresh.
    setChoice ("oversampling", 2);
    runThrough (*processor, input, { 128 });
    EXPECT_EQ (processor->getLatencySamples(), 1686);
    EXPECT_EQ (ultra.sampleCounter, 4 * static_cast<juce::int64> (input.left.size()));
}

TEST_F (LiveChain, LimiterThresholdsFollowTheTargetForTheActiveVariantOnly)
{
    struct Case
    {
        int target;
        int quality;
        float exponent;
    };

    const Case cases[] = {
        { 0, 0, -0.0185f }, { 1, 0, -0.1535f }, { 2, 0, -0.3035f },
        { 0, 1, -0.0165f }, { 1, 1, -0.1515f }, { 2, 1, -0.3015f },
        { 0, 2, -0.0165f }, { 1, 2, -0.1515f }, { 2, 2, -0.3015f },
    };

    juce::AudioBuffer<float> block (2, 64);
    juce::MidiBuffer midi;

    for (const auto& c : cases)
    {
        // Preparation sets all three variants from the target "-3 dB".
        setChoice ("target", 1);
        setChoice ("oversampling", c.quality);
        processor->prepareToPlay (48000.0, 64);

        setChoice ("target", c.target);
        block.clear();
        processor->processBlock (block, midi);

        for (int k = 0; k < 3; ++k)
        {
            const float expected = k == c.quality ? std::pow (10.0f, c.exponent)
                                                  : std::pow (10.0f, k == 0 ? -0.1535f : -0.1515f);
            const auto& limiter = processor->liveLimiters[static_cast<size_t> (k)];
            EXPECT_EQ (limiter.mainLimiter.threshold, expected) << c.target << " " << c.quality << " " << k;
            EXPECT_EQ (limiter.safetyLimiter.threshold, expected) << c.target << " " << c.quality << " " << k;
        }
    }
}

TEST (LiveKneeFollower, RisesHalfwayFallsTwoDbPerSecondAndIgnoresQuietBlocks)
{
    struct Case
    {
        float follower;
        float peakDb;
        int numSamples;
        float expected;
    };

    const Case cases[] = {
        { -20.0f, -10.0f, 512, -15.0f },                       // halfway up
        { -15.0f, -30.0f, 480, -15.0f - 2.0f * 480 / 48000 },  // 2 dB per second down
        { -15.0f, -15.001f, 4800, -15.001f },                  // never below the block peak
        { -15.0f, -60.0f, 480, -15.0f },                       // too quiet to count
        { -15.0f, -240.0f, 480, -15.0f },                      // silence
        { 20.0f, 30.0f, 512, 24.0f },                          // 25, clamped
        { -40.0f, -45.0f, 4800, -40.0f },                      // clamped at the bottom
    };

    for (const auto& c : cases)
        EXPECT_NEAR (VeldraAudioProcessor::nextKneeFollowerDb (c.follower, std::pow (10.0f, c.peakDb / 20.0f), c.numSamples, 48000.0),
                     c.expected, 1e-4f)
            << c.follower << " " << c.peakDb;
}

TEST_F (LiveChain, SilentBlockLeavesTheKneeFollowerAndSetsTheKnee)
{
    processor->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> block (2, 256);
    block.clear();
    juce::MidiBuffer midi;
    processor->processBlock (block, midi);

    EXPECT_EQ (processor->liveKneeFollowerDb, -20.0f);
    EXPECT_FLOAT_EQ (processor->liveClippers[2].kneeDb, -21.775f);
}

//==============================================================================
// Block lengths and channel layouts the host may hand over.

TEST_F (LiveChain, BlocksLongerThanPreparedGiveTheSameAudio)
{
    // A host may pass blocks longer than it announced. The chain prepared
    // for 64 samples must sound exactly like one prepared for the longest
    // block, with the same blocks fed to both.
    for (int quality = 0; quality < 3; ++quality)
    {
        VeldraAudioProcessor small, large;
        setChoice (small, "oversampling", quality);
        setChoice (large, "oversampling", quality);
        small.prepareToPlay (48000.0, 64);
        large.prepareToPlay (48000.0, 4096);

        // Loud enough that the clipper and the limiters work.
        auto input = burstyNoise (48000.0, 1.0, 3);
        for (auto* channel : { &input.left, &input.right })
            for (auto& sample : *channel)
                sample *= 8.0f;

        const std::vector<int> blocks { 1000, 1, 17, 64, 4096, 129 };
        const auto a = runThrough (small, input, blocks);
        const auto b = runThrough (large, input, blocks);

        ASSERT_EQ (a.left, b.left) << "quality " << quality;
        ASSERT_EQ (a.right, b.right) << "quality " << quality;
    }
}

TEST_F (LiveChain, ChannelsBeyondTheLiveChainCarryChannelZero)
{
    // Prepared mono, handed a stereo buffer: the live chain runs on channel 0
    // and its result goes to channel 1 as well.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (48000.0, 512);
    ASSERT_EQ (processor->liveNumChannels, 1);

    const auto input = burstyNoise (48000.0, 0.5);
    const auto output = runThrough (*processor, input, { 512 });

    EXPECT_EQ (output.left, output.right);
    EXPECT_GT (*std::max_element (output.left.begin(), output.left.end()), 0.01f);
}

TEST_F (LiveChain, MakeUpGainFollowsTheTarget)
{
    // The knee follower reads the block peak after the make-up gain. Chains
    // that differ only in the target carry the same audio up to that gain;
    // from a follower at -40 dB one block moves it halfway to that peak, so
    // the followers end apart by half the make-up gains: +5.7 dB for "0 dB"
    // and +3 dB for "-3 dB" over "-6 dB", which leaves the level as it is.
    const auto followerAfterOneBlock = [this] (int target)
    {
        VeldraAudioProcessor p;
        setChoice (p, "target", target);
        setChoice (p, "oversampling", 0);
        p.prepareToPlay (48000.0, 480);

        auto input = burstyNoise (48000.0, 0.5, 5);
        runThrough (p, input, { 480 }, [&p, &input] (int pos)
        {
            if (pos + 480 >= static_cast<int> (input.left.size()))
                p.liveKneeFollowerDb = -40.0f;
        });

        return p.liveKneeFollowerDb;
    };

    const float neutral = followerAfterOneBlock (2);
    ASSERT_GT (neutral, -35.0f);
    EXPECT_NEAR (followerAfterOneBlock (0) - neutral, 0.5f * 5.7f, 1e-3f);
    EXPECT_NEAR (followerAfterOneBlock (1) - neutral, 0.5f * 3.0f, 1e-3f);
}

//==============================================================================
// Samples no recording holds, from the host.

TEST_F (LiveChain, ASampleNoRecordingHoldsEntersAsSilence)
{
    // One bad sample in the host's audio (an upstream plug-in's fault, a
    // damaged clip) gives exactly the output of the same audio with a 0 in
    // its place: finite throughout, whatever the value. A sample within the
    // bound passes as it is.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        float value;
        bool bothChannels;
        bool silenced;
    };

    const Case cases[] = {
        { "NaN", nan, true, true },
        { "+infinity", infinity, true, true },
        { "-infinity on the left only", -infinity, false, true },
        { "1e30", 1.0e30f, true, true },
        { "just beyond 100 times full scale", 100.01f, true, true },
        { "100 times full scale", 100.0f, true, false },
    };

    const auto clean = burstyNoise (48000.0, 2.0, 11);
    const size_t badAt = 48000;

    for (const int quality : { 0, 2 })
    {
        const auto runWith = [&] (float value, bool bothChannels)
        {
            VeldraAudioProcessor p;
            setChoice (p, "oversampling", quality);
            p.prepareToPlay (48000.0, 512);

            auto input = clean;
            input.left[badAt] = value;

            if (bothChannels)
                input.right[badAt] = value;

            return runThrough (p, input, { 512 });
        };

        for (const auto& [name, value, bothChannels, silenced] : cases)
        {
            const auto output = runWith (value, bothChannels);
            const auto withZero = runWith (0.0f, bothChannels);
            const auto isFinite = [] (float x) { return std::isfinite (x); };

            EXPECT_TRUE (std::all_of (output.left.begin(), output.left.end(), isFinite)) << name << ", quality " << quality;
            EXPECT_TRUE (std::all_of (output.right.begin(), output.right.end(), isFinite)) << name << ", quality " << quality;
            EXPECT_EQ (output.left == withZero.left, silenced) << name << ", quality " << quality;

            if (bothChannels)
            {
                EXPECT_EQ (output.right == withZero.right, silenced) << name << ", quality " << quality;
            }
        }
    }
}
