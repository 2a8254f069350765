/*
 * Measures the vector math functions against the scalar standard library. Logarithm and
 * exponential are run over dense grids and judged by their distance in representable floats, since
 * a fixed tolerance would be too loose for small results and too strict for large ones. Minimum,
 * maximum and clamping must instead match exactly, down to the sign of zero.
 */
#include "engine/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
    int ulpsBetween (float a, float b)
    {
        // Floats of one sign are ordered like their bit patterns, so neighbours differ by 1 as
        // integers. Both values must have the same sign: the patterns of +0 and -0 lie far apart.
        int32_t x, y;
        std::memcpy (&x, &a, sizeof x);
        std::memcpy (&y, &b, sizeof y);
        return std::abs (x - y);
    }

    // The largest distance in units of the last place between f, applied to
    // every value lane by lane, and the correctly rounded result.
    template <typename Vector, typename Exact>
    int worstUlps (const std::vector<float>& values, Vector&& f, Exact&& exact)
    {
        int worst = 0;

        // Only full vectors are loaded, so a remainder at the end goes unchecked. The 200000
        // values used below leave none with eight lanes.
        for (size_t i = 0; i + simd::lanes <= values.size(); i += simd::lanes)
        {
            float out[simd::lanes];
            simd::store (out, f (simd::load (values.data() + i)));

            for (int lane = 0; lane < simd::lanes; ++lane)
                worst = std::max (worst, ulpsBetween (out[lane], (float) exact ((double) values[i + (size_t) lane])));
        }

        return worst;
    }

    std::vector<float> logarithmicGrid (double from, double to, int count)
    {
        // Equal ratios between neighbours give each decade the same number of points. The count
        // must be at least 2, as the exponent divides by count - 1.
        std::vector<float> v ((size_t) count);
        for (int i = 0; i < count; ++i)
            v[(size_t) i] = (float) (from * std::pow (to / from, (double) i / (count - 1)));
        return v;
    }
}

TEST (VectorMath, LogAndExpAreWithinOneUnitInTheLastPlace)
{
    // the ranges the denoiser's gain rule feeds them
    const auto positives = logarithmicGrid (1.0e-5, 1.0e5, 200000);
    EXPECT_LE (worstUlps (positives, [] (simd::Floats x) { return simd::log (x); }, [] (double x) { return std::log (x); }), 1);

    std::vector<float> exponents (200000);
    for (size_t i = 0; i < exponents.size(); ++i)
        exponents[i] = -60.0f + 65.0f * (float) i / (float) exponents.size();
    EXPECT_LE (worstUlps (exponents, [] (simd::Floats x) { return simd::exp (x); }, [] (double x) { return std::exp (x); }), 1);
}

TEST (VectorMath, MinMaxAndLimitPickTheOperandsTheStandardFunctionsPick)
{
    // ties of +0 and -0 tell which operand came back
    const float values[simd::lanes] = { 0.0f, -0.0f, 1.0f, -2.0f, 3.0f, 0.5f, -0.0f, 0.0f };
    const float others[simd::lanes] = { -0.0f, 0.0f, 2.0f, -3.0f, 3.0f, 0.25f, -0.0f, 0.0f };
    float lo[simd::lanes], hi[simd::lanes], clamped[simd::lanes];
    simd::store (lo, simd::min (simd::load (values), simd::load (others)));
    simd::store (hi, simd::max (simd::load (values), simd::load (others)));
    // The bounds come first and the value last, unlike std::clamp. For the value -2 the lower
    // bound -0 comes back, while +0 is not below -0 and stays +0.
    simd::store (clamped, simd::limit (simd::splat (-0.0f), simd::splat (1.0f), simd::load (values)));

    for (int i = 0; i < simd::lanes; ++i)
    {
        // The sign needs its own check because +0 == -0 holds. In lane 0 std::min keeps its first
        // operand on the tie, so +0 is expected.
        EXPECT_EQ (std::signbit (lo[i]), std::signbit (std::min (values[i], others[i]))) << i;
        EXPECT_EQ (lo[i], std::min (values[i], others[i])) << i;
        EXPECT_EQ (std::signbit (hi[i]), std::signbit (std::max (values[i], others[i]))) << i;
        EXPECT_EQ (hi[i], std::max (values[i], others[i])) << i;
        EXPECT_EQ (std::signbit (clamped[i]), std::signbit (std::clamp (values[i], -0.0f, 1.0f))) << i;
        EXPECT_EQ (clamped[i], std::clamp (values[i], -0.0f, 1.0f)) << i;
    }
}

//==============================================================================
