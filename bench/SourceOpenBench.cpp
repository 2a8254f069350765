#include "Bench.h"

#include "engine/InputFileStream.h"
#include "engine/OutputFile.h"
#include "processor/VeldraAudioProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

// What the message thread waits for when a source is opened: one open of
// the file by the readers, a load (the check, then the preview's source),
// the preview rebuilt after a job, and, for a file that loads, the time from
// a Cancel during the job's own open until the processor is idle again (its
// preview rebuilt), all in seconds. The files are named, one per line, by
// VELDRA_BENCH_OPEN_FILES (bench/30-long-opens.sh makes them); without it
// the case prints nothing.
namespace
{
// Cancel as soon as the job has started (it is in the engine's open, or
// about to be), then poll as the editor does until the processor is idle.
double secondsToCancel (VeldraAudioProcessor& processor)
{
    if (! processor.startJob())
        return -1.0;

    return bench::secondsFor ([&] {
        processor.requestCancel();

        while (processor.getJobState() == JobState::running)
        {
            processor.pollJob();
            juce::Thread::sleep (1);
        }
    });
}
} // namespace

static bench::Registrar sourceOpens ("source opens", [] {
    const auto* list = std::getenv ("VELDRA_BENCH_OPEN_FILES");

    if (list == nullptr)
        return;

    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioFormatManager formats;
    registerFormats (formats);

    std::printf ("%-26s %9s %8s %8s %9s %14s\n", "file", "MB", "open s", "load s", "rebuild s", "cancel->idle s");

    for (const auto& path : juce::StringArray::fromLines (list))
    {
        if (path.isEmpty())
            continue;

        const juce::File file (path);
        bool opens = false;
        const double open = bench::secondsFor ([&] { opens = openAudioInput (formats, file).reader != nullptr; });

        VeldraAudioProcessor processor;
        juce::String error;
        bool loaded = false;
        const double load = bench::secondsFor ([&] { loaded = processor.loadFile (file, error); });
        const double rebuild = loaded ? bench::secondsFor ([&] { processor.rebuildPreviewSources(); }) : 0.0;
        const double cancel = loaded ? secondsToCancel (processor) : 0.0;

        std::printf ("%-26s %9.0f %8.2f %8.2f %9.2f %14.2f  %s\n", file.getFileName().toRawUTF8(),
                     (double) file.getSize() / 1.0e6, open, load, rebuild, cancel,
                     opens ? "opens" : "refused");
        std::fflush (stdout);
    }
});
