#pragma once

#include <vector>

// A few seconds of synthetic speech (espeak-ng, resampled with sox) at the
// given rate, mono, peak normalised to 0.5. Made once per rate and kept in
// the test output folder; an empty vector when the tools are missing.
std::vector<float> makeSpeech (double sampleRate);
