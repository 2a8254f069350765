#include "BlockPipeline.h"

#include <thread>

bool BlockPipeline::runStage (Progress& progress, size_t s, int64_t numBlocks, int numSlots, const Stage& stage)
{
    const size_t last = progress.finished.size() - 1;

    for (int64_t b = 0; b < numBlocks; ++b)
    {
        {
            // Wait until the stage before has finished this block, and, for
            // the first stage, until the last one has freed its slot.
            std::unique_lock<std::mutex> guard (progress.lock);
            progress.changed.wait (guard, [&]
            {
                if (progress.stopped)
                    return true;
                if (s > 0 && progress.finished[s - 1] <= b)
                    return false;
                if (s == 0 && progress.finished[last] <= b - numSlots)
                    return false;
                return true;
            });

            if (progress.stopped)
                return false;
        }

        const bool ok = stage (b, (int) (b % numSlots));

        {
            std::lock_guard<std::mutex> guard (progress.lock);
            if (ok)
                progress.finished[s] = b + 1;
            else
                progress.stopped = true;
        }
        progress.changed.notify_all();

        if (! ok)
            return false;
    }

    return true;
}

bool BlockPipeline::run (int64_t numBlocks, int numSlots, const std::vector<Stage>& stages)
{
    if (stages.empty())
        return true;

    Progress progress (stages.size());
    std::vector<std::thread> workers;
    std::vector<char> results (stages.size(), 1);

    // No stage starts before every thread exists: if the system refuses a
    // thread, nothing has run yet and the stages go one after the other on
    // this thread instead.
    {
        std::lock_guard<std::mutex> guard (progress.lock);
        try
        {
            for (size_t s = 0; s + 1 < stages.size(); ++s)
                workers.emplace_back ([&, s] { results[s] = runStage (progress, s, numBlocks, numSlots, stages[s]) ? 1 : 0; });
        }
        catch (...)
        {
            progress.stopped = true;
        }
    }

    const bool threaded = ! progress.stopped;
    progress.changed.notify_all();

    if (! threaded)
    {
        for (auto& worker : workers)
            worker.join();

        for (int64_t b = 0; b < numBlocks; ++b)
            for (const auto& stage : stages)
                if (! stage (b, (int) (b % numSlots)))
                    return false;

        return true;
    }

    const size_t last = stages.size() - 1;
    results[last] = runStage (progress, last, numBlocks, numSlots, stages[last]) ? 1 : 0;

    for (auto& worker : workers)
        worker.join();

    for (auto r : results)
        if (r == 0)
            return false;

    return true;
}
