#pragma once

#include <cstdint>
#include <cstring>

// Eight floats at a time, for the per-bin arithmetic of the denoiser. Written
// with the compiler's vector extensions: the same source becomes SSE2 code
// for any x86-64 processor, and AVX2 code in the functions that ask for a
// second version (VELDRA_VECTOR_CLONES). Every lane does exactly the float
// operations a scalar loop would, in the same order, so vectorising a loop
// does not change its results; no operation is fused. Only the logarithm
// and the exponential are the vector library's own, and may differ from the
// C library's in the last bit.

// ThreadSanitizer builds go without the second versions: GCC instruments the
// functions that pick a version, and the loader runs them before the
// sanitizer is set up, which crashes the program before main.
#if defined (__GNUC__) && defined (__x86_64__) && defined (__linux__) && ! defined (__clang__) \
    && ! defined (__SANITIZE_THREAD__)
 #define VELDRA_VECTOR_CLONES __attribute__ ((target_clones ("avx2", "default")))
#else
 #define VELDRA_VECTOR_CLONES
#endif

#define VELDRA_VECTOR_INLINE inline __attribute__ ((always_inline))

namespace simd
{
    using Floats  = float   __attribute__ ((vector_size (32)));
    using Ints    = int32_t __attribute__ ((vector_size (32)));
    using UInts   = uint32_t __attribute__ ((vector_size (32)));

    // Four doubles and their lane masks, for double-precision recursions run
    // side by side.
    using Doubles4 = double  __attribute__ ((vector_size (32)));
    using Longs4   = int64_t __attribute__ ((vector_size (32)));

    constexpr int lanes = 8;

    template <typename To, typename From>
    VELDRA_VECTOR_INLINE To bitsAs (From v) noexcept
    {
        static_assert (sizeof (To) == sizeof (From));
        To t;
        std::memcpy (&t, &v, sizeof t);
        return t;
    }

    VELDRA_VECTOR_INLINE Floats load (const float* p) noexcept   { Floats v; std::memcpy (&v, p, sizeof v); return v; }
    VELDRA_VECTOR_INLINE void store (float* p, Floats v) noexcept { std::memcpy (p, &v, sizeof v); }
    // Lane 0 copied to every lane: in the AVX2 versions this is a single
    // broadcast, where filling the lanes one by one becomes eight inserts.
    VELDRA_VECTOR_INLINE Floats splat (float x) noexcept
    {
        Floats v {};
        v[0] = x;
        return __builtin_shuffle (v, Ints {});
    }

    // std::min and std::max lane by lane, with their exact choice of operand.
    VELDRA_VECTOR_INLINE Floats min (Floats a, Floats b) noexcept  { return b < a ? b : a; }
    VELDRA_VECTOR_INLINE Floats max (Floats a, Floats b) noexcept  { return a < b ? b : a; }

    // std::abs lane by lane: the sign bit cleared.
    VELDRA_VECTOR_INLINE Floats abs (Floats x) noexcept
    {
        return bitsAs<Floats> (bitsAs<Ints> (x) & 0x7fffffff);
    }

    // juce::jlimit (lower, upper, v)
    VELDRA_VECTOR_INLINE Floats limit (Floats lower, Floats upper, Floats v) noexcept
    {
        return v < lower ? lower : (upper < v ? upper : v);
    }

    VELDRA_VECTOR_INLINE Ints limit (Ints lower, Ints upper, Ints v) noexcept
    {
        return v < lower ? lower : (upper < v ? upper : v);
    }

    // True when any lane of a comparison's result is set.
    VELDRA_VECTOR_INLINE bool any (Ints mask) noexcept
    {
        int set = 0;
        for (int i = 0; i < lanes; ++i)
            set |= mask[i];
        return set != 0;
    }

    // table[index] lane by lane
    VELDRA_VECTOR_INLINE Floats gather (const float* table, Ints index) noexcept
    {
        Floats v;
        for (int i = 0; i < lanes; ++i)
            v[i] = table[index[i]];
        return v;
    }

    //==============================================================================
    // Logarithm and exponential in single precision, within one unit in the
    // last place of the correctly rounded result, as the C library's logf and
    // expf are (the two agree on nine values in ten or more).

    // Natural logarithm of positive normal floats.
    VELDRA_VECTOR_INLINE Floats log (Floats x) noexcept
    {
        // x = 2^e (1 + f) with 1 + f in [sqrt(1/2), sqrt(2)), taken apart exactly
        const auto bits = bitsAs<Ints> (x);
        const Ints e = (bits - 0x3f3504f3) >> 23;
        const Floats f = bitsAs<Floats> (bitsAs<UInts> (bits) - (bitsAs<UInts> (e) << 23)) - 1.0f;
        const Floats exponent = __builtin_convertvector (e, Floats);

        // log (1 + f) = f - f^2 / 2 + f^3 P (f), P a minimax fit (Cephes)
        const Floats z = f * f;
        const Floats z2 = z * z;
        const Floats p = ((3.3333331174e-1f + f * -2.4999993993e-1f) + z * (2.0000714765e-1f + f * -1.6668057665e-1f))
                       + z2 * (((1.4249322787e-1f + f * -1.2420140846e-1f) + z * (1.1676998740e-1f + f * -1.1514610310e-1f))
                               + z2 * 7.0376836292e-2f);

        // ln 2 = 0.693359375 - 2.12194440e-4, the first part exact in few bits
        const Floats y = f * z * p + exponent * -2.12194440e-4f - 0.5f * z;
        return (f + y) + exponent * 0.693359375f;
    }

    // e^x for x in -87 .. 88.
    VELDRA_VECTOR_INLINE Floats exp (Floats x) noexcept
    {
        constexpr float shifter = 12582912.0f;      // 1.5 * 2^23: adding it rounds to an integer

        // x = k ln2 + r with |r| <= ln2 / 2
        const Floats shifted = x * 1.44269504088896341f + shifter;
        const Floats k = shifted - shifter;
        const Floats r = (x - k * 0.693359375f) - k * -2.12194440e-4f;

        // e^r = 1 + r + r^2 P (r), P a minimax fit (Cephes)
        const Floats r2 = r * r;
        const Floats p = ((5.0000001201e-1f + r * 1.6666665459e-1f) + r2 * (4.1665795894e-2f + r * 8.3334519073e-3f))
                       + (r2 * r2) * (1.3981999507e-3f + r * 1.9875691500e-4f);
        const Floats series = (r2 * p + r) + 1.0f;

        // times 2^k: k sits in the low bits of `shifted`
        const auto k32 = bitsAs<UInts> (shifted) - bitsAs<UInts> (splat (shifter));
        return bitsAs<Floats> (bitsAs<UInts> (series) + (k32 << 23));
    }
}
