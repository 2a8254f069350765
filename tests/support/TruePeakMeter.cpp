#include "support/TruePeakMeter.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int positions = 16;   // interpolated values per sample
constexpr int halfLength = 32;  // samples on each side of the interpolated point
constexpr double kaiserBeta = 9.0;

double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;

    for (int k = 1; k < 60; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }

    return sum;
}

// Kernel of position p: taps for the samples n - halfLength + 1 .. n + halfLength
// around the point n + p / positions, unit gain at DC.
std::vector<std::vector<float>> makeKernels()
{
    constexpr double pi = 3.14159265358979323846;
    std::vector<std::vector<float>> kernels (positions, std::vector<float> (2 * halfLength));

    for (int p = 0; p < positions; ++p)
    {
        std::vector<double> taps (2 * halfLength);
        double sum = 0.0;

        for (int k = 0; k < 2 * halfLength; ++k)
        {
            const double t = (double) (k - halfLength + 1) - (double) p / positions;
            const double sinc = std::abs (t) < 1.0e-12 ? 1.0 : std::sin (pi * t) / (pi * t);
            const double edge = t / (double) halfLength;
            const double window = std::abs (edge) >= 1.0 ? 0.0
                                                         : besselI0 (kaiserBeta * std::sqrt (1.0 - edge * edge)) / besselI0 (kaiserBeta);
            taps[(size_t) k] = sinc * window;
            sum += taps[(size_t) k];
        }

        for (int k = 0; k < 2 * halfLength; ++k)
            kernels[(size_t) p][(size_t) k] = (float) (taps[(size_t) k] / sum);
    }

    return kernels;
}
} // namespace

float measureSamplePeak (const std::vector<float>& samples)
{
    float peak = 0.0f;

    for (float x : samples)
        peak = std::max (peak, std::abs (x));

    return peak;
}

float measureTruePeak (const std::vector<float>& samples)
{
    static const auto kernels = makeKernels();
    const int n = (int) samples.size();

    // Zero-padded copy so that every kernel reads inside the buffer.
    std::vector<float> padded ((size_t) (n + 2 * halfLength + 1), 0.0f);
    for (int i = 0; i < n; ++i)
        padded[(size_t) (i + halfLength)] = samples[(size_t) i];

    // grid[i * positions + p] = |signal at sample i + p / positions|
    std::vector<float> grid ((size_t) n * positions);
    std::vector<float> sums ((size_t) n);

    for (int p = 0; p < positions; ++p)
    {
        const auto& taps = kernels[(size_t) p];
        std::fill (sums.begin(), sums.end(), 0.0f);

        for (int k = 0; k < 2 * halfLength; ++k)
        {
            const float tap = taps[(size_t) k];
            const float* source = padded.data() + k + 1;

            for (int i = 0; i < n; ++i)
                sums[(size_t) i] += tap * source[i];
        }

        for (int i = 0; i < n; ++i)
            grid[(size_t) i * positions + (size_t) p] = std::abs (sums[(size_t) i]);
    }

    const float gridPeak = grid.empty() ? 0.0f : *std::max_element (grid.begin(), grid.end());
    double peak = gridPeak;

    // The grid misses the top of a peak by up to 0.3 % at 0.4 of the sample
    // rate: fit a parabola through each local maximum near the largest.
    for (size_t i = 1; i + 1 < grid.size(); ++i)
    {
        const double left = grid[i - 1], centre = grid[i], right = grid[i + 1];

        if (centre < 0.99 * gridPeak || centre < left || centre < right)
            continue;

        const double curvature = left - 2.0 * centre + right;

        if (curvature < 0.0)
        {
            const double offset = 0.5 * (left - right) / curvature;
            peak = std::max (peak, centre - 0.25 * (left - right) * offset);
        }
    }

    return (float) peak;
}
