#pragma once

#include <array>

// A stereo matrix m0, m1, m2, m3 applied as L' = m0 L + m1 R, R' = m2 L + m3 R.
using StereoMatrix = std::array<float, 4>;

constexpr StereoMatrix identityStereoMatrix { 1.0f, 0.0f, 0.0f, 1.0f };

// What a stereo decision found and did.
struct StereoInfo
{
    bool flip = false;              // the right channel's polarity is inverted
    float corr = 1.0f;              // LR / sqrt (LL RR)
    float balanceDb = 0.0f;         // left over right energy
    float fold = 0.0f;              // share of the louder channel put into both outputs
    float width = 1.0f;             // side scaling, 1 = unchanged
    float sideToMidDb = -100.0f;    // side/mid energy after the repair, before narrowing
};

// Decides the repair matrix for a stereo recording from the energies of its
// two channels and their product (sums or means, as long as they agree): a
// polarity flip of the right channel, balance, a fold towards the louder
// channel when the other is far down or dead, and a narrowing of very wide
// images. The adaptive live decision uses a stricter flip threshold with
// hysteresis on the previous decision. Fills info when it is given. Pure.
StereoMatrix decideStereoFix (double sumLL, double sumRR, double sumLR,
                              StereoInfo* info, bool adaptive, bool wasFlipped);
