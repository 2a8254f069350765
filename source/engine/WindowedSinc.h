#pragma once

#include <vector>

// The taps of a Hann-windowed sinc over a window of 2 x halfTaps samples,
// oldest first, that interpolates the signal `fraction` (0..1) of the way
// from window sample halfTaps - 1 to the next one; normalised to unit gain
// at DC. The interpolators of the soft clipper and the true-peak limiter.
std::vector<float> windowedSincTaps (int halfTaps, double fraction);
