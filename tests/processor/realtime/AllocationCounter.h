#pragma once

#include <cstdint>

// Counts heap traffic (malloc, calloc, realloc, free, the aligned
// allocators and every form of operator new and delete) made by the calling
// thread while a ScopedAllocationCount is alive on it. The counting functions
// replace the C library's and C++ runtime's allocators for this test program
// only, and forward to glibc's own allocator.
namespace allocation_counter
{
    // Calls counted on armed threads since the program started.
    int64_t allocations();
    int64_t deallocations();

    class ScopedAllocationCount
    {
    public:
        ScopedAllocationCount();
        ~ScopedAllocationCount();

        // Allocation and deallocation calls made on this thread so far.
        int64_t count() const;

    private:
        int64_t allocationsAtStart, deallocationsAtStart;
    };
}
