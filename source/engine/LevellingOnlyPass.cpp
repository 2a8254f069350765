#include "LevellingOnlyPass.h"

#include "HighPassFilter.h"
#include "OutputFile.h"

bool runLevellingOnlyPass (EngineContext& ctx)
{
    OutputWriter output;   // an unfinished file is removed when this goes

    if (! openOutputWriter (ctx.sampleRate, ctx.numChannels, ctx.result, ctx.requestedOutput, output))
        return ctx.fail ("Cannot write the output file");

    HighPassFilter highPass;
    highPass.prepare (ctx.sampleRate, ctx.numChannels, 70.0f);

    auto* gains = ctx.scratch.data();

    const bool completed = ctx.forEachInputBlock ([&] (int64_t pos, int n)
    {
        auto* const* channels = ctx.channelBuffer.getArrayOfWritePointers();
        highPass.process (channels, ctx.numChannels, n);

        // A two-channel file runs through the stereo fixer at this point, on
        // every such file, whether or not the stereo analysis ran.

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
