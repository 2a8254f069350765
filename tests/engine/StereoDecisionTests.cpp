/*
 * Feeds decideStereoFix the two channel energies LL and RR and their cross term LR, and checks the
 * 2x2 matrix it returns. The decision runs in steps that build on each other: an inverted right
 * channel is flipped, the levels are balanced or the weak channel is folded onto the strong one,
 * then a wide side is narrowed. The optional StereoInfo reports the measurements behind the
 * matrix. A table pins whole decisions, and the later tests probe the flip limits, scale, the
 * repaired energies and the final rounding.
 */
#include "engine/StereoDecision.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct DecisionCase
{
    const char* name;
    // The correlation is LR / sqrt (LL * RR): 100, 1 and -9 give -9 / 10 = -0.9.
    double LL, RR, LR;
    bool adaptive, wasFlipped;
    // Row by row: the left output is matrix[0] * L + matrix[1] * R, the right one matrix[2] * L +
    // matrix[3] * R.
    StereoMatrix matrix;
    bool flip;
    // balanceDb is 10 log10 (LL / RR), positive when the left is louder, and reads 200 or -200
    // with one channel dead. sideToMidDb is taken before the narrowing, so uncorrelated channels
    // show 0 dB beside a width of 0.5; with no side left it reads -100.
    float corr, balanceDb, fold, width, sideToMidDb;
};

const double louder15 = std::pow (10.0, 1.5); // 15 dB in energy

// Balancing pulls both channels to their mean energy: 4 and 1 have the mean 2.5, so the gains are
// sqrt (2.5 / 4) = 0.79 and sqrt (2.5 / 1) = 1.58. A fold of 0.5 is the average of that matrix and
// the louder channel copied to both sides, hence (0.718 + 1) / 2 = 0.859. A width w gives (1 + w)
// / 2 and (1 - w) / 2.
const DecisionCase decisionCases[] {
    { "identical channels", 1.0, 1.0, 1.0, false, false,
      { 1.0f, 0.0f, 0.0f, 1.0f }, false, 1.0f, 0.0f, 0.0f, 1.0f, -100.0f },
    { "right is the inverted left", 1.0, 1.0, -1.0, false, false,
      { 1.0f, 0.0f, 0.0f, -1.0f }, true, -1.0f, 0.0f, 0.0f, 1.0f, -100.0f },
    { "right channel dead", 1.0, 0.0, 0.0, false, false,
      { 1.0f, 0.0f, 1.0f, 0.0f }, false, 0.0f, 200.0f, 1.0f, 1.0f, -100.0f },
    { "left channel dead", 0.0, 1.0, 0.0, false, false,
      { 0.0f, 1.0f, 0.0f, 1.0f }, false, 0.0f, -200.0f, 1.0f, 1.0f, -100.0f },
    // 20 dB apart and cancelling: no flip test, the louder channel alone
    { "far apart, no flip test", 100.0, 1.0, -9.0, false, false,
      { 1.0f, 0.0f, 1.0f, 0.0f }, false, -0.9f, 20.0f, 1.0f, 1.0f, -100.0f },
    { "6 dB imbalance is balanced", 4.0, 1.0, 2.0, false, false,
      { 0.79056942f, 0.0f, 0.0f, 1.58113883f }, false, 1.0f, 6.0205999f, 0.0f, 1.0f, -100.0f },
    // gR = sqrt (32.6 / 2) = 4.04 is clamped to 4 before the half fold
    { "left 15 dB louder folds half way", louder15, 1.0, 0.9 * std::sqrt (louder15), false, false,
      { 0.85910005f, 0.0f, 0.5f, 2.0f }, false, 0.9f, 15.0f, 0.5f, 1.0f, -20.464087f },
    { "right 15 dB louder and inverted", 1.0, louder15, -0.9 * std::sqrt (louder15), false, false,
      { 2.0f, -0.5f, 0.0f, -0.85910005f }, true, -0.9f, -15.0f, 0.5f, 1.0f, -20.464087f },
    { "uncorrelated channels are narrowed", 1.0, 1.0, 0.0, false, false,
      { 0.75f, 0.25f, 0.25f, 0.75f }, false, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f },
    { "a little wide", 1.0, 1.0, 0.5, false, false,
      { 0.93301270f, 0.06698730f, 0.06698730f, 0.93301270f }, false, 0.5f, 0.0f, 0.0f, 0.86602540f, -4.7712125f },
    { "flipped, then narrowed", 1.0, 1.0, -0.31, false, false,
      { 0.84446977f, -0.15553023f, 0.15553023f, -0.84446977f }, true, -0.31f, 0.0f, 0.0f, 0.68893953f, -2.7842220f },
    { "silence", 1e-15, 1e-15, 1e-15, false, false,
      { 1.0f, 0.0f, 0.0f, 1.0f }, false, 1.0f, 0.0f, 0.0f, 1.0f, -100.0f },
};
} // namespace

TEST (StereoDecision, TableOfCases)
{
    for (const auto& c : decisionCases)
    {
        // info starts far from every expected value, so each field must be written
        StereoInfo info { true, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f };
        const auto m = decideStereoFix (c.LL, c.RR, c.LR, &info, c.adaptive, c.wasFlipped);

        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR (m[k], c.matrix[k], 1e-6) << c.name << ", entry " << k;

        EXPECT_EQ (info.flip, c.flip) << c.name;
        EXPECT_NEAR (info.corr, c.corr, 1e-5) << c.name;
        EXPECT_NEAR (info.balanceDb, c.balanceDb, 1e-4) << c.name;
        EXPECT_NEAR (info.fold, c.fold, 1e-6) << c.name;
        EXPECT_NEAR (info.width, c.width, 1e-6) << c.name;
        EXPECT_NEAR (info.sideToMidDb, c.sideToMidDb, 1e-3) << c.name;

        // without info the matrix is the same
        EXPECT_EQ (decideStereoFix (c.LL, c.RR, c.LR, nullptr, c.adaptive, c.wasFlipped), m) << c.name;
    }
}

TEST (StereoDecision, FlipThresholdsAndHysteresis)
{
    const struct
    {
        double corr;
        bool adaptive, wasFlipped, flip;
    } cases[] {
        { -0.29, false, false, false },
        { -0.31, false, false, true },
        { -0.31, false, true, true },   // the whole-file decision has no hysteresis
        { -0.34, true, false, false },  // a fresh live fixer needs more evidence
        { -0.36, true, false, true },
        { -0.21, true, true, true },    // a flipped live fixer holds on longer
        { -0.19, true, true, false },
        { 0.5, true, true, false },
    };

    for (const auto& c : cases)
    {
        StereoInfo info;
        // With both energies at 2, a cross term of 2 * corr gives exactly the wanted correlation.
        const auto m = decideStereoFix (2.0, 2.0, 2.0 * c.corr, &info, c.adaptive, c.wasFlipped);
        EXPECT_EQ (info.flip, c.flip) << "corr " << c.corr << " adaptive " << c.adaptive << " wasFlipped " << c.wasFlipped;
        // Equal energies need no balancing gain, and the width stays at 0.5 or more, so the sign
        // of m[3] shows the flip alone.
        EXPECT_EQ (m[3] < 0.0f, c.flip) << "corr " << c.corr;
    }
}

// The decision rests on ratios of energies, so callers may pass sums over a block or means per
// sample.
TEST (StereoDecision, SumsAndMeansGiveTheSameDecision)
{
    const double energies[][3] { { 1.0, 1.0, -0.8 }, { 3.0, 0.5, 0.2 }, { 1.0, 1e-3, 0.0 }, { 0.2, 0.9, 0.1 } };

    for (const auto& e : energies)
    {
        const auto fromMeans = decideStereoFix (e[0], e[1], e[2], nullptr, false, false);
        const auto fromSums = decideStereoFix (e[0] * 48000.0, e[1] * 48000.0, e[2] * 48000.0, nullptr, false, false);
        for (size_t k = 0; k < 4; ++k)
            EXPECT_NEAR (fromMeans[k], fromSums[k], 1e-5) << e[0] << " " << e[1] << " " << e[2];
    }
}

TEST (StereoDecision, RepairedImageHasTheSideAtMostSixDbUnderTheMid)
{
    // Whatever the input, the narrowed output keeps its side/mid energy at
    // or below 0.25 unless the side scaling hit its floor of one half.
    for (double corr = -1.0; corr <= 1.0; corr += 0.125)
        for (double balDb = -24.0; balDb <= 24.0; balDb += 3.0)
        {
            // LL * RR is 1, so LR equals corr, and the energy ratio in dB is 20 log10 (LL) =
            // balDb.
            const double LL = std::pow (10.0, balDb / 20.0);
            const double RR = 1.0 / LL;
            const double LR = corr * std::sqrt (LL * RR);
            StereoInfo info;
            const auto m = decideStereoFix (LL, RR, LR, &info, false, false);

            // The output energies follow from squaring and multiplying the matrix rows, so no
            // audio is needed.
            const double outLL = m[0] * m[0] * LL + 2.0 * m[0] * m[1] * LR + m[1] * m[1] * RR;
            const double outRR = m[2] * m[2] * LL + 2.0 * m[2] * m[3] * LR + m[3] * m[3] * RR;
            const double outLR = m[0] * m[2] * LL + (m[0] * m[3] + m[1] * m[2]) * LR + m[1] * m[3] * RR;
            // Side and mid both lack the factor 1/4 of the halved sum and difference, which
            // cancels in their ratio.
            const double side = outLL + outRR - 2.0 * outLR;
            const double mid = outLL + outRR + 2.0 * outLR;

            if (info.width > 0.5f)
            {
                EXPECT_LE (side / mid, 0.2501) << "corr " << corr << " balance " << balDb;
            }

            EXPECT_TRUE (std::isfinite (m[0]) && std::isfinite (m[1]) && std::isfinite (m[2]) && std::isfinite (m[3]));
            // A correlation of -0.25 is not flipped, yet with equal levels the narrowing to one
            // half cuts the side from 2.5 to 0.625, below the mid of 1.5, which turns the cross
            // term positive.
            EXPECT_GE (outLR, -1e-9) << "the repaired channels never cancel: corr " << corr << " balance " << balDb;
        }
}

TEST (StereoDecision, NarrowedMatrixIsRoundedToFloatOnlyOnce)
{
    // Unequal, partly correlated channels: balanced first, then narrowed by
    // the width sqrt (0.75). The narrowing works on double values and each
    // entry is rounded to float once, at the end.
    const struct
    {
        double LL, RR, LR;
        // Nine significant digits identify a float uniquely, which the exact comparison below
        // relies on.
        StereoMatrix matrix;
    } cases[] {
        { 1.0, 4.0, 1.0, { 1.47522259f, 0.0529581159f, 0.105916232f, 0.737611294f } },
        { 1.0, 4.0, -1.0, { 1.47522259f, -0.0529581159f, 0.105916232f, -0.737611294f } },
        { 4.0, 1.0, 1.0, { 0.737611294f, 0.105916232f, 0.0529581159f, 1.47522259f } },
        { 1.0, 2.0, 0.2 * std::sqrt (2.0), { 0.987372458f, 0.167847648f, 0.237372428f, 0.698177755f } },
    };

    // First row: the gain sqrt (2.5) = 1.5811 times (1 + 0.8660) / 2 is 1.4752. The last row has a
    // correlation of 0.2 and so the smaller width sqrt (0.375) = 0.612.
    for (const auto& c : cases)
    {
        const auto m = decideStereoFix (c.LL, c.RR, c.LR, nullptr, false, false);

        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ (m[k], c.matrix[k]) << c.LL << " " << c.RR << " " << c.LR << ", entry " << k;
    }
}
