#include "StereoFixer.h"

#include "DspMath.h"

#include <algorithm>
#include <cmath>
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
        // A fixed matrix: it and the filters' state are kept in locals, out
        // of reach of the samples written, so they can stay in registers.
        const StereoMatrix matrix = currentMatrix;
        Biquad sections[4] { sideHighPass[0], sideHighPass[1], sideHighPass[2], sideHighPass[3] };

        for (int i = 0; i < numSamples; ++i)
            fixSample (matrix, sections, left[i], right[i]);

        std::copy (sections, sections + 4, sideHighPass);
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
