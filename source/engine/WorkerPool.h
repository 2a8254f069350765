#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** The helper threads of one render call, and the two ways the engine shares
    work with them:

    - forEachChunk: a loop whose iterations are independent (the denoiser's
      transforms of the frames of one block), cut into chunks that the calling
      thread and idle helpers take until none is left;
    - runPipeline: the blocks of a pass sent through a chain of stages like an
      assembly line. While one stage works on block b, the stage before it may
      already work on block b + 1.

    A thread with nothing to do sleeps on a condition variable; nothing spins
    or yields in a loop. Work is handed over in pieces of a block or of a
    chunk of frames, large enough that waking a thread costs little against
    it. With no helpers everything runs on the calling thread, in the same
    order a plain loop would take.

    Size the pool with helpersForThisProcess: a process limited to fewer CPUs
    (an affinity mask, a container's CPU quota) gets fewer helpers, and one
    CPU gets none.

    The work functions must not throw.
*/
class WorkerPool
{
public:
    /** Starts numHelpers threads besides the caller's (fewer when the system
        refuses some: the caller then simply does more itself). */
    explicit WorkerPool (int numHelpers);
    ~WorkerPool();

    WorkerPool (const WorkerPool&) = delete;
    WorkerPool& operator= (const WorkerPool&) = delete;

    int getNumHelpers() const noexcept    { return (int) helpers.size(); }

    /** One fewer than usableCpuCount(), at most maxHelpers. */
    static int helpersForThisProcess (int maxHelpers = maxUsefulHelpers);

    /** The CPUs this process may run on: its affinity mask, capped by the CPU
        quota of its control group where one is set. At least 1. */
    static int usableCpuCount();

    /** The CPUs a control group's quota allows, rounded up: quota / period
        (cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us), or the text of
        cgroup v2's cpu.max ("max 100000", "150000 100000"). 0 when there is
        no limit or the values make no sense. */
    static int cpusForQuota (int64_t quota, int64_t period) noexcept;
    static int cpusForCpuMax (const std::string& text);

    //==============================================================================
    /** Calls work (begin, end) over 0..count in chunks of chunkSize indices,
        on this thread and on idle helpers, and returns when all are done.
        Any thread may call it, also from inside a pipeline stage. */
    template <typename Work>
    void forEachChunk (int count, int chunkSize, Work& work)
    {
        runLoop (count, chunkSize, &work, [] (void* w, int begin, int end) { (*static_cast<Work*> (w)) (begin, end); });
    }

    //==============================================================================
    /** A stage's work on one block: the block's index and the ring slot that
        holds its data (blockIndex % numSlots). Returns false to end the pass. */
    using Stage = std::function<bool (int64_t blockIndex, int slot)>;

    /** Runs blocks 0..numBlocks-1 through the stages. Each stage sees every
        block in order, one at a time, so its own state needs no lock, and the
        result is exactly what running the stages one after the other on one
        thread gives. The last stage always runs on the calling thread (it may
        report progress to the caller). numSlots: how many blocks may be in
        flight at once, at least the number of stages (slotsFor).

        A stage that returns false stops the pass: no stage starts another
        block, and runPipeline returns false once the running ones are done. */
    bool runPipeline (int64_t numBlocks, int numSlots, const std::vector<Stage>& stages);

    /** Slots enough to keep every stage of a pipeline busy. */
    static int slotsFor (int numStages)    { return numStages + 1; }

    /** Beyond this many helpers no pass of the engine gets faster. */
    static constexpr int maxUsefulHelpers = 11;

private:
    using Function = void (*) (void*, int, int);

    struct Loop
    {
        void* context = nullptr;
        Function function = nullptr;
        int count = 0, chunkSize = 1, chunks = 0;
        int taken = 0, done = 0;
        Loop* next = nullptr;
    };

    struct Pipeline
    {
        const std::vector<Stage>* stages = nullptr;
        int64_t numBlocks = 0;
        int numSlots = 1;
        std::vector<int64_t> finished;      // blocks each stage has finished
        std::vector<char> busy;             // a stage is working on its next block
        int running = 0;
        bool stopped = false;

        bool isReady (size_t stage) const noexcept;
        bool isOver() const noexcept;
    };

    void runLoop (int count, int chunkSize, void* context, Function function);
    void helperLoop();

    // Each takes the lock in guard, may release it while the work runs, and
    // holds it again on return. False when there was nothing to take.
    bool runChunk (std::unique_lock<std::mutex>& guard);
    bool runStage (std::unique_lock<std::mutex>& guard, bool onCallingThread);
    void wakeForReadyStages();

    std::mutex lock;
    std::condition_variable helperWake;     // helpers with nothing to do wait here
    std::condition_variable callerWake;     // the pipeline's caller waits here
    std::condition_variable loopDone;       // a loop's caller waits here for the last chunks
    Loop* loops = nullptr;                  // loops with chunks not yet taken
    Pipeline* pipeline = nullptr;
    bool quitting = false;
    std::vector<std::thread> helpers;
};
