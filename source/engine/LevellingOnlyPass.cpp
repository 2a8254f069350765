#include "LevellingOnlyPass.h"

#include "ChainRecipe.h"
#include "HighPassFilter.h"
#include "OutputFile.h"
#include "StereoFixer.h"

bool runLevellingOnlyPass (EngineContext& ctx)
{
    OutputWriter output (ctx.settings.onTemporaryFile);   // an unfinished file is removed when this goes

    if (! openOutputWriter (ctx.sampleRate, ctx.numChannels, ctx.result, ctx.requestedOutput, output))
        return ctx.fail ("Cannot write the output file");

    HighPassFilter highPass;
    highPass.prepare (ctx.sampleRate, ctx.numChannels, ChainRecipe::highPassHz);

    // Holds the stereo analysis's matrix (the identity when it did not run)
    // from the first sample: no glide.
    StereoFixer stereoFixer;
    stereoFixer.prepare (ctx.sampleRate, ctx.numChannels);
    stereoFixer.currentMatrix = ctx.result.stereoMatrix;
    stereoFixer.targetMatrix = ctx.result.stereoMatrix;

    auto* gains = ctx.scratch.data();

    const bool completed = ctx.forEachInputBlock ([&] (int64_t pos, int n)
    {
        auto* const* channels = ctx.channelBuffer.getArrayOfWritePointers();
        highPass.process (channels, ctx.numChannels, n);

        // Every two-channel file, whether or not the stereo analysis ran.
        if (ctx.numChannels == 2)
            stereoFixer.process (channels[0], channels[1], n);

        fillCurveSamples (ctx.levellingGain, ctx.hop, pos, n, gains);

        for (int c = 0; c < ctx.numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c], gains, n);

        if (! output.write (channels, n))
            return ctx.fail ("Write failed (disk full?)");

        return true;
    });

    if (! completed)
        return false;

    OutputWriter::FinishFailure failure;

    if (! output.finish (ctx.result, &failure))
        return ctx.fail (failure == OutputWriter::FinishFailure::notPlaced ? "Cannot write the output file"
                                                                           : "Write failed (disk full?)");

    ctx.result.ok = true;
    ctx.result.tTotal = EngineContext::secondsSince (ctx.startMs);
    return true;
}
