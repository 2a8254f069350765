#pragma once

// One second-order section, transposed direct form II in double precision,
// normalised by a0. A default section passes the signal through.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    // Cookbook high-pass at w0 radians per sample with alpha = sin (w0) /
    // alphaDivisor (the divisor is 2Q); clears the state.
    void setHighPass (double w0, double alphaDivisor) noexcept;

    double process (double x) noexcept
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};
