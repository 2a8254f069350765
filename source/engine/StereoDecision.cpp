#include "StereoDecision.h"

#include <algorithm>
#include <cmath>

namespace
{
double flipThreshold (bool adaptive, bool wasFlipped)
{
    if (! adaptive)
        return -0.3;

    // hysteresis: once flipped, the live chain keeps the flip a little longer
    return wasFlipped ? -0.2 : -0.35;
}

// Mixes the balanced matrix with one that copies the louder channel to both
// outputs, by `fold` (0..1).
StereoMatrix foldTowardsLouder (double gL, double gR, double s, double bal, double fold)
{
    const double u = 1.0 - fold;

    if (bal >= 0.0)
        return { (float) (u * gL + fold), 0.0f, (float) fold, (float) (u * s * gR) };

    return { (float) (u * gL), (float) (s * fold), 0.0f, (float) (s * (u * gR + fold)) };
}
} // namespace

StereoMatrix decideStereoFix (double LL, double RR, double LR,
                              StereoInfo* info, bool adaptive, bool wasFlipped)
{
    if (LL + RR < 1e-14)
    {
        if (info != nullptr)
            *info = StereoInfo {};

        return identityStereoMatrix;
    }

    const double corr = LR / std::sqrt (LL * RR + 1e-20);
    const double bal = 10.0 * std::log10 ((LL + 1e-20) / (RR + 1e-20));
    const double a = std::abs (bal);

    // With one channel 18 dB down or more the correlation says little; the
    // fold below takes the louder channel alone anyway.
    const bool flip = a < 18.0 && corr < flipThreshold (adaptive, wasFlipped);
    const double s = flip ? -1.0 : 1.0;

    StereoMatrix m { 1.0f, 0.0f, 0.0f, (float) s };
    double fold = 0.0;

    if (a > 0.25)
    {
        // bring both channels to the mean energy
        const double gL = std::clamp (std::sqrt ((LL + RR) / (2.0 * LL + 1e-20)), 0.25, 4.0);
        const double gR = std::clamp (std::sqrt ((LL + RR) / (2.0 * RR + 1e-20)), 0.25, 4.0);

        fold = (a - 12.0) / 6.0;

        if (fold < 0.0)
        {
            fold = 0.0;
            m = { (float) gL, 0.0f, 0.0f, (float) (s * gR) };
        }
        else
        {
            fold = std::min (fold, 1.0);
            m = foldTowardsLouder (gL, gR, s, bal, fold);
        }
    }

    // Energies of the two outputs, then of their mid and side.
    const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
    const double V = m0 * m0 * LL + 2.0 * m0 * m1 * LR + m1 * m1 * RR
                   + m2 * m2 * LL + 2.0 * m2 * m3 * LR + m3 * m3 * RR;
    const double S = (m0 * m3 + m1 * m2) * LR + m0 * m2 * LL + m1 * m3 * RR;
    const double side = std::max (0.0, (V - 2.0 * S) / 4.0);
    const double mid = (V + 2.0 * S) / 4.0 + 1e-20;
    const double W = side / mid;
    const double sideToMidDb = 10.0 * std::log10 (W + 1e-10);

    float width = 1.0f;

    if (W > 0.25)
    {
        // scale the side so that it sits 6 dB under the mid, never by less than half
        width = (float) std::max (0.5, std::sqrt (0.25 / W));

        if (width < 1.0f)
        {
            // N = (p, q, q, p) times the matrix so far, rounded to float only
            // once the product is done
            const double p = (1.0 + width) / 2.0;
            const double q = (1.0 - width) / 2.0;
            m = { (float) (p * m0 + q * m2), (float) (p * m1 + q * m3),
                  (float) (q * m0 + p * m2), (float) (q * m1 + p * m3) };
        }
    }

    if (info != nullptr)
    {
        info->flip = flip;
        info->corr = (float) corr;
        info->balanceDb = (float) bal;
        info->fold = (float) fold;
        info->width = width;
        info->sideToMidDb = (float) sideToMidDb;
    }

    return m;
}
