#pragma once

// Helpers for the engine tests: running a stage over a signal block by
// block, reading frame masks, and running the whole engine on a file while
// recording what it reports. The signals come from support/TestSignals.h.

#include "engine/Enhancer.h"
#include "engine/FrameStats.h"
#include "support/AudioFixtures.h"
#include "support/TestSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <sched.h>
#include <utility>
#include <vector>

namespace enginetest
{
    using fixtures::Signal;
    using fixtures::noise;
    using fixtures::sine;

    // One block of a stage: stages take either channel pointers with counts
    // or a juce::dsp::AudioBlock.
    template <typename Stage>
    auto processBlock (Stage& stage, float* const* channels, int numChannels, int numSamples)
        -> decltype (stage.process (channels, numChannels, numSamples), void())
    {
        stage.process (channels, numChannels, numSamples);
    }

    template <typename Stage>
    auto processBlock (Stage& stage, float* const* channels, int numChannels, int numSamples)
        -> decltype (stage.process (juce::dsp::AudioBlock<float>()), void())
    {
        stage.process (juce::dsp::AudioBlock<float> (channels, (size_t) numChannels, (size_t) numSamples));
    }

    // Runs the stage over the whole signal in place, in blocks of blockSize
    // samples (the last one shorter).
    template <typename Stage>
    void runInBlocks (Stage& stage, Signal& signal, int blockSize)
    {
        const int length = (int) signal[0].size();
        std::vector<float*> channels (signal.size());

        for (int start = 0; start < length; start += blockSize)
        {
            for (size_t c = 0; c < signal.size(); ++c)
                channels[c] = signal[c].data() + start;

            processBlock (stage, channels.data(), (int) signal.size(), std::min (blockSize, length - start));
        }
    }

    // The same for a one-channel signal.
    template <typename Stage>
    void runInBlocks (Stage& stage, std::vector<float>& samples, int blockSize)
    {
        const int length = (int) samples.size();

        for (int start = 0; start < length; start += blockSize)
        {
            float* channel = samples.data() + start;
            processBlock (stage, &channel, 1, std::min (blockSize, length - start));
        }
    }

    // The input run through a fresh stage in blocks of 1, 37 and 4096
    // samples; prepare (stage) sets each stage up before it runs.
    template <typename Stage, typename Prepare>
    std::vector<Signal> outputsForBlockSizes (const Signal& input, Prepare&& prepare)
    {
        std::vector<Signal> outputs;

        for (const int blockSize : { 1, 37, 4096 })
        {
            Stage stage;
            prepare (stage);
            outputs.push_back (input);
            runInBlocks (stage, outputs.back(), blockSize);
        }

        return outputs;
    }

    // The indexes of the set frames of a mask.
    inline std::vector<int> setFrames (const FrameMask& mask)
    {
        std::vector<int> frames;

        for (size_t f = 0; f < mask.size(); ++f)
            if (mask[f] != 0)
                frames.push_back ((int) f);

        return frames;
    }

    //==========================================================================
    // Restricts the calling thread (and the threads it starts) to the first
    // `count` CPUs it may use now, and restores the old mask afterwards.
    struct ScopedAffinity
    {
        explicit ScopedAffinity (int count)
        {
            sched_getaffinity (0, sizeof (previous), &previous);
            cpu_set_t narrowed;
            CPU_ZERO (&narrowed);

            int kept = 0;
            for (size_t cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu)
                if (CPU_ISSET (cpu, &previous))
                {
                    CPU_SET (cpu, &narrowed);
                    ++kept;
                }

            sched_setaffinity (0, sizeof (narrowed), &narrowed);
        }

        ~ScopedAffinity()    { sched_setaffinity (0, sizeof (previous), &previous); }

        cpu_set_t previous;
    };

    //==========================================================================
    // What one renderEnhancedFile call did.
    struct EngineRun
    {
        EnhanceResult result;
        std::vector<std::pair<float, juce::String>> reports;   // every progress report, in order
        std::vector<std::pair<float, float>> levels;           // every level report: input peak, output peak
        fixtures::Audio audio;                                  // the file written, when the call succeeded
    };

    // Runs renderEnhancedFile, recording every progress and level report,
    // and reads the file written. cancelWhen, when set, is asked at each
    // progress report whether to raise the cancel flag; cancelFirst raises
    // it before the call.
    inline EngineRun render (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                             std::function<bool (float, const juce::String&)> cancelWhen = {},
                             bool cancelFirst = false)
    {
        EngineRun run;
        std::atomic<bool> cancel { cancelFirst };
        ProgressCallback progress = [&] (float value, const juce::String& text)
        {
            run.reports.emplace_back (value, text);

            if (cancelWhen && cancelWhen (value, text))
                cancel = true;
        };
        LevelCallback level = [&] (float in, float out) { run.levels.emplace_back (in, out); };
        run.result = renderEnhancedFile (input, output, settings, progress, cancel, level);

        if (run.result.ok)
            run.audio = fixtures::readAudio (run.result.output);

        return run;
    }

    // The settings of the one-pass levelling-only mode.
    inline EnhanceSettings levellingOnly()
    {
        EnhanceSettings settings;
        settings.engineMode = EngineMode::levellingOnly;
        return settings;
    }
}
