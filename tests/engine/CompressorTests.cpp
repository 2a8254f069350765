/*
 * Tests the compressor from its gain formula up to whole signals: the soft-knee curve, the values
 * that prepare sets, the levels of settled and released tones, and bit-for-bit agreement across
 * block sizes and with a plainly written model. The tests read and set its public fields directly.
 * Tests on levels allow a tolerance, while those that use memcmp allow none, so there even a
 * change in the order of float operations can matter.
 */
#include "engine/Compressor.h"
#include "engine/DspMath.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
    // The rate is fixed at 48 kHz, whatever rate the compressor is prepared for. The phase is
    // computed in double from the index, so no error builds up along the signal.
    std::vector<float> sine (int length, double frequency, float amplitude)
    {
        std::vector<float> s ((size_t) length);

        for (int i = 0; i < length; ++i)
            s[(size_t) i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / 48000.0);

        return s;
    }

    // Averages the squares over start up to but not including end, so the range must not be empty.
    // A sine of amplitude 1 reads about -3 dB.
    double rmsDb (const std::vector<float>& s, int start, int end)
    {
        double sum = 0.0;

        for (int i = start; i < end; ++i)
            sum += (double) s[(size_t) i] * s[(size_t) i];

        return 10.0 * std::log10 (sum / (double) (end - start));
    }

    // Inverse of rmsDb for a sine, whose RMS is its amplitude divided by the square root of 2: -6
    // dB needs an amplitude of about 0.71.
    float amplitudeForRmsDb (double db)
    {
        return (float) (std::sqrt (2.0) * std::pow (10.0, db / 20.0));
    }

    void processMono (Compressor& c, std::vector<float>& s)
    {
        float* p = s.data();
        c.process (&p, 1, (int) s.size());
    }

    // The compressor's rule written plainly, one sample at a time on the
    // public state: the detector, a control step every 8 samples, then the
    // ramp towards the target that stops there.
    void compressPlainly (Compressor c, std::vector<std::vector<float>>& channels)
    {
        // The compressor arrives by value, so this run leaves the caller's state untouched for the
        // real one. It must be prepared already.
        for (size_t i = 0; i < channels[0].size(); ++i)
        {
            float detector = 0.0f;
            for (const auto& channel : channels)
                detector += channel[i] * channel[i];
            // The mean over the channels drives a single gain, so the balance between channels is
            // kept.
            detector *= 1.0f / (float) channels.size();

            c.meanSquare += (detector - c.meanSquare) * c.msCoefficient;

            // The count carries on from the state passed in. After prepare it starts at 0, so the
            // first control step falls on the eighth sample.
            if (++c.counter >= 8)
            {
                c.counter = 0;
                const float reductionDb = c.computeReductionDb (powerToDb (c.meanSquare));
                // A rising reduction uses the attack coefficient and a falling one the release
                // coefficient, for both envelopes.
                c.fastReductionDb += (c.fastReductionDb < reductionDb ? c.fastAttackStepCoefficient : c.fastReleaseStepCoefficient)
                                   * (reductionDb - c.fastReductionDb);
                c.slowReductionDb += (c.slowReductionDb < reductionDb ? c.slowAttackStepCoefficient : c.slowReleaseStepCoefficient)
                                   * (reductionDb - c.slowReductionDb);
                // The larger of the two reductions wins. With 20/3 dB and no make-up gain, the
                // target is 10^(-1/3), about 0.46.
                c.targetGain = c.makeUpGain * std::pow (10.0f, -0.05f * std::max (c.fastReductionDb, c.slowReductionDb));
                // An eighth of the distance per sample brings the gain to its target just as the
                // next control step is due.
                c.gainStep = (c.targetGain - c.gain) * 0.125f;
            }

            c.gain += c.gainStep;
            // Rounding in the repeated additions can carry the gain past its target, so the sign
            // of the step tells which side to stop on.
            if ((c.gainStep > 0.0f && c.gain > c.targetGain) || (c.gainStep < 0.0f && c.gain < c.targetGain))
                c.gain = c.targetGain;

            for (auto& channel : channels)
                channel[i] *= c.gain;
        }
    }
}

TEST (Compressor, GainComputerFollowsTheSoftKnee)
{
    struct Case { float ratio; float levelDb; float reductionDb; };
    // The slope is 1 - 1/ratio and the knee runs from -30 to -22 dB. At -28 dB the level is 2 dB
    // into the knee, which gives 2/3 * 2^2 / 16, or 1/6 dB. Above the knee the slope applies to
    // the whole excess: 10 dB over at ratio 3 gives 20/3 dB.
    const Case cases[] = {
        { 3.0f, -60.0f, 0.0f },
        { 3.0f, -30.0f, 0.0f },             // lower knee edge
        { 3.0f, -28.0f, (2.0f / 3.0f) * 4.0f / 16.0f },
        { 3.0f, -26.0f, 2.0f / 3.0f },      // at the threshold
        { 3.0f, -22.0f, 8.0f / 3.0f },      // upper knee edge
        { 3.0f, -16.0f, 20.0f / 3.0f },
        { 2.0f, -6.0f, 10.0f },
        { 1.0f, -26.0f, 0.0f },             // ratio 1: never any reduction
        { 1.0f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "ratio " << c.ratio << " level " << c.levelDb);
        Compressor comp;
        comp.ratio = c.ratio;
        EXPECT_NEAR (comp.computeReductionDb (c.levelDb), c.reductionDb, 1e-5f);
    }
}

TEST (Compressor, KneeReductionIsBitExact)
{
    // Inside the knee the reduction is slope * (over + half)^2 / (2 * knee):
    // the square first, then the slope. Scaling by the slope before squaring
    // lands one unit in the last place off for about a third of all levels.
    // Defaults: threshold -26 dB, ratio 3, knee 8 dB.
    struct Case { float levelDb; float reductionDb; };
    // Hexadecimal literals state the expected floats exactly. At -25 dB the sum is 2/3 * 5^2 / 16,
    // about 1.0417.
    const Case cases[] = {
        { -29.1f, 0x1.147adp-5f },
        { -27.5f, 0x1.0aaaaap-2f },
        { -25.0f, 0x1.0aaaaap+0f },
        { -24.1f, 0x1.734e7cp+0f },
        { -23.3f, 0x1.ded3a6p+0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.levelDb);
        Compressor comp;
        EXPECT_EQ (comp.computeReductionDb (c.levelDb), c.reductionDb);
    }
}

TEST (Compressor, PrepareSetsTheTimeConstants)
{
    Compressor c;
    // The fields are given unusual values first, to show which of them prepare resets and that the
    // threshold survives.
    c.thresholdDb = -20.0f;
    c.meanSquare = 0.5f;
    c.gain = 0.1f;
    c.counter = 5;
    c.prepare (48000.0);

    // 480 samples are 10 ms at 48 kHz.
    EXPECT_FLOAT_EQ (c.msCoefficient, (float) (1.0 - std::exp (-1.0 / 480.0)));
    EXPECT_FLOAT_EQ (c.slowReleaseCoefficient, (float) (1.0 - std::exp (-1.0 / (0.65 * 48000.0))));
    // The envelopes move once every 8 samples, so one step has to cover as much as 8 single-sample
    // steps: 1 - (1 - c)^8.
    EXPECT_FLOAT_EQ (c.fastAttackStepCoefficient, 1.0f - std::pow (1.0f - c.fastAttackCoefficient, 8.0f));
    EXPECT_EQ (c.thresholdDb, -20.0f);
    // A small positive start keeps the level finite in dB: 1e-9 is -90 dB, far below the knee.
    EXPECT_EQ (c.meanSquare, 1e-9f);
    EXPECT_EQ (c.gain, 1.0f);
    EXPECT_EQ (c.counter, 0);
}

TEST (Compressor, SettledSineLevel)
{
    // A steady 1 kHz sine settles at its level less the static reduction.
    struct Case { float ratio; double inputDb; double outputDb; };
    // The second case sits on the threshold and still loses 2/3 dB, because the knee begins 4 dB
    // lower.
    const Case cases[] = {
        { 3.0f, -16.0, -16.0 - 20.0 / 3.0 },
        { 3.0f, -26.0, -26.0 - 2.0 / 3.0 },
        { 3.0f, -40.0, -40.0 },
        { 1.0f, -6.0, -6.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inputDb);
        Compressor comp;
        comp.prepare (48000.0);
        comp.ratio = c.ratio;

        auto s = sine (3 * 48000, 1000.0, amplitudeForRmsDb (c.inputDb));
        processMono (comp, s);
        // Measures the third second alone, after the envelopes have had two seconds to settle.
        EXPECT_NEAR (rmsDb (s, 2 * 48000, 3 * 48000), c.outputDb, 0.1);
    }
}

TEST (Compressor, SlowEnvelopeHoldsTheReductionAfterALoudPassage)
{
    // One second at 20 dB over the threshold, then a quiet tone. 200 ms on,
    // the fast envelope has let go, the slow one still holds about
    // 13.3 dB * exp(-200/650).
    Compressor comp;
    comp.prepare (48000.0);

    // 48000 loud samples followed by 9600 quiet ones, which is 200 ms.
    auto s = sine (48000 + 9600, 1000.0, amplitudeForRmsDb (-6.0));
    for (size_t i = 48000; i < s.size(); ++i)
        s[i] *= 0.01f;                                  // 40 dB down: below the knee

    processMono (comp, s);

    // The gain left after the last sample gives the reduction still held. 13.3 dB * 0.735 is about
    // 9.8 dB.
    const double reductionDb = -20.0 * std::log10 (comp.gain);
    EXPECT_NEAR (reductionDb, 40.0 / 3.0 * std::exp (-200.0 / 650.0), 1.0);
}

TEST (Compressor, AnyBlockSizeGivesTheSameOutput)
{
    const int length = 20000;
    std::vector<float> left = sine (length, 300.0, 0.8f), right = sine (length, 2500.0, 0.3f);

    for (int i = 0; i < length; ++i)          // bursts that move both envelopes
        if ((i / 3000) % 2 == 1)
            left[(size_t) i] *= 0.05f;

    std::vector<std::vector<float>> reference;

    // One whole block, single samples, and a mix with sizes that are no multiple of 8, so the
    // control counter and the ramp must carry over between calls.
    for (const std::vector<int>& blocks : { std::vector<int> { length }, { 1 }, { 3, 8, 13, 1000 } })
    {
        Compressor comp;
        comp.prepare (44100.0);
        comp.thresholdDb = -24.0f;

        std::vector<std::vector<float>> channels { left, right };
        int pos = 0;

        for (size_t b = 0; pos < length; ++b)
        {
            // The sizes repeat in turn and the last block is cut to fit: the mixed run ends with
            // 520 samples in place of 1000.
            const int n = std::min (blocks[b % blocks.size()], length - pos);
            float* pointers[] = { channels[0].data() + pos, channels[1].data() + pos };
            comp.process (pointers, 2, n);
            pos += n;
        }

        // The first run, in one block, becomes the reference for the others.
        if (reference.empty())
            reference = channels;
        else
            for (size_t ch = 0; ch < 2; ++ch)
                ASSERT_EQ (0, std::memcmp (reference[ch].data(), channels[ch].data(), sizeof (float) * (size_t) length));
    }

    // The gain is shared: both channels were turned down by the same amount.
    EXPECT_NEAR (reference[0][19999] / left[19999], reference[1][19999] / right[19999], 1e-4f);
}

TEST (Compressor, MatchesThePlainRuleSampleForSample)
{
    const struct
    {
        int channels;
        float thresholdDb, makeUpGain;
    } cases[] { { 1, -30.0f, 1.0f }, { 2, -18.0f, 2.0f }, { 3, -26.0f, 1.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.channels);
        std::vector<std::vector<float>> input;

        for (int ch = 0; ch < c.channels; ++ch)
        {
            auto samples = sine (12000, 200.0 + 700.0 * ch, 0.9f);
            for (int i = 0; i < 12000; ++i)           // loud and quiet stretches
                if ((i / 2500) % 2 == 1)
                    samples[(size_t) i] *= 0.02f;
            input.push_back (std::move (samples));
        }

        Compressor comp;
        comp.prepare (48000.0);
        comp.thresholdDb = c.thresholdDb;
        comp.makeUpGain = c.makeUpGain;

        auto expected = input;
        // The model gets a copy of the prepared compressor, so the real run below starts from the
        // same state.
        compressPlainly (comp, expected);

        auto actual = input;
        for (int start = 0; start < 12000; start += 1000)
        {
            std::vector<float*> pointers;
            for (auto& channel : actual)
                pointers.push_back (channel.data() + start);
            comp.process (pointers.data(), c.channels, 1000);
        }

        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ (0, std::memcmp (expected[(size_t) ch].data(), actual[(size_t) ch].data(), sizeof (float) * 12000)) << ch;
    }
}
