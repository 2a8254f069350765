/*
 * Sends identical noise through juce::dsp::Oversampling and HalfBandOversampler and demands equal
 * floats, not merely close ones. For each order and channel count both are prepared once, then
 * take consecutive blocks up, through a tanh and back down in place. Filter history carries over
 * between blocks, so both must see the same blocks in the same order. A last round trip after
 * reset compares them again.
 */
#include "engine/HalfBandOversampler.h"

#include <gtest/gtest.h>

// The fast oversampler must give exactly what JUCE's own gives with the same
// settings: same latency, same upsampled samples, same samples back down.

namespace
{
    // One generator fills the channels in turn, so they differ from each other, while the same
    // seed repeats the same buffer.
    juce::AudioBuffer<float> noise (int channels, int samples, int seed)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> b (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                b.setSample (c, i, 0.9f * (2.0f * random.nextFloat() - 1.0f));
        return b;
    }
}

TEST (HalfBandOversampler, MatchesJuceOversamplingBitForBit)
{
    const int maxBlock = 512;
    for (int order : { 1, 2 })
    {
        for (int channels : { 1, 2, 3 })
        {
            // The order is an exponent: 1 runs at twice the rate, 2 at four times. The two flags
            // turn maximum quality off and whole-sample latency on.
            juce::dsp::Oversampling<float> reference ((size_t) channels, (size_t) order,
                                                      juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple,
                                                      false, true);
            reference.initProcessing ((size_t) maxBlock);
            HalfBandOversampler fast;
            fast.prepare (channels, order, maxBlock);
            ASSERT_EQ (fast.getLatencyInSamples(), reference.getLatencyInSamples()) << order;

            auto expected = noise (channels, 6000, order * 10 + channels);
            auto actual = expected;

            // blocks of awkward sizes, and something nonlinear done to the
            // upsampled signal between the two directions
            int start = 0;
            // The sizes add up to 1720, well inside the 6000 samples of noise, and include the
            // full maxBlock of 512.
            for (int block : { 1, 37, 512, 3, 400, 511, 256 })
            {
                for (auto* buffer : { &expected, &actual })
                {
                    // The block refers to the buffer's own memory, so processSamplesDown writes
                    // its result straight into expected or actual.
                    juce::dsp::AudioBlock<float> piece (*buffer);
                    piece = piece.getSubBlock ((size_t) start, (size_t) block);
                    auto upsampled = buffer == &expected ? reference.processSamplesUp (piece)
                                                         : fast.processSamplesUp (piece);
                    ASSERT_EQ (upsampled.getNumSamples(), (size_t) (block << order));
                    // Changes the oversampler's own upsampled memory, which processSamplesDown
                    // then reads; that is why it is given only the destination.
                    for (size_t c = 0; c < upsampled.getNumChannels(); ++c)
                        for (size_t i = 0; i < upsampled.getNumSamples(); ++i)
                            upsampled.setSample ((int) c, (int) i, std::tanh (1.5f * upsampled.getSample ((int) c, (int) i)));

                    if (buffer == &expected)
                        reference.processSamplesDown (piece);
                    else
                        fast.processSamplesDown (piece);
                }
                start += block;
            }

            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < start; ++i)
                    ASSERT_EQ (actual.getSample (c, i), expected.getSample (c, i))
                        << "order " << order << ", channel " << c << ", sample " << i;

            // reset returns both to silence
            reference.reset();
            fast.reset();
            auto a = noise (channels, 64, 99), b = a;
            juce::dsp::AudioBlock<float> blockA (a), blockB (b);
            reference.processSamplesUp (blockA);
            reference.processSamplesDown (blockA);
            fast.processSamplesUp (blockB);
            fast.processSamplesDown (blockB);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ (b.getSample (c, i), a.getSample (c, i));
        }
    }
}
