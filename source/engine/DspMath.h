#pragma once

#include <algorithm>
#include <cmath>

// Formulas the DSP classes share, written once so that every stage computes
// them with the same arithmetic.

// A mean square as a level in dB; silence reads as -200 dB.
inline float powerToDb (double meanSquare) noexcept
{
    return (float) (10.0 * std::log10 (std::max (1.0e-20, meanSquare)));
}

// The coefficient of a one-pole smoother (y += c (x - y)) with the time
// constant `seconds` at the rate.
inline float onePoleCoefficient (double seconds, double sampleRate) noexcept
{
    return (float) (1.0 - std::exp (-1.0 / (seconds * sampleRate)));
}
