/*
 * Tests HighPassFilter at a 70 Hz cutoff, both through its public coefficients and state and
 * through the audio it produces. In each test but the first, prepare comes before process: it sets
 * the coefficients and zeroes the state, which process then carries from call to call while
 * filtering in place. Sines and a constant check the response against known levels; noise checks
 * that two filters with equal histories give exactly equal output.
 */
#include "engine/HighPassFilter.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using enginetest::noise;
using enginetest::sine;

// Starting at `from` leaves the filter's settling time out of the level. It must be less than
// v.size(), or the mean divides by zero.
double rms (const std::vector<float>& v, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        sum += (double) v[i] * v[i];
    return std::sqrt (sum / (double) (v.size() - from));
}

void filterMono (HighPassFilter& filter, std::vector<float>& samples)
{
    float* channels[] { samples.data() };
    filter.process (channels, 1, (int) samples.size());
}
} // namespace

// Without prepare, b0 = 1 and zeros elsewhere make each output sample equal its input, so no state
// is needed.
TEST (HighPassFilter, DefaultPassesThrough)
{
    const HighPassFilter filter;
    EXPECT_EQ (filter.b0, 1.0);
    EXPECT_EQ (filter.b1, 0.0);
    EXPECT_EQ (filter.b2, 0.0);
    EXPECT_EQ (filter.a1, 0.0);
    EXPECT_EQ (filter.a2, 0.0);
    EXPECT_TRUE (filter.state.empty());
}

TEST (HighPassFilter, CoefficientsAt70Hz)
{
    // There is no column for b2 because it must equal b0. With b1 = -2 * b0 (0.993541740271 gives
    // -1.987083480542) the three sum to zero, which blocks a constant input.
    const struct
    {
        double sampleRate, b0, b1, a1, a2;
    } cases[] {
        { 48000.0, 0.993541740271, -1.987083480542, -1.987041770989, 0.987125190096 },
        { 44100.0, 0.992972612919, -1.985945225838, -1.985895841060, 0.985994610617 },
    };

    for (const auto& c : cases)
    {
        HighPassFilter filter;
        filter.prepare (c.sampleRate, 2, 70.0f);
        EXPECT_NEAR (filter.b0, c.b0, 5e-13) << c.sampleRate;
        EXPECT_NEAR (filter.b1, c.b1, 5e-13) << c.sampleRate;
        EXPECT_EQ (filter.b2, filter.b0) << c.sampleRate;
        EXPECT_NEAR (filter.a1, c.a1, 5e-13) << c.sampleRate;
        EXPECT_NEAR (filter.a2, c.a2, 5e-13) << c.sampleRate;
        // Two state values per channel, times two channels.
        EXPECT_EQ (filter.state.size(), 4u);
    }
}

TEST (HighPassFilter, SineResponse)
{
    // At the cutoff the power is halved, hence -3.01 dB. At 20 Hz a second-order slope gives about
    // (20 / 70)^2 = 0.082, or -21.8 dB.
    const struct
    {
        double sampleRate, frequency, expectedDb, toleranceDb;
    } cases[] {
        { 48000.0, 70.0, -3.01, 0.03 },
        { 44100.0, 70.0, -3.01, 0.03 },
        { 96000.0, 70.0, -3.01, 0.03 },
        { 48000.0, 1000.0, 0.0, 0.01 },
        { 8000.0, 1000.0, 0.0, 0.01 },
        { 384000.0, 1000.0, 0.0, 0.01 },
        { 48000.0, 20.0, -21.8, 0.3 },
    };

    for (const auto& c : cases)
    {
        HighPassFilter filter;
        filter.prepare (c.sampleRate, 1, 70.0f);
        // Two seconds, of which the second is measured: by then the filter has settled, and one
        // second holds whole cycles of 20, 70 and 1000 Hz.
        const int length = (int) (2.0 * c.sampleRate);
        auto samples = sine (c.sampleRate, c.frequency, 0.5, length);
        const auto inputRms = rms (samples, (size_t) length / 2);
        filterMono (filter, samples);
        const auto gainDb = 20.0 * std::log10 (rms (samples, (size_t) length / 2) / inputRms);
        EXPECT_NEAR (gainDb, c.expectedDb, c.toleranceDb) << c.sampleRate << " Hz rate, " << c.frequency << " Hz tone";
    }
}

TEST (HighPassFilter, ConstantInputDecaysToZero)
{
    for (const double sampleRate : { 8000.0, 48000.0, 384000.0 })
    {
        HighPassFilter filter;
        filter.prepare (sampleRate, 1, 70.0f);
        std::vector<float> samples ((size_t) sampleRate, 0.8f);
        filterMono (filter, samples);
        EXPECT_LT (std::abs (samples.back()), 1e-5f) << sampleRate;
    }
}

TEST (HighPassFilter, ChannelsKeepTheirOwnState)
{
    HighPassFilter stereo;
    stereo.prepare (48000.0, 2, 70.0f);
    auto left = noise (4800, 1.0f, 1);
    auto right = noise (4800, 1.0f, 2);

    // filtering the left channel alone leaves the right channel's state alone
    float* leftOnly[] { left.data() };
    // A filter prepared for two channels may be given fewer. State lies channel by channel, so
    // elements 2 and 3 belong to the right one.
    stereo.process (leftOnly, 1, (int) left.size());
    EXPECT_EQ (stereo.state[2], 0.0);
    EXPECT_EQ (stereo.state[3], 0.0);

    HighPassFilter mono;
    mono.prepare (48000.0, 1, 70.0f);
    auto expectedRight = right;
    filterMono (mono, expectedRight);

    // The left channel now has history and the right has none, so the right must still match a
    // fresh mono filter.
    auto leftAgain = noise (4800, 1.0f, 3);
    float* both[] { leftAgain.data(), right.data() };
    stereo.process (both, 2, (int) right.size());
    EXPECT_EQ (right, expectedRight);
}

TEST (HighPassFilter, AnyBlockSplitGivesTheSameOutput)
{
    const auto input = noise (20000, 1.0f, 4);

    HighPassFilter whole;
    whole.prepare (44100.0, 1, 70.0f);
    auto expected = input;
    filterMono (whole, expected);

    HighPassFilter split;
    split.prepare (44100.0, 1, 70.0f);
    auto actual = input;
    std::mt19937 rng (5);
    std::uniform_int_distribution<int> blockSize (1, 700);
    for (size_t pos = 0; pos < actual.size();)
    {
        // The minimum trims the last block to what remains, so the loop ends exactly at the end of
        // the buffer.
        const auto n = std::min ((size_t) blockSize (rng), actual.size() - pos);
        float* channels[] { actual.data() + pos };
        split.process (channels, 1, (int) n);
        pos += n;
    }

    EXPECT_EQ (actual, expected);
}

TEST (HighPassFilter, PreparingAgainRestartsFromSilence)
{
    HighPassFilter filter;
    filter.prepare (48000.0, 1, 70.0f);
    auto first = noise (1000, 1.0f, 6);
    filterMono (filter, first);

    // The settings are unchanged, yet the state must still be cleared.
    filter.prepare (48000.0, 1, 70.0f);
    EXPECT_EQ (filter.state, std::vector<double> (2, 0.0));

    auto again = noise (1000, 1.0f, 7);
    auto expected = again;
    HighPassFilter fresh;
    fresh.prepare (48000.0, 1, 70.0f);
    filterMono (fresh, expected);
    filterMono (filter, again);
    EXPECT_EQ (again, expected);
}
