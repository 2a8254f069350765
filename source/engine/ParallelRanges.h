#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

/** A few helper threads that share short loops with the calling thread: the
    index range is cut into chunks, and the caller and the helpers take chunks
    until none is left. Each index is worked on exactly once, by whichever
    thread took its chunk, so loops whose iterations are independent give the
    same result as a plain loop.

    Made for loops of a few microseconds, run hundreds of times a second
    (the denoiser's per-bin work of one frame): the helpers spin briefly
    between loops instead of sleeping, and sleep once nothing has come for a
    while. The caller never waits for a helper that has not started: it takes
    every chunk left over itself, so a descheduled helper costs no time.

    One thread at a time may call forEachChunk.
*/
class ParallelRanges
{
public:
    explicit ParallelRanges (int numHelpers);
    ~ParallelRanges();

    ParallelRanges (const ParallelRanges&) = delete;
    ParallelRanges& operator= (const ParallelRanges&) = delete;

    int getNumHelpers() const noexcept    { return (int) helpers.size(); }

    /** Calls work (begin, end) over 0..count in chunks of chunkSize indices,
        on this thread and the helpers, and returns when all are done. */
    template <typename Work>
    void forEachChunk (int count, int chunkSize, Work& work)
    {
        run (count, chunkSize, &work, [] (void* w, int begin, int end) { (*static_cast<Work*> (w)) (begin, end); });
    }

    /** Helpers for a machine: one fewer than its cores, at most maxHelpers. */
    static int helpersForThisMachine (int maxHelpers);

private:
    using Function = void (*) (void*, int, int);

    void run (int count, int chunkSize, void* context, Function function);
    void helperLoop();
    bool claimAndRun (uint32_t generation);

    // state: the generation in the high 32 bits, the number of chunks in
    // the next 16 and the next chunk to take in the low 16
    // (each on its own cache line, so the threads spinning on one do not
    // disturb the others)
    alignas (64) std::atomic<uint64_t> state { 0 };
    alignas (64) std::atomic<int> chunksDone { 0 };
    alignas (64) std::atomic<int> sleeping { 0 };
    std::atomic<bool> quitting { false };
    uint32_t generation = 0;

    // the current loop: written before its generation is published, read
    // only by a thread that holds one of its chunks
    void* taskContext = nullptr;
    Function taskFunction = nullptr;
    int taskCount = 0, taskChunkSize = 1;

    std::mutex sleepLock;
    std::condition_variable wake;
    std::vector<std::thread> helpers;
};
