#include "WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#if defined (__linux__)
 #include <sched.h>
 #include <time.h>
#endif

namespace
{
    std::string firstLineOf (const std::string& path)
    {
        std::ifstream file (path);
        std::string line;
        std::getline (file, line);
        return line;
    }

    // The smallest CPU quota on the way from a control group's folder up to
    // the hierarchy's root: a quota set on a parent limits its children too.
    // Every step shortens the path, so the walk ends whatever the text.
    template <typename ReadQuota>
    int smallestQuotaUpFrom (const std::string& root, std::string path, ReadQuota&& cpusAt)
    {
        int smallest = 0;

        for (;;)
        {
            const int cpus = cpusAt (root + path);

            if (cpus > 0)
                smallest = smallest > 0 ? std::min (smallest, cpus) : cpus;

            if (path.empty() || path == "/")
                return smallest;

            const auto parentEnd = path.find_last_of ('/');
            path.resize (parentEnd == std::string::npos ? 0 : parentEnd);
        }
    }

   #if defined (__linux__)
    int cpusAllowedByControlGroups()
    {
        std::ifstream groups ("/proc/self/cgroup");
        std::stringstream text;
        text << groups.rdbuf();
        return WorkerPool::cpusForControlGroups (text.str(), "/sys/fs/cgroup");
    }
   #endif

    // The pipeline stage the current thread is working on, and whose it is.
    thread_local const WorkerPool* poolOfStageInHand = nullptr;
    thread_local size_t stageInHand = 0;
}

//==============================================================================
// How busy the CPUs this process may use are with other work: the idle time
// of those CPUs (from /proc/stat) and this process's own CPU time, over the
// time since the last look.
struct WorkerPool::CpuShare
{
   #if defined (__linux__)
    CpuShare()
    {
        cpu_set_t allowed;
        CPU_ZERO (&allowed);

        if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET ((size_t) cpu, &allowed))
                    cpus.push_back (cpu);

        look (idle, total, ownSeconds, wallSeconds);
    }

    // The threads worth keeping busy now; 0 when it cannot tell.
    int threadsNow()
    {
        uint64_t newIdle = 0, newTotal = 0;
        double newOwn = 0.0, newWall = 0.0;

        if (cpus.empty() || ! look (newIdle, newTotal, newOwn, newWall) || newTotal <= total || newWall <= wallSeconds)
            return 0;

        const double busy = 1.0 - (double) (newIdle - idle) / (double) (newTotal - total);
        const double own = (newOwn - ownSeconds) / (newWall - wallSeconds);
        idle = newIdle;
        total = newTotal;
        ownSeconds = newOwn;
        wallSeconds = newWall;
        return threadsForShare ((int) cpus.size(), busy, own);
    }

    bool look (uint64_t& idleTicks, uint64_t& totalTicks, double& own, double& wall) const
    {
        std::ifstream stat ("/proc/stat");
        std::string line;
        idleTicks = totalTicks = 0;

        // "cpuN user nice system idle iowait irq softirq steal ...": idle
        // and waiting for the disk count as free, the rest up to steal as busy.
        while (std::getline (stat, line) && line.compare (0, 3, "cpu") == 0)
        {
            std::istringstream fields (line.substr (3));
            int cpu = -1;

            if (! (fields >> cpu) || ! std::binary_search (cpus.begin(), cpus.end(), cpu))
                continue;

            uint64_t value[8] = {};
            for (auto& v : value)
                fields >> v;

            idleTicks += value[3] + value[4];
            for (auto v : value)
                totalTicks += v;
        }

        timespec now {};
        clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
        own = (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
        wall = std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
        return totalTicks > 0;
    }

    std::vector<int> cpus;
    uint64_t idle = 0, total = 0;
    double ownSeconds = 0.0, wallSeconds = 0.0;
   #else
    int threadsNow()    { return 0; }
   #endif
};

//==============================================================================
int WorkerPool::cpusForQuota (int64_t quota, int64_t period) noexcept
{
    if (quota <= 0 || period <= 0)
        return 0;

    return (int) std::min<int64_t> (1 << 20, (quota + period - 1) / period);
}

int WorkerPool::cpusForCpuMax (const std::string& text)
{
    std::istringstream fields (text);
    std::string quota;
    int64_t period = 100000;
    fields >> quota >> period;

    if (quota.empty() || quota == "max")
        return 0;

    try
    {
        return cpusForQuota ((int64_t) std::stoll (quota), period);
    }
    catch (...)
    {
        return 0;
    }
}

int WorkerPool::cpusForControlGroups (const std::string& groupsText, const std::string& root)
{
    const auto v2 = [] (const std::string& folder)
    {
        return cpusForCpuMax (firstLineOf (folder + "/cpu.max"));
    };

    const auto v1 = [] (const std::string& folder)
    {
        const auto number = [&] (const char* name)
        {
            try { return (int64_t) std::stoll (firstLineOf (folder + name)); }
            catch (...) { return (int64_t) 0; }
        };

        return cpusForQuota (number ("/cpu.cfs_quota_us"), number ("/cpu.cfs_period_us"));
    };

    // Lines of /proc/self/cgroup: "0::/path" (v2) or "4:cpu,cpuacct:/path" (v1).
    std::istringstream groups (groupsText);
    std::string line;
    int smallest = 0;

    const auto consider = [&] (int cpus)
    {
        if (cpus > 0)
            smallest = smallest > 0 ? std::min (smallest, cpus) : cpus;
    };

    while (std::getline (groups, line))
    {
        const auto first = line.find (':');
        const auto second = line.find (':', first + 1);

        if (first == std::string::npos || second == std::string::npos)
            continue;

        const auto controllers = "," + line.substr (first + 1, second - first - 1) + ",";
        const auto path = line.substr (second + 1);

        if (controllers == ",,")
            consider (smallestQuotaUpFrom (root, path, v2));
        else if (controllers.find (",cpu,") != std::string::npos)
            for (const char* mount : { "/cpu", "/cpu,cpuacct" })
                consider (smallestQuotaUpFrom (root + mount, path, v1));
    }

    return smallest;
}

int WorkerPool::usableCpuCount()
{
    int cpus = (int) std::thread::hardware_concurrency();

   #if defined (__linux__)
    cpu_set_t allowed;
    CPU_ZERO (&allowed);

    if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
        cpus = CPU_COUNT (&allowed);

    if (const int quota = cpusAllowedByControlGroups(); quota > 0)
        cpus = std::min (cpus, quota);
   #endif

    return std::max (1, cpus);
}

int WorkerPool::helpersForThisProcess (int maxHelpers)
{
    return std::max (0, std::min (maxHelpers, usableCpuCount() - 1));
}

int WorkerPool::threadsForShare (int cpus, double busyFraction, double ownCpus) noexcept
{
    const double othersUse = std::max (0.0, busyFraction * (double) cpus - ownCpus);
    return std::max (1, (int) std::lround ((double) cpus - othersUse));
}

//==============================================================================
WorkerPool::WorkerPool (int numHelpers)
{
    try
    {
       #if defined (__linux__)
        if (numHelpers > 0 && cpusAllowedByControlGroups() == 0)
            share = std::make_unique<CpuShare>();
       #endif
    }
    catch (...)
    {
        // without a look at the load, every helper keeps working
    }

    // The helpers wait for the lock before they look at how many may work.
    std::lock_guard<std::mutex> guard (lock);

    try
    {
        for (int i = 0; i < numHelpers; ++i)
            helpers.emplace_back ([this, i] { helperLoop (i); });
    }
    catch (...)
    {
        // fewer helpers than asked for: the caller simply does more itself
    }

    workingHelpers = getNumHelpers();
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        quitting = true;
    }
    helperWake.notify_all();
    standbyWake.notify_all();

    for (auto& helper : helpers)
        helper.join();
}

void WorkerPool::helperLoop (int index)
{
    std::unique_lock<std::mutex> guard (lock);
    size_t follow = noStage;

    while (! quitting)
    {
        const bool working = index < workingHelpers;

        if (working && (runChunk (guard) || runStage (guard, index, follow)))
            continue;

        follow = noStage;

        // Before sleeping: a ready stage this thread was woken for, or was
        // counted on to take before the load sent it to stand by, needs
        // another thread.
        if (pipeline != nullptr)
            wakeForReadyStages (false, false);

        if (wakesAreDue())
        {
            unlockAndWake (guard);
            guard.lock();
        }
        else if (! working)
        {
            ++standingByHelpers;
            standbyWake.wait (guard);
            --standingByHelpers;
        }
        else
        {
            ++sleepingHelpers;
            helperWake.wait (guard);
            --sleepingHelpers;
            wokenHelpers = std::max (0, wokenHelpers - 1);
        }
    }
}

WorkerPool::HelperStates WorkerPool::getHelperStates() const
{
    std::lock_guard<std::mutex> guard (lock);
    return { workingHelpers, sleepingHelpers + standingByHelpers, standingByHelpers };
}

void WorkerPool::wakeHelpers (int wanted)
{
    // Helpers already told to wake take the first pieces.
    const int notYetTold = std::min (wanted - wokenHelpers, sleepingHelpers - wokenHelpers);

    if (notYetTold > 0)
    {
        wokenHelpers += notYetTold;
        helperWakesDue += notYetTold;
    }
}

void WorkerPool::wakeCaller()
{
    pipeline->callerWaiting = false;    // told once
    callerWakeDue = true;
}

bool WorkerPool::wakesAreDue() const noexcept
{
    return helperWakesDue > 0 || callerWakeDue || loopDoneDue;
}

void WorkerPool::wakeOthersOrSleep (std::unique_lock<std::mutex>& guard, std::condition_variable& wake, bool& waiting)
{
    if (wakesAreDue())
    {
        // (what this thread waits for may depend on them)
        unlockAndWake (guard);
        guard.lock();
        return;
    }

    waiting = true;
    wake.wait (guard);
    waiting = false;
}

void WorkerPool::unlockAndWake (std::unique_lock<std::mutex>& guard)
{
    const int helpersToWake = helperWakesDue;
    const bool wakeCaller = callerWakeDue, wakeLoopCallers = loopDoneDue;
    helperWakesDue = 0;
    callerWakeDue = loopDoneDue = false;
    guard.unlock();

    for (int i = 0; i < helpersToWake; ++i)
        helperWake.notify_one();

    if (wakeCaller)
        callerWake.notify_one();

    if (wakeLoopCallers)
        loopDone.notify_all();
}

void WorkerPool::followLoad (std::unique_lock<std::mutex>& guard)
{
    if (share == nullptr || sampling || std::chrono::steady_clock::now() < nextSample)
        return;

    sampling = true;
    unlockAndWake (guard);
    int threads = 0;

    try
    {
        threads = share->threadsNow();
    }
    catch (...)
    {
        // (it reads files: can run out of memory) as when it cannot tell
    }

    guard.lock();
    sampling = false;
    nextSample = std::chrono::steady_clock::now() + std::chrono::milliseconds (100);

    const int wanted = threads > 0 ? std::min (threads - 1, getNumHelpers()) : getNumHelpers();

    if (wanted == workingHelpers)
        return;

    workingHelpers = wanted;
    standbyWake.notify_all();
    helperWake.notify_all();
}

//==============================================================================
void WorkerPool::runLoop (int count, int chunkSize, void* context, Function function)
{
    chunkSize = std::max (1, chunkSize);
    const int chunks = count > 0 ? (count - 1) / chunkSize + 1 : 0;

    if (helpers.empty() || chunks <= 1)
    {
        if (count > 0)
            function (context, 0, count);
        return;
    }

    Loop loop;
    loop.context = context;
    loop.function = function;
    loop.count = count;
    loop.chunkSize = chunkSize;
    loop.chunks = chunks;

    std::unique_lock<std::mutex> guard (lock);

    if (! sharingPays())
    {
        guard.unlock();
        function (context, 0, count);
        return;
    }

    // Chunks are taken in the order loops were started.
    auto** tail = &loops;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = &loop;

    // Sleeping helpers come for the chunks, and the pipeline's caller when
    // there are more chunks than helpers.
    if (pipeline != nullptr && pipeline->callerWaiting && chunks - 1 > sleepingHelpers)
        wakeCaller();

    wakeHelpers (chunks - 1);

    while (loop.taken < loop.chunks)
        runChunk (guard);

    // Only chunks another thread has taken can still be running.
    while (loop.done < loop.chunks)
        wakeOthersOrSleep (guard, loopDone, loop.callerWaiting);

    unlockAndWake (guard);

    if (loop.failure != nullptr)
        std::rethrow_exception (loop.failure);
}

bool WorkerPool::sharingPays() const noexcept
{
    if (pipeline == nullptr || poolOfStageInHand != this)
        return true;

    const auto& seconds = pipeline->seconds;
    return seconds[stageInHand] >= *std::max_element (seconds.begin(), seconds.end());
}

bool WorkerPool::runChunk (std::unique_lock<std::mutex>& guard)
{
    auto* loop = loops;

    if (loop == nullptr)
        return false;

    const int chunk = loop->taken++;

    if (loop->taken == loop->chunks)
        loops = loop->next;     // nothing left to take: its caller waits for the rest

    // The loop stays alive until its last chunk is done.
    unlockAndWake (guard);
    const int begin = chunk * loop->chunkSize;
    std::exception_ptr failure;

    try
    {
        loop->function (loop->context, begin, std::min (loop->count, begin + loop->chunkSize));
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    guard.lock();

    if (failure != nullptr)
        abandon (*loop, failure);

    if (++loop->done == loop->chunks && loop->callerWaiting)
    {
        loop->callerWaiting = false;    // told once
        loopDoneDue = true;
    }

    return true;
}

void WorkerPool::abandon (Loop& loop, std::exception_ptr failure)
{
    if (loop.failure == nullptr)
        loop.failure = failure;

    if (loop.taken == loop.chunks)
        return;

    // No thread takes its other chunks: they count as done, and its caller
    // waits only for those already running.
    auto** link = &loops;
    while (*link != &loop)
        link = &(*link)->next;
    *link = loop.next;

    loop.done += loop.chunks - loop.taken;
    loop.taken = loop.chunks;
}

//==============================================================================
bool WorkerPool::Pipeline::isReady (size_t stage) const noexcept
{
    if (stopped || busy[stage] != 0)
        return false;

    const auto block = finished[stage];

    if (block >= numBlocks)
        return false;

    if (stage > 0 && finished[stage - 1] <= block)
        return false;

    // The first stage needs a free slot: the block that used it last must
    // have left the last stage. The same for the things of a ring.
    if (stage == 0 && block - finished.back() >= numSlots)
        return false;

    for (const auto& ring : *rings)
        if ((size_t) ring.firstStage == stage && block - finished[(size_t) ring.lastStage] >= ring.size)
            return false;

    return true;
}

int WorkerPool::Pipeline::threadsItKeepsBusy() const noexcept
{
    const double slowest = *std::max_element (seconds.begin(), seconds.end());

    if (slowest <= 0.0)
        return 0;

    double all = 0.0;
    for (auto s : seconds)
        all += s;

    return (int) std::ceil (all / slowest);
}

bool WorkerPool::Pipeline::isOver() const noexcept
{
    return running == 0 && (stopped || finished.back() >= numBlocks);
}

bool WorkerPool::runPipeline (int64_t numBlocks, int numSlots, const std::vector<Stage>& stages,
                              const std::vector<Ring>& rings)
{
    if (stages.empty() || numBlocks <= 0)
        return true;

    Pipeline p;
    p.stages = &stages;
    p.rings = &rings;
    p.numBlocks = numBlocks;
    p.numSlots = std::max (numSlots, (int) stages.size());
    p.finished.assign (stages.size(), 0);
    p.busy.assign (stages.size(), 0);
    p.seconds.assign (stages.size(), 0.0);

    std::unique_lock<std::mutex> guard (lock);
    pipeline = &p;
    wakeForReadyStages (true, true);
    size_t follow = noStage;

    while (! p.isOver())
    {
        if (! runStage (guard, callingThread, follow) && ! runChunk (guard))
            wakeOthersOrSleep (guard, callerWake, p.callerWaiting);
    }

    pipeline = nullptr;
    unlockAndWake (guard);

    if (p.failure != nullptr)
        std::rethrow_exception (p.failure);

    return ! p.stopped;
}

bool WorkerPool::runStage (std::unique_lock<std::mutex>& guard, int helperIndex, size_t& follow)
{
    const bool onCallingThread = helperIndex == callingThread;

    if (pipeline == nullptr)
        return false;

    auto& p = *pipeline;
    const size_t last = p.finished.size() - 1;

    // Only the calling thread runs the last stage, which frees the slots, so
    // it takes that first. Next comes the stage after the one this thread
    // has just finished, on the same block while its data is still in this
    // CPU's cache. Otherwise the line moves at the pace of its slowest
    // stage: of the stages that could start, the one that has taken longest
    // so far goes first, so a free thread takes it at once instead of
    // leaving it to a helper still waking up. Between equals the later stage
    // wins, so blocks leave the line before new ones enter.
    const size_t none = last + 1;
    const size_t stagesItMayTake = onCallingThread ? last + 1 : last;
    size_t chosen = none;

    if (onCallingThread && p.isReady (last))
        chosen = last;
    else if (follow < stagesItMayTake && p.isReady (follow))
        chosen = follow;
    else
        for (size_t s = last; s-- > 0;)
            if (p.isReady (s) && (chosen == none || p.seconds[s] > p.seconds[chosen]))
                chosen = s;

    follow = noStage;

    if (chosen == none)
        return false;

    const auto block = p.finished[chosen];
    p.busy[chosen] = 1;
    ++p.running;

    unlockAndWake (guard);
    const auto started = std::chrono::steady_clock::now();
    const auto* outerPool = std::exchange (poolOfStageInHand, this);
    const auto outerStage = std::exchange (stageInHand, chosen);
    bool ok = false;
    std::exception_ptr failure;

    try
    {
        ok = (*p.stages)[chosen] (block, (int) (block % p.numSlots));
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    poolOfStageInHand = outerPool;
    stageInHand = outerStage;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    guard.lock();

    // The first exception ends the pass like a stage that returns false,
    // and reaches runPipeline's caller once the running stages are done.
    if (failure != nullptr && p.failure == nullptr)
        p.failure = failure;

    // (while this stage still counts as running, so the pipeline stays)
    followLoad (guard);

    p.seconds[chosen] += took.count();
    p.busy[chosen] = 0;
    --p.running;

    if (ok)
    {
        ++p.finished[chosen];
        follow = chosen + 1;
    }
    else
        p.stopped = true;

    wakeForReadyStages (onCallingThread || helperIndex < workingHelpers, onCallingThread);
    return true;
}

void WorkerPool::wakeForReadyStages (bool askerLooksAgain, bool askerIsCaller)
{
    auto& p = *pipeline;
    const size_t last = p.finished.size() - 1;
    const bool lastReady = p.isReady (last);
    int ready = 0;

    for (size_t s = 0; s < last; ++s)
        ready += p.isReady (s) ? 1 : 0;

    // The thread that asks takes one of them itself, unless it is the
    // caller, which runs the last stage first. Sleeping helpers take the
    // others, and the caller what they cannot.
    if (askerLooksAgain && ! (askerIsCaller && lastReady))
        --ready;

    // More threads than the line keeps busy would only wait for its slowest
    // stage, and hand its blocks between more CPUs.
    if (const int useful = p.threadsItKeepsBusy(); useful > 0)
        ready = std::min (ready, useful - p.running - (askerLooksAgain ? 1 : 0));

    if (p.callerWaiting && (lastReady || p.isOver() || ready > sleepingHelpers))
        wakeCaller();

    wakeHelpers (ready);
}
