/*
 * Checks the real FFT against a known spectrum, against its own inverse, and when several threads
 * use one instance. A spectrum is n / 2 + 1 pairs of real and imaginary floats, so it needs n + 2
 * floats for a frame of n.
 */
#include "engine/RealFft.h"
#include "engine/WorkerPool.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

TEST (RealFft, ForwardFindsACosineInItsBinAndInverseGivesTheFrameBack)
{
    for (int order : { 10, 11, 12 })
    {
        SCOPED_TRACE (order);
        RealFft fft (order);
        const int n = fft.getSize();
        ASSERT_EQ (n, 1 << order);

        SimdFloats frame ((size_t) n), bins ((size_t) n + 2), back ((size_t) n);
        // A whole number of cycles fits the frame, so no energy leaks into neighbouring bins.
        const int bin = 37;
        for (int i = 0; i < n; ++i)
            frame[(size_t) i] = (float) std::cos (2.0 * M_PI * bin * i / n);

        fft.forward (frame.data(), bins.data());

        // unnormalised: the cosine's bin holds N/2, every other bin nothing
        for (int b = 0; b <= n / 2; ++b)
        {
            const double magnitude = std::hypot (bins[(size_t) (2 * b)], bins[(size_t) (2 * b + 1)]);
            // The tolerance grows with the frame: for n = 1024 the peak is 512, give or take
            // 1.024.
            EXPECT_NEAR (magnitude, b == bin ? n / 2.0 : 0.0, 1.0e-3 * n) << b;
        }

        const auto noise = fixtures::noise (n, 1.0f, 5);
        std::copy (noise.begin(), noise.end(), frame.begin());

        fft.forward (frame.data(), bins.data());
        // The forward pass is unnormalised, so getting the frame back at its own level means the
        // inverse divides by n.
        fft.inverse (bins.data(), back.data());

        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (back[(size_t) i], frame[(size_t) i], 1.0e-5f) << i;
    }
}

TEST (RealFft, ThreadsTransformingAtOnceGetWhatOneThreadGets)
{
    RealFft fft (10);
    const int frames = 64, n = fft.getSize();
    // For n = 1024 a row is 1040 floats, of which the spectrum fills 1026.
    SimdFloats input ((size_t) (frames * n)), alone ((size_t) (frames * (n + 16))), together (alone.size());

    const auto noise = fixtures::noise (frames * n, 1.0f, 9);
    std::copy (noise.begin(), noise.end(), input.begin());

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

    // Compared bit for bit with no tolerance: working memory shared between calls to forward could
    // show up here as a difference.
    EXPECT_EQ (0, std::memcmp (alone.data(), together.data(), sizeof (float) * alone.size()));
}
