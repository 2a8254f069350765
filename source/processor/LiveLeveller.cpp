#include "LiveLeveller.h"

#include "engine/DspMath.h"

#include <algorithm>
#include <cmath>

void LiveLeveller::prepare (double sampleRate)
{
    msCoefficient = onePoleCoefficient (0.4, sampleRate);
    rateDbPerSample = 3.0f / (float) sampleRate;
    meanSquare = 1.0e-9f;
    gainDb = 0.0f;
    floorDb = -70.0f;
    targetDb = -22.0f;
    gain = 1.0f;
    counter = 0;
}

void LiveLeveller::process (float* const* channels, int numChannels, int numSamples)
{
    const int n = std::max (0, numChannels);

    for (int i = 0; i < numSamples; ++i)
    {
        float sumOfSquares = 0.0f;

        for (int c = 0; c < n; ++c)
            sumOfSquares += channels[c][i] * channels[c][i];

        const float x2 = n > 0 ? sumOfSquares / (float) n : 0.0f;
        meanSquare += (x2 - meanSquare) * msCoefficient;

        if (counter == 7)
        {
            counter = 0;
            update();
        }
        else
        {
            ++counter;
        }

        for (int c = 0; c < n; ++c)
            channels[c][i] *= gain;
    }
}

void LiveLeveller::update()
{
    // The level is read before the gain, so a steady input settles at
    // targetDb minus its own level (within the clamp).
    const auto level = powerToDb (meanSquare);

    // The floor drops at once and creeps back up at 1.5 dB per second.
    if (floorDb > level)
        floorDb = level;
    else
        floorDb += 4.0f * rateDbPerSample;

    if (level > floorDb + 10.0f && level > -60.0f)
    {
        const float wanted = std::clamp (targetDb - level, -15.0f, 12.0f);
        const float maxStep = 8.0f * rateDbPerSample;
        gainDb += std::clamp (wanted - gainDb, -maxStep, maxStep);
    }

    gain = std::pow (10.0f, 0.05f * gainDb);
}
