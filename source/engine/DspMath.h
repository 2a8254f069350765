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

// The largest sample magnitude a recording can hold: 40 dB over full scale.
// Float recordings go over full scale by a few dB, a hot mix by tens; a value
// a hundred times full scale is a broken sample (a bit flipped in a float, a
// corrupt MP3 or Vorbis frame), never sound.
constexpr float largestInputSample = 100.0f;

// Sets the n samples that no recording holds (not finite, or beyond
// largestInputSample) to 0: every reader of input files passes its samples
// through this, so that damage reads as silence, not as noise, infinity or a
// NaN that would stay in every recursive filter after it.
void silenceImpossibleSamples (float* samples, int n) noexcept;

// The largest magnitude of n samples (0 for none).
float peakMagnitude (const float* samples, int n) noexcept;

// Centred moving means: out[b] is the mean of in[b - halfWidth .. b +
// halfWidth], cut at the edges and divided by the number of values actually
// summed, the sums in double. For the denoiser's spectra (values from about
// 2^-11 to 2^14) every such sum is exact in double, so the means equal those
// of a single running sum bit for bit; they are formed faster, as four
// running sums through four stretches side by side (the narrowest windows
// summed outright). work: room for size + 2 x halfWidth + 8 doubles; sums:
// for size + 4.
void centredMeans (const float* in, float* out, int size, int halfWidth, double* work, double* sums) noexcept;
