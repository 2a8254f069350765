#pragma once

// Helpers for the editor and drop zone tests: a processor whose job runs a
// fast stand-in for the engine, source files made on the spot, a stand-in
// for the file dialogs, and pumping the editor's timer.

#include "processor/ProcessorTestSupport.h"
#include "processor/VeldraAudioProcessor.h"
#include "ui/DropZone.h"
#include "UiTestSupport.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace editortest
{
    // Stands in for the engine: reports a stage at 40 %, optionally waits to
    // be released (or cancelled), then copies the source to the output, or
    // fails with a given text. Shared by the processor's job and the test.
    struct FakeEngine
    {
        std::atomic<bool> holdAtProgress { false };
        std::atomic<bool> released { false };
        std::atomic<int> runs { 0 };
        juce::String failure;           // not empty: the render fails with this text
        double seconds = 0.0;           // tTotal of the result
        EnhanceSettings lastSettings;

        EnhanceResult render (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                              ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
        {
            ++runs;
            lastSettings = settings;
            EnhanceResult result;

            if (progress)
                progress (0.4f, "Learning noise");

            if (level)
                level (0.5f, 0.7f);

            while (holdAtProgress.load() && ! released.load() && ! cancel.load())
                juce::Thread::sleep (1);

            if (cancel.load())
            {
                result.error = "Cancelled";
                return result;
            }

            if (failure.isNotEmpty())
            {
                result.error = failure;
                return result;
            }

            std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (input), true));

            if (reader == nullptr || ! input.copyFileTo (output))
            {
                result.error = "The stand-in engine could not copy the source";
                return result;
            }

            result.ok = true;
            result.output = output;
            result.outputStamp = FileStamp::at (output);
            result.sampleRate = reader->sampleRate;
            result.channels = (int) reader->numChannels;
            result.lengthSamples = reader->lengthInSamples;
            result.tTotal = seconds;

            if (progress)
                progress (1.0f, "Enhanced");

            return result;
        }

        void attachTo (VeldraAudioProcessor& processor)
        {
            processor.renderFunction = [this] (const juce::File& input, const juce::File& output, const EnhanceSettings& settings,
                                               ProgressCallback& progress, const std::atomic<bool>& cancel, LevelCallback& level)
            {
                return render (input, output, settings, progress, cancel, level);
            };
        }
    };

    // Answers the drop zone's dialogs in place of the system's file chooser:
    // records every request and answers with the next queued file, or keeps
    // the answer back until the test calls answer().
    struct DialogStandIn
    {
        void attachTo (DropZone& zone)
        {
            zone.launchDialog = [this] (const DropZone::DialogRequest& request, std::function<void (const juce::File&)> onChosen)
            {
                requests.push_back (request);
                pending = std::move (onChosen);

                if (! answers.empty())
                {
                    const auto file = answers.front();
                    answers.erase (answers.begin());
                    answer (file);
                }
            };

            zone.revealFile = [this] (const juce::File& file) { revealed.push_back (file); };
        }

        void answer (const juce::File& file)
        {
            if (auto callback = std::exchange (pending, nullptr))
                callback (file);
        }

        std::vector<DropZone::DialogRequest> requests;
        std::vector<juce::File> answers;
        std::vector<juce::File> revealed;
        std::function<void (const juce::File&)> pending;
    };

    // Calls tick until the condition holds; false after timeoutMs.
    inline bool tickUntil (const std::function<void()>& tick, const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;

            tick();
            juce::Thread::sleep (1);
        }

        return true;
    }

    // A left click released at a point of a component.
    inline void click (juce::Component& component, juce::Point<float> position)
    {
        const auto event = uitest::mouseEvent (component, position, position);
        component.mouseDown (event);
        component.mouseUp (event);
    }

    inline void click (juce::Component& component)
    {
        click (component, component.getLocalBounds().getCentre().toFloat());
    }
}
