/*
 * Computes high-pass coefficients already divided by a0; b0, b1 and b2 sum to zero, so a constant
 * offset dies away.
 */
#include "Biquad.h"

#include <cmath>

void Biquad::setHighPass (double w0, double alphaDivisor) noexcept
{
    const double c = std::cos (w0);
    const double alpha = std::sin (w0) / alphaDivisor;
    const double a0 = 1.0 + alpha;

    b0 = 0.5 * (1.0 + c) / a0;
    b1 = -(1.0 + c) / a0;
    b2 = b0;
    a1 = -2.0 * c / a0;
    a2 = (1.0 - alpha) / a0;
    z1 = 0.0;
    z2 = 0.0;
}
