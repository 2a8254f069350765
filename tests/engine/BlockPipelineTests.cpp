/*
 * Runs numbered blocks through a chain of stage functions that hand data on through a ring of
 * slots. Each stage receives a block number and a slot, and returns false to stop the whole run.
 * The tests cover order and data flow, a failure at each stage, and an empty run.
 */
#include "engine/BlockPipeline.h"

#include <gtest/gtest.h>

#include <thread>

TEST (BlockPipeline, EveryStageSeesEveryBlockInOrderAndTheLastRunsHere)
{
    const int64_t numBlocks = 200;
    const int numSlots = BlockPipeline::slotsFor (3);
    std::vector<int64_t> slotValue ((size_t) numSlots, -1);
    std::vector<std::vector<int64_t>> seen (3);
    std::vector<int64_t> results;
    std::thread::id lastStageThread;

    // Wraps a stage's work so that the block number is noted first. Each stage appends to its own
    // vector, so the stages need no lock between them.
    const auto stage = [&] (int s, auto work)
    {
        return [&, s, work] (int64_t b, int slot)
        {
            seen[(size_t) s].push_back (b);
            work (b, slot);
            return true;
        };
    };

    const bool ok = BlockPipeline::run (numBlocks, numSlots, {
        stage (0, [&] (int64_t b, int slot) { slotValue[(size_t) slot] = b; }),
        stage (1, [&] (int64_t, int slot) { slotValue[(size_t) slot] *= 3; }),
        stage (2, [&] (int64_t, int slot)
        {
            results.push_back (slotValue[(size_t) slot] + 1);
            lastStageThread = std::this_thread::get_id();
        }),
    });

    ASSERT_TRUE (ok);
    for (const auto& blocks : seen)
    {
        ASSERT_EQ ((int64_t) blocks.size(), numBlocks);
        for (int64_t b = 0; b < numBlocks; ++b)
            EXPECT_EQ (blocks[(size_t) b], b);
    }
    // Block 5, for example, is stored as 5, tripled to 15 and collected as 16. A slot reused too
    // early would spoil this.
    for (int64_t b = 0; b < numBlocks; ++b)
        EXPECT_EQ (results[(size_t) b], 3 * b + 1);
    EXPECT_EQ (lastStageThread, std::this_thread::get_id());
}

TEST (BlockPipeline, AStageThatFailsStopsTheOthers)
{
    // Fails block 10 in the first, middle and last stage in turn.
    for (int failing : { 0, 1, 2 })
    {
        std::atomic<int64_t> firstStageBlocks { 0 };
        std::vector<int64_t> lastStageBlocks;
        const int numSlots = BlockPipeline::slotsFor (3);

        const bool ok = BlockPipeline::run (1000, numSlots, {
            [&] (int64_t b, int) { ++firstStageBlocks; return ! (failing == 0 && b == 10); },
            [&] (int64_t b, int) { return ! (failing == 1 && b == 10); },
            [&] (int64_t b, int) { lastStageBlocks.push_back (b); return ! (failing == 2 && b == 10); },
        });

        EXPECT_FALSE (ok) << failing;
        // nothing past the failing block reaches the end, and the first stage
        // never runs more than the ring's length ahead
        EXPECT_LE (lastStageBlocks.size(), 11u) << failing;
        // Blocks 0 to 10 make 11, and the ring allows at most numSlots more.
        EXPECT_LE (firstStageBlocks.load(), 11 + numSlots) << failing;
    }
}

TEST (BlockPipeline, NoBlocksIsSuccess)
{
    int calls = 0;
    EXPECT_TRUE (BlockPipeline::run (0, 2, { [&] (int64_t, int) { ++calls; return true; },
                                           [&] (int64_t, int) { ++calls; return true; } }));
    EXPECT_EQ (calls, 0);
}
