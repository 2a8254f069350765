/*
 * Renders generated speech recordings with a known noise level and checks what each run learned
 * about the noise. Two helpers write the inputs: one puts a second of noise on either side of a
 * sentence, the other gives speech with no usable gap. Each test renders inside a scratch folder,
 * then compares result fields and the progress values that reportsOf picks out by stage text.
 * Together the tests cover learning that succeeds, finds too little, is skipped, is overridden and
 * is cancelled.
 */
#include "engine/Enhancer.h"
#include "engine/EngineTestSupport.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

using namespace enginetest;
using namespace fixtures;

// Noise learning and the voice map inside renderEnhancedFile, checked
// through the result fields they fill.
namespace
{
    const juce::String sentence = "The quick brown fox jumps over the lazy dog near the quiet river bank.";

    // Continuous speech: commas only, so no pause is long enough to hold
    // clean noise frames.
    const juce::String rambling = "and then we went down to the harbour, looked at the boats, the nets, "
                                  "the gulls over the water, and walked back up the hill to the town";

    // A second of noise, the sentence, a second of noise. The noise stands
    // snrDb below the sentence's mean level.
    juce::File writeSpeechWithPauses (const ScratchFolder& scratch, double rate, float snrDb)
    {
        const auto spoken = speech (sentence, rate);
        // Measured before any noise is mixed in, so snrDb refers to the speech alone: speech at
        // -20 dB with snrDb 30 puts the noise at -50 dB.
        const auto speechDb = rmsDb (spoken, 0, spoken.getNumSamples());
        const auto pause = (int) rate;

        juce::AudioBuffer<float> buffer (1, 2 * pause + spoken.getNumSamples());
        // JUCE leaves a new buffer's samples uninitialised, and the noise and speech are added on
        // top of what is there.
        buffer.clear();
        addNoise (buffer, speechDb - snrDb);
        mixIn (buffer, spoken, pause);

        const auto file = scratch.file ("pauses.wav");
        writeWav (file, buffer, rate);
        return file;
    }

    juce::File writeSpeechWithoutPauses (const ScratchFolder& scratch, double rate)
    {
        const auto spoken = speech (rambling, rate);
        const auto speechDb = rmsDb (spoken, 0, spoken.getNumSamples());

        juce::AudioBuffer<float> buffer (1, spoken.getNumSamples());
        buffer.clear();
        // The same 30 dB distance as the 48000 Hz case with pauses, so the missing pauses are what
        // makes the difference.
        addNoise (buffer, speechDb - 30.0f);
        mixIn (buffer, spoken, 0);

        const auto file = scratch.file ("rambling.wav");
        writeWav (file, buffer, rate);
        return file;
    }

    // Keeps the order in which the values were reported, which the front, back and sorted checks
    // rely on. A stage that never reported gives an empty list.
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
    // Noise 50 dB down expects a shallower floor (-24) than noise 30 dB down (-30).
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
        // Fatal on failure, because front() and back() below are undefined on an empty list.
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
    // The stage did run: too few frames leave the floors at 0, but time was still spent on it.
    EXPECT_GT (r.tNoise, 0.0);

    // The voice map then rests on the analysis's noise floor.
    EXPECT_GT (r.voiceMapPct, 50.0f);
}

TEST (EngineNoiseLearning, SkippedLearningReadsNothing)
{
    ScratchFolder scratch;
    EnhanceSettings settings;
    // The recording would otherwise yield over 20 frames and a -30 dB floor, so the zeros below
    // come from this setting.
    settings.skipNoiseLearning = true;
    const auto run = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), settings);

    EXPECT_EQ (run.result.noiseFrames, 0);
    EXPECT_EQ (run.result.nrFloorDb, 0.0f);
    EXPECT_EQ (run.result.nrVoiceFloorDb, 0.0f);
    // The stage still announces its start once, with no progress after it.
    EXPECT_EQ (reportsOf (run, "Learning noise"), std::vector<float> { 0.20f });
}

TEST (EngineNoiseLearning, OverrideSetsTheFloor)
{
    ScratchFolder scratch;
    EnhanceSettings settings;
    // Left alone, this recording gets -30 and -20. The override replaces both floors, while the
    // noise frames are still counted.
    settings.nrFloorOverrideDb = -18.0f;
    const auto r = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), settings).result;

    EXPECT_GT (r.noiseFrames, 20);
    EXPECT_EQ (r.nrFloorDb, -18.0f);
    EXPECT_EQ (r.nrVoiceFloorDb, -18.0f);
}

TEST (EngineNoiseLearning, CancelDuringLearningEndsTheCall)
{
    ScratchFolder scratch;
    // Returning true asks the render to stop, here at the stage's first report, so 0.20 is the
    // only value recorded.
    const auto run = render (writeSpeechWithPauses (scratch, 48000.0, 30.0f), scratch.file ("out.wav"), {},
                             [] (float, const juce::String& text) { return text == "Learning noise"; });

    EXPECT_EQ (run.result.error, "Cancelled");
    EXPECT_EQ (run.result.noiseFrames, 0);
    EXPECT_EQ (run.result.tNoise, 0.0);
    EXPECT_EQ (reportsOf (run, "Learning noise"), std::vector<float> { 0.20f });
    EXPECT_FALSE (scratch.file ("out.wav").exists());
}
