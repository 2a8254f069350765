#include "StereoFixer.h"

#include "DspMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
// 2*pi*180 and 2*pi*150
constexpr double sideCornerRadians = 1130.9733552923256;
constexpr double detectCornerRadians = 942.4777960769379;

// 2Q of the four sections of an 8th-order Butterworth: 1 / cos ((2k - 1) pi / 16)
constexpr double butterworthDivisors[4] { 1.01959116, 1.20268978, 1.79995244, 5.1258309 };

constexpr double detectDivisor = 1.4142;
constexpr int hopsBeforeDeciding = 100;
constexpr double loudHopAveraging = 0.0033333333333333335; // 1/300

// One sample of both channels through the matrix, then the side through
// the four high-pass sections.
inline void fixSample (const StereoMatrix& m, Biquad* sideHighPass, float& left, float& right) noexcept
{
    const float l = left;
    const float r = right;
    const float fixedL = m[0] * l + m[1] * r;
    const float fixedR = m[2] * l + m[3] * r;

    const float mid = (fixedL + fixedR) * 0.5f;
    double side = (fixedL - fixedR) * 0.5f;
    for (int k = 0; k < 4; ++k)
        side = sideHighPass[k].process (side);
    const auto highSide = (float) side;

    left = mid + highSide;
    right = mid - highSide;
}
} // namespace

Biquad StereoFixer::detectionHighPass (double sampleRate) noexcept
{
    Biquad section;
    section.setHighPass (detectCornerRadians / sampleRate, detectDivisor);
    return section;
}

void StereoFixer::prepare (double newSampleRate, int newNumChannels)
{
    *this = StereoFixer {};
    sampleRate = newSampleRate;
    numChannels = newNumChannels;
    hop = std::max (1, (int) std::round (0.01 * sampleRate));
    glideCoefficient = onePoleCoefficient (0.5, sampleRate);

    for (int k = 0; k < 4; ++k)
        sideHighPass[k].setHighPass (sideCornerRadians / sampleRate, butterworthDivisors[k]);

    for (auto& section : detectHighPass)
        section = detectionHighPass (sampleRate);
}

void StereoFixer::process (float* left, float* right, int numSamples) noexcept
{
    if (numChannels != 2)
        return;

    if (! adaptive)
    {
        // A fixed matrix: mid and side of the whole block first (the side,
        // a float, waits in the right channel), then the side's high-pass,
        // then the two channels from mid and high-passed side.
        const StereoMatrix m = currentMatrix;

        for (int i = 0; i < numSamples; ++i)
        {
            const float l = left[i];
            const float r = right[i];
            const float fixedL = m[0] * l + m[1] * r;
            const float fixedR = m[2] * l + m[3] * r;
            left[i] = (fixedL + fixedR) * 0.5f;
            right[i] = (fixedL - fixedR) * 0.5f;
        }

        highPassSide (right, numSamples);

        for (int i = 0; i < numSamples; ++i)
        {
            const float mid = left[i];
            const float highSide = right[i];
            left[i] = mid + highSide;
            right[i] = mid - highSide;
        }

        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        analyse (left[i], right[i]);

        for (int k = 0; k < 4; ++k)
            currentMatrix[(size_t) k] += glideCoefficient * (targetMatrix[(size_t) k] - currentMatrix[(size_t) k]);

        fixSample (currentMatrix, sideHighPass, left[i], right[i]);
    }
}

// The four sections in the four lanes of one vector, as a wavefront: at step
// t lane k filters sample t - k, which lane k - 1 finished one step before.
// Every section thus takes every sample once, in order, with exactly the
// arithmetic of Biquad::process. In the first and last three steps the lanes
// with no sample to take keep their state.
void StereoFixer::highPassSide (float* side, int numSamples) noexcept
{
    using simd::Doubles4, simd::Longs4;

    auto lanesOf = [this] (double Biquad::* member)
    {
        return Doubles4 { sideHighPass[0].*member, sideHighPass[1].*member, sideHighPass[2].*member, sideHighPass[3].*member };
    };

    const Doubles4 b0 = lanesOf (&Biquad::b0), b1 = lanesOf (&Biquad::b1), b2 = lanesOf (&Biquad::b2);
    const Doubles4 a1 = lanesOf (&Biquad::a1), a2 = lanesOf (&Biquad::a2);
    Doubles4 z1 = lanesOf (&Biquad::z1), z2 = lanesOf (&Biquad::z2);
    Doubles4 y {};
    const Longs4 lane { 0, 1, 2, 3 };

    for (int t = 0; t < numSamples + 3; ++t)
    {
        Doubles4 input {};
        input[0] = t < numSamples ? (double) side[t] : 0.0;
        const Doubles4 x = __builtin_shuffle (y, input, Longs4 { 4, 0, 1, 2 });
        const Doubles4 out = b0 * x + z1;
        const Doubles4 nextZ1 = b1 * x - a1 * out + z2;
        const Doubles4 nextZ2 = b2 * x - a2 * out;

        if (t >= 3 && t < numSamples)
        {
            y = out;
            z1 = nextZ1;
            z2 = nextZ2;
        }
        else
        {
            const Longs4 taking = (lane <= (int64_t) t) & (lane > (int64_t) (t - numSamples));
            y = taking ? out : y;
            z1 = taking ? nextZ1 : z1;
            z2 = taking ? nextZ2 : z2;
        }

        if (t >= 3)
            side[t - 3] = (float) y[3];
    }

    for (int k = 0; k < 4; ++k)
    {
        sideHighPass[k].z1 = z1[k];
        sideHighPass[k].z2 = z2[k];
    }
}

void StereoFixer::analyse (float left, float right) noexcept
{
    const double yL = detectHighPass[0].process (left);
    const double yR = detectHighPass[1].process (right);
    hopSumLL += yL * yL;
    hopSumRR += yR * yR;
    hopSumLR += yL * yR;

    if (++hopSampleCount >= hop)
        endHop();
}

void StereoFixer::endHop() noexcept
{
    const double count = hopSampleCount;
    const double msL = hopSumLL / count;
    const double msR = hopSumRR / count;
    const double msLR = hopSumLR / count;
    hopSumLL = hopSumRR = hopSumLR = 0.0;
    hopSampleCount = 0;

    const auto level = powerToDb (std::max (msL, msR));

    // the floor follows the level down at once and creeps up 4 dB per second
    if (noiseTrackerDb > level)
        noiseTrackerDb = level;
    else
        noiseTrackerDb += 0.04f;

    const bool loud = level > noiseTrackerDb + 10.0f && level > -60.0f;
    if (! loud)
        return;

    if (loudHopCount == 0)
    {
        loudHopCount = 1;
        avgLL = msL;
        avgRR = msR;
        avgLR = msLR;
    }
    else
    {
        // saturates instead of wrapping after months of live audio
        if (loudHopCount < std::numeric_limits<int>::max())
            ++loudHopCount;

        avgLL += (msL - avgLL) * loudHopAveraging;
        avgRR += (msR - avgRR) * loudHopAveraging;
        avgLR += (msLR - avgLR) * loudHopAveraging;
    }

    if (loudHopCount >= hopsBeforeDeciding)
    {
        targetMatrix = decideStereoFix (avgLL, avgRR, avgLR, &info, true, wasFlipped);
        wasFlipped = info.flip;
    }
}
