/*
 * Runs one synthetic signal through a single denoiser and through separate instances that pass
 * rows of powers and gains between them, then compares the samples for equality. All instances get
 * the same settings and the same uneven blocks in order, so anything carried from one block to the
 * next is put to the test as well.
 */
#include "engine/SpectralDenoiser.h"

#include <gtest/gtest.h>

#include <cmath>

// The denoiser split into stages (the frames' power spectra, their gains and
// their application, each on its own instance) must give exactly what
// process gives.

namespace
{
    std::vector<std::vector<float>> programme (int channels, int length)
    {
        std::vector<std::vector<float>> audio ((size_t) channels, std::vector<float> ((size_t) length));
        juce::Random random (11);
        for (int i = 0; i < length; ++i)
        {
            // The half-wave envelope gives bursts of about 7854 samples (pi / 0.0004) with equally
            // long stretches of noise alone between them. Channels 0, 1 and 2 carry the burst at
            // 1.0, 0.8 and 0.6, each with its own noise.
            const float voice = 0.3f * (float) std::sin (0.07 * i) * (float) std::max (0.0, std::sin (0.0004 * i));
            for (int c = 0; c < channels; ++c)
                audio[(size_t) c][(size_t) i] = voice * (1.0f - 0.2f * (float) c) + 0.004f * (2.0f * random.nextFloat() - 1.0f);
        }
        return audio;
    }

    void setUp (SpectralDenoiser& d, double rate, int channels, bool enabled)
    {
        d.prepare (rate, channels);
        d.floorGain = 0.0316f;
        d.voiceFloorGain = 0.1f;
        d.enabled = enabled;
        // Must follow prepare: the profile needs one value per bin, and numBins is read here for
        // its length.
        d.globalNoiseProfile.assign ((size_t) d.numBins, 2.0e-3f);
    }
}

TEST (DenoiserHalves, GainsThenApplyEqualsProcess)
{
    // The first round lets the gains instance work from the samples alone; the second hands it
    // powers measured by another instance.
    for (bool viaPowers : { false, true })
    {
        struct Case { double rate; int channels; bool enabled; };
        for (const auto c : { Case { 48000.0, 2, true }, Case { 44100.0, 1, true }, Case { 96000.0, 3, true },
                              Case { 48000.0, 2, false } })
        {
            const int length = (int) c.rate * 2;
            auto expected = programme (c.channels, length);
            auto actual = expected;

            SpectralDenoiser whole, power, gains, apply;
            for (auto* d : { &whole, &power, &gains, &apply })
                setUp (*d, c.rate, c.channels, c.enabled);

            std::vector<float> levelling ((size_t) length), voice ((size_t) length);
            for (int i = 0; i < length; ++i)
            {
                levelling[(size_t) i] = 1.0f + 0.5f * (float) std::sin (0.0001 * i);
                voice[(size_t) i] = (i / 4800) % 2 == 0 ? 1.0f : 0.0f;
            }

            std::vector<float> rows, powers;
            int pos = 0;
            for (int block : { 1, 300, 4096, 255, 32640, 77 })
            {
                // Never shortens a block at these rates: the blocks add up to 37369 samples, and
                // the shortest signal has 88200.
                block = std::min (block, length - pos);
                std::vector<float*> e, a;
                for (int ch = 0; ch < c.channels; ++ch)
                {
                    e.push_back (expected[(size_t) ch].data() + pos);
                    a.push_back (actual[(size_t) ch].data() + pos);
                }

                whole.process (e.data(), c.channels, block, levelling.data() + pos, voice.data() + pos);

                // One row per whole hop in the block, plus one for a frame completed by samples
                // left from earlier blocks. Refilling with -1 keeps the last block's rows from
                // passing as new ones.
                rows.assign ((size_t) (block / gains.hopSize + 1) * (size_t) gains.numBins, -1.0f);
                powers.assign (rows.size(), -1.0f);
                int frames = 0;
                if (viaPowers)
                {
                    const int measured = power.measureFramePowers (a.data(), c.channels, block, powers.data());
                    frames = gains.computeFrameGainsFromPowers (a.data(), c.channels, block, levelling.data() + pos,
                                                                voice.data() + pos, powers.data(), rows.data());
                    EXPECT_EQ (measured, frames);
                }
                else
                {
                    frames = gains.computeFrameGains (a.data(), c.channels, block, levelling.data() + pos,
                                                      voice.data() + pos, rows.data());
                }
                EXPECT_LE (frames, block / gains.hopSize + 1);
                // Comes last because it works in place: the calls above must read the samples
                // before the gains change them.
                apply.applyFrameGains (a.data(), c.channels, block, rows.data());
                pos += block;
            }

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < pos; ++i)
                    ASSERT_EQ (actual[(size_t) ch][(size_t) i], expected[(size_t) ch][(size_t) i])
                        << c.rate << " Hz, channel " << ch << ", sample " << i << (viaPowers ? ", via powers" : "");
        }
    }
}
