#pragma once

#include <cstdint>
#include <vector>

// Statistics on per-frame data (one value per 10 ms frame). The analysis
// stages build their thresholds, segment lists and local speech level with
// these. None of them uses JUCE, and none keeps anything beyond its result.

// The frames start <= f < end; a run's length is end - start.
struct FrameRun
{
    int32_t start = 0;
    int32_t end = 0;

    int32_t length() const noexcept { return end - start; }
    bool operator== (const FrameRun& other) const noexcept { return start == other.start && end == other.end; }
    bool operator!= (const FrameRun& other) const noexcept { return ! operator== (other); }
};

// Ascending, non-overlapping runs.
using RunList = std::vector<FrameRun>;

// One byte per frame; any non-zero byte counts as set.
using FrameMask = std::vector<uint8_t>;

// The order statistic at round((n - 1) * q) (half away from zero, clamped to
// 0..n-1) of the values; 0 for an empty list. The result is always one of the
// values: there is no interpolation.
//
// The selection reorders the list it works on, so the values are taken by
// value: a caller that goes on reading its array by frame index (picking the
// frames above a threshold, say) keeps its order untouched. A caller that
// no longer needs its array can std::move it in and save the copy.
float percentile (std::vector<float> values, float q);

// The maximal runs of set frames of the mask, in ascending order.
RunList findRuns (const FrameMask& mask);

// Joins runs whose gap (start of the later minus end of the earlier) is at
// most maxGap frames, then keeps the merged runs at least minLength long.
// The runs must be ascending and non-overlapping, as findRuns makes them.
RunList mergeSegments (const RunList& runs, int maxGap, int minLength);

// Three passes of a centred 201-frame moving average (the frame and 100 on
// each side, about two seconds), in place. The window is cut at the ends but
// the divisor stays 201, so the curve falls toward the edges.
void boxSmooth201 (std::vector<double>& values);

// Lets the values fall gradually instead of at once, in place: a forward
// pass keeps every value at most fallAfter below the one before it, then a
// backward pass at most fallBefore below the one after it.
void addFallingRamps (std::vector<float>& values, float fallAfter, float fallBefore);
