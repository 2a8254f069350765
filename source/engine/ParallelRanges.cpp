#include "ParallelRanges.h"

#include <algorithm>

#if defined (__x86_64__) || defined (_M_X64) || defined (__i386__)
 #include <immintrin.h>
 #define VELDRA_SPIN_PAUSE() _mm_pause()
#else
 #define VELDRA_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace
{
    constexpr uint64_t chunkMask = 0xffff;

    uint32_t generationOf (uint64_t s)   { return (uint32_t) (s >> 32); }
    int chunksOf (uint64_t s)            { return (int) ((s >> 16) & chunkMask); }
    int nextOf (uint64_t s)              { return (int) (s & chunkMask); }
}

ParallelRanges::ParallelRanges (int numHelpers)
{
    try
    {
        for (int i = 0; i < numHelpers; ++i)
            helpers.emplace_back ([this] { helperLoop(); });
    }
    catch (...)
    {
        // fewer helpers than asked for: the caller simply does more itself
    }
}

ParallelRanges::~ParallelRanges()
{
    quitting = true;
    {
        std::lock_guard<std::mutex> guard (sleepLock);
    }
    wake.notify_all();

    for (auto& helper : helpers)
        helper.join();
}

int ParallelRanges::helpersForThisMachine (int maxHelpers)
{
    const int cores = (int) std::thread::hardware_concurrency();
    return std::max (0, std::min (maxHelpers, cores - 1));
}

bool ParallelRanges::claimAndRun (uint32_t gen)
{
    bool ranAny = false;

    for (;;)
    {
        auto s = state.load (std::memory_order_acquire);

        if (generationOf (s) != gen || nextOf (s) >= chunksOf (s))
            return ranAny;

        if (! state.compare_exchange_weak (s, s + 1, std::memory_order_acq_rel))
            continue;

        // This chunk is ours: the loop's fields stay as they are until it is done.
        const int begin = nextOf (s) * taskChunkSize;
        const int end = std::min (taskCount, begin + taskChunkSize);
        taskFunction (taskContext, begin, end);
        chunksDone.fetch_add (1, std::memory_order_release);
        ranAny = true;
    }
}

void ParallelRanges::run (int count, int chunkSize, void* context, Function function)
{
    chunkSize = std::max (1, chunkSize);
    const int chunks = (count + chunkSize - 1) / chunkSize;

    if (helpers.empty() || chunks <= 1 || chunks > (int) chunkMask)
    {
        function (context, 0, count);
        return;
    }

    taskContext = context;
    taskFunction = function;
    taskCount = count;
    taskChunkSize = chunkSize;
    chunksDone.store (0, std::memory_order_relaxed);

    ++generation;
    state.store (((uint64_t) generation << 32) | ((uint64_t) chunks << 16), std::memory_order_seq_cst);

    if (sleeping.load (std::memory_order_seq_cst) > 0)
    {
        {
            std::lock_guard<std::mutex> guard (sleepLock);
        }
        wake.notify_all();
    }

    claimAndRun (generation);

    // Only chunks a helper has already taken can still be running. On a busy
    // machine that helper may have lost its core: give ours away after a
    // while rather than spin against it.
    for (int spins = 0; chunksDone.load (std::memory_order_acquire) < chunks; ++spins)
    {
        if (spins < 2000)
            VELDRA_SPIN_PAUSE();
        else
            std::this_thread::yield();
    }
}

void ParallelRanges::helperLoop()
{
    uint32_t seen = 0;
    int idle = 0;

    while (! quitting.load (std::memory_order_relaxed))
    {
        const auto gen = generationOf (state.load (std::memory_order_acquire));

        if (gen != seen)
        {
            seen = gen;
            claimAndRun (gen);
            idle = 0;
            continue;
        }

        // Loops come every few microseconds while a pass runs: spin first,
        // then give the core away, and sleep once the pass seems over.
        if (++idle < 4000)
        {
            VELDRA_SPIN_PAUSE();
        }
        else if (idle < 6000)
        {
            std::this_thread::yield();
        }
        else
        {
            std::unique_lock<std::mutex> guard (sleepLock);
            sleeping.fetch_add (1, std::memory_order_seq_cst);
            wake.wait (guard, [&]
            {
                return quitting.load() || generationOf (state.load (std::memory_order_seq_cst)) != seen;
            });
            sleeping.fetch_sub (1, std::memory_order_seq_cst);
            idle = 0;
        }
    }
}
