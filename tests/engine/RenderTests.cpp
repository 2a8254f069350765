#include "engine/EngineContext.h"
#include "engine/Enhancer.h"
#include "engine/OversampledLimiter.h"
#include "engine/SpectralDenoiser.h"
#include "engine/EngineTestSupport.h"
#include "support/AudioFixtures.h"
#include "support/TruePeakMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// Whole renders of short speech recordings, checked on the files written.

namespace
{
    using enginetest::EngineRun;
    using enginetest::render;

    const juce::String sentenceA = "Hello there, this is a short test of the voice.";
    const juce::String sentenceB = "Every podcast deserves a clean and steady sound.";
    const juce::String sentenceC = "Thanks for listening, see you next week.";

    struct Programme
    {
        juce::AudioBuffer<float> buffer;
        std::vector<juce::Range<int>> speech;   // where each sentence lies
        int marker = -1;                        // start of the broadband marker
    };

    int seconds (double rate, double s) { return (int) std::round (rate * s); }

    // Sentences with pauses between them, on every channel (each channel a
    // little quieter than the one before, the second sentence 8 dB quieter
    // than the first), over steady white noise.
    Programme makeProgramme (double rate, int channels, const juce::StringArray& sentences,
                             double pauseSeconds, float noiseDb)
    {
        std::vector<juce::AudioBuffer<float>> spoken;
        int total = seconds (rate, 0.3);
        for (int i = 0; i < sentences.size(); ++i)
        {
            spoken.push_back (fixtures::speech (sentences[i], rate, i % 2 == 0 ? 0.5f : 0.2f));
            total += spoken.back().getNumSamples() + seconds (rate, i + 1 < sentences.size() ? pauseSeconds : 0.3);
        }

        Programme p;
        p.buffer.setSize (channels, total);
        p.buffer.clear();
        int at = seconds (rate, 0.3);
        for (const auto& s : spoken)
        {
            fixtures::mixIn (p.buffer, s, at);
            p.speech.push_back ({ at, at + s.getNumSamples() });
            at += s.getNumSamples() + seconds (rate, pauseSeconds);
        }

        for (int c = 1; c < channels; ++c)
            p.buffer.applyGain (c, 0, total, 1.0f - 0.1f * (float) c);

        fixtures::addNoise (p.buffer, noiseDb);
        return p;
    }

    Programme shortSpeech (double rate, int channels = 2)
    {
        return makeProgramme (rate, channels, { sentenceA, sentenceB }, 0.6, -62.0f);
    }

    // A 2-ms burst of white noise in the middle of the first sentence.
    void addMarker (Programme& p, double rate)
    {
        p.marker = p.speech[0].getStart() + p.speech[0].getLength() / 2;
        juce::Random random (7);
        for (int i = 0; i < seconds (rate, 0.002); ++i)
        {
            const float v = 0.4f * (2.0f * random.nextFloat() - 1.0f);
            for (int c = 0; c < p.buffer.getNumChannels(); ++c)
                p.buffer.setSample (c, p.marker + i, v);
        }
    }

    EnhanceSettings settingsFor (float ceilingDb, int factor)
    {
        EnhanceSettings s;
        s.ceilingDb = ceilingDb;
        s.oversamplingFactor = factor;
        return s;
    }

    // One 24-bit step: what writing the file may add to a sample.
    constexpr float lsb24 = 1.0f / 8388608.0f;

    float samplePeak (const juce::AudioBuffer<float>& b)   { return b.getMagnitude (0, b.getNumSamples()); }

    // True peak over all channels, by the tests' own oversampled meter.
    float truePeakDb (const juce::AudioBuffer<float>& b)
    {
        float peak = 0.0f;
        for (int c = 0; c < b.getNumChannels(); ++c)
        {
            const std::vector<float> samples (b.getReadPointer (c), b.getReadPointer (c) + b.getNumSamples());
            peak = std::max (peak, measureTruePeak (samples));
        }
        return (float) gainToDb (peak);
    }

    // What the meter itself may read too high, on speech-band content.
    constexpr float meterToleranceDb = 0.005f;

    juce::var parseJson (const EnhanceResult& result)
    {
        return juce::JSON::parse (resultToJson (result));
    }

    // The JSON of a result with the named keys taken out.
    juce::String jsonWithout (const EnhanceResult& result, const juce::StringArray& keys)
    {
        auto json = parseJson (result);
        auto* object = json.getDynamicObject();
        for (const auto& key : keys)
            object->removeProperty (key);
        return juce::JSON::toString (json, true);
    }

    const juce::StringArray timingKeys { "tAnalysis", "tNoise", "tPass2", "tPass3", "tTotal", "tStereo", "output" };
}

//==============================================================================
// Peaks, target scaling and the analysis fields, one Quality per test.

class RenderAtQuality : public ::testing::TestWithParam<int> {};

TEST_P (RenderAtQuality, PeaksStayUnderCeilingAndTargetsScale)
{
    const int factor = GetParam();
    fixtures::ScratchFolder scratch;
    const auto programme = shortSpeech (48000.0);
    const auto input = scratch.file ("talk.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, 48000.0));

    std::map<float, EngineRun> byCeiling;
    for (float ceiling : { -0.3f, -3.0f, -6.0f })
    {
        auto r = render (input, scratch.file ("out" + juce::String (ceiling) + ".wav"), settingsFor (ceiling, factor));
        ASSERT_TRUE (r.result.ok) << r.result.error;
        const auto& out = r.audio.buffer;
        ASSERT_EQ (out.getNumSamples(), programme.buffer.getNumSamples());

        const float threshold = std::pow (10.0f, r.result.limiterCeilingDb / 20.0f);
        const float ceilingGain = std::pow (10.0f, ceiling / 20.0f);
        EXPECT_LE (truePeakDb (out), ceiling + meterToleranceDb) << ceiling;
        EXPECT_LE (samplePeak (out), threshold + lsb24) << ceiling;
        EXPECT_GE (samplePeak (out), ceilingGain * std::pow (10.0f, -1.0f / 20.0f)) << ceiling;

        EXPECT_EQ (r.result.outputCeilingDb, ceiling);
        EXPECT_FLOAT_EQ (r.result.limiterCeilingDb, ceiling - (factor > 1 ? 0.03f : 0.07f));
        byCeiling[ceiling] = std::move (r);
    }

    // Everything before the normalisation ignores the target and everything
    // after it scales with its input: -6 dB is -3 dB scaled by 3 dB.
    const auto& loud = byCeiling[-3.0f].audio.buffer;
    const auto& quiet = byCeiling[-6.0f].audio.buffer;
    juce::AudioBuffer<float> residual;
    residual.makeCopyOf (quiet);
    for (int c = 0; c < residual.getNumChannels(); ++c)
        residual.addFrom (c, 0, loud, c, 0, loud.getNumSamples(), -std::pow (10.0f, -3.0f / 20.0f));

    const int n = quiet.getNumSamples();
    EXPECT_LE (fixtures::rmsDb (residual, 0, n), fixtures::rmsDb (quiet, 0, n) - 80.0f);

    // The measurements do not depend on the target. (The clipper's
    // statistics are counts and sums over the rendered samples, equal only
    // up to rounding.)
    const juce::StringArray targetKeys { "normGainDb", "clipKneeDb", "outputCeilingDb", "limiterCeilingDb",
                                         "clipMaxReductionDb", "clipResidualDb", "clipActivePct" };
    auto keys = timingKeys;
    keys.addArray (targetKeys);
    EXPECT_EQ (jsonWithout (byCeiling[-0.3f].result, keys), jsonWithout (byCeiling[-3.0f].result, keys));
    EXPECT_EQ (jsonWithout (byCeiling[-6.0f].result, keys), jsonWithout (byCeiling[-3.0f].result, keys));
    EXPECT_NEAR (byCeiling[-6.0f].result.normGainDb, byCeiling[-3.0f].result.normGainDb - 3.0f, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P (Qualities, RenderAtQuality, ::testing::Values (1, 2, 4));

//==============================================================================
// Alignment: input sample k comes out as output sample k.

namespace
{
    // A steep difference filter: leaves the broadband marker and little of
    // the voice. Both signals get the same filter, so it moves no lag.
    std::vector<float> emphasiseMarker (const juce::AudioBuffer<float>& b, int channel)
    {
        const float* x = b.getReadPointer (channel);
        std::vector<float> y ((size_t) b.getNumSamples(), 0.0f);
        for (int i = 2; i < b.getNumSamples(); ++i)
            y[(size_t) i] = x[i] - 2.0f * x[i - 1] + x[i - 2];
        return y;
    }

    int bestLag (const std::vector<float>& in, const std::vector<float>& out, int centre, int halfWindow, int maxLag)
    {
        int best = 0;
        double bestValue = -1e300;
        for (int lag = -maxLag; lag <= maxLag; ++lag)
        {
            double sum = 0.0;
            for (int i = centre - halfWindow; i < centre + halfWindow; ++i)
                sum += (double) in[(size_t) i] * (double) out[(size_t) (i + lag)];
            if (sum > bestValue)
            {
                bestValue = sum;
                best = lag;
            }
        }
        return best;
    }
}

class RenderAlignment : public ::testing::TestWithParam<double> {};

TEST_P (RenderAlignment, MarkerAtLagZeroAtEveryQuality)
{
    const double rate = GetParam();
    fixtures::ScratchFolder scratch;
    auto programme = shortSpeech (rate);
    addMarker (programme, rate);
    const auto input = scratch.file ("marked.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, rate));
    const auto in = emphasiseMarker (programme.buffer, 0);

    std::vector<EnhanceResult> results;
    for (int factor : { 1, 2, 4 })
    {
        auto r = render (input, scratch.file ("out.wav"), settingsFor (-3.0f, factor));
        ASSERT_TRUE (r.result.ok) << r.result.error;
        ASSERT_EQ (r.audio.buffer.getNumSamples(), programme.buffer.getNumSamples()) << factor;
        const auto out = emphasiseMarker (r.audio.buffer, 0);
        EXPECT_EQ (bestLag (in, out, programme.marker, seconds (rate, 0.01), seconds (rate, 0.005)), 0) << factor;
        results.push_back (r.result);
    }

    // The measurements do not depend on the Quality either.
    auto keys = timingKeys;
    keys.addArray ({ "latencySamples", "clipMaxReductionDb", "clipResidualDb", "clipActivePct", "limiterCeilingDb" });
    EXPECT_EQ (jsonWithout (results[0], keys), jsonWithout (results[1], keys));
    EXPECT_EQ (jsonWithout (results[2], keys), jsonWithout (results[1], keys));
}

INSTANTIATE_TEST_SUITE_P (Rates, RenderAlignment, ::testing::Values (44100.0, 48000.0, 96000.0));

TEST (RenderMp3, ComesOutAtTheDecodedLengthWithTheMarkerInPlace)
{
    // ffmpeg's decode is where players and editors put every sample.
    for (const double rate : { 22050.0, 44100.0 })
    {
        fixtures::ScratchFolder scratch;
        auto programme = shortSpeech (rate);
        addMarker (programme, rate);
        const auto wav = scratch.file ("marked.wav");
        ASSERT_TRUE (fixtures::writeWav (wav, programme.buffer, rate));
        const auto mp3 = scratch.file ("marked.mp3");
        ASSERT_TRUE (fixtures::convertWithFfmpeg (wav, mp3, { "-c:a", "libmp3lame", "-b:a", "128k" }));
        const auto decoded = fixtures::decodeWithFfmpeg (mp3, 2);

        auto r = render (mp3, scratch.file ("out.wav"), settingsFor (-3.0f, 4));
        ASSERT_TRUE (r.result.ok) << r.result.error;
        ASSERT_EQ (r.audio.buffer.getNumSamples(), decoded.getNumSamples()) << rate;
        EXPECT_EQ (bestLag (emphasiseMarker (decoded, 0), emphasiseMarker (r.audio.buffer, 0), programme.marker,
                            seconds (rate, 0.01), seconds (rate, 0.05)), 0) << rate;
    }
}

//==============================================================================

TEST (Render, LatencyIsTheSumOfTheChainsDelays)
{
    fixtures::ScratchFolder scratch;
    const auto programme = shortSpeech (48000.0);
    const auto input = scratch.file ("talk.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, 48000.0));

    struct Case { int factor; bool clipperOff; };
    for (const auto c : { Case { 1, false }, Case { 1, true }, Case { 2, false }, Case { 4, false }, Case { 4, true } })
    {
        auto settings = settingsFor (-3.0f, c.factor);
        settings.clipperOff = c.clipperOff;
        const auto r = render (input, scratch.file ("out.wav"), settings);
        ASSERT_TRUE (r.result.ok) << r.result.error;

        OversampledLimiter limiter;
        limiter.prepare (48000.0, 2, c.factor, 1024);
        const int clipperDelay = (c.clipperOff || c.factor == 1) ? 0 : 32;
        EXPECT_EQ (r.result.latencySamples, 1024 + clipperDelay + limiter.getLatencySamples()) << c.factor;
        if (c.factor == 1 && ! c.clipperOff)
        {
            EXPECT_EQ (r.result.latencySamples, 1112);
        }

        if (c.clipperOff)
        {
            EXPECT_EQ (r.result.clipResidualDb, -200.0f);
            EXPECT_EQ (r.result.clipActivePct, 0.0f);
            EXPECT_EQ (r.result.clipMaxReductionDb, 0.0f);
        }
        else
        {
            // speech driven 1 dB over the ceiling into the clipper
            EXPECT_GT (r.result.clipActivePct, 0.0f) << c.factor;
            EXPECT_GT (r.result.clipMaxReductionDb, 0.0f) << c.factor;
            EXPECT_LE (r.result.clipMaxReductionDb, 1.5f) << c.factor;
            EXPECT_LT (r.result.clipResidualDb, -20.0f) << c.factor;
        }
    }
}

TEST (Render, ReportsProgressLevelsAndGateCurve)
{
    fixtures::ScratchFolder scratch;
    const auto programme = shortSpeech (48000.0);
    const auto input = scratch.file ("talk.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, 48000.0));

    auto settings = settingsFor (-3.0f, 1);
    settings.gateCurveDumpPath = scratch.file ("gate.raw");
    settings.gateCurveDumpPath.replaceWithText ("an earlier dump");
    const auto r = render (input, scratch.file ("out.wav"), settings);
    ASSERT_TRUE (r.result.ok) << r.result.error;

    // Progress never goes back; the measuring pass covers 0.28..0.55, the
    // render pass 0.55..1, and the call ends with one "Enhanced".
    float last = 0.0f;
    int measuring = 0, enhancing = 0;
    for (const auto& p : r.reports)
    {
        EXPECT_GE (p.first, last) << p.second;
        last = p.first;
        if (p.second == "Measuring speech")
        {
            ++measuring;
            EXPECT_GT (p.first, 0.28f);
            EXPECT_LE (p.first, 0.55f);
        }
        if (p.second == "Enhancing")
            ++enhancing;
    }
    EXPECT_GT (measuring, 0);
    ASSERT_GE (r.reports.size(), 2u);
    EXPECT_EQ (r.reports.back(), std::make_pair (1.0f, juce::String ("Enhanced")));
    EXPECT_EQ (r.reports[r.reports.size() - 2], std::make_pair (1.0f, juce::String ("Enhancing")));

    // one "Enhancing" at the start, then one per block of L + latency samples
    const int64_t block = 32640;
    const auto total = programme.buffer.getNumSamples() + (int64_t) r.result.latencySamples;
    const int blocks = (int) ((total + block - 1) / block);
    EXPECT_EQ (enhancing, 1 + blocks);

    // the level callback: every block that writes, with peaks of the block read and written
    EXPECT_EQ ((int) r.levels.size(), blocks);
    float outputPeak = 0.0f;
    for (const auto& l : r.levels)
    {
        EXPECT_GE (l.first, 0.0f);
        EXPECT_LE (l.second, 1.0f);
        outputPeak = std::max (outputPeak, l.second);
    }
    EXPECT_NEAR (outputPeak, samplePeak (r.audio.buffer), 2.0f * lsb24);
    float inputPeak = 0.0f;
    for (const auto& l : r.levels)
        inputPeak = std::max (inputPeak, l.first);
    EXPECT_NEAR (inputPeak, samplePeak (programme.buffer), 2.0f * lsb24);

    // the gate curve: one float per frame, between the range and open
    juce::MemoryBlock dump;
    ASSERT_TRUE (settings.gateCurveDumpPath.loadFileAsData (dump));
    const int frames = (programme.buffer.getNumSamples() + 479) / 480;
    ASSERT_EQ ((int) dump.getSize(), 4 * frames);
    const auto* curve = static_cast<const float*> (dump.getData());
    float lowest = 0.0f, highest = -100.0f;
    for (int f = 0; f < frames; ++f)
    {
        lowest = std::min (lowest, curve[f]);
        highest = std::max (highest, curve[f]);
    }
    EXPECT_EQ (highest, 0.0f);
    EXPECT_EQ (lowest, r.result.gateRangeDb);
    EXPECT_EQ (r.result.gateRangeDb, -22.0f);
    EXPECT_EQ (r.result.gateOpenDb, r.result.gateCloseDb);
}

TEST (Render, ReducesSteadyNoiseInPausesByTwentyDecibels)
{
    const double rate = 48000.0;
    fixtures::ScratchFolder scratch;
    auto programme = makeProgramme (rate, 1, { sentenceA, sentenceB, sentenceC }, 1.5, -200.0f);
    // white noise 30 dB below the speech's level
    const auto& first = programme.speech[0];
    const float speechDb = fixtures::rmsDb (programme.buffer, first.getStart(), first.getLength());
    fixtures::addNoise (programme.buffer, speechDb - 30.0f);

    const auto input = scratch.file ("noisy.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, rate));
    auto settings = settingsFor (-3.0f, 4);
    settings.gateCurveDumpPath = scratch.file ("gate.raw");
    const auto r = render (input, scratch.file ("out.wav"), settings);
    ASSERT_TRUE (r.result.ok) << r.result.error;
    EXPECT_GT (r.result.noiseFrames, 20);
    EXPECT_LT (r.result.pauseLevelDb, r.result.levelTargetDb - 20.0f);

    // The gate, decided from the measured levels, is open inside every
    // sentence and closed in the middle of the pauses.
    juce::MemoryBlock dump;
    ASSERT_TRUE (settings.gateCurveDumpPath.loadFileAsData (dump));
    const auto* gate = static_cast<const float*> (dump.getData());
    const int hop = 480;
    for (size_t i = 0; i < programme.speech.size(); ++i)
    {
        const auto& s = programme.speech[i];
        const int middle = (s.getStart() + s.getLength() / 2) / hop;
        EXPECT_EQ (gate[middle], 0.0f) << "sentence " << i;
        if (i + 1 < programme.speech.size())
        {
            const int pause = (s.getEnd() + seconds (rate, 0.8)) / hop;
            EXPECT_EQ (gate[pause], r.result.gateRangeDb) << "pause " << i;
        }
    }

    // speech minus pause, in and out; the pauses measured away from the words
    auto contrast = [&] (const juce::AudioBuffer<float>& b)
    {
        double speech = 0.0, pause = 0.0;
        for (size_t i = 0; i < programme.speech.size(); ++i)
        {
            const auto& s = programme.speech[i];
            speech += std::pow (10.0, fixtures::rmsDb (b, s.getStart(), s.getLength()) / 10.0);
            if (i + 1 < programme.speech.size())
                pause += std::pow (10.0, fixtures::rmsDb (b, s.getEnd() + seconds (rate, 0.4), seconds (rate, 0.7)) / 10.0);
        }
        return 10.0 * std::log10 (speech / 3.0) - 10.0 * std::log10 (pause / 2.0);
    };

    const auto before = contrast (programme.buffer);
    const auto after = contrast (r.audio.buffer);
    EXPECT_NEAR (before, 29.0, 3.0);
    EXPECT_GE (after - before, 20.0);
}

TEST (Render, CancelLeavesNoFileAndKeepsAnEarlierResult)
{
    fixtures::ScratchFolder scratch;
    const auto programme = shortSpeech (48000.0);
    const auto input = scratch.file ("talk.wav");
    ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, 48000.0));

    const auto output = scratch.file ("talk_VELDRA.wav");
    ASSERT_TRUE (output.replaceWithText ("an earlier result"));

    auto settings = settingsFor (-3.0f, 4);
    settings.readBlockSamples = 4800;   // many blocks, so the cancel lands mid-render
    const auto r = render (input, output, settings,
                           [] (float value, const juce::String& stage) { return stage == "Enhancing" && value > 0.6f; });

    EXPECT_FALSE (r.result.ok);
    EXPECT_EQ (r.result.error, "Cancelled");
    EXPECT_EQ (r.result.output, output);
    EXPECT_EQ (output.loadFileAsString(), "an earlier result");

    // nothing else is left in the folder: no partial file, no temporary file
    const auto files = scratch.getFolder().findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*");
    const auto hidden = scratch.getFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    EXPECT_EQ (files.size(), 2);
    EXPECT_EQ (hidden.size(), 2);

    EXPECT_NE (r.reports.back().second, "Enhanced");
    EXPECT_FALSE (r.levels.empty());
}

//==============================================================================
// Every rate, channel count and source format renders a complete file.

namespace
{
    void expectCompleteRender (const juce::File& input, const juce::File& output, int expectedChannels,
                               double expectedRate, int64_t expectedLength, const char* what)
    {
        const auto r = render (input, output, settingsFor (-3.0f, 4));
        ASSERT_TRUE (r.result.ok) << what << ": " << r.result.error;
        EXPECT_EQ (r.result.output, output) << what;
        EXPECT_EQ (r.audio.bitsPerSample, 24) << what;
        EXPECT_FALSE (r.audio.isFloat) << what;
        EXPECT_EQ (r.audio.sampleRate, expectedRate) << what;
        EXPECT_EQ (r.audio.buffer.getNumChannels(), expectedChannels) << what;
        EXPECT_EQ ((int64_t) r.audio.buffer.getNumSamples(), expectedLength) << what;
        EXPECT_EQ (r.result.lengthSamples, expectedLength) << what;

        // a real programme: speech well above the noise, nothing broken
        bool finite = true;
        for (int c = 0; c < r.audio.buffer.getNumChannels(); ++c)
            for (int i = 0; i < r.audio.buffer.getNumSamples(); ++i)
                finite = finite && std::isfinite (r.audio.buffer.getSample (c, i));
        EXPECT_TRUE (finite) << what;
        EXPECT_GT (fixtures::peakDb (r.audio.buffer), -6.0f) << what;
    }

}

TEST (Render, EveryRateAndChannelCountRendersItsFullLength)
{
    struct Case { double rate; int channels; };
    const Case cases[] = {
        { 8000.0, 1 }, { 22050.0, 1 }, { 44100.0, 2 }, { 48000.0, 2 }, { 96000.0, 1 }, { 192000.0, 1 },
        { 48000.0, 1 }, { 48000.0, 6 },
    };

    fixtures::ScratchFolder scratch;
    for (const auto& c : cases)
    {
        const auto programme = shortSpeech (c.rate, c.channels);
        const auto input = scratch.file ("in.wav");
        ASSERT_TRUE (fixtures::writeWav (input, programme.buffer, c.rate));
        const auto what = juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " channels";
        expectCompleteRender (input, scratch.file ("out.wav"), c.channels, c.rate,
                              programme.buffer.getNumSamples(), what.toRawUTF8());
    }
}

TEST (Render, EverySourceFormatRenders)
{
    fixtures::ScratchFolder scratch;
    const auto programme = shortSpeech (44100.0);
    const auto wav = scratch.file ("talk.wav");
    ASSERT_TRUE (fixtures::writeWav (wav, programme.buffer, 44100.0, 16));

    struct Case { const char* file; juce::StringArray codec; };
    const Case cases[] = {
        { "talk.aiff", {} },
        { "talk.flac", {} },
        { "talk.mp3", { "-c:a", "libmp3lame", "-b:a", "192k" } },
        { "talk.ogg", { "-c:a", "libvorbis", "-q:a", "6" } },
    };

    expectCompleteRender (wav, scratch.file ("wav_VELDRA.wav"), 2, 44100.0, programme.buffer.getNumSamples(), "wav");
    for (const auto& c : cases)
    {
        const auto source = scratch.file (c.file);
        ASSERT_TRUE (fixtures::convertWithFfmpeg (wav, source, c.codec)) << c.file;
        // compressed formats report their own decoded length
        const auto decoded = fixtures::readInput (source);
        ASSERT_GT (decoded.buffer.getNumSamples(), 0) << c.file;
        expectCompleteRender (source, scratch.file (juce::String (c.file) + "_VELDRA.wav"), 2, 44100.0,
                              decoded.buffer.getNumSamples(), c.file);
    }
}

TEST (Render, LongFileIsMeasuredInOneRunWithAReportAfterEveryBlock)
{
    // Over two minutes of WAV with long pauses, where the compressor and the
    // level meter never forget their past: the measuring pass runs the whole
    // file through one chain and reports after every block of the input and
    // the denoiser's delay, none skipped and none repeated.
    const double rate = 8000.0;
    fixtures::ScratchFolder scratch;
    auto part = makeProgramme (rate, 1, { sentenceA, sentenceB, sentenceC }, 1.0, -55.0f);
    juce::AudioBuffer<float> programme (1, seconds (rate, 130.0));
    programme.clear();
    fixtures::addNoise (programme, -55.0f);
    for (int at = 0, k = 0; at < programme.getNumSamples(); at += seconds (rate, 30.0), ++k)
        fixtures::mixIn (programme, part.buffer, at, k % 2 == 1 ? 0.4f : 1.0f);   // level changes

    const auto wav = scratch.file ("long.wav");
    ASSERT_TRUE (fixtures::writeWav (wav, programme, rate, 16));
    const auto r = render (wav, scratch.file ("out.wav"), settingsFor (-3.0f, 2));
    ASSERT_TRUE (r.result.ok) << r.result.error;

    const auto grid = makeFrameGrid (rate, programme.getNumSamples(), EnhanceSettings().readBlockSamples);
    const auto total = (int64_t) programme.getNumSamples() + SpectralDenoiser::frameSizeForSampleRate (rate);
    std::vector<float> expected;
    for (int64_t done = grid.blockSize;; done += grid.blockSize)
    {
        expected.push_back (0.28f + 0.27f * (float) ((double) std::min (done, total) / (double) total));
        if (done >= total)
            break;
    }

    std::vector<float> measuring;
    for (const auto& p : r.reports)
        if (p.second == "Measuring speech")
            measuring.push_back (p.first);

    EXPECT_EQ (measuring, expected);
}

//==============================================================================
// The opening of a render is processed like any later stretch of the same
// content: no stage starts in a state the signal could not have put it in.

namespace
{
    struct OpeningCase { double rate; int channels; int factor; };

    juce::String describe (const OpeningCase& c)
    {
        return juce::String (c.rate) + " Hz, " + juce::String (c.channels) + " ch, factor " + juce::String (c.factor);
    }

    // Levels of the 10-ms frames in [start, end), over all channels.
    std::vector<float> frameLevelsDb (const juce::AudioBuffer<float>& b, double rate, double start, double end)
    {
        const int hop = seconds (rate, 0.01);
        std::vector<float> levels;
        for (int at = seconds (rate, start); at + hop <= seconds (rate, end); at += hop)
            levels.push_back (fixtures::rmsDb (b, at, hop));
        return levels;
    }

    // The sentence with the espeak voice's leading silence cut off, so that
    // it speaks from its first sample.
    juce::AudioBuffer<float> speechFromFirstSample (const juce::String& text, double rate)
    {
        auto spoken = fixtures::speech (text, rate);
        const float* x = spoken.getReadPointer (0);
        int first = 0;
        while (first < spoken.getNumSamples() && std::abs (x[first]) < 0.01f)
            ++first;

        juce::AudioBuffer<float> cut (1, spoken.getNumSamples() - first);
        cut.copyFrom (0, 0, spoken, 0, first, cut.getNumSamples());
        return cut;
    }
}

TEST (RenderOpening, SteadyNoiseBeforeTheFirstWordComesOutAtItsLaterLevel)
{
    // 1.6 s of room noise, then a sentence. The gate opens ahead of the
    // first word (pre-open, attack and the denoiser's frame, about 130 ms),
    // so up to 1.4 s the output is the noise as the chain leaves it in any
    // pause: no frame may stand out of its level at 1.0 to 1.4 s.
    const OpeningCase cases[] = {
        { 44100.0, 1, 1 }, { 44100.0, 1, 2 }, { 44100.0, 1, 4 },
        { 44100.0, 2, 1 }, { 44100.0, 2, 2 }, { 44100.0, 2, 4 },
        { 48000.0, 1, 1 }, { 48000.0, 1, 2 }, { 48000.0, 1, 4 },
        { 48000.0, 2, 1 }, { 48000.0, 2, 2 }, { 48000.0, 2, 4 },
    };

    fixtures::ScratchFolder scratch;
    for (const auto& c : cases)
    {
        const auto spoken = fixtures::speech (sentenceA, c.rate);
        juce::AudioBuffer<float> programme (c.channels, seconds (c.rate, 1.6 + 0.5) + spoken.getNumSamples());
        programme.clear();
        fixtures::mixIn (programme, spoken, seconds (c.rate, 1.6));
        fixtures::addNoise (programme, -55.0f);

        const auto input = scratch.file ("opening.wav");
        ASSERT_TRUE (fixtures::writeWav (input, programme, c.rate));
        auto settings = settingsFor (-3.0f, c.factor);
        settings.gateCurveDumpPath = scratch.file ("gate.raw");
        const auto r = render (input, scratch.file ("out.wav"), settings);
        ASSERT_TRUE (r.result.ok) << describe (c) << ": " << r.result.error;
        ASSERT_LT (r.result.nrFloorDb, 0.0f) << describe (c) << ": the noise must have been learned";

        const auto reference = frameLevelsDb (r.audio.buffer, c.rate, 1.0, 1.4);
        double sum = 0.0;
        for (auto db : reference)
            sum += std::pow (10.0, 0.1 * db);
        const auto referenceDb = (float) (10.0 * std::log10 (sum / (double) reference.size()));

        const auto opening = frameLevelsDb (r.audio.buffer, c.rate, 0.0, 1.4);
        const auto loudest = std::max_element (opening.begin(), opening.end());
        EXPECT_LE (*loudest, referenceDb + 3.0f) << describe (c) << ", frame " << (loudest - opening.begin());

        // the gate starts closed, as in any pause
        juce::MemoryBlock dump;
        ASSERT_TRUE (settings.gateCurveDumpPath.loadFileAsData (dump));
        ASSERT_GE (dump.getSize(), sizeof (float));
        EXPECT_EQ (static_cast<const float*> (dump.getData())[0], r.result.gateRangeDb) << describe (c);
    }
}

TEST (RenderOpening, AWordAtTheFirstSampleComesOutLikeTheSameWordLater)
{
    // The sentence from sample 0, a pause, and the same sentence again, all
    // over room noise: the first word, and its first 50 ms, come out at the
    // level of the same word the second time.
    for (const auto& c : { OpeningCase { 48000.0, 1, 4 }, OpeningCase { 44100.0, 2, 1 } })
    {
        const auto spoken = speechFromFirstSample (sentenceA, c.rate);

        // the first word ends where the voice first falls silent
        const int hop = seconds (c.rate, 0.01);
        int wordEnd = hop;
        while (wordEnd + hop <= spoken.getNumSamples() && fixtures::rmsDb (spoken, wordEnd, hop) > -50.0f)
            wordEnd += hop;
        ASSERT_GT (wordEnd, seconds (c.rate, 0.15));

        const int again = spoken.getNumSamples() + seconds (c.rate, 1.5);
        juce::AudioBuffer<float> programme (c.channels, again + spoken.getNumSamples() + seconds (c.rate, 0.5));
        programme.clear();
        fixtures::mixIn (programme, spoken, 0);
        fixtures::mixIn (programme, spoken, again);
        fixtures::addNoise (programme, -55.0f);

        fixtures::ScratchFolder scratch;
        const auto input = scratch.file ("word.wav");
        ASSERT_TRUE (fixtures::writeWav (input, programme, c.rate));
        const auto r = render (input, scratch.file ("out.wav"), settingsFor (-3.0f, c.factor));
        ASSERT_TRUE (r.result.ok) << describe (c) << ": " << r.result.error;
        ASSERT_LT (r.result.nrFloorDb, 0.0f) << describe (c);

        const auto& out = r.audio.buffer;
        EXPECT_NEAR (fixtures::rmsDb (out, 0, wordEnd), fixtures::rmsDb (out, again, wordEnd), 1.0f) << describe (c);
        const int start = seconds (c.rate, 0.05);
        EXPECT_NEAR (fixtures::rmsDb (out, 0, start), fixtures::rmsDb (out, again, start), 1.0f) << describe (c);
    }
}
