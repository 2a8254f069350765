#include "LevellingOnlyPass.h"

#include "ChainRecipe.h"
#include "HighPassFilter.h"
#include "OutputFile.h"
#include "StereoFixer.h"

// Threads: blocks are read on whichever of the call's threads is free
// (forEachInputBlock); the one step that processes and writes them runs on
// this thread, and keeps the filters and the file to itself.
Outcome runLevellingOnlyPass (EngineContext& ctx)
{
    OutputWriter output (ctx.settings.onTemporaryFile, ctx.outputCalls());   // an unfinished file is removed when this goes

    if (auto opened = ctx.openOutput (output); ! opened.isDone())
        return opened;

    HighPassFilter highPass;
    highPass.prepare (ctx.sampleRate, ctx.numChannels, ChainRecipe::highPassHz);

    // Holds the stereo analysis's matrix (the identity when it did not run)
    // from the first sample: no glide.
    StereoFixer stereoFixer;
    stereoFixer.prepare (ctx.sampleRate, ctx.numChannels);
    stereoFixer.currentMatrix = ctx.result.stereoMatrix;
    stereoFixer.targetMatrix = ctx.result.stereoMatrix;

    std::vector<float> gains ((size_t) ctx.blockSize);
    PassEnding ending;

    const auto levelAndWrite = [&] (int64_t pos, int n, juce::AudioBuffer<float>& block)
    {
        auto* const* channels = block.getArrayOfWritePointers();
        highPass.process (channels, ctx.numChannels, n);

        // Every two-channel file, whether or not the stereo analysis ran.
        if (ctx.numChannels == 2)
            stereoFixer.process (channels[0], channels[1], n);

        fillCurveSamples (ctx.levellingGain, ctx.hop, pos, n, gains.data());

        for (int c = 0; c < ctx.numChannels; ++c)
            juce::FloatVectorOperations::multiply (channels[c], gains.data(), n);

        if (! output.write (channels, n))
            return ending.stop (Outcome::failed (output.getErrorText()));

        return true;
    };

    if (auto pass = ctx.forEachInputBlock ({ levelAndWrite }, ending); ! pass.isDone())
        return pass;

    if (auto finished = ctx.finishOutput (output); ! finished.isDone())
        return finished;

    ctx.result.tTotal = EngineContext::secondsSince (ctx.startMs);
    return Outcome::done();
}
