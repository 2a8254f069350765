#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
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
    it. A sleeping thread is woken only for work no thread awake will take,
    and a pipeline keeps no more threads working than its slowest stage can
    use. A thread that finishes a stage goes on with the next stage of the
    same block when it can, while the block's data is in its CPU's cache.
    A stage shares a loop out only while the line waits for that stage;
    otherwise the loop runs on the stage's own thread, since sharing it
    would only add hand-overs. With no helpers everything runs on the
    calling thread, in the same order a plain loop would take.

    Size the pool with helpersForThisProcess: a process limited to fewer CPUs
    (an affinity mask, a container's CPU quota) gets fewer helpers, and one
    CPU gets none. While a pipeline runs, the pool also looks every tenth of a
    second at how much of its CPUs other processes leave it, and lets only as
    many helpers work as there are CPUs to spare: renders side by side on a
    busy machine then run mostly on one thread each instead of crowding each
    other out, and take the CPUs others leave free. (Not under a CPU quota,
    which already sets this process's share.) Which thread does a piece of
    work never changes its result.

    A work function that throws (an allocation that fails, say) ends its loop
    or pass: no thread starts another piece of it, the pieces already running
    finish, and then the first exception is thrown again on the thread that
    called forEachChunk or runPipeline. No thread touches the work after that
    call has returned.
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

    /** Of the busy fraction of the CPUs a process may use and what it used
        itself in the same time, how many threads it should keep working:
        the CPUs not busy with other work, rounded, at least one. */
    static int threadsForShare (int cpus, double busyFraction, double ownCpus) noexcept;

    /** The CPUs a control group's quota allows, rounded up: quota / period
        (cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us), or the text of
        cgroup v2's cpu.max ("max 100000", "150000 100000"). 0 when there is
        no limit or the values make no sense. */
    static int cpusForQuota (int64_t quota, int64_t period) noexcept;
    static int cpusForCpuMax (const std::string& text);

    /** The smallest CPU quota set for the control groups that groupsText
        (the text of /proc/self/cgroup) lists, or on their parents, in the
        hierarchy mounted at root ("/sys/fs/cgroup"). 0 when none is set. */
    static int cpusForControlGroups (const std::string& groupsText, const std::string& root);

    /** What the helpers do right now: how many of them the load lets work,
        how many wait for something to do, and how many of those stand by
        because the load does not let them work. Between passes every helper
        waits, and only those beyond the working ones stand by. */
    struct HelperStates
    {
        int working = 0, waiting = 0, standingBy = 0;
    };

    HelperStates getHelperStates() const;

    //==============================================================================
    /** Calls work (begin, end) over 0..count in chunks of chunkSize indices,
        on this thread and on idle helpers, and returns when all are done.
        Any thread may call it, also from inside a pipeline stage (where it
        runs on this thread alone unless the line waits for that stage).
        When work throws, no further chunks start, and the exception reaches
        the caller once the chunks already running are done. */
    template <typename Work>
    void forEachChunk (int count, int chunkSize, Work& work)
    {
        runLoop (count, chunkSize, &work, [] (void* w, int begin, int end) { (*static_cast<Work*> (w)) (begin, end); });
    }

    //==============================================================================
    /** A stage's work on one block: the block's index and the ring slot that
        holds its data (blockIndex % numSlots). Returns false to end the pass. */
    using Stage = std::function<bool (int64_t blockIndex, int slot)>;

    /** Things a run of stages needs per block, of which there are fewer than
        slots: a block takes thing blockIndex % size when it enters firstStage
        and gives it back when it leaves lastStage. */
    struct Ring
    {
        int firstStage = 0, lastStage = 0, size = 1;
    };

    /** Runs blocks 0..numBlocks-1 through the stages. Each stage sees every
        block in order, one at a time, so its own state needs no lock, and the
        result is exactly what running the stages one after the other on one
        thread gives. The last stage always runs on the calling thread (it may
        report progress to the caller). numSlots: how many blocks may be in
        flight at once, at least the number of stages (slotsFor); rings hold
        back blocks where a run of stages has fewer things to work in.

        A stage that returns false stops the pass: no stage starts another
        block, and runPipeline returns false once the running ones are done.
        A stage that throws stops it the same way, and runPipeline then
        throws the exception on. */
    bool runPipeline (int64_t numBlocks, int numSlots, const std::vector<Stage>& stages,
                      const std::vector<Ring>& rings = {});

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
        bool callerWaiting = false;         // its caller sleeps until the last chunk is done
        std::exception_ptr failure;         // the first a chunk threw
        Loop* next = nullptr;
    };

    struct Pipeline
    {
        const std::vector<Stage>* stages = nullptr;
        const std::vector<Ring>* rings = nullptr;
        int64_t numBlocks = 0;
        int numSlots = 1;
        std::vector<int64_t> finished;      // blocks each stage has finished
        std::vector<char> busy;             // a stage is working on its next block
        std::vector<double> seconds;        // time each stage has taken so far
        int running = 0;
        bool stopped = false;
        bool callerWaiting = false;         // the calling thread sleeps in callerWake
        std::exception_ptr failure;         // the first a stage threw

        bool isReady (size_t stage) const noexcept;
        bool isOver() const noexcept;

        // The threads that keep every stage busy at the pace of the slowest:
        // the time of all stages over the slowest one's, rounded up. 0 while
        // no stage has finished a block.
        int threadsItKeepsBusy() const noexcept;
    };

    void runLoop (int count, int chunkSize, void* context, Function function);
    void helperLoop (int index);
    void followLoad (std::unique_lock<std::mutex>& guard);

    // Each takes the lock in guard, may release it while the work runs, and
    // holds it again on return. False when there was nothing to take.
    // helperIndex: the helper that asks, or callingThread. follow: the stage
    // this thread would best take next (noStage: any); runStage sets it to
    // the one after the stage it ran.
    bool runChunk (std::unique_lock<std::mutex>& guard);
    bool runStage (std::unique_lock<std::mutex>& guard, int helperIndex, size_t& follow);
    static constexpr int callingThread = -1;
    static constexpr size_t noStage = ~(size_t) 0;

    // Ends a loop whose chunk threw: keeps the first exception for its
    // caller and hands out none of its other chunks. Under the lock.
    void abandon (Loop& loop, std::exception_ptr failure);

    // Whether a loop started now is worth sharing out: not when it comes
    // from a pipeline stage the line does not wait for.
    bool sharingPays() const noexcept;

    // Waking a thread is decided under the lock, and done once the lock is
    // released, so that the woken thread does not at once block on it.
    void wakeForReadyStages (bool askerLooksAgain, bool askerIsCaller);
    void wakeHelpers (int wanted);
    void wakeCaller();
    void unlockAndWake (std::unique_lock<std::mutex>& guard);
    bool wakesAreDue() const noexcept;

    // Sends the wake-ups this thread has decided on, or when there are none
    // sleeps on wake, with waiting set meanwhile. The thread then looks at
    // its work again.
    void wakeOthersOrSleep (std::unique_lock<std::mutex>& guard, std::condition_variable& wake, bool& waiting);

    mutable std::mutex lock;
    std::condition_variable helperWake;     // helpers with nothing to do wait here
    std::condition_variable standbyWake;    // helpers not needed for now wait here
    std::condition_variable callerWake;     // the pipeline's caller waits here
    std::condition_variable loopDone;       // a loop's caller waits here for the last chunks
    Loop* loops = nullptr;                  // loops with chunks not yet taken
    Pipeline* pipeline = nullptr;
    bool quitting = false;
    int workingHelpers = 0;                 // helpers 0 .. workingHelpers - 1 take work
    int sleepingHelpers = 0;                // helpers waiting in helperWake
    int wokenHelpers = 0;                   // of those, told to wake and not yet up
    int standingByHelpers = 0;              // helpers waiting in standbyWake
    int helperWakesDue = 0;                 // notifications to send once the lock is released
    bool callerWakeDue = false, loopDoneDue = false;

    struct CpuShare;
    std::unique_ptr<CpuShare> share;        // none: the pool keeps every helper working
    bool sampling = false;
    std::chrono::steady_clock::time_point nextSample;

    std::vector<std::thread> helpers;
};
