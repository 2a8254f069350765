/*
 * Checks the frame statistics helpers: percentile selection, turning a mask into runs, merging
 * runs, and the 201-wide box smoothing. Most tests walk a table of named cases and pass the name
 * to the assertion, so a failure identifies its row. The smoothing tests instead compare with
 * exact arithmetic, edge behaviour and a slow direct calculation. Random input comes from fixed
 * seeds, and the tests share no mutable state.
 */
#include "engine/FrameStats.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace
{
struct PercentileCase
{
    const char* name;
    std::vector<float> values;
    float q;
    float expected;
};

// Each value equals its own index, so after sorting, the expected percentile is simply the
// selected rank.
std::vector<float> ascending (int n)
{
    std::vector<float> v ((size_t) n);
    std::iota (v.begin(), v.end(), 0.0f);
    return v;
}

// Takes its argument by value, so the caller's vector keeps its order. The expected results depend
// only on the sorted order, not on which permutation the shuffle yields.
std::vector<float> shuffled (std::vector<float> v)
{
    std::mt19937 rng (7);
    std::shuffle (v.begin(), v.end(), rng);
    return v;
}
} // namespace

TEST (FrameStats, PercentilePicksTheRoundedOrderStatistic)
{
    const std::vector<PercentileCase> cases {
        { "empty list gives 0", {}, 0.5f, 0.0f },
        { "single value", { -42.0f }, 0.9f, -42.0f },
        // 20 x 0.95f = 18.99999976, rounds to 19
        { "0.95 of 21 values", shuffled (ascending (21)), 0.95f, 19.0f },
        // 3 x 0.5 = 1.5 rounds up to 2 (half away from zero)
        { "half rounds up", { 40.0f, 10.0f, 30.0f, 20.0f }, 0.5f, 30.0f },
        // 5 x 0.5 = 2.5 rounds to 3
        { "2.5 rounds to 3", shuffled (ascending (6)), 0.5f, 3.0f },
        { "negative q clamps to the minimum", { 5.0f, -3.0f, 9.0f }, -0.5f, -3.0f },
        { "q above 1 clamps to the maximum", { 5.0f, -3.0f, 9.0f }, 2.0f, 9.0f },
        { "0.1 of 11 values", shuffled (ascending (11)), 0.1f, 1.0f },
        { "duplicates", { 2.0f, 2.0f, 1.0f, 2.0f, 1.0f }, 0.25f, 1.0f },
    };

    for (const auto& c : cases)
        EXPECT_EQ (percentile (c.values, c.q), c.expected) << c.name;
}

TEST (FrameStats, PercentileLeavesTheCallersArrayInFrameOrder)
{
    // The analysis picks frames by index after taking a threshold: the
    // selection must not reorder the caller's per-frame array.
    const auto original = shuffled (ascending (1000));
    auto levels = original;

    // The rank is 0.75 x 999 = 749.25, which rounds to 749.
    EXPECT_EQ (percentile (levels, 0.75f), 749.0f);
    EXPECT_EQ (levels, original);
}

// Runs are half-open, { start, end }: the mask 0, 0, 1, 1 gives { 2, 4 }, where 4 is one past the
// last set frame.
TEST (FrameStats, FindRunsListsMaximalRuns)
{
    const struct
    {
        const char* name;
        FrameMask mask;
        RunList expected;
    } cases[] {
        { "empty", {}, {} },
        { "nothing set", { 0, 0, 0 }, {} },
        { "all set", { 1, 1, 1 }, { { 0, 3 } } },
        { "run at the end", { 0, 0, 1, 1 }, { { 2, 4 } } },
        { "runs split by one frame", { 1, 0, 1, 1, 0, 0, 1 }, { { 0, 1 }, { 2, 4 }, { 6, 7 } } },
        { "any non-zero byte is set", { 0, 7, 255, 0 }, { { 1, 3 } } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (findRuns (c.mask), c.expected) << c.name;
}

// A gap is the next start minus the previous end, so { 0, 10 } and { 30, 40 } are 20 apart.
// Joining must come before the length filter: three runs of length 2 would each fail a minimum of
// 10, but merged they span 0 to 10 and pass.
TEST (FrameStats, MergeSegmentsJoinsGapsThenDropsShortRuns)
{
    const struct
    {
        const char* name;
        RunList runs;
        int maxGap;
        int minLength;
        RunList expected;
    } cases[] {
        { "empty", {}, 20, 5, {} },
        { "gap of 20 joins", { { 0, 10 }, { 30, 40 } }, 20, 0, { { 0, 40 } } },
        { "gap of 21 stays apart", { { 0, 10 }, { 31, 40 } }, 20, 0, { { 0, 10 }, { 31, 40 } } },
        { "short runs count once merged", { { 0, 2 }, { 4, 6 }, { 8, 10 } }, 2, 10, { { 0, 10 } } },
        { "short lone run dropped", { { 0, 2 }, { 50, 70 } }, 5, 10, { { 50, 70 } } },
        { "length equal to the minimum kept", { { 3, 8 } }, 0, 5, { { 3, 8 } } },
        { "chain of joins", { { 0, 1 }, { 3, 4 }, { 6, 7 }, { 20, 30 } }, 2, 1, { { 0, 7 }, { 20, 30 } } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (mergeSegments (c.runs, c.maxGap, c.minLength), c.expected) << c.name;
}

TEST (FrameStats, BoxSmoothKeepsTheMiddleOfAConstantAndFallsAtTheEdges)
{
    std::vector<double> values (1000, 1.0);
    boxSmooth201 (values);

    // Each pass reaches 100 frames to either side, so three passes carry edge effects 300 frames
    // inward. Only 300 to 699 are untouched, and there the match must be exact.
    for (size_t f = 300; f < 700; ++f)
        ASSERT_EQ (values[f], 1.0) << f;

    // after three passes the edge is well below the first pass's 101/201
    EXPECT_LT (values[0], 101.0 / 201.0);
    EXPECT_GT (values[0], 0.0);
    EXPECT_LT (values[0], values[100]);
    EXPECT_LT (values[100], values[200]);
    EXPECT_NEAR (values[0], values[999], 1e-12);
}

TEST (FrameStats, BoxSmoothOfOneValueDividesByTheWindowCubed)
{
    // 8120601 is 201 cubed, so the expected result is 1: the divisor stays 201 in each pass even
    // with one value in the window.
    std::vector<double> values { 8120601.0 };
    boxSmooth201 (values);
    ASSERT_EQ (values.size(), 1u);
    EXPECT_NEAR (values[0], 8120601.0 / (201.0 * 201.0 * 201.0), 1e-12);

    std::vector<double> empty;
    boxSmooth201 (empty);
    EXPECT_TRUE (empty.empty());
}

TEST (FrameStats, BoxSmoothMatchesThreeDirectMovingAverages)
{
    std::mt19937 rng (3);
    std::uniform_real_distribution<double> dist (-60.0, 0.0);
    std::vector<double> values (450);
    for (auto& v : values)
        v = dist (rng);

    auto expected = values;
    // Signed, because j - 100 goes negative near the start and would wrap around in an unsigned
    // type.
    const auto n = (long) expected.size();
    for (int pass = 0; pass < 3; ++pass)
    {
        // A separate buffer makes each pass read only the previous pass's output, not values
        // already smoothed in this one.
        std::vector<double> next (expected.size());
        for (long j = 0; j < n; ++j)
        {
            double sum = 0.0;
            // The window is cut off at the ends: j = 0 sums the 101 values 0 to 100, still divided
            // by 201.
            for (long k = std::max (0L, j - 100); k <= std::min (n - 1, j + 100); ++k)
                sum += expected[(size_t) k];
            next[(size_t) j] = sum / 201.0;
        }
        expected = next;
    }

    boxSmooth201 (values);
    // The tolerance leaves room for rounding differences from summing in another order.
    for (size_t j = 0; j < values.size(); ++j)
        ASSERT_NEAR (values[j], expected[j], 1e-9) << j;
}
