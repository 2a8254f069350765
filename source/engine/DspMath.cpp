#include "DspMath.h"

#include "VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

void silenceImpossibleSamples (float* samples, int n) noexcept
{
    // Every sample stored back, which lets the loop run on whole vectors; a
    // NaN fails the comparison too.
    for (int i = 0; i < n; ++i)
        samples[i] = std::abs (samples[i]) <= largestInputSample ? samples[i] : 0.0f;
}

VELDRA_VECTOR_CLONES
float peakMagnitude (const float* samples, int n) noexcept
{
    using namespace simd;
    auto peaks = splat (0.0f);
    float peak = 0.0f;
    int i = 0;

    for (; i + lanes <= n; i += lanes)
    {
        const auto x = load (samples + i);
        peaks = max (peaks, max (x, -x));
    }

    for (; i < n; ++i)
        peak = std::max (peak, std::abs (samples[i]));

    for (int lane = 0; lane < lanes; ++lane)
        peak = std::max (peak, peaks[lane]);

    return peak;
}

namespace
{
// The cut windows of the edges: bin b's mean is the sum of in[start ..
// end], added one value after the other from zero, divided by the number
// of values.

// On the left every window starts at bin 0, so each edge's sum goes on from
// the one before it: the same additions in the same order.
VELDRA_VECTOR_INLINE void leftEdgeMeans (const float* in, float* out, int size, int halfWidth, int edges) noexcept
{
    double sum = 0.0;
    int summed = 0;

    for (int b = 0; b < edges; ++b)
    {
        const int end = std::min (size - 1, b + halfWidth);

        while (summed <= end)
            sum += (double) in[summed++];

        out[b] = (float) (sum / (double) (end + 1));
    }
}

// On the right the windows end at the last bin and start at different ones.
// Sixteen of them are summed side by side, four to a vector: each lane adds
// the values from its own start on and keeps its sum before that.
VELDRA_VECTOR_INLINE void rightEdgeMeans (const float* in, float* out, int size, int halfWidth, int firstEdge) noexcept
{
    using Doubles = simd::Doubles4;
    using Longs = simd::Longs4;
    constexpr int perVector = 4, vectors = 4;

    for (int group = firstEdge; group < size; group += perVector * vectors)
    {
        Longs starts[vectors];
        Doubles sums[vectors];

        for (int v = 0; v < vectors; ++v)
        {
            for (int k = 0; k < perVector; ++k)
            {
                const int b = group + v * perVector + k;
                starts[v][k] = b < size ? std::max (0, b - halfWidth) : size;
            }

            sums[v] = Doubles {};
        }

        for (int i = (int) starts[0][0]; i < size; ++i)
        {
            const double x = (double) in[i];
            const Longs position = Longs {} + (int64_t) i;

            for (int v = 0; v < vectors; ++v)
                sums[v] = position >= starts[v] ? sums[v] + x : sums[v];
        }

        for (int v = 0; v < vectors; ++v)
        {
            for (int k = 0; k < perVector; ++k)
            {
                const int b = group + v * perVector + k;

                if (b < size)
                    out[b] = (float) (sums[v][k] / (double) (size - starts[v][k]));
            }
        }
    }
}
} // namespace

VELDRA_VECTOR_CLONES
void centredMeans (const float* in, float* out, int size, int halfWidth, double* work, double* sums) noexcept
{
    // The edges, whose windows are cut, and the bins with whole windows.
    const int whole = std::min (halfWidth, size);
    const int wholeEnd = std::max (whole, size - halfWidth);
    const int windowLength = 2 * halfWidth + 1;
    const double width = (double) windowLength;

    leftEdgeMeans (in, out, size, halfWidth, whole);
    rightEdgeMeans (in, out, size, halfWidth, wholeEnd);

    if (halfWidth == 1)
    {
        for (int b = whole; b < wholeEnd; ++b)
            out[b] = (float) (((double) in[b - 1] + (double) in[b] + (double) in[b + 1]) / width);

        return;
    }

    // padded[i + halfWidth + 1] = in[i]; the window of bin b is
    // padded[b + 1 .. b + 2 halfWidth + 1]
    constexpr int chains = 4;
    const int stretch = (size + chains - 1) / chains;
    double* padded = work;
    std::fill (padded, padded + halfWidth + 1, 0.0);
    for (int i = 0; i < size; ++i)
        padded[i + halfWidth + 1] = (double) in[i];
    std::fill (padded + size + halfWidth + 1, padded + chains * stretch + windowLength + 1, 0.0);

    double sum[chains];

    for (int c = 0; c < chains; ++c)
    {
        sum[c] = 0.0;
        for (int i = 1; i <= windowLength; ++i)
            sum[c] += padded[c * stretch + i];
    }

    for (int j = 0; j < stretch; ++j)
    {
        for (int c = 0; c < chains; ++c)
        {
            const int b = c * stretch + j;
            sums[b] = sum[c];
            sum[c] += padded[b + windowLength + 1];
            sum[c] -= padded[b + 1];
        }
    }

    for (int b = whole; b < wholeEnd; ++b)
        out[b] = (float) (sums[b] / width);
}
