/*
 * Checks the tube brightness effect both from its prepared filter coefficients and from the
 * samples it puts out. Two helpers supply the numbers: one measures how strong a single tone is in
 * a rendered signal, the other works out a filter's gain from its coefficients, so a rendered
 * level can be compared with the filter that should have caused it. The remaining tests compare
 * whole renders bit for bit, across block sizes, channel groupings and repeated preparation. Those
 * exact comparisons hold only while each channel's filter memory and envelope carry over between
 * blocks and are cleared by prepare.
 */
#include "engine/TubeBrightness.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace
{
using namespace enginetest;

// Amplitude of the component at frequency over samples from..end (a whole
// number of its cycles).
double amplitudeAt (const std::vector<float>& v, double sampleRate, double frequency, size_t from)
{
    // Correlates the signal with a rotating phasor at the wanted frequency. Over whole cycles,
    // other tones that also complete whole cycles cancel out; a partial cycle would leak them into
    // the sum. The magnitude drops the phase, and the factor 2 below restores the half of a real
    // sine that sits at the negative frequency.
    std::complex<double> sum;

    for (size_t i = from; i < v.size(); ++i)
        sum += (double) v[i] * std::polar (1.0, -2.0 * M_PI * frequency * (double) i / sampleRate);

    return 2.0 * std::abs (sum) / (double) (v.size() - from);
}

double responseDb (const TubeBrightness::Biquad& s, double frequency, double sampleRate)
{
    // Holds z to the power -1 on the unit circle, so the b and a terms multiply it directly. The
    // leading 1.0 in the denominator means the coefficients must already be divided by a0.
    const auto z = std::polar (1.0, -2.0 * M_PI * frequency / sampleRate);
    return 20.0 * std::log10 (std::abs ((s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z)));
}

double dbOf (double gain) { return 20.0 * std::log10 (gain); }
} // namespace

TEST (TubeBrightness, PreparedConstants)
{
    // The expected values follow the rate. The decays match exp (-1 / (0.08 * rate)), an 80 ms
    // time constant: at 8000 Hz that is exp (-1 / 640) = 0.99843872. The low-pass corner is 0.22
    // of the rate up to 10 kHz (0.22 * 44100 = 9702), the shelf corner 0.4 of the rate up to 5 kHz
    // (0.4 * 8000 = 3200).
    const struct
    {
        double sampleRate;
        float envelopeDecay;
        double lowPassCornerHz, shelfCornerHz;
    } cases[] {
        { 48000.0, 0.99973965f, 10000.0, 5000.0 },
        { 44100.0, 0.99971658f, 9702.0, 5000.0 },
        { 96000.0, 0.99986982f, 10000.0, 5000.0 },
        { 11025.0, 0.99886692f, 2425.5, 4410.0 },
        { 8000.0, 0.99843872f, 1760.0, 3200.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sampleRate);
        TubeBrightness tube;
        tube.prepare (c.sampleRate, 2);

        EXPECT_FLOAT_EQ (tube.envelopeDecay, c.envelopeDecay);
        EXPECT_FLOAT_EQ (tube.outputGain, 0.99197334f);
        // Must stop the test on failure, because the second channel's state is read next. Looking
        // at the second one shows that prepare sets up more than the first channel.
        ASSERT_EQ (tube.channelStates.size(), 2u);

        // A Q of 1 / 1.4142 puts the low-pass 3 dB down at its corner; the
        // shelf is halfway up (0.6 dB) at its corner and full above.
        const auto& state = tube.channelStates[1];
        EXPECT_NEAR (responseDb (state.bandLowPass, c.lowPassCornerHz, c.sampleRate), dbOf (1.0 / 1.4142), 1.0e-3);
        EXPECT_NEAR (responseDb (state.bandHighPass, 2000.0, c.sampleRate), dbOf (1.0 / 1.4142), 1.0e-3);
        EXPECT_NEAR (responseDb (state.harmonicHighPassB, 3000.0, c.sampleRate), dbOf (1.0 / 1.4142), 1.0e-3);
        EXPECT_NEAR (responseDb (state.shelf, c.shelfCornerHz, c.sampleRate), 0.6, 1.0e-3);
        EXPECT_NEAR (responseDb (state.shelf, 20.0, c.sampleRate), 0.0, 1.0e-3);
        EXPECT_NEAR (responseDb (state.shelf, 0.5 * c.sampleRate, c.sampleRate), 1.2, 0.1);
    }
}

TEST (TubeBrightness, ResponseToSteadyTones)
{
    const double rate = 48000.0;
    const int length = 48000;
    const size_t settled = 24000;   // a whole number of cycles of every tone below

    // 200 Hz: only the trim.
    {
        TubeBrightness tube;
        tube.prepare (rate, 1);
        Signal signal { sine (rate, 200.0, 0.5, length) };
        runInBlocks (tube, signal, 1024);
        EXPECT_NEAR (dbOf (amplitudeAt (signal[0], rate, 200.0, settled) / 0.5), -0.07, 0.01);
        // The bound is 80 dB under the input tone, so at 200 Hz the effect may add practically no
        // second harmonic.
        EXPECT_LT (amplitudeAt (signal[0], rate, 400.0, settled), 0.5 * 1.0e-4);
    }

    // 4 kHz: partly up the shelf, with a second harmonic about 19 dB under
    // the tone.
    {
        TubeBrightness tube;
        tube.prepare (rate, 1);
        Signal signal { sine (rate, 4000.0, 0.5, length) };
        runInBlocks (tube, signal, 1024);
        const double fundamental = amplitudeAt (signal[0], rate, 4000.0, settled);
        const double second = amplitudeAt (signal[0], rate, 8000.0, settled);
        // Taken from the filter actually prepared, so the check on the fundamental ties the render
        // to its own coefficients: about 0.33 dB of shelf less 0.07 dB of trim gives 0.26 dB.
        const double shelfDb = responseDb (tube.channelStates[0].shelf, 4000.0, rate);
        EXPECT_NEAR (shelfDb, 0.33, 0.02);
        EXPECT_NEAR (dbOf (fundamental / 0.5), shelfDb - 0.07, 0.02);
        EXPECT_NEAR (dbOf (second / fundamental), -19.0, 1.0);
    }

    // 15 kHz: the full shelf less the trim, about 1.13 dB up.
    {
        TubeBrightness tube;
        tube.prepare (rate, 1);
        Signal signal { sine (rate, 15000.0, 0.5, length) };
        runInBlocks (tube, signal, 1024);
        EXPECT_NEAR (dbOf (amplitudeAt (signal[0], rate, 15000.0, settled) / 0.5), 1.13, 0.03);
    }
}

TEST (TubeBrightness, SilenceGivesSilence)
{
    TubeBrightness tube;
    tube.prepare (44100.0, 2);
    Signal signal (2, std::vector<float> (10000, 0.0f));
    runInBlocks (tube, signal, 512);

    for (const auto& channel : signal)
        for (float x : channel)
            ASSERT_EQ (x, 0.0f);

    // Exact zero, not merely small: any offset added to the envelope would show here even if the
    // output stayed silent.
    EXPECT_EQ (tube.channelStates[0].envelope, 0.0f);
}

TEST (TubeBrightness, BlockSizeDoesNotChangeTheOutput)
{
    const Signal input { noise (20000, 0.8f, 1), sine (48000.0, 5100.0, 0.6, 20000) };
    const auto outputs = outputsForBlockSizes<TubeBrightness> (input, [] (TubeBrightness& tube) { tube.prepare (48000.0, 2); });

    // Without this, an effect that did nothing would pass the two equalities below.
    EXPECT_NE (outputs[0], input);
    EXPECT_EQ (outputs[0], outputs[1]);
    EXPECT_EQ (outputs[0], outputs[2]);
}

// Channels processed two at a time must each come out exactly as when
// processed on their own, over several blocks, at odd channel counts too.
TEST (TubeBrightness, ChannelPairsGiveWhatEachChannelGivesAlone)
{
    // The odd count leaves a last channel without a partner, the even ones fill every pair.
    const struct
    {
        double sampleRate;
        int channels;
    } cases[] { { 44100.0, 2 }, { 48000.0, 3 }, { 96000.0, 4 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sampleRate);
        Signal together;

        for (int ch = 0; ch < c.channels; ++ch)
        {
            auto samples = ch % 2 == 0 ? noise (9000, 0.9f, (unsigned) (20 + ch))
                                       : sine (c.sampleRate, 2500.0 + 900.0 * ch, 0.7, 9000);
            // Each channel falls silent at its own time and all resume at 5000: channel 0 is
            // silent from 3000, channel 1 from 3500. Partners therefore differ in level and
            // envelope inside one block. The range stays valid up to channel 4, where it is empty;
            // more channels need other numbers.
            std::fill (samples.begin() + 3000 + 500 * ch, samples.begin() + 5000, 0.0f);
            together.push_back (std::move (samples));
        }

        // Copied before processing, since both renders work in place and must start from the same
        // samples.
        auto alone = together;
        TubeBrightness pairs, single;
        pairs.prepare (c.sampleRate, c.channels);
        single.prepare (c.sampleRate, c.channels);
        runInBlocks (pairs, together, 1000);

        // Uses the same 1000-sample blocks as the paired render, but takes each channel through to
        // its end before the next one starts. State shared between channels would make the results
        // differ.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int start = 0; start < 9000; start += 1000)
                single.process (ch, alone[(size_t) ch].data() + start, 1000);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            EXPECT_EQ (together[(size_t) ch], alone[(size_t) ch]) << "channel " << ch;
            EXPECT_EQ (pairs.channelStates[(size_t) ch].envelope, single.channelStates[(size_t) ch].envelope);
        }
    }
}

TEST (TubeBrightness, PrepareStartsAgainFromSilence)
{
    TubeBrightness used, fresh;
    used.prepare (48000.0, 2);
    fresh.prepare (48000.0, 2);

    Signal loud { noise (5000, 1.0f, 3), noise (5000, 1.0f, 4) };
    runInBlocks (used, loud, 5000);
    // Proves that the loud pass left something behind; otherwise the zero checks after the second
    // prepare would show nothing.
    EXPECT_NE (used.channelStates[0].envelope, 0.0f);
    used.prepare (48000.0, 2);
    EXPECT_EQ (used.channelStates[0].envelope, 0.0f);
    EXPECT_EQ (used.channelStates[1].shelf.z1, 0.0);

    // b copies a before either is rendered, so both instances get identical input and any leftover
    // in the used one breaks the exact equality.
    Signal a { noise (3000, 0.5f, 5), noise (3000, 0.5f, 6) }, b = a;
    runInBlocks (used, a, 3000);
    runInBlocks (fresh, b, 3000);
    EXPECT_EQ (a, b);
}

TEST (TubeBrightness, ChannelsBeyondThePreparedOnesAreUntouched)
{
    TubeBrightness tube;
    tube.prepare (48000.0, 1);
    Signal signal { noise (2000, 0.5f, 8), noise (2000, 0.5f, 9) };
    const auto input = signal;
    runInBlocks (tube, signal, 512);

    EXPECT_NE (signal[0], input[0]);
    EXPECT_EQ (signal[1], input[1]);
}

TEST (TubeBrightness, StaysBoundedOnNoiseAtTheLowestAndHighestRates)
{
    for (double rate : { 8000.0, 10000.0, 384000.0 })
    {
        SCOPED_TRACE (rate);
        TubeBrightness tube;
        tube.prepare (rate, 1);
        auto samples = noise ((int) rate, 1.0f, 1);
        float* channels[] { samples.data() };
        tube.process (channels, 1, (int) samples.size());

        float peak = 0.0f;
        for (float x : samples)
        {
            // Has to come before the peak: std::max (peak, NaN) keeps the old peak, so a NaN would
            // pass the bound below unnoticed.
            ASSERT_TRUE (std::isfinite (x));
            peak = std::max (peak, std::abs (x));
        }

        EXPECT_LT (peak, 4.0f);
    }
}
