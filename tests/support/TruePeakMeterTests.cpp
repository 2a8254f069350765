// The tests' own true-peak meter, checked on signals whose true peak is known.

#include "support/TestSignals.h"
#include "support/TruePeakMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST (TruePeakMeter, ReadsBandLimitedSinesExactly)
{
    for (double sampleRate : { 44100.0, 48000.0 })
    {
        for (double frequency = 100.0; frequency <= 17500.0; frequency += 777.7)
        {
            const auto sine = fixtures::fadedSine (sampleRate, frequency, 0.5, 4000);
            EXPECT_NEAR (gainToDb (measureTruePeak (sine[0]) / 0.5), 0.0, 0.0005) << frequency << " Hz at " << sampleRate;
        }
    }

    // Two samples at 0.707 with a peak of 1.0 between them.
    std::vector<float> quarterRate (4000);
    for (size_t i = 0; i < quarterRate.size(); ++i)
        quarterRate[i] = (float) std::sin (M_PI / 2.0 * (double) i + M_PI / 4.0) * (float) (0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / 4000.0));

    EXPECT_NEAR (measureSamplePeak (quarterRate), 0.7071f, 1.0e-3f);
    EXPECT_NEAR (measureTruePeak (quarterRate), 1.0f, 1.0e-3f);
}

