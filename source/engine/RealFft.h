#pragma once

#include <cstddef>
#include <new>
#include <vector>

/** Memory for the transforms and the vectorised per-bin arithmetic: aligned
    to a cache line, so that every buffer meets the alignment the transforms
    were planned for and vector loads never straddle two lines. */
template <typename T>
struct SimdAllocator
{
    using value_type = T;
    static constexpr std::align_val_t alignment { 64 };

    SimdAllocator() = default;
    template <typename U> SimdAllocator (const SimdAllocator<U>&) noexcept {}

    T* allocate (size_t n)                       { return static_cast<T*> (::operator new (n * sizeof (T), alignment)); }
    void deallocate (T* p, size_t) noexcept      { ::operator delete (p, alignment); }

    template <typename U> bool operator== (const SimdAllocator<U>&) const noexcept { return true; }
    template <typename U> bool operator!= (const SimdAllocator<U>&) const noexcept { return false; }
};

using SimdFloats = std::vector<float, SimdAllocator<float>>;

/** The transforms of real frames of 2^order samples, on FFTW: a forward
    real-to-complex and an inverse complex-to-real transform, planned once
    when the object is made, out of place, for buffers aligned as SimdFloats
    allocates them. Running them allocates nothing and takes no lock, so
    they may run on several threads at once and on the audio thread.

    Layout and scale: the spectrum is bins 0 .. N/2 as interleaved real and
    imaginary parts (N + 2 floats); the forward transform is unnormalised and
    the inverse one is scaled by 1/N, so inverse (forward (x)) is x. */
class RealFft
{
public:
    explicit RealFft (int order);
    ~RealFft();

    RealFft (const RealFft&) = delete;
    RealFft& operator= (const RealFft&) = delete;

    int getSize() const noexcept      { return size; }

    /** frame: N samples; bins: N + 2 floats. Both as SimdFloats aligns them. */
    void forward (const float* frame, float* bins) const noexcept;

    /** bins: N + 2 floats, overwritten; frame: N samples. Both aligned. */
    void inverse (float* bins, float* frame) const noexcept;

private:
    int size;
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};
