/*
 * Checks how noise frames are picked, collected into spectra and turned into noise reduction
 * floors, first step by step and then through whole renders. The first half follows the data:
 * frame levels and a speech mask give a selection, a collector sums the power of the selected
 * windows per segment, and finishing it yields a whole-file profile and a blended timeline. The
 * expected numbers are worked out by hand from small inputs. The second half renders synthetic
 * recordings with and without pauses and reads the same outcome from the result fields and the
 * progress reports.
 */
#include "engine/NoiseLearning.h"
#include "engine/Enhancer.h"
#include "engine/EngineTestSupport.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    using enginetest::setFrames;

    // Both ends count when first is even: evenFrames (4, 36) gives 4, 6 .. 36, which is 17 frames.
    // The tests use it to spell out a selection, which holds even frames only.
    std::vector<int> evenFrames (int first, int last)
    {
        std::vector<int> frames;

        for (int g = first; g <= last; g += 2)
            frames.push_back (g);

        return frames;
    }
}

TEST (NoiseLearning, SegmentLengthAndWindowReach)
{
    // A segment stays at 400 frames until the file would need more than 4000 of them: 4000 x 400 =
    // 1600000. One frame more lengthens the segment to 401, so the length is rounded up and the
    // number of segments stays bounded.
    EXPECT_EQ (noiseSegmentFramesFor (1), 400);
    EXPECT_EQ (noiseSegmentFramesFor (1600000), 400);
    EXPECT_EQ (noiseSegmentFramesFor (1600001), 401);
    EXPECT_EQ (noiseSegmentFramesFor (4000000), 1000);

    // The expected reach is half the window over the hop, rounded up: 512 / 480 = 1.07 gives 2,
    // and 512 / 80 = 6.4 gives 7.
    EXPECT_EQ (noiseWindowReachFrames (1024, 480), 2);     // 48 kHz
    EXPECT_EQ (noiseWindowReachFrames (1024, 441), 2);     // 44.1 kHz
    EXPECT_EQ (noiseWindowReachFrames (2048, 960), 2);     // 96 kHz
    EXPECT_EQ (noiseWindowReachFrames (1024, 80), 7);      // 8 kHz
}

TEST (NoiseLearning, CandidatesNeedCleanFramesAroundThem)
{
    // 40 frames, reach 2: an even frame g needs g - 3 .. g + 3 clean and
    // inside the file.
    struct Case { const char* name; int speechFrame; int silentFrame; std::vector<int> expected; };
    // With frames 0 .. 39, g - 3 >= 0 and g + 3 <= 39 leave 3 .. 36, whose even members run from 4
    // to 36.
    const auto all = evenFrames (4, 36);
    auto withoutSpeech = all, withoutSilence = all;
    // Frame 20 lies within three frames of g for g = 17 .. 23, so the even candidates 18, 20 and
    // 22 fall away.
    withoutSpeech.erase (std::remove_if (withoutSpeech.begin(), withoutSpeech.end(),
                                         [] (int g) { return g >= 18 && g <= 22; }), withoutSpeech.end());
    // The same reach around frame 10 covers g = 7 .. 13 and takes out 8, 10 and 12: a silent frame
    // spoils its neighbours just as speech does.
    withoutSilence.erase (std::remove_if (withoutSilence.begin(), withoutSilence.end(),
                                          [] (int g) { return g >= 8 && g <= 12; }), withoutSilence.end());

    // A frame number of -1 means that the case has no such frame.
    const Case cases[] = {
        { "all noise", -1, -1, all },
        { "speech at frame 20", 20, -1, withoutSpeech },
        { "digital silence at frame 10", -1, 10, withoutSilence },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // One level for all frames, and at most 17 candidates, keep the cut of the loudest out of
        // this test, so a missing frame can only be due to its neighbourhood.
        std::vector<float> rms (40, -60.0f);
        FrameMask speech (40, 0);

        if (c.speechFrame >= 0)
            speech[(size_t) c.speechFrame] = 1;

        if (c.silentFrame >= 0)
            rms[(size_t) c.silentFrame] = -100.0f;

        EXPECT_EQ (setFrames (selectNoiseFrames (rms, speech, 2)), c.expected);
    }
}

TEST (NoiseLearning, LoudestCandidatesAreCutOnlyWithTwentyOrMore)
{
    // Rising levels: with 27 candidates the cut is the 85th percentile
    // (rank round(26 x 0.85) = 22), so the 4 loudest go.
    std::vector<float> rms (60);
    // Levels rise by 0.1 dB a frame, so the order of loudness is the order of the frames and the
    // cut shows as a shorter end of the list.
    for (size_t f = 0; f < rms.size(); ++f)
        rms[f] = -70.0f + 0.1f * (float) f;

    const auto cut = setFrames (selectNoiseFrames (rms, FrameMask (60, 0), 2));
    // Candidates run from 4 to 56. Rank 22, counted from 0, is frame 4 + 2 x 22 = 48, which is
    // itself kept; 50, 52, 54 and 56 are louder and go.
    EXPECT_EQ (cut, evenFrames (4, 48));

    // 17 candidates: no cut.
    rms.resize (40);
    EXPECT_EQ (setFrames (selectNoiseFrames (rms, FrameMask (40, 0), 2)), evenFrames (4, 36));
}

//==============================================================================
namespace
{
    // Holds steady noise with its levels and selection, and runs a fresh collector over it for
    // each call of collect, so runs with different block sizes or masks can be compared on the
    // same samples.
    struct CollectorFixture
    {
        static constexpr int hop = 480;
        static constexpr int frameCount = 250;          // 2.5 s at 48 kHz
        static constexpr float noiseRms = 0.01f;

        SpectralDenoiser analysis;
        std::vector<float> mono;
        std::vector<float> rms;
        FrameMask selected;

        CollectorFixture()
        {
            analysis.prepare (48000.0, 1);
            juce::Random random (17);
            // 250 x 480 - 123 = 119877 samples: the last frame has 357 samples instead of 480, so
            // the signal does not end on a hop.
            mono.resize ((size_t) (frameCount * hop - 123));   // last frame shorter

            // Uniform noise between -a and a has an RMS of a / sqrt (3), so the factor sqrt (3)
            // brings the level to noiseRms. The fixed seed gives each fixture the same samples.
            for (auto& x : mono)
                x = noiseRms * std::sqrt (3.0f) * (2.0f * random.nextFloat() - 1.0f);

            // The level is set, not measured: exactly -40 dB for each frame. With all levels equal
            // the cut of the loudest removes nothing, and all 122 even frames from 4 to 246 stay
            // selected.
            rms.assign ((size_t) frameCount, 20.0f * std::log10 (noiseRms));
            selected = selectNoiseFrames (rms, FrameMask ((size_t) frameCount, 0), 2);
        }

        // The collector is returned without finish being called, so a test can look at the raw
        // sums or finish it itself. The mask is a parameter because some tests pass fewer frames
        // than the fixture selected.
        NoiseSpectrumCollector collect (int blockSize, int segmentFrames, const FrameMask& frames)
        {
            NoiseSpectrumCollector c;
            c.prepare (analysis, hop, frameCount, segmentFrames, frames, rms, blockSize);

            // Blocks go in from the start of the file without gaps, the last one cut to what
            // remains. Feeding stops as soon as the collector has all the windows it wants.
            for (size_t pos = 0; pos < mono.size() && ! c.isDone(); pos += (size_t) blockSize)
                c.addSamples (mono.data() + pos, (int) std::min ((size_t) blockSize, mono.size() - pos));

            return c;
        }
    };
}

TEST (NoiseLearning, CollectorMeasuresEverySelectedWindow)
{
    CollectorFixture fx;
    const auto expectedFrames = (int) setFrames (fx.selected).size();
    ASSERT_GT (expectedFrames, 100);

    // The first windows start before the file: they must be passed over, not
    // waited for. Any block size gives the same sums.
    const auto reference = fx.collect (7680, 100, fx.selected);
    EXPECT_EQ (reference.framesUsed, expectedFrames);
    EXPECT_TRUE (reference.isDone());

    // 100 is shorter than a hop, 1000 is no multiple of it, and 1 << 20 passes the whole signal in
    // one call.
    for (int block : { 100, 1000, 1 << 20 })
    {
        SCOPED_TRACE (block);
        const auto other = fx.collect (block, 100, fx.selected);
        EXPECT_EQ (other.framesUsed, expectedFrames);
        // The sums are compared for exact equality, not nearness: where a block ends must not
        // change a window's samples or the order in which the float sums are built up.
        EXPECT_EQ (other.segmentSums, reference.segmentSums);
        EXPECT_EQ (other.globalSum, reference.globalSum);
    }

    // Three segments of 100 frames: candidates 4..98, 100..198, 200..246.
    EXPECT_EQ (reference.segmentCounts, (std::vector<float> { 48.0f, 50.0f, 24.0f }));
}

TEST (NoiseLearning, ProfilesFromTheCollectedFrames)
{
    CollectorFixture fx;
    const auto noise = fx.collect (7680, 100, fx.selected).finish();

    ASSERT_TRUE (noise.learned);
    // So tight a tolerance fits because the fixture gives each frame exactly this level; the noise
    // samples themselves would only come close to it.
    EXPECT_NEAR (noise.learnedNoiseDb, -40.0f, 1e-4f);
    // A window of 1024 samples has 1024 / 2 + 1 = 513 bins.
    ASSERT_EQ (noise.globalProfile.size(), 513u);

    // White noise of variance s² through the square-root Hann window has a
    // mean power of s² x sum(w²) = s² x N / 2 per bin.
    double mean = 0.0;
    // The mean is taken over the 490 bins 10 .. 499, away from both ends of the spectrum.
    for (size_t k = 10; k < 500; ++k)
        mean += noise.globalProfile[k] / 490.0;
    // Here s² = 0.01² = 1e-4 and N / 2 = 512, so the expected power is 0.0512. The result may be
    // off by 0.3 dB, about 7 percent, since the noise is random.
    EXPECT_NEAR (10.0 * std::log10 (mean / (1e-4 * 512.0)), 0.0, 0.3);

    EXPECT_EQ (noise.timeline.numBins, 513);
    EXPECT_EQ (noise.timeline.numSegments, 3);
    // The timeline counts a segment's length in samples, not frames: 100 frames of 480 samples are
    // 48000.
    EXPECT_EQ (noise.timeline.segmentLength, 100 * 480);
    EXPECT_EQ (noise.timeline.power.size(), 3u * 513u);
}

// One frame either side of the threshold. With 19 the count is still reported, but no profile and
// no timeline come out.
TEST (NoiseLearning, TwentyFramesAreNeeded)
{
    CollectorFixture fx;

    for (int count : { 19, 20 })
    {
        SCOPED_TRACE (count);
        FrameMask frames ((size_t) CollectorFixture::frameCount, 0);
        const auto all = setFrames (fx.selected);
        for (int i = 0; i < count; ++i)
            frames[(size_t) all[(size_t) i]] = 1;

        // Segments of 400 frames are longer than the 250 frames of the signal, so a learned
        // timeline has exactly one.
        const auto noise = fx.collect (7680, 400, frames).finish();
        EXPECT_EQ (noise.framesUsed, count);
        EXPECT_EQ (noise.learned, count == 20);
        EXPECT_EQ (noise.timeline.numSegments, count == 20 ? 1 : 0);
        EXPECT_EQ (noise.globalProfile.empty(), count == 19);
    }
}

TEST (NoiseLearning, TimelineBlendsNeighboursAndTheWholeFile)
{
    // One bin; the whole-file profile is 1. Segment 2 has 10 frames of mean
    // power 4; segments 1 and 3 have none; segment 20 is further than 9
    // segments from any frames.
    const std::vector<float> global { 1.0f };
    // Sums hold total power, not means: 40 over 10 frames is the mean of 4.
    std::vector<float> counts (21, 0.0f), sums (21, 0.0f);
    counts[2] = 10.0f;
    sums[2] = 40.0f;

    NoiseProfileTimeline timeline;
    blendNoiseTimeline (global, sums, counts, 1, timeline);

    ASSERT_EQ (timeline.power.size(), 21u);
    // The whole-file profile weighs as much as 50 frames, so few frames move a segment only part
    // of the way: 90 / 60 = 1.5, between 1 and 4.
    EXPECT_NEAR (timeline.power[2], (50.0 + 40.0) / (50.0 + 10.0), 1e-6);
    // Frames one segment away count with weight w, about 0.946, in both the power and the frame
    // count: 87.84 / 59.46 is about 1.477, a little nearer the whole-file profile than segment 2.
    const double w = std::exp (-1.0 / 18.0);
    EXPECT_NEAR (timeline.power[1], (50.0 + w * 40.0) / (50.0 + w * 10.0), 1e-6);
    EXPECT_NEAR (timeline.power[3], timeline.power[1], 1e-6);
    // Segment 20 is 18 segments from the frames, so nothing but the whole-file profile enters and
    // the value is exactly 1.
    EXPECT_EQ (timeline.power[20], 1.0f);
}

TEST (NoiseLearning, FloorsFollowTheSignalToNoiseRatio)
{
    struct Case { const char* name; bool learned; float speechDb; float noiseDb; float overrideDb; float floor; float voiceFloor; };
    // An override of 0 means none. Up to and including 45 dB the floor is -30, and at 50 dB it is
    // -24. The voice floor is the higher of the floor and -20: an override of -18 lifts both to
    // -18, while -40 leaves the voice floor at -20. With nothing learned both stay 0, whatever the
    // levels or the override.
    const Case cases[] = {
        { "nothing learned", false, -20.0f, -80.0f, 0.0f, 0.0f, 0.0f },
        { "30 dB SNR", true, -20.0f, -50.0f, 0.0f, -30.0f, -20.0f },
        { "exactly 45 dB", true, -20.0f, -65.0f, 0.0f, -30.0f, -20.0f },
        { "50 dB SNR", true, -20.0f, -70.0f, 0.0f, -24.0f, -20.0f },
        { "override -18", true, -20.0f, -50.0f, -18.0f, -18.0f, -18.0f },
        { "override -40", true, -20.0f, -70.0f, -40.0f, -40.0f, -20.0f },
        { "override ignored when nothing learned", false, -20.0f, -50.0f, -18.0f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EnhanceSettings settings;
        settings.nrFloorOverrideDb = c.overrideDb;
        const auto floors = chooseNoiseFloors (c.learned, c.speechDb, c.noiseDb, settings);
        EXPECT_EQ (floors.nrFloorDb, c.floor);
        EXPECT_EQ (floors.nrVoiceFloorDb, c.voiceFloor);
    }
}

//==============================================================================
// Noise learning and the voice map inside renderEnhancedFile, checked
// through the result fields they fill.

namespace
{
    using enginetest::EngineRun;
    using enginetest::render;
    using fixtures::ScratchFolder;

    const juce::String sentence = "The quick brown fox jumps over the lazy dog near the quiet river bank.";

    // Continuous speech: commas only, so no pause is long enough to hold
    // clean noise frames.
    const juce::String rambling = "and then we went down to the harbour, looked at the boats, the nets, "
                                  "the gulls over the water, and walked back up the hill to the town";

    // A second of noise, the sentence, a second of noise. The noise stands
    // snrDb below the sentence's mean level.
    juce::File writeSpeechWithPauses (const ScratchFolder& scratch, double rate, float snrDb)
    {
        const auto spoken = fixtures::speech (sentence, rate);
        const auto speechDb = fixtures::rmsDb (spoken, 0, spoken.getNumSamples());
        const auto pause = (int) rate;

        juce::AudioBuffer<float> buffer (1, 2 * pause + spoken.getNumSamples());
        // A new JUCE buffer has undefined contents, so it is cleared before noise and speech are
        // mixed into it. The noise runs under the sentence too, not just in the pauses.
        buffer.clear();
        fixtures::addNoise (buffer, speechDb - snrDb);
        fixtures::mixIn (buffer, spoken, pause);

        const auto file = scratch.file ("pauses.wav");
        fixtures::writeWav (file, buffer, rate);
        return file;
    }

    // The noise is there as well, 30 dB below the speech, so what keeps learning from succeeding
    // is the lack of pauses and not a lack of noise.
    juce::File writeSpeechWithoutPauses (const ScratchFolder& scratch, double rate)
    {
        const auto spoken = fixtures::speech (rambling, rate);
        const auto speechDb = fixtures::rmsDb (spoken, 0, spoken.getNumSamples());

        juce::AudioBuffer<float> buffer (1, spoken.getNumSamples());
        buffer.clear();
        fixtures::addNoise (buffer, speechDb - 30.0f);
        fixtures::mixIn (buffer, spoken, 0);

        const auto file = scratch.file ("rambling.wav");
        fixtures::writeWav (file, buffer, rate);
        return file;
    }

    // The values of one stage, in the order they were reported; the text must match the stage's
    // name exactly.
    std::vector<float> reportsOf (const EngineRun& run, const juce::String& stage)
    {
        std::vector<float> values;

        for (const auto& [value, text] : run.reports)
            if (text == stage)
                values.push_back (value);

        return values;
    }
}

TEST (EngineNoiseLearning, LearnsFromNoiseBetweenSentencesAndChoosesTheFloor)
{
    struct Case { double rate; float snrDb; float floorDb; };
    // 30 and 50 dB lie well to either side of the 45 dB limit, so the measured ratio may differ
    // somewhat from the one mixed and still give the same floor.
    const Case cases[] = { { 48000.0, 30.0f, -30.0f }, { 44100.0, 50.0f, -24.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.snrDb << " dB");
        ScratchFolder scratch;
        const auto run = render (writeSpeechWithPauses (scratch, c.rate, c.snrDb), scratch.file ("out.wav"), {});
        const auto& r = run.result;

        EXPECT_GT (r.noiseFrames, 20);
        EXPECT_EQ (r.nrFloorDb, c.floorDb);
        EXPECT_EQ (r.nrVoiceFloorDb, -20.0f);
        EXPECT_GT (r.tNoise, 0.0);

        // The voice map covers the sentence and little of the pauses.
        EXPECT_GT (r.voiceMapPct, 20.0f);
        EXPECT_LT (r.voiceMapPct, 75.0f);

        // "Learning noise" starts at 0.20 and rises within its span.
        const auto learning = reportsOf (run, "Learning noise");
        ASSERT_GE (learning.size(), 2u);
        EXPECT_EQ (learning.front(), 0.20f);
        EXPECT_TRUE (std::is_sorted (learning.begin(), learning.end()));
        EXPECT_LE (learning.back(), 0.28f);
    }
}

TEST (EngineNoiseLearning, SpeechWithoutCleanPausesLearnsNothing)
{
    ScratchFolder scratch;
    const auto r = render (writeSpeechWithoutPauses (scratch, 48000.0), scratch.file ("out.wav"), {}).result;

    EXPECT_LT (r.noiseFrames, 20);
    EXPECT_EQ (r.nrFloorDb, 0.0f);
    EXPECT_EQ (r.nrVoiceFloorDb, 0.0f);
    // Time was spent although nothing was learned: the stage ran and found too few frames, unlike
    // a skipped one.
    EXPECT_GT (r.tNoise, 0.0);

    // The voice map then rests on the analysis's noise floor.
    EXPECT_GT (r.voiceMapPct, 50.0f);
}

TEST (EngineNoiseLearning, SkippedLearningReadsNothing)
{
    ScratchFolder scratch;
    EnhanceSettings settings;
    settings.skipNoiseLearning = true;
    // The same recording gives a floor of -30 with default settings, so the zeros below come from
    // the setting.
    const auto run = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), settings);

    EXPECT_EQ (run.result.noiseFrames, 0);
    EXPECT_EQ (run.result.nrFloorDb, 0.0f);
    EXPECT_EQ (run.result.nrVoiceFloorDb, 0.0f);
    // The stage still announces itself once at its start, but no progress follows.
    EXPECT_EQ (reportsOf (run, "Learning noise"), std::vector<float> { 0.20f });
}

TEST (EngineNoiseLearning, OverrideSetsTheFloor)
{
    ScratchFolder scratch;
    EnhanceSettings settings;
    settings.nrFloorOverrideDb = -18.0f;
    const auto r = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), settings).result;

    // Learning must still succeed here, because an override has no effect when nothing was
    // learned.
    EXPECT_GT (r.noiseFrames, 20);
    EXPECT_EQ (r.nrFloorDb, -18.0f);
    EXPECT_EQ (r.nrVoiceFloorDb, -18.0f);
}

TEST (EngineNoiseLearning, CancelDuringLearningEndsTheCall)
{
    ScratchFolder scratch;
    // The callback returns true at the first "Learning noise" report, which asks the render to
    // stop just as the stage begins.
    const auto run = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), {},
                             [] (float, const juce::String& text) { return text == "Learning noise"; });

    EXPECT_EQ (run.result.error, "Cancelled");
    EXPECT_EQ (run.result.noiseFrames, 0);
    EXPECT_EQ (run.result.tNoise, 0.0);
    // A single report shows that the cancel took effect at once. The result then keeps no frames
    // and no time for the stage, and no output file is left behind.
    EXPECT_EQ (reportsOf (run, "Learning noise"), std::vector<float> { 0.20f });
    EXPECT_FALSE (scratch.file ("out.wav").exists());
}
