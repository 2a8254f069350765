/*
 * Renders short two-channel speech files through the engine and checks how its stereo analysis
 * repairs an inverted, a dead and a healthy right channel. Each test writes a WAV file into a
 * scratch folder, renders it with the levelling-only settings, then looks at the decision in the
 * result, the output file or the list of progress reports. The decision is a matrix applied to
 * left and right, together with the measurements behind it. The remaining tests check that
 * skipping the analysis, a channel count other than two, or cancelling leaves the identity matrix.
 */
#include "engine/Enhancer.h"
#include "engine/EngineTestSupport.h"
#include "engine/StereoDecision.h"
#include "support/AudioFixtures.h"

#include <gtest/gtest.h>

using namespace enginetest;
using namespace fixtures;

namespace
{
constexpr double rate = 48000.0;
const juce::String sentence = "Two channels of the same voice, recorded on one evening.";

enum class RightChannel
{
    same,       // the left's speech with its own room noise
    inverted,   // the left's speech upside down
    dead,       // digital silence
};

// Half a second of room noise, the sentence, half a second of room noise.
juce::AudioBuffer<float> stereoSpeech (RightChannel right)
{
    const auto spoken = speech (sentence, rate);
    const int lead = (int) (0.5 * rate);
    juce::AudioBuffer<float> buffer (2, spoken.getNumSamples() + 2 * lead);
    // A new juce::AudioBuffer holds undefined samples, and both the noise and the speech are added
    // to what is there.
    buffer.clear();
    addNoise (buffer, -66.0f);

    buffer.addFrom (0, lead, spoken, 0, 0, spoken.getNumSamples());

    // The noise is already in both channels, so inverting turns over the speech only. The dead
    // case clears the whole right channel, its noise included, to get exact zeros.
    if (right == RightChannel::same)
        buffer.addFrom (1, lead, spoken, 0, 0, spoken.getNumSamples());
    else if (right == RightChannel::inverted)
        buffer.addFrom (1, lead, spoken, 0, 0, spoken.getNumSamples(), -1.0f);
    else
        buffer.clear (1, 0, buffer.getNumSamples());

    return buffer;
}

// Mid and side energies of a two-channel buffer, in dB.
std::pair<float, float> midAndSideDb (const juce::AudioBuffer<float>& buffer)
{
    juce::AudioBuffer<float> midSide (2, buffer.getNumSamples());
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const float l = buffer.getSample (0, i), r = buffer.getSample (1, i);
        // Identical channels leave nothing in the side, and inverted ones leave nothing in the
        // mid. The factor 0.5 keeps the mid of two equal channels at their own level.
        midSide.setSample (0, i, 0.5f * (l + r));
        midSide.setSample (1, i, 0.5f * (l - r));
    }
    return { rmsDb (midSide, 0, midSide.getNumSamples(), 0), rmsDb (midSide, 0, midSide.getNumSamples(), 1) };
}

// Reports of the stereo analysis: after the opening 0 and up to 0.04.
std::vector<float> stereoReports (const EngineRun& run)
{
    std::vector<float> values;
    // Index 0 is the opening report and is passed over. The limit is inclusive, because the last
    // block of the analysis reports 0.04 itself.
    for (size_t i = 1; i < run.reports.size(); ++i)
        if (run.reports[i].first <= 0.04f)
            values.push_back (run.reports[i].first);
    return values;
}
} // namespace

TEST (StereoAnalysis, DecidesTheRepairOfCommonFaults)
{
    const struct
    {
        const char* name;
        RightChannel right;
        bool flip;
        float corr, fold;
        // Entries 0 and 1 are the weights of left and right in the new left channel, entries 2 and
        // 3 those in the new right. So 1, 0, 0, -1 negates the right channel, and 1, 0, 1, 0 puts
        // the left into both.
        StereoMatrix matrix;
        float matrixTolerance;
    } cases[] {
        { "inverted right channel is flipped", RightChannel::inverted, true, -1.0f, 0.0f, { 1.0f, 0.0f, 0.0f, -1.0f }, 0.01f },
        { "dead right channel folds to the left", RightChannel::dead, false, 0.0f, 1.0f, { 1.0f, 0.0f, 1.0f, 0.0f }, 1e-6f },
        { "balanced recording stays as it is", RightChannel::same, false, 1.0f, 0.0f, { 1.0f, 0.0f, 0.0f, 1.0f }, 0.01f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchFolder scratch;
        const auto input = scratch.file ("pair.wav");
        ASSERT_TRUE (writeWav (input, stereoSpeech (c.right), rate));
        const auto output = scratch.file ("pair_VELDRA.wav");

        // the inverted pair cancels in the mono mix: it gets through the
        // speech detection only because the analysis pass applies the flip
        const auto run = render (input, output, levellingOnly());
        ASSERT_TRUE (run.result.ok) << run.result.error;

        const auto& r = run.result;
        // The fix counts as active even for the balanced recording, whose matrix is close to the
        // identity: active means that a decision was made, not that the sound changes.
        EXPECT_TRUE (r.stereoFixActive);
        EXPECT_EQ (r.stereoFlip, c.flip);
        EXPECT_NEAR (r.stereoCorr, c.corr, 0.01f);
        EXPECT_NEAR (r.stereoFold, c.fold, 1e-6f);
        EXPECT_NEAR (r.stereoWidth, 1.0f, 1e-6f);
        // In the untouched dead pair side and mid are equally loud, and in the inverted pair the
        // side dominates. A value below -30 dB therefore describes the pair after the repair.
        EXPECT_LT (r.stereoSideToMidDb, -30.0f);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR (r.stereoMatrix[k], c.matrix[k], c.matrixTolerance) << "entry " << k;

        EXPECT_GT (r.tStereo, 0.0);
        EXPECT_LT (r.tStereo, r.tAnalysis);
    }
}

TEST (StereoAnalysis, LevellingOnlyOutputCarriesTheRepair)
{
    for (const auto right : { RightChannel::inverted, RightChannel::dead, RightChannel::same })
    {
        SCOPED_TRACE ((int) right);
        ScratchFolder scratch;
        const auto input = scratch.file ("pair.wav");
        const auto audio = stereoSpeech (right);
        ASSERT_TRUE (writeWav (input, audio, rate));
        const auto output = scratch.file ("pair_VELDRA.wav");

        const auto run = render (input, output, levellingOnly());
        ASSERT_TRUE (run.result.ok) << run.result.error;

        // One voice, as loud in both channels, with nothing left in the side
        // to cancel in a mono mix or to pull the image to one speaker.
        const auto out = readAudio (output).buffer;
        ASSERT_EQ (out.getNumChannels(), 2);
        // The repair must not change the length.
        ASSERT_EQ (out.getNumSamples(), audio.getNumSamples());
        const auto [midDb, sideDb] = midAndSideDb (out);
        // Guards the next check: a silent output would have no side either. For the inverted pair
        // the speech reaches the mid only if the flip was applied.
        EXPECT_GT (midDb, -40.0f);
        EXPECT_LT (sideDb, midDb - 30.0f);
        EXPECT_NEAR (rmsDb (out, 0, out.getNumSamples(), 0), rmsDb (out, 0, out.getNumSamples(), 1), 0.5f);
    }
}

TEST (StereoAnalysis, ReportsUpToFourPercentOverItsBlocks)
{
    ScratchFolder scratch;
    const auto input = scratch.file ("pair.wav");
    const auto audio = stereoSpeech (RightChannel::same);
    ASSERT_TRUE (writeWav (input, audio, rate));

    auto settings = levellingOnly();
    // Blocks of 9600 samples are 0.2 s at this rate, which gives several reports for a recording
    // this short.
    settings.readBlockSamples = 9600;   // 20 frames per block
    const auto run = render (input, scratch.file ("out.wav"), settings);
    ASSERT_TRUE (run.result.ok) << run.result.error;

    ASSERT_FALSE (run.reports.empty());
    EXPECT_EQ (run.reports.front(), std::make_pair (0.0f, juce::String ("Analysing")));

    const auto values = stereoReports (run);
    // Rounded up, since a shorter last block reports as well. For example, 100000 samples make 11
    // blocks.
    const auto blocks = (audio.getNumSamples() + 9600 - 1) / 9600;
    ASSERT_EQ ((int) values.size(), blocks);
    // Progress follows the samples read, not the blocks counted: with 100000 samples the first
    // report would be 0.04 * 0.096 = 0.00384, and a partial last block still ends at 0.04.
    EXPECT_NEAR (values.front(), 0.04f * 9600.0f / (float) audio.getNumSamples(), 1e-6f);
    EXPECT_FLOAT_EQ (values.back(), 0.04f);
    EXPECT_TRUE (std::is_sorted (values.begin(), values.end()));

    // The analysis reports must directly follow the opening one, with no other report mixed in, so
    // they take up indices 1 to values.size().
    for (size_t i = 1; i <= values.size(); ++i)
        EXPECT_EQ (run.reports[i].second, "Analysing");
}

TEST (StereoAnalysis, SkippedOrNotStereoLeavesTheIdentity)
{
    const struct
    {
        const char* name;
        int channels;
        bool skip;
    } cases[] { { "skipped on request", 2, true }, { "mono", 1, false }, { "three channels", 3, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScratchFolder scratch;
        const auto input = scratch.file ("in.wav");
        const auto pair = stereoSpeech (RightChannel::same);
        juce::AudioBuffer<float> audio (c.channels, pair.getNumSamples());
        // The index ch % 2 takes a third channel from the left one again, so each channel carries
        // the speech.
        for (int ch = 0; ch < c.channels; ++ch)
            audio.copyFrom (ch, 0, pair, ch % 2, 0, pair.getNumSamples());
        ASSERT_TRUE (writeWav (input, audio, rate));

        auto settings = levellingOnly();
        settings.skipStereoAnalysis = c.skip;
        const auto run = render (input, scratch.file ("out.wav"), settings);
        ASSERT_TRUE (run.result.ok) << run.result.error;

        const auto& r = run.result;
        EXPECT_FALSE (r.stereoFixActive);
        EXPECT_FALSE (r.stereoFlip);
        // Compared exactly, since no measurement may have touched the matrix.
        EXPECT_EQ (r.stereoMatrix, identityStereoMatrix);
        EXPECT_EQ (r.tStereo, 0.0);
        EXPECT_TRUE (stereoReports (run).empty());
    }
}

TEST (StereoAnalysis, CancelLeavesNoDecisionAndNoFile)
{
    ScratchFolder scratch;
    const auto input = scratch.file ("pair.wav");
    ASSERT_TRUE (writeWav (input, stereoSpeech (RightChannel::inverted), rate));
    const auto output = scratch.file ("out.wav");

    auto settings = levellingOnly();
    settings.readBlockSamples = 9600;
    // Returning true cancels the run. The opening report of 0 lets it go on, so the cancel comes
    // with the first block of the stereo analysis.
    const auto run = render (input, output, settings, [] (float value, const juce::String&) { return value > 0.0f; });

    EXPECT_FALSE (run.result.ok);
    EXPECT_EQ (run.result.error, "Cancelled");
    // A partly finished analysis must not leave half a decision behind, so the result has to read
    // as if the step had never run.
    EXPECT_FALSE (run.result.stereoFixActive);
    EXPECT_FALSE (run.result.stereoFlip);
    EXPECT_EQ (run.result.stereoMatrix, identityStereoMatrix);
    EXPECT_EQ (run.result.tStereo, 0.0);
    EXPECT_FALSE (output.exists());
    // Just the opening report and the one that cancelled: nothing may be reported after the
    // cancel, and the last value shows that it happened within the stereo analysis.
    ASSERT_EQ (run.reports.size(), 2u);
    EXPECT_LE (run.reports.back().first, 0.04f);
}
