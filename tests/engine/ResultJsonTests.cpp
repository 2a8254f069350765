/*
 * Checks the text that resultToJson writes for an EnhanceResult by parsing it back with JUCE's
 * JSON parser and comparing the fields. One test takes a default result and pins the key names,
 * their order and a few starting values; the other fills in fields of several types and expects
 * the same values back.
 */
#include "engine/EnhanceTypes.h"

#include <gtest/gtest.h>

// resultToJson: the one line of JSON the renderer prints for every result.

TEST (ResultJson, DefaultResultHasEveryFieldInOrderOnOneLine)
{
    const auto text = resultToJson (EnhanceResult());
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));

    const auto parsed = juce::JSON::parse (text);
    auto* object = parsed.getDynamicObject();
    ASSERT_NE (object, nullptr);

    const juce::StringArray expectedKeys {
        "ok", "error", "output", "sampleRate", "channels", "lengthSamples",
        "noiseFloorDb", "speechLevelDb", "levelTargetDb", "speechActivePct", "nrFloorDb", "nrVoiceFloorDb",
        "voiceMapPct", "gateOpenDb", "gateCloseDb", "gateRangeDb", "lowestWordPeakDb", "pauseLevelDb",
        "compThresholdDb", "normGainDb", "stereoExtraDb",
        "noiseFrames", "wordSegments", "latencySamples",
        "tAnalysis", "tNoise", "tPass2", "tPass3", "tTotal",
        "outputIsRF64", "stereoFixActive", "stereoFlip",
        "stereoCorr", "stereoBalanceDb", "stereoFold", "stereoWidth", "stereoSideToMidDb",
        "stereoMatrix",
        "clipKneeDb", "clipMaxReductionDb", "clipResidualDb", "clipActivePct", "outputCeilingDb", "limiterCeilingDb",
        "tStereo" };

    const auto& properties = object->getProperties();
    // Both counts are asserted before the loop, so i is a valid index into either list. JUCE keeps
    // properties in the order they were parsed, which lets the loop check the order in the text; a
    // new field needs its key at the same place in the list and both counts raised.
    ASSERT_EQ (properties.size(), 45);
    ASSERT_EQ (expectedKeys.size(), 45);

    for (int i = 0; i < properties.size(); ++i)
        EXPECT_EQ (properties.getName (i).toString(), expectedKeys[i]) << i;

    EXPECT_EQ (parsed["stereoMatrix"].toString(), "1.0000 0.0000 0.0000 1.0000");
    EXPECT_EQ (parsed["output"].toString(), "");
    EXPECT_TRUE (parsed["ok"].isBool());
    EXPECT_TRUE (parsed["outputIsRF64"].isBool());
    EXPECT_EQ ((double) parsed["stereoSideToMidDb"], -100.0);
    EXPECT_EQ ((double) parsed["clipResidualDb"], -200.0);
    EXPECT_EQ ((double) parsed["stereoCorr"], 1.0);
}

TEST (ResultJson, WritesValuesOfEveryKind)
{
    EnhanceResult result;
    result.ok = true;
    result.error = "say \"no\"";
    result.output = juce::File ("/tmp/talk_VELDRA.wav");
    result.sampleRate = 44100.0;
    result.channels = 2;
    // More than 32 bits can hold (2^32 is 4294967296), so a length narrowed to int on the way
    // would come back changed.
    result.lengthSamples = 5000000000LL;
    // -23.5 is exact in binary, so widening the float to double leaves nothing to round.
    result.speechLevelDb = -23.5f;
    result.latencySamples = 1112;
    result.tTotal = 1.25;
    result.stereoMatrix = { -1.0f, 0.70711f, 0.0f, 0.25f };

    const auto parsed = juce::JSON::parse (resultToJson (result));
    EXPECT_TRUE ((bool) parsed["ok"]);
    EXPECT_EQ (parsed["error"].toString(), "say \"no\"");
    EXPECT_EQ (parsed["output"].toString(), "/tmp/talk_VELDRA.wav");
    EXPECT_EQ ((double) parsed["sampleRate"], 44100.0);
    EXPECT_EQ ((int) parsed["channels"], 2);
    EXPECT_EQ ((juce::int64) parsed["lengthSamples"], 5000000000LL);
    EXPECT_EQ ((double) parsed["speechLevelDb"], -23.5);
    EXPECT_EQ ((int) parsed["latencySamples"], 1112);
    EXPECT_EQ ((double) parsed["tTotal"], 1.25);
    EXPECT_EQ (parsed["stereoMatrix"].toString(), "-1.0000 0.7071 0.0000 0.2500");
}
