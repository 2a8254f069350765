/*
 * Checks two numeric helpers against plain scalar versions computed here. The means must match to
 * the last bit, so the reference's order of additions counts as part of the expected result.
 */
#include "engine/DspMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
    // The moving mean as one running sum through the spectrum.
    std::vector<float> runningMeans (const std::vector<float>& in, int halfWidth)
    {
        const int size = (int) in.size();
        std::vector<float> out ((size_t) size);
        double sum = 0.0;

        // Starts with the window of bin 0, which has no left half; min keeps it inside a spectrum
        // shorter than the window.
        for (int i = 0; i <= std::min (halfWidth, size - 1); ++i)
            sum += (double) in[(size_t) i];

        for (int b = 0; b < size; ++b)
        {
            const int start = std::max (0, b - halfWidth);
            const int end = std::min (size - 1, b + halfWidth);
            // Divides by the bins really inside the window. For 1, 2, 3 and a half width of 1 the
            // sums are 3, 6 and 5, the counts 2, 3 and 2, and the means 1.5, 2 and 2.5.
            out[(size_t) b] = (float) (sum / (double) (end - start + 1));

            if (b + halfWidth + 1 < size)
                sum += (double) in[(size_t) (b + halfWidth + 1)];
            // Subtracted only after the new bin is added: the other order could round differently
            // and break the exact comparison.
            if (b - halfWidth >= 0)
                sum -= (double) in[(size_t) (b - halfWidth)];
        }

        return out;
    }
}

TEST (CentredMeans, EqualOneRunningSumBitForBit)
{
    std::mt19937 random (17);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    // prior SNRs (with the zeros of a fresh start) and gains between a floor and 1
    const auto priorSnr = [&] { return unit (random) < 0.02f ? 0.0f : std::exp (std::log (0.00096f) + 16.5f * unit (random)); };
    // Spread evenly on a log scale: a draw of 0 gives 1, 0.5 gives 0.1, and values near 1 approach
    // 0.01.
    const auto gain = [&] { return std::exp (std::log (0.01f) * unit (random)); };

    for (int size : { 1, 2, 3, 17, 31, 32, 513, 1025, 2049 })
        for (int halfWidth : { 1, 8, 15 })
            for (int trial = 0; trial < 20; ++trial)
            {
                std::vector<float> in ((size_t) size), out ((size_t) size);
                for (auto& v : in)
                    v = trial % 2 == 0 ? priorSnr() : gain();

                // The caller supplies the scratch space, which grows with the window: 551 and 517
                // doubles for 513 bins and a half width of 15.
                std::vector<double> work ((size_t) (size + 2 * halfWidth + 8)), sums ((size_t) size + 4);
                centredMeans (in.data(), out.data(), size, halfWidth, work.data(), sums.data());

                const auto expected = runningMeans (in, halfWidth);
                for (int b = 0; b < size; ++b)
                    ASSERT_EQ (out[(size_t) b], expected[(size_t) b]) << size << " " << halfWidth << " " << b;
            }
}

TEST (PeakMagnitude, IsTheLargestMagnitudeWhateverTheLength)
{
    std::mt19937 random (3);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    for (int n : { 0, 1, 7, 8, 9, 31, 1000 })
    {
        std::vector<float> samples ((size_t) n);
        float expected = 0.0f;
        for (auto& x : samples)
        {
            x = uniform (random);
            expected = std::max (expected, std::abs (x));
        }

        EXPECT_EQ (peakMagnitude (samples.data(), n), expected) << n;

        // the loudest sample last, where the vector loop hands over to the tail
        if (n > 0)
        {
            // Lies outside the range drawn above, so it must win, and its sign shows that
            // magnitudes are compared.
            samples.back() = -2.0f;
            EXPECT_EQ (peakMagnitude (samples.data(), n), 2.0f) << n;
        }
    }
}
