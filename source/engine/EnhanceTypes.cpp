/*
 * Turns a finished EnhanceResult into one flat JSON object, with a fixed set of keys whatever the
 * outcome. A failed or cancelled call gives the same keys, and values its stages never reached
 * keep the defaults of the struct. Of the fields, only outputStamp is left out.
 */
#include "EnhanceTypes.h"

#include "PathText.h"

namespace
{
    // Four decimals per entry, in array order, so the default identity matrix reads "1.0000 0.0000
    // 0.0000 1.0000".
    juce::String matrixText (const std::array<float, 4>& m)
    {
        return juce::String (m[0], 4) + " " + juce::String (m[1], 4) + " "
             + juce::String (m[2], 4) + " " + juce::String (m[3], 4);
    }
}

juce::String resultToJson (const EnhanceResult& r)
{
    auto object = std::make_unique<juce::DynamicObject>();
    auto set = [&object] (const char* key, const juce::var& value) { object->setProperty (key, value); };
    // Widening shows the float's own rounding: 0.1f goes out as about 0.10000000149.
    auto setFloat = [&set] (const char* key, float value) { set (key, (double) value); };

    set ("ok", r.ok);
    set ("error", r.error);
    set ("output", pathText (r.output));
    set ("sampleRate", r.sampleRate);
    set ("channels", (int) r.channels);
    // Stays 64-bit, since a long recording can hold more samples than an int counts.
    set ("lengthSamples", (juce::int64) r.lengthSamples);

    setFloat ("noiseFloorDb", r.noiseFloorDb);
    setFloat ("speechLevelDb", r.speechLevelDb);
    setFloat ("levelTargetDb", r.levelTargetDb);
    setFloat ("speechActivePct", r.speechActivePct);
    setFloat ("nrFloorDb", r.nrFloorDb);
    setFloat ("nrVoiceFloorDb", r.nrVoiceFloorDb);
    setFloat ("voiceMapPct", r.voiceMapPct);
    setFloat ("gateOpenDb", r.gateOpenDb);
    setFloat ("gateCloseDb", r.gateCloseDb);
    setFloat ("gateRangeDb", r.gateRangeDb);
    setFloat ("lowestWordPeakDb", r.lowestWordPeakDb);
    setFloat ("pauseLevelDb", r.pauseLevelDb);
    setFloat ("compThresholdDb", r.compThresholdDb);
    setFloat ("normGainDb", r.normGainDb);
    setFloat ("stereoExtraDb", r.stereoExtraDb);

    set ("noiseFrames", (int) r.noiseFrames);
    set ("wordSegments", (int) r.wordSegments);
    set ("latencySamples", (int) r.latencySamples);

    set ("tAnalysis", r.tAnalysis);
    set ("tNoise", r.tNoise);
    set ("tPass2", r.tPass2);
    set ("tPass3", r.tPass3);
    set ("tTotal", r.tTotal);

    set ("outputIsRF64", r.outputIsRF64);
    set ("stereoFixActive", r.stereoFixActive);
    set ("stereoFlip", r.stereoFlip);
    setFloat ("stereoCorr", r.stereoCorr);
    setFloat ("stereoBalanceDb", r.stereoBalanceDb);
    setFloat ("stereoFold", r.stereoFold);
    setFloat ("stereoWidth", r.stereoWidth);
    setFloat ("stereoSideToMidDb", r.stereoSideToMidDb);
    set ("stereoMatrix", matrixText (r.stereoMatrix));

    // A clipResidualDb of -200 may just be the starting value, not a measurement.
    setFloat ("clipKneeDb", r.clipKneeDb);
    setFloat ("clipMaxReductionDb", r.clipMaxReductionDb);
    setFloat ("clipResidualDb", r.clipResidualDb);
    setFloat ("clipActivePct", r.clipActivePct);
    setFloat ("outputCeilingDb", r.outputCeilingDb);
    setFloat ("limiterCeilingDb", r.limiterCeilingDb);

    set ("tStereo", r.tStereo);

    // The var takes over the object by reference count, so the unique_ptr must let go of it or it
    // would be deleted twice.
    return juce::JSON::toString (juce::var (object.release()), true, 15);
}
