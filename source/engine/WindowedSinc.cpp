/*
 * Computes the taps in one pass while summing them, then divides each by that sum in a second.
 */
#include "WindowedSinc.h"

#include <cmath>

std::vector<float> windowedSincTaps (int halfTaps, double fraction)
{
    constexpr double pi = 3.14159265358979323846;
    std::vector<float> taps (2 * (size_t) halfTaps);
    double sum = 0.0;

    for (int k = 1 - halfTaps; k <= halfTaps; ++k)
    {
        const double x = (double) k - fraction;
        // For a fraction of 0..1, x stays within +/-halfTaps, so the extra 0.5 keeps the window
        // above zero at both ends.
        const double window = 0.5 + 0.5 * std::cos (pi * x / ((double) halfTaps + 0.5));
        // The sinc tends to 1 at x = 0, where the division would give NaN.
        const double tap = std::abs (x) < 1.0e-9 ? window : window * std::sin (pi * x) / (pi * x);
        sum += tap;
        taps[(size_t) (k + halfTaps - 1)] = (float) tap;
    }

    // Each tap is rounded to float before it is scaled.
    for (auto& tap : taps)
        tap = (float) ((double) tap / sum);

    return taps;
}
