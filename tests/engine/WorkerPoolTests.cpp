#include "engine/EngineTestSupport.h"
#include "engine/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    double processCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
    }

    int cpusAllowedNow()
    {
        cpu_set_t set;
        sched_getaffinity (0, sizeof (set), &set);
        return CPU_COUNT (&set);
    }

    void spin (std::chrono::microseconds length)
    {
        const auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {}
    }

    // Polls until done() holds or the deadline passes; returns done().
    template <typename Condition>
    bool waitUntil (Condition&& done, std::chrono::seconds limit = std::chrono::seconds (30))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;

        while (! done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (200));

        return done();
    }

    struct WorkFailure : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    // Counts the pieces of work running now, and those that start after the
    // call that ran them has returned (when no thread may touch them).
    struct WorkWatch
    {
        std::atomic<int> running { 0 };
        std::atomic<int> started { 0 };
        std::atomic<bool> callReturned { false };
        std::atomic<int> startsAfterReturn { 0 };

        struct Piece
        {
            explicit Piece (WorkWatch& w) : watch (w)
            {
                watch.startsAfterReturn += watch.callReturned ? 1 : 0;
                ++watch.started;
                ++watch.running;
            }

            ~Piece()    { --watch.running; }

            WorkWatch& watch;
        };
    };
}

TEST (WorkerPool, LoopsWorkOnEveryIndexExactlyOnce)
{
    for (int helpers : { 0, 1, 3 })
    {
        WorkerPool workers (helpers);
        std::vector<std::atomic<int>> visits (1000);

        for (int round = 0; round < 300; ++round)
        {
            const int count = (round * 37) % 1001;
            auto work = [&] (int begin, int end)
            {
                for (int i = begin; i < end; ++i)
                    visits[(size_t) i].fetch_add (1);
            };
            workers.forEachChunk (count, 16, work);

            for (int i = 0; i < 1000; ++i)
                ASSERT_EQ (visits[(size_t) i].exchange (0), i < count ? 1 : 0) << helpers << " " << round << " " << i;
        }
    }
}

TEST (WorkerPool, PipelineStagesSeeEveryBlockInOrderAndTheLastRunsOnTheCaller)
{
    for (int helpers : { 0, 1, 2, 5 })
    {
        WorkerPool workers (helpers);
        const int64_t numBlocks = 200;
        const int numSlots = WorkerPool::slotsFor (3);
        std::vector<int64_t> slotValue ((size_t) numSlots, -1);
        std::vector<std::vector<int64_t>> seen (3);
        std::vector<int64_t> results;
        std::atomic<bool> lastStageElsewhere { false };
        const auto caller = std::this_thread::get_id();

        const auto stage = [&] (int s, auto work)
        {
            return [&, s, work] (int64_t b, int slot)
            {
                seen[(size_t) s].push_back (b);
                work (b, slot);
                return true;
            };
        };

        // the middle stage shares a loop of its own with the helpers
        const bool ok = workers.runPipeline (numBlocks, numSlots, {
            stage (0, [&] (int64_t b, int slot) { slotValue[(size_t) slot] = b; }),
            stage (1, [&] (int64_t, int slot)
            {
                std::atomic<int64_t> sum { 0 };
                auto add = [&] (int begin, int end) { for (int i = begin; i < end; ++i) sum += 1; };
                workers.forEachChunk (64, 4, add);
                slotValue[(size_t) slot] = slotValue[(size_t) slot] * 3 + sum - 64;
            }),
            stage (2, [&] (int64_t, int slot)
            {
                results.push_back (slotValue[(size_t) slot] + 1);
                if (std::this_thread::get_id() != caller)
                    lastStageElsewhere = true;
            }),
        });

        ASSERT_TRUE (ok);
        for (const auto& blocks : seen)
        {
            ASSERT_EQ ((int64_t) blocks.size(), numBlocks) << helpers;
            for (int64_t b = 0; b < numBlocks; ++b)
                EXPECT_EQ (blocks[(size_t) b], b) << helpers;
        }
        for (int64_t b = 0; b < numBlocks; ++b)
            EXPECT_EQ (results[(size_t) b], 3 * b + 1) << helpers;
        EXPECT_FALSE (lastStageElsewhere) << helpers;
    }
}

TEST (WorkerPool, AStageThatFailsStopsThePipeline)
{
    for (int helpers : { 0, 2 })
    {
        WorkerPool workers (helpers);

        for (int failing : { 0, 1, 2 })
        {
            std::atomic<int64_t> firstStageBlocks { 0 };
            std::vector<int64_t> lastStageBlocks;
            const int numSlots = WorkerPool::slotsFor (3);

            const bool ok = workers.runPipeline (1000, numSlots, {
                [&] (int64_t b, int) { ++firstStageBlocks; return ! (failing == 0 && b == 10); },
                [&] (int64_t b, int) { return ! (failing == 1 && b == 10); },
                [&] (int64_t b, int) { lastStageBlocks.push_back (b); return ! (failing == 2 && b == 10); },
            });

            EXPECT_FALSE (ok) << failing;
            // nothing past the failing block reaches the end, and the first
            // stage never runs more than the ring's length ahead
            EXPECT_LE (lastStageBlocks.size(), 11u) << failing;
            EXPECT_LE (firstStageBlocks.load(), 11 + numSlots) << failing;
        }

        // the pool serves the next pass as before
        int calls = 0;
        EXPECT_TRUE (workers.runPipeline (5, 2, { [&] (int64_t, int) { ++calls; return true; } }));
        EXPECT_EQ (calls, 5);
    }
}

TEST (WorkerPool, AStageThatThrowsEndsThePassAndTheCallerGetsTheException)
{
    // Where the exception comes from: a stage that any thread may run, the
    // last stage (always the calling thread's), a chunk of a loop that a
    // stage shares out, or the first stage once a helper runs it.
    enum class Thrower { firstStage, middleStage, lastStage, loopInMiddleStage, firstStageOnAHelper };
    const auto caller = std::this_thread::get_id();
    int thrownOnAHelper = 0;

    for (int helpers : { 0, 1, 3 })
    {
        WorkerPool workers (helpers);

        for (auto thrower : { Thrower::firstStage, Thrower::middleStage, Thrower::lastStage,
                              Thrower::loopInMiddleStage, Thrower::firstStageOnAHelper })
        {
            const auto name = std::to_string (helpers) + " helpers, thrower " + std::to_string ((int) thrower);
            WorkWatch watch;
            std::atomic<bool> helperThrew { false };
            std::atomic<int64_t> firstStageBlocks { 0 }, thrownAt { -1 };

            const auto failAt = [&] (int64_t b)
            {
                thrownAt = b;
                throw WorkFailure ("block " + std::to_string (b));
            };

            std::vector<WorkerPool::Stage> stages {
                [&] (int64_t b, int)
                {
                    WorkWatch::Piece piece (watch);
                    ++firstStageBlocks;
                    spin (std::chrono::microseconds (20));
                    const bool onAHelper = std::this_thread::get_id() != caller;

                    if (thrower == Thrower::firstStage && b == 10)
                        failAt (b);

                    // (without a helper at work, at the end of the pass)
                    if (thrower == Thrower::firstStageOnAHelper && ((onAHelper && b >= 10) || b == 499))
                    {
                        helperThrew = onAHelper;
                        failAt (b);
                    }
                    return true;
                },
                [&] (int64_t b, int)
                {
                    WorkWatch::Piece piece (watch);
                    auto chunks = [&] (int begin, int end)
                    {
                        WorkWatch::Piece chunkPiece (watch);
                        spin (std::chrono::microseconds (5));
                        if (thrower == Thrower::loopInMiddleStage && b == 10 && begin <= 7 && 7 < end)
                            failAt (b);
                    };
                    workers.forEachChunk (16, 1, chunks);

                    if (thrower == Thrower::middleStage && b == 10)
                        failAt (b);
                    return true;
                },
                [&] (int64_t b, int)
                {
                    WorkWatch::Piece piece (watch);
                    spin (std::chrono::microseconds (20));
                    if (thrower == Thrower::lastStage && b == 10)
                        failAt (b);
                    return true;
                },
            };

            try
            {
                workers.runPipeline (500, WorkerPool::slotsFor (3), stages);
                ADD_FAILURE() << name << ": no exception";
            }
            catch (const WorkFailure& failure)
            {
                // the stages still running have finished
                watch.callReturned = true;
                EXPECT_EQ (watch.running.load(), 0) << name;

                if (thrower != Thrower::firstStageOnAHelper)
                {
                    EXPECT_STREQ (failure.what(), "block 10") << name;
                }
            }

            thrownOnAHelper += helperThrew ? 1 : 0;

            // The pool serves the next pass, and nothing of the last one starts again.
            int calls = 0;
            EXPECT_TRUE (workers.runPipeline (20, 3, { [&] (int64_t, int) { return true; },
                                                       [&] (int64_t, int) { ++calls; return true; } })) << name;
            EXPECT_EQ (calls, 20) << name;
            EXPECT_EQ (watch.startsAfterReturn.load(), 0) << name;
            // blocks entered the line no further than the slots allow
            EXPECT_LE (firstStageBlocks.load(), thrownAt.load() + 1 + WorkerPool::slotsFor (3)) << name;
        }
    }

    // (on a busy machine the pool may leave all the work to the caller)
    RecordProperty ("ThrownOnAHelper", thrownOnAHelper);
}

TEST (WorkerPool, ALoopWhoseWorkThrowsStopsAndTheCallerGetsTheException)
{
    // A new pool lets its helpers work, and the caller always takes the first
    // chunk itself. It holds on to that chunk until a helper has taken another.
    for (bool throwOnAHelper : { true, false })
    {
        WorkerPool workers (3);
        const auto caller = std::this_thread::get_id();
        WorkWatch watch;
        std::atomic<int> helperChunks { 0 };
        std::atomic<bool> helperThrew { false };
        const int count = 256;

        auto work = [&] (int begin, int)
        {
            WorkWatch::Piece piece (watch);

            if (std::this_thread::get_id() != caller)
            {
                ++helperChunks;
                spin (std::chrono::microseconds (50));

                if (throwOnAHelper)
                {
                    helperThrew = true;
                    throw WorkFailure ("on a helper");
                }
                return;
            }

            if (begin == 0)
            {
                waitUntil ([&] { return throwOnAHelper ? helperThrew.load() : helperChunks.load() > 0; });

                if (! throwOnAHelper)
                    throw WorkFailure ("on the caller");
            }
        };

        try
        {
            workers.forEachChunk (count, 1, work);
            ADD_FAILURE() << throwOnAHelper << ": no exception";
        }
        catch (const WorkFailure& failure)
        {
            watch.callReturned = true;
            EXPECT_EQ (watch.running.load(), 0) << throwOnAHelper;
            EXPECT_STREQ (failure.what(), throwOnAHelper ? "on a helper" : "on the caller");
        }

        // The loop stopped: each helper ran at most the one chunk it threw in.
        // (The caller may take a few more before the first throw is caught.)
        if (throwOnAHelper)
        {
            EXPECT_LE (helperChunks.load(), workers.getNumHelpers());
        }

        // The pool serves the next loop.
        std::atomic<int> visited { 0 };
        auto count1 = [&] (int begin, int end) { visited += end - begin; };
        workers.forEachChunk (100, 4, count1);
        EXPECT_EQ (visited.load(), 100);
        EXPECT_EQ (watch.startsAfterReturn.load(), 0) << throwOnAHelper;
    }
}

TEST (WorkerPool, EveryHelperOfANewPoolIsReadyToWork)
{
    // The helpers start while the constructor still runs, more so on few
    // CPUs. Each must see that it may work: one that took itself for not
    // needed would wait for a change of load, which may never come.
    enginetest::ScopedAffinity narrowed (2);
    int poolsWithAHelperStandingBy = 0;

    for (int round = 0; round < 500; ++round)
    {
        WorkerPool workers (3);
        const int helpers = workers.getNumHelpers();

        // once every helper has started, all of them wait for work
        ASSERT_TRUE (waitUntil ([&] { return workers.getHelperStates().waiting == helpers; })) << round;

        const auto states = workers.getHelperStates();
        EXPECT_EQ (states.working, helpers) << round;
        poolsWithAHelperStandingBy += states.standingBy > 0 ? 1 : 0;
    }

    EXPECT_EQ (poolsWithAHelperStandingBy, 0);
}

TEST (WorkerPool, NoBlocksIsSuccess)
{
    WorkerPool workers (1);
    int calls = 0;
    EXPECT_TRUE (workers.runPipeline (0, 2, { [&] (int64_t, int) { ++calls; return true; },
                                             [&] (int64_t, int) { ++calls; return true; } }));
    EXPECT_EQ (calls, 0);
}

TEST (WorkerPool, WaitingThreadsUseNoProcessorTime)
{
    WorkerPool workers (3);

    // idle helpers
    auto before = processCpuSeconds();
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    EXPECT_LT (processCpuSeconds() - before, 0.05);

    // a pipeline whose last stage waits on something slow (a disk, say):
    // the threads with nothing to do wait without using the processor
    before = processCpuSeconds();
    const auto idle = [] (int64_t, int) { return true; };
    const auto slow = [] (int64_t, int) { std::this_thread::sleep_for (std::chrono::milliseconds (10)); return true; };
    ASSERT_TRUE (workers.runPipeline (15, 4, { idle, idle, slow }));
    EXPECT_LT (processCpuSeconds() - before, 0.05);
}

TEST (WorkerPool, HelpersFollowTheCpusTheProcessMayUse)
{
    // a container's quota may allow fewer CPUs than the mask
    const int usable = WorkerPool::usableCpuCount();
    EXPECT_LE (usable, cpusAllowedNow());

    for (int allowed : { 1, 2, 3 })
    {
        if (allowed > usable)
            continue;

        enginetest::ScopedAffinity narrowed (allowed);
        EXPECT_EQ (WorkerPool::usableCpuCount(), allowed);
        EXPECT_EQ (WorkerPool::helpersForThisProcess(), allowed - 1);
        EXPECT_EQ (WorkerPool::helpersForThisProcess (1), std::min (1, allowed - 1));
    }
}

TEST (WorkerPool, HelpersWorkOnlyOnCpusOtherWorkLeavesFree)
{
    struct Case { int cpus; double busy, own; int threads; };
    for (const auto& c : { Case { 8, 0.0, 0.0, 8 }, Case { 8, 1.0, 8.0, 8 }, Case { 8, 1.0, 1.0, 1 },
                           Case { 8, 0.5, 0.0, 4 }, Case { 2, 1.0, 0.0, 1 }, Case { 4, 0.6, 1.2, 3 },
                           Case { 1, 0.0, 0.0, 1 } })
        EXPECT_EQ (WorkerPool::threadsForShare (c.cpus, c.busy, c.own), c.threads)
            << c.cpus << " CPUs, " << c.busy << " busy, " << c.own << " own";

    // Two other processes keep both CPUs busy: after its first look the pool
    // leaves the work to the calling thread.
    if (WorkerPool::usableCpuCount() < 2)
        return;

    enginetest::ScopedAffinity narrowed (2);
    std::vector<pid_t> others;
    for (int i = 0; i < 2; ++i)
        if (const pid_t child = fork(); child == 0)
        {
            spin (std::chrono::seconds (2));
            _exit (0);
        }
        else
        {
            others.push_back (child);
        }

    WorkerPool workers (1);
    const auto caller = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    int lateHelped = 0, late = 0;

    const auto firstStage = [&] (int64_t, int)
    {
        spin (std::chrono::microseconds (1000));
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds (300))
        {
            ++late;
            lateHelped += std::this_thread::get_id() != caller ? 1 : 0;
        }
        return true;
    };
    const auto lastStage = [&] (int64_t, int) { spin (std::chrono::microseconds (1000)); return true; };

    ASSERT_TRUE (workers.runPipeline (250, WorkerPool::slotsFor (2), { firstStage, lastStage }));

    for (auto child : others)
    {
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);
    }

    ASSERT_GT (late, 0);
    EXPECT_LE (lateHelped, late / 10) << late;
}

TEST (WorkerPool, ControlGroupQuotasRoundUpToWholeCpus)
{
    struct Case { int64_t quota, period; int cpus; };
    for (const auto& c : { Case { -1, 100000, 0 }, Case { 0, 100000, 0 }, Case { 100000, 0, 0 },
                           Case { 50000, 100000, 1 }, Case { 100000, 100000, 1 }, Case { 150000, 100000, 2 },
                           Case { 800000, 100000, 8 } })
        EXPECT_EQ (WorkerPool::cpusForQuota (c.quota, c.period), c.cpus) << c.quota << "/" << c.period;

    struct Text { const char* text; int cpus; };
    for (const auto& t : { Text { "max 100000", 0 }, Text { "", 0 }, Text { "200000 100000", 2 },
                           Text { "250000 100000", 3 }, Text { "50000 100000", 1 }, Text { "nonsense 100000", 0 },
                           Text { "300000", 3 } })
        EXPECT_EQ (WorkerPool::cpusForCpuMax (t.text), t.cpus) << t.text;
}

TEST (WorkerPool, ControlGroupQuotasAreTheSmallestOnTheWayToTheRoot)
{
    // A cgroup hierarchy in a scratch folder: v2 at the root, v1 under "cpu,cpuacct".
    fixtures::ScratchFolder scratch;
    const auto& root = scratch.getFolder();
    const auto write = [&] (const juce::String& path, const juce::String& text)
    {
        const auto file = root.getChildFile (path);
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text));
    };
    write ("cpu.max", "max 100000\n");
    write ("a/cpu.max", "300000 100000\n");
    write ("a/b/cpu.max", "150000 100000\n");
    write ("a/c/cpu.max", "max 100000\n");
    write ("cpu,cpuacct/a/cpu.cfs_quota_us", "400000\n");
    write ("cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");

    // The kernel always starts the path with "/"; a forged list need not, and
    // the walk up to the root must end on any text.
    struct Case { const char* groups; int cpus; };
    const Case cases[] = {
        { "0::/a/b\n", 2 }, { "0::/a/c\n", 3 }, { "0::/a\n", 3 }, { "0::/\n", 0 }, { "0::/x/y\n", 0 },
        { "4:cpu,cpuacct:/a/b\n", 4 }, { "4:cpu,cpuacct:/a/b\n0::/a/b\n", 2 }, { "4:memory:/a\n", 0 },
        { "0::a/b", 0 }, { "0::a", 0 }, { "0::", 0 }, { "0::a/", 0 }, { "0::/a//b//", 2 }, { "0::////", 0 },
        { "4:cpu:relative/path", 0 }, { "::", 0 }, { "no colons", 0 }, { "", 0 }, { "0::/a/b\r\n", 3 },
    };

    for (const auto& c : cases)
    {
        // Walked on a thread of its own, so that a walk that never ends fails
        // the test instead of hanging it.
        struct Walk { std::atomic<bool> done { false }; int cpus = -1; };
        auto walk = std::make_shared<Walk>();
        std::thread ([walk, groups = std::string (c.groups), folder = root.getFullPathName().toStdString()]
        {
            walk->cpus = WorkerPool::cpusForControlGroups (groups, folder);
            walk->done = true;
        }).detach();

        ASSERT_TRUE (waitUntil ([&] { return walk->done.load(); })) << "the walk does not end on \"" << c.groups << '"';
        EXPECT_EQ (walk->cpus, c.cpus) << c.groups;
    }
}
