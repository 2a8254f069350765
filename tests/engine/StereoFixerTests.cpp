/*
 * Runs audio through StereoFixer, which applies a 2x2 matrix, splits the result into mid and side
 * and high-passes the side before joining them again. In adaptive mode it also measures the signal
 * hop by hop, counts the loud hops, sets targetMatrix from what it measured and lets currentMatrix
 * glide towards it. prepare has to come first, because it clears the adaptive flag, both matrices
 * and the filter states; the tests set those fields directly afterwards. Several comparisons are
 * bit exact, so the order of the float and double steps matters.
 */
#include "engine/StereoFixer.h"
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace
{
using enginetest::noise;
using enginetest::sine;

constexpr double pi = 3.141592653589793;

// Takes its argument by value, so the caller's signal stays as it was.
std::vector<float> negated (std::vector<float> v)
{
    for (auto& x : v)
        x = -x;
    return v;
}

// Level from sample `from` on, which lets a caller skip the settling of the filters. `from` must
// be below the size of v. A sine of amplitude 0.5 reads 10 log10 (0.125) = -9.03 dB, and silence
// stops at -200 dB instead of minus infinity.
double rmsDb (const std::vector<float>& v, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        sum += (double) v[i] * v[i];
    return 10.0 * std::log10 (std::max (1e-20, sum / (double) (v.size() - from)));
}

// Processes in place as one single block; right must hold at least as many samples as left.
void run (StereoFixer& fixer, std::vector<float>& left, std::vector<float>& right)
{
    fixer.process (left.data(), right.data(), (int) left.size());
}
} // namespace

TEST (StereoFixer, PrepareSetsHopGlideAndResetsEverything)
{
    const struct
    {
        double sampleRate;
        int hop;
    } cases[] { { 8000.0, 80 }, { 22050.0, 221 }, { 44100.0, 441 }, { 48000.0, 480 }, { 384000.0, 3840 } };

    // The fixer is filled with leftovers of an earlier run first, so a field that prepare forgets
    // shows up.
    for (const auto& c : cases)
    {
        StereoFixer fixer;
        fixer.adaptive = true;
        fixer.wasFlipped = true;
        fixer.loudHopCount = 500;
        fixer.noiseTrackerDb = -10.0f;
        fixer.avgLL = 3.0;
        fixer.currentMatrix = { 0.0f, 1.0f, 1.0f, 0.0f };
        fixer.targetMatrix = { 0.0f, 1.0f, 1.0f, 0.0f };
        fixer.sideHighPass[2].z1 = 5.0;

        fixer.prepare (c.sampleRate, 2);

        // A hop is 10 ms, rounded to the nearest sample: 22050 Hz gives 220.5 and so 221.
        EXPECT_EQ (fixer.hop, c.hop) << c.sampleRate;
        // The exponent -2 / sampleRate is a time constant of 0.5 s at every rate.
        EXPECT_FLOAT_EQ (fixer.glideCoefficient, (float) (1.0 - std::exp (-2.0 / c.sampleRate))) << c.sampleRate;
        // Since prepare switches adaptive off, a live caller has to set it again after each
        // prepare.
        EXPECT_FALSE (fixer.adaptive);
        EXPECT_FALSE (fixer.wasFlipped);
        EXPECT_EQ (fixer.loudHopCount, 0);
        EXPECT_EQ (fixer.noiseTrackerDb, -70.0f);
        EXPECT_EQ (fixer.avgLL, 0.0);
        EXPECT_EQ (fixer.currentMatrix, identityStereoMatrix);
        EXPECT_EQ (fixer.targetMatrix, identityStereoMatrix);
        EXPECT_EQ (fixer.sideHighPass[2].z1, 0.0);
        EXPECT_EQ (fixer.sampleRate, c.sampleRate);
    }
}

TEST (StereoFixer, SectionsFollowTheCookbookHighPass)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);

    // Each divisor is twice the Q of its section, as in alpha = sin (w0) / (2 Q); the last one,
    // 5.1258, is a Q of 2.563.
    const double divisors[] { 1.01959116, 1.20268978, 1.79995244, 5.1258309 };
    for (int k = 0; k < 4; ++k)
    {
        // each divisor is 1 / cos ((2k - 1) pi / 16), the Butterworth pole pairs
        EXPECT_NEAR (divisors[k], 1.0 / std::cos ((2 * k + 1) * pi / 16.0), 1e-7);

        const double w0 = 2.0 * pi * 180.0 / 48000.0;
        const double alpha = std::sin (w0) / divisors[k];
        const auto& s = fixer.sideHighPass[k];
        EXPECT_NEAR (s.a2, (1.0 - alpha) / (1.0 + alpha), 1e-15) << k;
        EXPECT_NEAR (s.a1, -2.0 * std::cos (w0) / (1.0 + alpha), 1e-15) << k;
        EXPECT_NEAR (s.b0, 0.5 * (1.0 + std::cos (w0)) / (1.0 + alpha), 1e-15) << k;
        // b0, -2 b0 and b0 add up to exactly zero, so a constant side signal is fully blocked once
        // the section has settled. That is why these two checks allow no tolerance.
        EXPECT_EQ (s.b2, s.b0);
        EXPECT_EQ (s.b1, -2.0 * s.b0);
    }

    // The detection filters are tuned to 150 Hz, and 1.4142 is twice the Q of a single
    // second-order Butterworth section.
    const double w0 = 2.0 * pi * 150.0 / 48000.0;
    EXPECT_NEAR (fixer.detectHighPass[0].a2, (1.0 - std::sin (w0) / 1.4142) / (1.0 + std::sin (w0) / 1.4142), 1e-15);
    EXPECT_EQ (fixer.detectHighPass[1].a1, fixer.detectHighPass[0].a1);
}

// Equal channels have a side of exactly zero, and (x + x) * 0.5 gives x back without rounding, so
// the output can be compared bit for bit.
TEST (StereoFixer, MidPassesUntouched)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);
    auto left = noise (9600, 0.5f, 1);
    auto right = left;
    const auto original = left;
    run (fixer, left, right);
    EXPECT_EQ (left, original);
    EXPECT_EQ (right, original);
}

TEST (StereoFixer, SideIsHighPassedAt180HzWithAnEighthOrderSlope)
{
    // a pure side signal (right = -left) keeps only what is above 180 Hz
    const struct
    {
        // An eighth-order Butterworth loses 10 log10 (1 + 2^16) = 48.2 dB one octave under its
        // corner and 3.01 dB at the corner itself.
        double sampleRate, frequency, expectedDb, toleranceDb;
    } cases[] {
        { 48000.0, 180.0, -3.01, 0.05 },
        { 48000.0, 90.0, -48.2, 0.5 },
        { 48000.0, 2000.0, 0.0, 0.01 },
        { 8000.0, 180.0, -3.01, 0.05 },
        { 384000.0, 180.0, -3.01, 0.05 },
        { 384000.0, 90.0, -48.2, 0.5 },
    };

    for (const auto& c : cases)
    {
        StereoFixer fixer;
        fixer.prepare (c.sampleRate, 2);
        // Of the 1.5 s, the first third is left out of the levels so that the filter's start does
        // not count.
        const int length = (int) (1.5 * c.sampleRate);
        auto left = sine (c.sampleRate, c.frequency, 0.5f, length);
        auto right = negated (left);
        const auto inputDb = rmsDb (left, (size_t) length / 3);
        run (fixer, left, right);

        EXPECT_NEAR (rmsDb (left, (size_t) length / 3) - inputDb, c.expectedDb, c.toleranceDb)
            << c.sampleRate << " Hz rate, " << c.frequency << " Hz tone";
        // The side goes into the right channel with the opposite sign, so both outputs have the
        // same level.
        EXPECT_NEAR (rmsDb (right, (size_t) length / 3), rmsDb (left, (size_t) length / 3), 1e-3);
    }
}

TEST (StereoFixer, FixedMatrixIsAppliedAndNeverMoves)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);
    // Set after prepare, which would put the identity back. With current and target equal there is
    // nothing to glide to.
    fixer.currentMatrix = fixer.targetMatrix = { 1.0f, 0.0f, 0.0f, -1.0f };

    // an inverted right channel comes out as the left on both sides
    auto left = sine (48000.0, 1000.0, 0.5f, 4800);
    auto right = negated (left);
    const auto original = left;
    run (fixer, left, right);

    EXPECT_EQ (left, original);
    EXPECT_EQ (right, original);
    EXPECT_EQ (fixer.currentMatrix, (StereoMatrix { 1.0f, 0.0f, 0.0f, -1.0f }));
    // Hops are not counted while adaptive is off.
    EXPECT_EQ (fixer.loudHopCount, 0);
}

// A fixed matrix, in blocks of any size, against the rule written plainly:
// the matrix, mid and side, the side through the four sections in turn.
TEST (StereoFixer, FixedMatrixMatchesThePlainRuleSampleForSample)
{
    // The second matrix has two equal rows and so leaves no side at all; the third mixes both
    // channels and inverts the right.
    const StereoMatrix matrices[] { { 1.0f, 0.0f, 0.0f, 1.0f }, { 0.5f, 0.5f, 0.5f, 0.5f }, { 0.9f, -0.2f, 0.1f, -0.8f } };

    for (const auto& matrix : matrices)
    {
        StereoFixer fixer;
        fixer.prepare (48000.0, 2);
        fixer.currentMatrix = fixer.targetMatrix = matrix;

        auto inputLeft = noise (9000, 0.6f, 11);
        auto inputRight = sine (48000.0, 90.0, 0.5f, 9000);
        // Zeros of either sign are equal under ==, so the comparison below uses memcmp to catch a
        // changed sign.
        for (size_t i = 4000; i < 4100; ++i)           // digital silence, negative zeros too
            inputLeft[i] = inputRight[i] = (i % 3 == 0) ? -0.0f : 0.0f;

        // blocks from one sample on, so that blocks shorter than the four
        // sections come along
        auto left = inputLeft, right = inputRight;
        const int blockSizes[] { 1, 2, 3, 4, 5, 700, 1000 };
        // One round of the seven sizes is 1715 samples. Five rounds cover 8575 of the 9000, and in
        // the sixth the block of 700 is cut to the 410 that are left.
        for (size_t pos = 0, k = 0; pos < left.size(); ++k)
        {
            const auto n = std::min ((size_t) blockSizes[k % 7], left.size() - pos);
            fixer.process (left.data() + pos, right.data() + pos, (int) n);
            pos += n;
        }

        // Only the prepared side filters of this second fixer are used; its process is not called.
        StereoFixer plain;
        plain.prepare (48000.0, 2);

        for (size_t i = 0; i < left.size(); ++i)
        {
            const float l = inputLeft[i], r = inputRight[i];
            const float fixedL = matrix[0] * l + matrix[1] * r;
            const float fixedR = matrix[2] * l + matrix[3] * r;
            const float mid = (fixedL + fixedR) * 0.5f;
            // The difference is formed in float and widened to double only then. Subtracting in
            // double could change the last bit.
            double side = (fixedL - fixedR) * 0.5f;
            for (auto& section : plain.sideHighPass)
                side = section.process (side);

            // The filtered side is rounded to float once, before it is added to and taken from the
            // mid.
            const float expectedLeft = mid + (float) side, expectedRight = mid - (float) side;
            ASSERT_EQ (0, std::memcmp (&left[i], &expectedLeft, sizeof (float))) << i;
            ASSERT_EQ (0, std::memcmp (&right[i], &expectedRight, sizeof (float))) << i;
        }
    }
}

TEST (StereoFixer, ActsOnlyWhenPreparedForTwoChannels)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 1);
    // If the matrix were applied, it would turn both channels to silence.
    fixer.currentMatrix = { 0.0f, 0.0f, 0.0f, 0.0f };
    auto left = noise (480, 0.5f, 2);
    auto right = noise (480, 0.5f, 3);
    const auto l0 = left, r0 = right;
    run (fixer, left, right);
    EXPECT_EQ (left, l0);
    EXPECT_EQ (right, r0);
}

TEST (StereoFixer, AdaptiveFlipWaitsForOneHundredLoudHops)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);
    fixer.adaptive = true;

    // a steady, loud, fully cancelling pair: one hop is 480 samples
    auto left = sine (48000.0, 500.0, 0.3f, 480 * 99);
    auto right = negated (left);
    run (fixer, left, right);

    EXPECT_EQ (fixer.loudHopCount, 99);
    EXPECT_EQ (fixer.targetMatrix, identityStereoMatrix) << "no decision before the 100th loud hop";
    EXPECT_EQ (fixer.currentMatrix, identityStereoMatrix);

    // The first stretch ended on a whole period, so this one carries on without a jump and
    // completes the 100th hop.
    auto more = sine (48000.0, 500.0, 0.3f, 480);
    auto moreRight = negated (more);
    run (fixer, more, moreRight);

    EXPECT_EQ (fixer.loudHopCount, 100);
    // The correlation of -1 is far beyond the limit a live fixer needs for its first flip.
    EXPECT_TRUE (fixer.info.flip);
    EXPECT_TRUE (fixer.wasFlipped);
    EXPECT_NEAR (fixer.targetMatrix[3], -1.0f, 1e-6f);
    EXPECT_NEAR (fixer.info.corr, -1.0f, 1e-3f);

    // the matrix glides there with a 0.5 s time constant, and the mono sum comes back
    auto rest = sine (48000.0, 500.0, 0.3f, 48000 * 4);
    // Four seconds are eight time constants: of the way from 1 to -1, 2 * exp (-8) = 0.0007
    // remains, inside the 0.001 allowed below.
    auto restRight = negated (rest);
    const auto inputDb = rmsDb (rest, rest.size() - 4800);
    run (fixer, rest, restRight);

    EXPECT_NEAR (fixer.currentMatrix[3], -1.0f, 1e-3f);
    std::vector<float> sum (4800);
    // The mono sum of the last 0.1 s. Without the flip the two channels would cancel here.
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = 0.5f * (rest[rest.size() - 4800 + i] + restRight[rest.size() - 4800 + i]);
    EXPECT_NEAR (rmsDb (sum, 0), inputDb, 0.1);
}

TEST (StereoFixer, QuietAudioNeverCountsAsLoud)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);
    fixer.adaptive = true;

    // -70 dBFS: below the -60 dB floor of a loud hop
    auto left = sine (48000.0, 500.0, 0.0004f, 48000 * 2);
    // Two seconds are 200 hops, twice what a decision takes, so only the loudness test can hold it
    // back.
    auto right = negated (left);
    run (fixer, left, right);

    EXPECT_EQ (fixer.loudHopCount, 0);
    EXPECT_EQ (fixer.targetMatrix, identityStereoMatrix);
}

TEST (StereoFixer, SteadyNoiseStopsCountingOnceTheFloorCatchesUp)
{
    StereoFixer fixer;
    fixer.prepare (48000.0, 2);
    fixer.adaptive = true;

    // the tracked floor rises 4 dB per second, so a steady -20 dB signal is
    // loud only until the floor is within 10 dB of it (about 10 s)
    auto left = noise (48000 * 14, 0.17f, 4);
    auto right = noise (48000 * 14, 0.17f, 5);
    run (fixer, left, right);

    // noiseTrackerDb starts at -70 dB and has to reach about -30 dB: 40 dB at 4 dB per second is
    // 10 s, or 1000 hops of the 1400 played.
    EXPECT_GT (fixer.loudHopCount, 900);
    EXPECT_LT (fixer.loudHopCount, 1100);
    EXPECT_LT (fixer.hopSampleCount, fixer.hop);
}

TEST (StereoFixer, AdaptiveOutputDoesNotDependOnBlockSize)
{
    auto runInBlocks = [] (int maxBlock)
    {
        StereoFixer fixer;
        fixer.prepare (44100.0, 2);
        fixer.adaptive = true;
        auto left = noise (44100 * 3, 0.3f, 6);
        auto right = negated (left);
        // The right channel stays close to an inverted left, so a flip and its glide fall inside
        // the three seconds. That puts the moving matrix under test as well as the fixed one.
        for (size_t i = 0; i < right.size(); ++i)
            right[i] += 0.05f * left[(i * 7) % left.size()];

        // A fixed seed gives the same block sizes on each run.
        std::mt19937 rng (9);
        std::uniform_int_distribution<int> blockSize (1, maxBlock);
        for (size_t pos = 0; pos < left.size();)
        {
            const auto n = std::min ((size_t) blockSize (rng), left.size() - pos);
            fixer.process (left.data() + pos, right.data() + pos, (int) n);
            pos += n;
        }
        return std::make_pair (left, right);
    };

    // With this limit the first draw all but surely exceeds the 132300 samples, so the signal goes
    // through as one block.
    const auto whole = runInBlocks (1 << 30);
    const auto split = runInBlocks (777);
    // Exact equality holds only if hops are counted in samples across calls, so that decisions and
    // glide steps fall on the same sample wherever a block ends.
    EXPECT_EQ (whole.first, split.first);
    EXPECT_EQ (whole.second, split.second);
}
