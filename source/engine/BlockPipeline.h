#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

/** Runs the blocks of one pass through a chain of stages, each stage on its
    own thread and the last one on the calling thread, like an assembly line:
    while one stage works on block b, the stage before it already works on
    block b + 1.

    Every stage sees every block, in order, one after the other, and only the
    stage's own thread touches the stage's objects; the blocks travel in a
    ring of slots. So the result is exactly what running the stages one after
    the other on a single thread gives, whatever the timing.

    A stage returns false to end the pass: the other stages stop before their
    next block, and run() returns false once every thread has finished. The
    stage functions must not throw.
*/
class BlockPipeline
{
public:
    /** A stage's work on one block: the block's index and the ring slot that
        holds its data (blockIndex % numSlots). */
    using Stage = std::function<bool (int64_t blockIndex, int slot)>;

    /** numSlots: how many blocks may be in flight at once; at least the
        number of stages. */
    static bool run (int64_t numBlocks, int numSlots, const std::vector<Stage>& stages);

    /** How many slots a pipeline of this many stages needs to keep every
        stage busy. */
    static int slotsFor (int numStages)    { return numStages + 1; }

private:
    struct Progress
    {
        explicit Progress (size_t numStages) : finished (numStages) {}

        // blocks stage s has finished
        std::vector<int64_t> finished;
        bool stopped = false;
        std::mutex lock;
        std::condition_variable changed;
    };

    static bool runStage (Progress& progress, size_t s, int64_t numBlocks, int numSlots, const Stage& stage);
};
