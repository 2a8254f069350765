/*
 * Picks order statistics, turns masks into lists of runs and smooths curves. What findRuns returns
 * is what mergeSegments expects. No state is kept between calls; the smoothing and ramp functions
 * overwrite the caller's vector, the others return new results.
 */
#include "FrameStats.h"

#include <algorithm>
#include <cmath>

float percentile (std::vector<float> values, float q)
{
    const auto n = values.size();
    if (n == 0)
        return 0.0f;

    // q stays single precision on purpose: 0.95f times 20 is 18.99999976,
    // which rounds to 19.
    const double k = std::round (static_cast<double> (n - 1) * static_cast<double> (q));
    const auto last = static_cast<double> (n - 1);
    const auto index = k < 0.0 ? size_t { 0 } : static_cast<size_t> (std::min (last, k));

    std::nth_element (values.begin(), values.begin() + static_cast<std::ptrdiff_t> (index), values.end());
    return values[index];
}

RunList findRuns (const FrameMask& mask)
{
    RunList runs;
    const auto n = static_cast<int32_t> (mask.size());
    int32_t f = 0;

    while (f < n)
    {
        if (mask[(size_t) f] == 0)
        {
            ++f;
            continue;
        }

        const auto start = f;
        while (f < n && mask[(size_t) f] != 0)
            ++f;

        runs.push_back ({ start, f });
    }

    return runs;
}

RunList mergeSegments (const RunList& runs, int maxGap, int minLength)
{
    RunList merged;

    for (const auto& run : runs)
    {
        // The 64-bit difference cannot overflow. With maxGap 5, runs 0-10 and 15-20 become 0-20; a
        // start of 16 would open a new run.
        if (merged.empty() || static_cast<int64_t> (run.start) - merged.back().end > maxGap)
            merged.push_back (run);
        else
            merged.back().end = run.end;
    }

    RunList kept;
    for (const auto& run : merged)
        if (run.length() >= minLength)
            kept.push_back (run);

    return kept;
}

void boxSmooth201 (std::vector<double>& values)
{
    const auto n = values.size();
    if (n == 0)
        return;

    constexpr size_t halfWidth = 100;
    constexpr double width = 2 * halfWidth + 1;

    std::vector<double> prefix (n + 1);

    for (int pass = 0; pass < 3; ++pass)
    {
        prefix[0] = 0.0;
        for (size_t i = 0; i < n; ++i)
            prefix[i + 1] = prefix[i] + values[i];

        // The sums are complete before any value is overwritten, so the pass can work in place. On
        // a long curve of ones, frame 0 sums 101 values and gives 101 / 201, about 0.5.
        for (size_t j = 0; j < n; ++j)
        {
            const auto hi = std::min (n, j + halfWidth + 1);
            const auto lo = j > halfWidth ? j - halfWidth : size_t { 0 };
            values[j] = (prefix[hi] - prefix[lo]) / width;
        }
    }
}

void addFallingRamps (std::vector<float>& values, float fallAfter, float fallBefore)
{
    const auto n = values.size();
    if (n < 2)
        return;

    for (size_t f = 1; f < n; ++f)
        values[f] = std::max (values[f - 1] - fallAfter, values[f]);

    // With falls of 3 after and 4 before, 0, 10, 0 becomes 0, 10, 7 and then 6, 10, 7. The test
    // precedes the decrement, so the unsigned index ends at 0.
    for (size_t f = n - 1; f-- > 0;)
        values[f] = std::max (values[f + 1] - fallBefore, values[f]);
}
