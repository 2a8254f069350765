/*
 * Pins the values that settings and results hold before anyone fills them in.
 */
#include "engine/EnhanceTypes.h"

#include <gtest/gtest.h>

TEST (EnhanceTypes, DefaultSettingsMatchTheProcessorDefaults)
{
    const EnhanceSettings settings;
    EXPECT_FLOAT_EQ (settings.ceilingDb, -3.0f);
    EXPECT_EQ (settings.oversamplingFactor, 4);
    EXPECT_EQ (settings.readBlockSamples, 32768);
    EXPECT_EQ (settings.gateCurveDumpPath, juce::File());
}

TEST (EnhanceTypes, DefaultResultHasIdentityStereoMatrix)
{
    const EnhanceResult result;
    EXPECT_FALSE (result.ok);
    // With 1, 0, 0, 1 each channel passes through unchanged and unmixed, so an untouched result
    // describes no stereo correction.
    EXPECT_EQ (result.stereoMatrix[0], 1.0f);
    EXPECT_EQ (result.stereoMatrix[1], 0.0f);
    EXPECT_EQ (result.stereoMatrix[2], 0.0f);
    EXPECT_EQ (result.stereoMatrix[3], 1.0f);
    EXPECT_EQ (result.clipResidualDb, -200.0f);
}
