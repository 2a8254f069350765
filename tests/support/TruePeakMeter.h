#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

// A true-peak meter for the tests, independent of the limiter's own
// detector: the signal is interpolated at 16 positions per sample with a
// Kaiser-windowed sinc 64 samples long, and every local maximum of that
// grid near the largest is refined with a parabola. On sines up to 0.4 of
// the sample rate it reads within 0.002 dB of the true amplitude (the tests
// check this and allow 0.005 dB).
float measureTruePeak (const std::vector<float>& samples);

// Largest absolute sample value.
float measureSamplePeak (const std::vector<float>& samples);

inline double gainToDb (double gain) { return 20.0 * std::log10 (std::max (gain, 1.0e-12)); }
