/*
 * Checks the counter itself by running small allocating jobs on fresh threads, once armed and once
 * not. An armed run must register at least one call and an unarmed run must leave the shared
 * totals unchanged. A last test frees a block on another thread than the one that allocated it.
 */
#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace
{
    // Keeps the compiler from eliding an allocation whose result is unused.
    void escape (void* p) { asm volatile ("" : : "g"(p) : "memory"); }

    // Counting starts inside the new thread, so what std::thread allocates to start it stays out
    // of the result. The join makes count readable here without a lock.
    int64_t countOnOwnThread (const std::function<void()>& work, bool arm)
    {
        int64_t count = -1;
        std::thread t ([&] {
            if (arm)
            {
                allocation_counter::ScopedAllocationCount counting;
                work();
                count = counting.count();
            }
            else
            {
                // No scope exists here to take the difference, so the shared totals are compared
                // directly. Another thread armed meanwhile would disturb the result.
                const auto before = allocation_counter::allocations() + allocation_counter::deallocations();
                work();
                count = allocation_counter::allocations() + allocation_counter::deallocations() - before;
            }
        });
        t.join();
        return count;
    }

    struct AllocatorCase
    {
        const char* name;
        std::function<void()> work;
    };

    // The cases run one after another, each work function twice per test.
    class CountedAllocator : public ::testing::TestWithParam<AllocatorCase> {};
}

// The real-time tests are only as good as this counter: every allocator
// entry point must register on an armed thread.
TEST_P (CountedAllocator, IsSeenOnAnArmedThreadOnly)
{
    EXPECT_GE (countOnOwnThread (GetParam().work, true), 1);
    EXPECT_EQ (countOnOwnThread (GetParam().work, false), 0);
}

// The realloc case keeps its block in a static pointer: the first run starts from null and the
// second resizes that block, with no free involved. Wide's alignment of 128 is above the default
// for new, which selects the overloads taking std::align_val_t.
INSTANTIATE_TEST_SUITE_P (AllocationCounter, CountedAllocator, ::testing::Values (
    AllocatorCase { "Malloc", [] { void* p = std::malloc (100); escape (p); std::free (p); } },
    AllocatorCase { "Calloc", [] { void* p = std::calloc (10, 10); escape (p); std::free (p); } },
    AllocatorCase { "Realloc", [] { static void* p = nullptr; p = std::realloc (p, 64); escape (p); } },
    AllocatorCase { "AlignedAlloc", [] { void* p = std::aligned_alloc (64, 128); escape (p); std::free (p); } },
    AllocatorCase { "PosixMemalign", [] { void* p = nullptr; if (posix_memalign (&p, 64, 128) == 0) { escape (p); std::free (p); } } },
    AllocatorCase { "OperatorNew", [] { auto* p = new int (3); escape (p); delete p; } },
    AllocatorCase { "OperatorNewArray", [] { auto* p = new float[33]; escape (p); delete[] p; } },
    AllocatorCase { "OverAlignedNew", [] { struct alignas (128) Wide { float x[4]; }; auto* p = new Wide(); escape (p); delete p; } },
    AllocatorCase { "VectorGrowth", [] { std::vector<int> v; v.push_back (1); escape (v.data()); } }),
    [] (const auto& p) { return std::string (p.param.name); });

// The malloc happens on the unarmed main thread, so the armed thread makes just one call, the
// free, and the count can be checked exactly: 0 + 1.
TEST (AllocationCounter, CountsAFreeOfMemoryAllocatedElsewhere)
{
    void* p = std::malloc (64);
    escape (p);
    EXPECT_EQ (countOnOwnThread ([p] { std::free (p); }, true), 1);
}
