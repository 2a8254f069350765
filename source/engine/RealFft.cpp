#include "RealFft.h"

#include <fftw3.h>

#include <mutex>

namespace
{
    // FFTW's planner is one object for the whole process, and plans are made
    // and destroyed on several threads (the engine's job, the live chain's
    // preparation). Made thread safe once, it covers every plan made here and
    // JUCE's FFT plans too.
    void makePlannerThreadSafe()
    {
        static std::once_flag once;
        std::call_once (once, [] { fftwf_make_planner_thread_safe(); });
    }
}

RealFft::RealFft (int order)
    : size (1 << order)
{
    // Planned on buffers of the alignment every later call uses. FFTW_ESTIMATE
    // picks the plan by rules rather than by timing, so the same machine
    // always computes the same samples.
    SimdFloats frame ((size_t) size), bins ((size_t) size + 2);
    auto* spectrum = reinterpret_cast<fftwf_complex*> (bins.data());

    makePlannerThreadSafe();
    forwardPlan = fftwf_plan_dft_r2c_1d (size, frame.data(), spectrum, FFTW_ESTIMATE);
    inversePlan = fftwf_plan_dft_c2r_1d (size, spectrum, frame.data(), FFTW_ESTIMATE);

    if (forwardPlan == nullptr || inversePlan == nullptr)
        throw std::bad_alloc();
}

RealFft::~RealFft()
{
    if (forwardPlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (forwardPlan));

    if (inversePlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (inversePlan));
}

void RealFft::forward (const float* frame, float* bins) const noexcept
{
    // FFTW takes the input pointer as non-const, but an out-of-place
    // real-to-complex transform leaves its input alone.
    fftwf_execute_dft_r2c (static_cast<fftwf_plan> (forwardPlan), const_cast<float*> (frame),
                           reinterpret_cast<fftwf_complex*> (bins));
}

void RealFft::inverse (float* bins, float* frame) const noexcept
{
    fftwf_execute_dft_c2r (static_cast<fftwf_plan> (inversePlan), reinterpret_cast<fftwf_complex*> (bins), frame);

    const float scale = 1.0f / (float) size;

    for (int i = 0; i < size; ++i)
        frame[i] *= scale;
}
