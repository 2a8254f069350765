#include "engine/RealFft.h"
#include "engine/VectorMath.h"
#include "engine/WorkerPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
    int ulpsBetween (float a, float b)
    {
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
    simd::store (clamped, simd::limit (simd::splat (-0.0f), simd::splat (1.0f), simd::load (values)));

    for (int i = 0; i < simd::lanes; ++i)
    {
        EXPECT_EQ (std::signbit (lo[i]), std::signbit (std::min (values[i], others[i]))) << i;
        EXPECT_EQ (lo[i], std::min (values[i], others[i])) << i;
        EXPECT_EQ (std::signbit (hi[i]), std::signbit (std::max (values[i], others[i]))) << i;
        EXPECT_EQ (hi[i], std::max (values[i], others[i])) << i;
        EXPECT_EQ (std::signbit (clamped[i]), std::signbit (std::clamp (values[i], -0.0f, 1.0f))) << i;
        EXPECT_EQ (clamped[i], std::clamp (values[i], -0.0f, 1.0f)) << i;
    }
}

//==============================================================================
TEST (RealFft, ForwardFindsACosineInItsBinAndInverseGivesTheFrameBack)
{
    for (int order : { 10, 11, 12 })
    {
        SCOPED_TRACE (order);
        RealFft fft (order);
        const int n = fft.getSize();
        ASSERT_EQ (n, 1 << order);

        SimdFloats frame ((size_t) n), bins ((size_t) n + 2), back ((size_t) n);
        const int bin = 37;
        for (int i = 0; i < n; ++i)
            frame[(size_t) i] = (float) std::cos (2.0 * M_PI * bin * i / n);

        fft.forward (frame.data(), bins.data());

        // unnormalised: the cosine's bin holds N/2, every other bin nothing
        for (int b = 0; b <= n / 2; ++b)
        {
            const double magnitude = std::hypot (bins[(size_t) (2 * b)], bins[(size_t) (2 * b + 1)]);
            EXPECT_NEAR (magnitude, b == bin ? n / 2.0 : 0.0, 1.0e-3 * n) << b;
        }

        std::mt19937 random (5);
        std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
        for (auto& x : frame)
            x = uniform (random);

        fft.forward (frame.data(), bins.data());
        fft.inverse (bins.data(), back.data());

        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (back[(size_t) i], frame[(size_t) i], 1.0e-5f) << i;
    }
}

TEST (RealFft, ThreadsTransformingAtOnceGetWhatOneThreadGets)
{
    RealFft fft (10);
    const int frames = 64, n = fft.getSize();
    SimdFloats input ((size_t) (frames * n)), alone ((size_t) (frames * (n + 16))), together (alone.size());

    std::mt19937 random (9);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    for (auto& x : input)
        x = uniform (random);

    // rows of n + 16 floats keep every spectrum on a cache line
    auto transform = [&] (SimdFloats& out, int begin, int end)
    {
        for (int f = begin; f < end; ++f)
            fft.forward (input.data() + f * n, out.data() + f * (n + 16));
    };

    transform (alone, 0, frames);
    WorkerPool workers (3);
    auto shared = [&] (int begin, int end) { transform (together, begin, end); };
    workers.forEachChunk (frames, 2, shared);

    EXPECT_EQ (0, std::memcmp (alone.data(), together.data(), sizeof (float) * alone.size()));
}
