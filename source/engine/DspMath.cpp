#include "DspMath.h"

#include "VectorMath.h"

#include <algorithm>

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

VELDRA_VECTOR_CLONES
void centredMeans (const float* in, float* out, int size, int halfWidth, double* work, double* sums) noexcept
{
    if (halfWidth == 1)
    {
        for (int b = 1; b + 1 < size; ++b)
            sums[b] = (double) in[b - 1] + (double) in[b] + (double) in[b + 1];
    }
    else
    {
        // padded[i + halfWidth + 1] = in[i]; the window of bin b is
        // padded[b + 1 .. b + 2 halfWidth + 1]
        constexpr int chains = 4;
        const int stretch = (size + chains - 1) / chains;
        const int width = 2 * halfWidth + 1;
        double* padded = work;
        std::fill (padded, padded + halfWidth + 1, 0.0);
        for (int i = 0; i < size; ++i)
            padded[i + halfWidth + 1] = (double) in[i];
        std::fill (padded + size + halfWidth + 1, padded + chains * stretch + width + 1, 0.0);

        double sum[chains];

        for (int c = 0; c < chains; ++c)
        {
            sum[c] = 0.0;
            for (int i = 1; i <= width; ++i)
                sum[c] += padded[c * stretch + i];
        }

        for (int j = 0; j < stretch; ++j)
        {
            for (int c = 0; c < chains; ++c)
            {
                const int b = c * stretch + j;
                sums[b] = sum[c];
                sum[c] += padded[b + width + 1];
                sum[c] -= padded[b + 1];
            }
        }
    }

    // The edges, whose windows are cut, then the bins with whole windows.
    const auto edge = [&] (int b)
    {
        const int start = std::max (0, b - halfWidth);
        const int end = std::min (size - 1, b + halfWidth);
        double sum = 0.0;

        for (int i = start; i <= end; ++i)
            sum += (double) in[i];

        out[b] = (float) (sum / (double) (end - start + 1));
    };

    const int whole = std::min (halfWidth, size);
    const int wholeEnd = std::max (whole, size - halfWidth);
    const double width = (double) (2 * halfWidth + 1);

    for (int b = 0; b < whole; ++b)
        edge (b);

    for (int b = whole; b < wholeEnd; ++b)
        out[b] = (float) (sums[b] / width);

    for (int b = wholeEnd; b < size; ++b)
        edge (b);
}
