/*
 * Runs SpectralDenoiser on synthetic noise, tones and silence and checks its sizes, its latency,
 * bit-exact repeatability and how many dB it removes. The level tests share one path: prepare a
 * denoiser, set its floors, give it a learned noise profile or turn on adaptive tracking, process
 * the signal in place, then compare levels. Output trails input by fftSize samples, so those
 * comparisons shift one side by that amount. Learning a profile needs a prepared denoiser, because
 * its window, FFT and bin count depend on the sample rate. NoiseProfileTimeline is tested alone
 * and as a denoiser's noise source.
 */
#include "engine/SpectralDenoiser.h"
#include "engine/WorkerPool.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
    using Signal = std::vector<float>;

    // The seed fixes the sequence, so equal arguments give the same signal on each run. An rms of
    // 0.01 gives a scale of about 0.0173, which is also the largest sample magnitude.
    Signal whiteNoise (int length, float rms, juce::int64 seed)
    {
        juce::Random random (seed);
        Signal s ((size_t) length);
        const float scale = rms * std::sqrt (3.0f);   // uniform -1..1 has rms 1/sqrt(3)

        for (auto& x : s)
            x = scale * (2.0f * random.nextFloat() - 1.0f);

        return s;
    }

    // Leaky-integrated white noise (falling about 6 dB per octave), scaled
    // to the given rms.
    Signal redNoise (int length, float rms, juce::int64 seed)
    {
        // The rms of 1 asked for here has no effect on the result, since the last pass rescales
        // the signal.
        auto s = whiteNoise (length, 1.0f, seed);
        double state = 0.0, sum = 0.0;

        for (auto& x : s)
        {
            // The leak of 0.995 gives the integrator a memory of about 1 / (1 - 0.995) = 200
            // samples, which keeps the sum from wandering off without bound.
            state = 0.995 * state + (double) x;
            x = (float) state;
            sum += state * state;
        }

        // Uses the rms measured over the whole signal, so the requested level holds for the full
        // length, while short stretches may lie above or below it.
        const auto scale = (float) (rms / std::sqrt (sum / (double) length));

        for (auto& x : s)
            x *= scale;

        return s;
    }

    // Mean power in dB over the half-open range from start to end, which must not be empty. An rms
    // of 0.01 reads as -40 dB, and the lower limit of 1e-20 makes pure silence read as -200 dB
    // instead of minus infinity.
    double levelDb (const Signal& s, int start, int end)
    {
        double sum = 0.0;

        for (int i = start; i < end; ++i)
            sum += (double) s[(size_t) i] * (double) s[(size_t) i];

        return 10.0 * std::log10 (std::max (1e-20, sum / (double) (end - start)));
    }

    // Mean windowed power spectrum of a signal, measured the way noise
    // learning does it: the denoiser's own window and FFT.
    std::vector<float> learnProfile (SpectralDenoiser& d, const Signal& s)
    {
        // The denoiser must be prepared and the signal must hold at least one full frame, or the
        // mean would divide by zero frames. Frames overlap by half: 192000 samples with a frame of
        // 1024 give 190976 / 512 + 1 = 374 frames, and a shorter rest at the end is left out.
        const auto n = (size_t) d.fftSize;
        std::vector<double> sum ((size_t) d.numBins, 0.0);
        // A real transform of n samples has n / 2 + 1 complex bins, stored as pairs of real and
        // imaginary parts, hence n + 2 floats.
        SimdFloats frame (n), bins (n + 2);
        int frames = 0;

        for (size_t start = 0; start + n <= s.size(); start += n / 2, ++frames)
        {
            for (size_t i = 0; i < n; ++i)
                frame[i] = s[start + i] * d.window[i];

            d.fft->forward (frame.data(), bins.data());

            // Summed in double and as power, not magnitude, so the profile is in the same unit as
            // the squared spectrum it is compared with.
            for (size_t k = 0; k < sum.size(); ++k)
                sum[k] += (double) (bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1]);
        }

        std::vector<float> profile (sum.size());

        for (size_t k = 0; k < sum.size(); ++k)
            profile[k] = (float) (sum[k] / frames);

        return profile;
    }

    // The engine's settings for learned noise at a floor in dB.
    void setLearnedFloors (SpectralDenoiser& d, float floorDb, float voiceFloorDb)
    {
        // The factor 0.05 is 1 / 20, so these are amplitude gains: -30 dB becomes about 0.0316.
        // The fixed minLsaGain below equals -15 dB, which is above the -30 dB floor the tests use.
        d.floorGain = std::pow (10.0f, 0.05f * floorDb);
        d.voiceFloorGain = std::pow (10.0f, 0.05f * voiceFloorDb);
        d.minLsaGain = 0.17782794f;
        d.noiseOverestimate = 1.2f;
    }

    // The live chain's settings.
    void setLiveTracking (SpectralDenoiser& d)
    {
        // Tests with these settings supply no noise profile, so the noise estimate has to come
        // from the signal itself. The floor of -12 dB is a gain of about 0.251, and minLsaGain at
        // -10 dB is about 0.316.
        d.adaptiveTracking = true;
        d.floorGain = std::pow (10.0f, -12.0f / 20.0f);
        d.minLsaGain = std::pow (10.0f, -10.0f / 20.0f);
        d.noiseOverestimate = 1.6f;
    }

    // Feeds the channels through process in place, going round the list of block sizes until the
    // signal ends. All channels must be as long as the first, and so must gains and voices when
    // given. The list must not be empty and needs positive sizes, or the position would never
    // advance.
    void processInBlocks (SpectralDenoiser& d, std::vector<Signal>& channels, const std::vector<int>& blockSizes,
                          const float* gains = nullptr, const float* voices = nullptr)
    {
        const int length = (int) channels[0].size();
        std::vector<float*> pointers (channels.size());
        int pos = 0;

        for (size_t b = 0; pos < length; ++b)
        {
            // The last block is cut to what is left. With sizes 1, 7, 300, 4096, 33 and 3849
            // samples, the fourth block shrinks from 4096 to 3541.
            const int n = std::min (blockSizes[b % blockSizes.size()], length - pos);

            for (size_t ch = 0; ch < channels.size(); ++ch)
                pointers[ch] = channels[ch].data() + pos;

            // Gains and voices move on with the audio, so entry i belongs to input sample i
            // whatever the block size.
            d.process (pointers.data(), (int) channels.size(), n,
                       gains != nullptr ? gains + pos : nullptr,
                       voices != nullptr ? voices + pos : nullptr);
            pos += n;
        }
    }

    void processMono (SpectralDenoiser& d, Signal& s, const float* gains = nullptr, const float* voices = nullptr)
    {
        // The signal is empty or unspecified from here until the processed channel is moved back,
        // so nothing in between may read s.
        std::vector<Signal> channels { std::move (s) };
        processInBlocks (d, channels, { 512 }, gains, voices);
        s = std::move (channels[0]);
    }
}

//==============================================================================
TEST (SpectralDenoiser, FrameSizeAndBandsFollowTheSampleRate)
{
    struct Case { double rate; int size; int low; int high; int bass; };
    // The expected bins stay near fixed frequencies while the frame grows with the rate. At 48000
    // Hz a bin is 46.875 Hz wide, so bins 6 and 85 lie at about 281 and 3984 Hz. At 8000 Hz a bin
    // is 7.8125 Hz wide, and bin 512, the last of 513, lies at 4000 Hz.
    const Case cases[] = {
        { 44100.0, 1024, 7, 93, 1 },      { 48000.0, 1024, 6, 85, 1 },
        { 50000.0, 1024, 6, 82, 1 },      { 88200.0, 2048, 7, 93, 1 },
        { 96000.0, 2048, 6, 85, 1 },      { 100000.0, 2048, 6, 82, 1 },
        { 176400.0, 4096, 7, 93, 1 },     { 192000.0, 4096, 6, 85, 1 },
        { 8000.0, 1024, 38, 512, 8 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        SpectralDenoiser d;
        d.prepare (c.rate, 2);
        EXPECT_EQ (d.fftSize, c.size);
        EXPECT_EQ (SpectralDenoiser::frameSizeForSampleRate (c.rate), c.size);
        EXPECT_EQ (d.getLatencySamples(), c.size);
        EXPECT_EQ (d.hopSize, c.size / 4);
        EXPECT_EQ (d.numBins, c.size / 2 + 1);
        EXPECT_EQ (1 << d.fftOrder, c.size);
        EXPECT_EQ (d.lowBin, c.low);
        EXPECT_EQ (d.highBin, c.high);
        EXPECT_EQ (d.bassBins, c.bass);
        EXPECT_EQ (d.inputFifo.size(), 2u);
        EXPECT_EQ (d.inputFifo[1].size(), (size_t) c.size);
        EXPECT_EQ (d.fft->getSize(), c.size);
    }
}

TEST (SpectralDenoiser, PrepareKeepsOnlyAProfileOfTheRightSize)
{
    SpectralDenoiser d;
    // At 48000 Hz the frame of 1024 gives 1024 / 2 + 1 = 513 bins, so this profile already has the
    // right size and must survive prepare.
    d.globalNoiseProfile.assign (513, 0.5f);
    d.prepare (48000.0, 1);
    EXPECT_EQ (d.globalNoiseProfile[100], 0.5f);

    // The frame doubles to 2048 and needs 1025 bins. The old profile no longer fits, so it must be
    // replaced by a tiny uniform value, not stretched or padded.
    d.prepare (96000.0, 1);
    ASSERT_EQ (d.globalNoiseProfile.size(), 1025u);
    EXPECT_EQ (d.globalNoiseProfile[100], 1e-12f);
}

TEST (SpectralDenoiser, LsaTableHoldsTheHalfExponentialIntegral)
{
    // exp(0.5 E1(v)) on a logarithmic grid from 1e-4 to 20; E1(v) = -Ei(-v).
    SpectralDenoiser d;
    d.prepare (48000.0, 1);
    ASSERT_EQ (d.lsaTable.size(), 512u);

    for (size_t i = 0; i < 512; ++i)
    {
        // The ratio of the grid's ends is 20 / 1e-4 = 2e5, so index 0 gives 1e-4 and index 511
        // gives 20. The table falls from about 75 at the low end to almost 1 at the high end,
        // which is why the tolerance is relative.
        const double v = 1e-4 * std::pow (2e5, (double) i / 511.0);
        const double expected = std::exp (-0.5 * std::expint (-v));
        ASSERT_NEAR (d.lsaTable[i], expected, 2e-6 * expected) << "v " << v;
    }
}

TEST (SpectralDenoiser, DisabledIsAPureDelayOfOneFrame)
{
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        SpectralDenoiser d;
        d.prepare (rate, 2);
        d.enabled = false;
        const int n = d.fftSize;

        // The odd extra 777 samples make the signal end within a frame and a hop, so the delay is
        // also checked away from frame boundaries.
        const int length = 3 * n + 777;
        std::vector<Signal> channels { whiteNoise (length, 0.3f, 1), fixtures::sine (rate, 440.0, 0.5f, length) };
        // Processing overwrites the channels, so the comparison needs its own copy of the input.
        const auto original = channels;
        processInBlocks (d, channels, { 1, 7, 300, 4096, 33 });

        for (size_t ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < n; ++i)   // silent up to the transform's rounding
                ASSERT_LT (std::abs (channels[ch][(size_t) i]), 1e-6f) << "sample " << i;

            for (int i = n; i < length; ++i)
                ASSERT_NEAR (channels[ch][(size_t) i], original[ch][(size_t) (i - n)], 2e-6f) << "sample " << i;
        }
    }
}

TEST (SpectralDenoiser, DigitalSilenceStaysSilentInEveryMode)
{
    for (bool adaptive : { false, true })
    {
        SpectralDenoiser d;
        d.prepare (48000.0, 1);
        setLearnedFloors (d, -30.0f, -20.0f);
        d.adaptiveTracking = adaptive;
        // A nonzero profile over zero input makes the gain calculation meet a signal power of
        // exactly zero in each bin. A NaN from that, or any added residue, would fail the exact
        // comparison below.
        std::fill (d.globalNoiseProfile.begin(), d.globalNoiseProfile.end(), 0.01f);

        Signal s (20000, 0.0f);
        processMono (d, s);

        for (float x : s)
            ASSERT_EQ (x, 0.0f);
    }
}

TEST (SpectralDenoiser, OutputDoesNotDependOnBlockSizes)
{
    const double rate = 48000.0;
    const int length = 30000;

    // The three segments cover 24000 of the 30000 samples, so the run also reads past the end of
    // the timeline. The levels differ by segment, which would expose a position counted wrongly
    // across blocks.
    NoiseProfileTimeline timeline;
    timeline.numBins = 513;
    timeline.numSegments = 3;
    timeline.segmentLength = 8000;
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 513; ++k)
            timeline.power.push_back (0.002f * (float) (s + 1));

    Signal gains ((size_t) length), voices ((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        // A ramp and a switching voice value, -1 for no value and 0.7 in turn, make a side input
        // read at the wrong offset change the output.
        gains[(size_t) i] = 0.5f + 0.5f * (float) i / (float) length;
        voices[(size_t) i] = (i / 5000) % 2 == 0 ? -1.0f : 0.7f;
    }

    for (bool adaptive : { false, true })
    {
        SCOPED_TRACE (adaptive);
        std::vector<Signal> reference;

        // The first entry processes everything in one call and becomes the reference for the other
        // two. Single samples, and sizes just below, equal to and far below the 1024 frame, put
        // block edges at many places within a hop.
        for (const std::vector<int>& blocks : { std::vector<int> { length }, { 1 }, { 255, 1, 1024, 17 } })
        {
            SpectralDenoiser d;
            d.prepare (rate, 2);
            setLearnedFloors (d, -30.0f, -20.0f);
            d.adaptiveTracking = adaptive;
            // The denoiser gets a pointer, so the timeline is declared outside the loops and
            // outlives each denoiser that uses it.
            d.noiseProfile = &timeline;

            auto a = whiteNoise (length, 0.05f, 7), b = fixtures::sine (rate, 1000.0, 0.3f, length);
            for (int i = 0; i < length; ++i)
                a[(size_t) i] += b[(size_t) i];

            std::vector<Signal> channels { a, b };
            processInBlocks (d, channels, blocks, gains.data(), voices.data());

            if (reference.empty())
                reference = channels;
            else
                for (size_t ch = 0; ch < 2; ++ch)
                    ASSERT_EQ (0, std::memcmp (reference[ch].data(), channels[ch].data(), sizeof (float) * (size_t) length));
        }
    }
}

// The first step's power per frame and bin: that of the channels' mean
// spectrum, the parts summed channel by channel, scaled, squared and added.
TEST (SpectralDenoiser, AnalysedPowerIsThatOfTheChannelsMeanSpectrum)
{
    for (int channels : { 1, 2, 3 })
    {
        SCOPED_TRACE (channels);
        SpectralDenoiser denoiser;
        denoiser.prepare (48000.0, channels);
        SpectralDenoiser::Frames frames;
        // Room for the frames of one block of up to 4096 samples, the length passed to analyse
        // below.
        frames.allocate (denoiser, 4096);

        std::vector<Signal> input;
        std::vector<const float*> pointers;
        // Each channel has its own seed and level, so leaving one out or weighting it differently
        // would change the mean.
        for (int ch = 0; ch < channels; ++ch)
            input.push_back (whiteNoise (4096, 0.1f + 0.2f * (float) ch, 40 + ch));
        for (const auto& x : input)
            pointers.push_back (x.data());

        denoiser.analyse (pointers.data(), channels, 4096, nullptr, nullptr, frames);
        ASSERT_GT (frames.count, 0);
        const float scale = 1.0f / (float) channels;

        for (int k = 0; k < frames.count; ++k)
        {
            for (int b = 0; b < denoiser.numBins; ++b)
            {
                float re = 0.0f, im = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                {
                    re += frames.spectrum (k, ch)[2 * b];
                    im += frames.spectrum (k, ch)[2 * b + 1];
                }
                re *= scale;
                im *= scale;
                // Rows of power are gainsStride apart, which need not equal numBins. The
                // comparison is exact, so the additions, the scaling and the squaring above must
                // keep this order: changing it could alter the rounding.
                ASSERT_EQ (frames.power[(size_t) k * denoiser.gainsStride + (size_t) b], re * re + im * im)
                    << "frame " << k << ", bin " << b;
            }
        }
    }
}

TEST (SpectralDenoiser, ItsThreeStepsAsPipelineStagesGiveWhatProcessGives)
{
    // The engine's way: each step a stage of its own, working on different
    // blocks at once, with the frames' transforms shared among helpers.
    const double rate = 48000.0;
    // The block length is no multiple of the hop of 256, so blocks end within hops. The signal
    // splits into 14 blocks, the last with 40000 - 13 * 3001 = 987 samples.
    const int length = 40000, block = 3001;
    Signal gains ((size_t) length), voices ((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        gains[(size_t) i] = 0.5f + 0.5f * (float) i / (float) length;
        voices[(size_t) i] = (i / 6000) % 2 == 0 ? 0.0f : 0.9f;
    }

    struct Case { int channels; bool adaptive; int helpers; };
    // Zero helpers covers running without extra threads, and the adaptive cases cover the state
    // that computeGains carries from block to block.
    for (const auto& c : { Case { 1, false, 0 }, Case { 2, false, 3 }, Case { 3, true, 2 }, Case { 2, true, 0 } })
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, adaptive " << c.adaptive << ", " << c.helpers << " helpers");

        const auto input = [&]
        {
            std::vector<Signal> channels;
            for (int ch = 0; ch < c.channels; ++ch)
            {
                auto x = whiteNoise (length, 0.02f, (unsigned) (3 + ch));
                const auto tone = fixtures::sine (rate, 440.0 * (ch + 1), 0.3f, length);
                // The tone is on for 8000 samples and off for 8000, so the gains keep changing and
                // a block handled with the wrong state would show.
                for (int i = 0; i < length; ++i)
                    x[(size_t) i] += (i / 8000) % 2 == 0 ? tone[(size_t) i] : 0.0f;
                channels.push_back (x);
            }
            return channels;
        }();

        // Both denoisers go through the same setup, so a difference in the output can only come
        // from the way the steps are run.
        const auto setUp = [&] (SpectralDenoiser& d)
        {
            d.prepare (rate, c.channels);
            setLearnedFloors (d, -30.0f, -20.0f);
            d.adaptiveTracking = c.adaptive;
            d.globalNoiseProfile.assign ((size_t) d.numBins, 0.3f);
        };

        SpectralDenoiser whole;
        setUp (whole);
        auto expected = input;
        processInBlocks (whole, expected, { block }, gains.data(), voices.data());

        SpectralDenoiser stepped;
        setUp (stepped);
        auto actual = input;
        WorkerPool workers (c.helpers);
        // A slot's Frames carries one block from analysis through gains to synthesis, so the
        // pipeline needs as many of them as it has slots.
        const int numSlots = WorkerPool::slotsFor (3);
        std::vector<SpectralDenoiser::Frames> frames ((size_t) numSlots);
        for (auto& f : frames)
            f.allocate (stepped, block);

        // Builds the channel pointers for block b afresh on each call, so stages working on
        // different blocks share no pointer list. The temporary vector lives until the call it is
        // passed to returns.
        const auto pointers = [&] (int64_t b)
        {
            std::vector<float*> p;
            for (auto& channel : actual)
                p.push_back (channel.data() + b * block);
            return p;
        };
        const auto lengthOf = [&] (int64_t b) { return (int) std::min<int64_t> (block, length - b * block); };

        // The block count is rounded up: (40000 + 3000) / 3001 = 14. A block's samples are read by
        // the first stage and overwritten in place by the last, so its frames must hold all that
        // the later stages need.
        ASSERT_TRUE (workers.runPipeline ((length + block - 1) / block, numSlots, {
            [&] (int64_t b, int slot)
            {
                stepped.analyse (pointers (b).data(), c.channels, lengthOf (b), gains.data() + b * block,
                                 voices.data() + b * block, frames[(size_t) slot], &workers);
                return true;
            },
            [&] (int64_t, int slot) { stepped.computeGains (frames[(size_t) slot]); return true; },
            [&] (int64_t b, int slot) { stepped.synthesise (frames[(size_t) slot], pointers (b).data(), &workers); return true; },
        }));

        // Bitwise comparison: splitting the work into stages and threads may not change even the
        // rounding.
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ (0, std::memcmp (expected[(size_t) ch].data(), actual[(size_t) ch].data(), sizeof (float) * (size_t) length)) << ch;
    }
}

//==============================================================================
TEST (SpectralDenoiser, LearnedNoiseIsCutToTheFloor)
{
    // Stationary noise with its own learned profile: the gains settle at the
    // floor of -30 dB. A gain the caller applied ahead of the denoiser
    // (reported through gainBefore) scales the learned profile with it.
    struct Case { const char* name; bool red; float gainAhead; };
    const Case cases[] = { { "white", false, 1.0f }, { "red", true, 1.0f }, { "white, -12 dB ahead", false, 0.25f } };
    const double rate = 48000.0;
    const int length = 4 * 48000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectralDenoiser d;
        d.prepare (rate, 1);
        setLearnedFloors (d, -30.0f, -20.0f);

        const auto noise = c.red ? redNoise (length, 0.01f, 3) : whiteNoise (length, 0.01f, 3);
        // Learned from the noise before gainAhead is applied, so in the third case the profile is
        // 12 dB too high until the denoiser scales it by the reported gain.
        d.globalNoiseProfile = learnProfile (d, noise);

        Signal s = noise;
        for (auto& x : s)
            x *= c.gainAhead;

        const Signal gains ((size_t) length, c.gainAhead);
        const auto input = s;
        processMono (d, s, gains.data());

        const int n = d.fftSize;
        // The first second of output is skipped while the gains settle. Output sample 48000
        // matches input sample 48000 - n, so both ranges cover the same stretch of noise.
        const double reduction = levelDb (input, 48000 - n, length - n) - levelDb (s, 48000, length);
        EXPECT_GE (reduction, 27.0);
        EXPECT_LE (reduction, 33.0);
    }
}

TEST (SpectralDenoiser, LearnedNoiseFromTheFirstSampleIsCutLikeLaterNoise)
{
    // Steady noise from the very first sample: the opening comes out at the
    // level the same noise has half a second later, with no burst while the
    // gains settle, whatever gain and voice value the first samples carry.
    struct Case { float gainAhead; float voice; };
    // Gains of 4 and 0.25 are 12 dB up and down, and the voice values cover no value, no voice and
    // full voice.
    const Case cases[] = { { 1.0f, -1.0f }, { 4.0f, -1.0f }, { 0.25f, 0.0f }, { 4.0f, 1.0f } };
    const int length = 48000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.gainAhead) + " ahead, voice " + juce::String (c.voice));
        SpectralDenoiser d;
        d.prepare (48000.0, 1);
        setLearnedFloors (d, -30.0f, -18.0f);

        const auto noise = whiteNoise (length, 0.01f, 5);
        // The profile describes the noise at unit gain, so the opening frames are only judged
        // rightly if the gain reported for them is already taken into account.
        d.globalNoiseProfile = learnProfile (d, noise);

        Signal s = noise;
        for (auto& x : s)
            x *= c.gainAhead;

        const Signal gains ((size_t) length, c.gainAhead), voices ((size_t) length, c.voice);
        processMono (d, s, gains.data(), voices.data());

        // output sample k + fftSize is input sample k
        const int n = d.fftSize, hop = d.hopSize;
        const double later = levelDb (s, n + 24000, length);
        // Starts at the lowest value levelDb can return, so the first hop measured replaces it
        // unless it is silent too.
        double loudest = -200.0;
        // Looks at single hops in the first 0.1 s, 18 windows of 256 samples, because a short
        // burst would vanish in an average over the whole stretch.
        for (int at = n; at + hop <= n + 4800; at += hop)
            loudest = std::max (loudest, levelDb (s, at, at + hop));

        EXPECT_LE (loudest, later + 3.0);
    }
}

TEST (SpectralDenoiser, VoiceMapMovesTheFloor)
{
    // -1 (no value) uses the plain floor, 1 the in-voice floor, 0.5 their
    // geometric mean.
    struct Case { float voice; double expectedDb; };
    // In dB the geometric mean is the midpoint: gains of 0.0316 and 0.1259 give 0.0631, which is
    // -24 dB. The levels are 6 dB apart, so the tolerance of 2.5 dB cannot confuse one with its
    // neighbour.
    const Case cases[] = { { -1.0f, 30.0 }, { 0.0f, 30.0 }, { 0.5f, 24.0 }, { 1.0f, 18.0 } };
    const int length = 3 * 48000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.voice);
        SpectralDenoiser d;
        d.prepare (48000.0, 1);
        setLearnedFloors (d, -30.0f, -18.0f);

        auto s = whiteNoise (length, 0.01f, 11);
        d.globalNoiseProfile = learnProfile (d, s);
        const auto input = s;
        const Signal voices ((size_t) length, c.voice);
        processMono (d, s, nullptr, voices.data());

        const double reduction = levelDb (input, 24000, length - d.fftSize) - levelDb (s, 24000 + d.fftSize, length);
        EXPECT_NEAR (reduction, c.expectedDb, 2.5);
    }
}

TEST (SpectralDenoiser, ToneAboveLearnedNoiseKeepsItsLevel)
{
    const double rate = 48000.0;
    const int length = 3 * 48000;
    const float noiseRms = 0.005f;

    SpectralDenoiser d;
    d.prepare (rate, 1);
    setLearnedFloors (d, -30.0f, -20.0f);

    const auto noise = whiteNoise (length, noiseRms, 5);
    // Learned from the noise alone, so the tone is not part of the profile and stands out against
    // it.
    d.globalNoiseProfile = learnProfile (d, noise);

    // 20 dB above the noise: rms 10 times the noise's.
    const auto tone = fixtures::sine (rate, 1000.0, 10.0f * noiseRms * std::sqrt (2.0f), length);
    Signal s ((size_t) length);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = tone[i] + noise[i];

    processMono (d, s);

    // Measure the tone alone: project the output onto the delayed tone.
    const int n = d.fftSize;
    // The ratio dot / norm is the gain at which the tone appears in the output. Leftover noise
    // hardly correlates with the tone and so adds little, which allows a tolerance as tight as 0.1
    // dB, about 1.2 percent in amplitude.
    double dot = 0.0, norm = 0.0;
    for (int i = 48000; i < length; ++i)
    {
        dot += (double) s[(size_t) i] * tone[(size_t) (i - n)];
        norm += (double) tone[(size_t) (i - n)] * tone[(size_t) (i - n)];
    }

    EXPECT_NEAR (20.0 * std::log10 (dot / norm), 0.0, 0.1);
}

//==============================================================================
namespace
{
    // Reduction of steady noise over the second after `start` (input samples).
    double adaptiveReductionDb (const Signal& input, const Signal& output, int start, int delay)
    {
        // The output range is moved later by the denoiser's delay, so both levels describe the
        // same second of noise. The output must reach at least start + delay + 48000 samples.
        return levelDb (input, start, start + 48000) - levelDb (output, start + delay, start + delay + 48000);
    }
}

TEST (SpectralDenoiser, AdaptiveTrackingReducesSteadyNoiseWithinASecond)
{
    // The second case starts the stream with two seconds of digital silence
    // (a stopped host transport); the third stops it for two seconds in the
    // middle. Either way the noise must be reduced within a second of its
    // (re)appearance.
    struct Case { const char* name; int silenceStart; int silenceEnd; int noiseOnset; };
    const Case cases[] = {
        { "noise from the start", 0, 0, 0 },
        { "after two seconds of zeros", 0, 96000, 96000 },
        { "zeros in the middle", 96000, 192000, 192000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The last measured second ends a denoiser delay after the third
        // second of noise, so the stream runs one extra second.
        const int length = c.noiseOnset + 4 * 48000;
        auto s = whiteNoise (length, 0.01f, 9);
        // In the first case both ends are 0, so the range is empty and the noise is left whole.
        std::fill (s.begin() + c.silenceStart, s.begin() + c.silenceEnd, 0.0f);

        SpectralDenoiser d;
        d.prepare (48000.0, 1);
        setLiveTracking (d);
        const auto input = s;
        processMono (d, s);

        // Within a second of the onset, and still a second later.
        EXPECT_GE (adaptiveReductionDb (input, s, c.noiseOnset + 48000, d.fftSize), 5.0);
        EXPECT_GE (adaptiveReductionDb (input, s, c.noiseOnset + 2 * 48000 - 1, d.fftSize), 5.0);
    }
}

TEST (SpectralDenoiser, AdaptiveTrackingKeepsSpeechLikeBursts)
{
    // A tone that comes and goes over steady noise: the tracker follows the
    // noise between bursts, so the tone passes at its level.
    const int length = 4 * 48000;
    auto noise = whiteNoise (length, 0.005f, 21);
    auto tone = fixtures::sine (48000.0, 700.0, 0.1f, length);

    // Half seconds with an even index are muted, so the stream opens with noise alone and the tone
    // sounds in the second, fourth, sixth and eighth.
    for (int i = 0; i < length; ++i)
        if ((i / 24000) % 2 == 0)
            tone[(size_t) i] = 0.0f;

    Signal s ((size_t) length);
    for (int i = 0; i < length; ++i)
        s[(size_t) i] = noise[(size_t) i] + tone[(size_t) i];

    SpectralDenoiser d;
    d.prepare (48000.0, 1);
    setLiveTracking (d);
    processMono (d, s);

    // The last burst, away from its edges.
    const int start = 3 * 24000 + 6000, end = 4 * 24000 - 6000, n = d.fftSize;
    Signal out (s.begin() + start + n, s.begin() + end + n), ref (tone.begin() + start, tone.begin() + end);
    // The noise lies about 23 dB under the tone and adds only about 0.02 dB to the level, so the
    // clean tone can serve as the reference for the mixed output.
    EXPECT_NEAR (levelDb (out, 0, (int) out.size()), levelDb (ref, 0, (int) ref.size()), 0.5);
}

//==============================================================================
TEST (NoiseProfileTimeline, ReadsLinearlyBetweenSegmentMiddles)
{
    NoiseProfileTimeline t;
    t.numBins = 2;
    t.numSegments = 3;
    t.segmentLength = 100;
    // Stored segment by segment with the bins of one segment side by side: bin 0 reads 1, 3, 5 and
    // bin 1 reads 10, 30, 50.
    t.power = { 1.0f, 10.0f, 3.0f, 30.0f, 5.0f, 50.0f };

    struct Case { double time; float bin0; };
    // Segments of 100 samples have their middles at 50, 150 and 250. Time 225 is three quarters of
    // the way from the second to the third, so bin 0 reads 3 + 0.75 * 2 = 4.5.
    const Case cases[] = {
        { 0.0, 1.0f },       // before the first middle: held
        { 50.0, 1.0f },      // first middle
        { 100.0, 2.0f },     // halfway between the first two middles
        { 150.0, 3.0f },
        { 225.0, 4.5f },
        { 250.0, 5.0f },     // last middle
        { 1.0e9, 5.0f },     // far past the end: held
        { -300.0, 1.0f },
    };

    float out[2];
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.time);
        t.readAt (c.time, out);
        EXPECT_FLOAT_EQ (out[0], c.bin0);
        EXPECT_FLOAT_EQ (out[1], 10.0f * c.bin0);
    }

    // A timeline fits only a denoiser with the same number of bins, and an empty one fits nothing,
    // not even a bin count of 0.
    EXPECT_TRUE (t.fits (2));
    EXPECT_FALSE (t.fits (513));
    EXPECT_FALSE (NoiseProfileTimeline().fits (0));
}

TEST (SpectralDenoiser, FollowsTheTimelineAtTheFrameCentre)
{
    // Two segments over steady noise: the first learned 30 dB too low (the
    // noise then looks like signal and passes), the second learned right
    // (the noise is cut to the floor). The profile is read at each frame's
    // centre, held flat before the first segment's middle and after the last.
    const int length = 4 * 48000;
    auto quiet = whiteNoise (length, 0.01f, 13);

    // The timeline needs the bin count and a profile before the tested denoiser exists. A second
    // one prepared at the same rate has the same frame size, so its profile fits.
    SpectralDenoiser probe;
    probe.prepare (48000.0, 1);
    const auto quietProfile = learnProfile (probe, quiet);

    NoiseProfileTimeline timeline;
    timeline.numBins = probe.numBins;
    timeline.numSegments = 2;
    timeline.segmentLength = length / 2;
    // The outer loop runs over the segments, which gives the segment by segment order the timeline
    // expects. Profiles hold power, so a factor of 0.001 is 30 dB.
    for (float scale : { 0.001f, 1.0f })          // first segment: 30 dB under the real noise
        for (float p : quietProfile)
            timeline.power.push_back (p * scale);

    SpectralDenoiser d;
    d.prepare (48000.0, 1);
    setLearnedFloors (d, -30.0f, -20.0f);
    d.noiseProfile = &timeline;
    auto s = quiet;
    processMono (d, s);

    const int n = d.fftSize;
    // The segment middles lie at samples 48000 and 144000. The first half second is well before
    // the first middle, so only the low profile applies there.
    EXPECT_LT (levelDb (quiet, 0, 24000) - levelDb (s, n, n + 24000), 3.0);
    // From sample 144000 on the second profile is held unmixed, so the full cut of about 30 dB is
    // due.
    EXPECT_GT (levelDb (quiet, 3 * 48000, length - n) - levelDb (s, 3 * 48000 + n, length), 27.0);
}
