/*
 * Replaces the C and C++ allocation functions so that each call passes a small counting step
 * before it is forwarded to glibc. The step adds to two process-wide totals, but only while the
 * calling thread's flag is set, which a ScopedAllocationCount does for its lifetime. A scope reads
 * both totals when it starts and reports how far they have moved since. As the totals are shared,
 * a count belongs to one thread alone only while no other thread is armed.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's allocator under its internal names, so the replacements below can
// forward to it.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
    // The totals are never reset; scopes work with differences. Atomic, because several threads
    // may be armed at once.
    std::atomic<int64_t> allocationCount { 0 };
    std::atomic<int64_t> deallocationCount { 0 };

    // Constant-initialised, so reading it never allocates (static TLS of the
    // executable itself).
    thread_local bool armed = false;

    // Runs before the request is forwarded, so a request that then fails is counted too.
    inline void noteAllocation()
    {
        if (armed)
            allocationCount.fetch_add (1, std::memory_order_relaxed);
    }

    // Freeing null releases nothing and is not counted, whether it comes through free or delete.
    inline void noteDeallocation (void* p)
    {
        if (armed && p != nullptr)
            deallocationCount.fetch_add (1, std::memory_order_relaxed);
    }

    // Goes straight to glibc rather than through the malloc below, which would count one new
    // twice. A size of zero asks for one byte, since new must return a non-null pointer and a null
    // here means failure.
    void* allocateForNew (size_t size)
    {
        noteAllocation();
        if (void* p = __libc_malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    void* allocateAlignedForNew (size_t size, std::align_val_t alignment)
    {
        noteAllocation();
        if (void* p = __libc_memalign ((size_t) alignment, size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    // Blocks from __libc_memalign are released by the same call as plain ones, so aligned deletes
    // can share this path.
    void releaseForDelete (void* p) noexcept
    {
        noteDeallocation (p);
        __libc_free (p);
    }
}

extern "C"
{
    void* malloc (size_t size)
    {
        noteAllocation();
        return __libc_malloc (size);
    }

    void* calloc (size_t count, size_t size)
    {
        noteAllocation();
        return __libc_calloc (count, size);
    }

    // Counts as one allocation whether the block is created, resized in place or moved. When glibc
    // moves it, the release of the old block happens inside that call and adds no deallocation.
    void* realloc (void* p, size_t size)
    {
        noteAllocation();
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        noteDeallocation (p);
        __libc_free (p);
    }

    void* aligned_alloc (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    void* memalign (size_t alignment, size_t size)
    {
        noteAllocation();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        noteAllocation();

        // Errors come back as the return value, with *result left untouched. The mask tests for a
        // power of two: 64 & 63 is 0 and passes, 48 & 47 is 32 and is refused.
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        void* p = __libc_memalign (alignment, size);
        if (p == nullptr)
            return ENOMEM;

        *result = p;
        return 0;
    }
}

void* operator new (size_t size) { return allocateForNew (size); }
void* operator new[] (size_t size) { return allocateForNew (size); }
// The nothrow forms report failure by returning null, so they bypass allocateForNew, which throws.
void* operator new (size_t size, const std::nothrow_t&) noexcept { noteAllocation(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept { noteAllocation(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new (size_t size, std::align_val_t alignment) { return allocateAlignedForNew (size, alignment); }
void* operator new[] (size_t size, std::align_val_t alignment) { return allocateAlignedForNew (size, alignment); }

void* operator new (size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign ((size_t) alignment, size == 0 ? 1 : size);
}

void* operator new[] (size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return __libc_memalign ((size_t) alignment, size == 0 ? 1 : size);
}

// The size and alignment arguments can be ignored: glibc's free needs only the pointer.
void operator delete (void* p) noexcept { releaseForDelete (p); }
void operator delete[] (void* p) noexcept { releaseForDelete (p); }
void operator delete (void* p, size_t) noexcept { releaseForDelete (p); }
void operator delete[] (void* p, size_t) noexcept { releaseForDelete (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { releaseForDelete (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { releaseForDelete (p); }
void operator delete (void* p, std::align_val_t) noexcept { releaseForDelete (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { releaseForDelete (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { releaseForDelete (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { releaseForDelete (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseForDelete (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseForDelete (p); }

namespace allocation_counter
{
    int64_t allocations() { return allocationCount.load(); }
    int64_t deallocations() { return deallocationCount.load(); }

    // Both totals are read in the initialisers, before the body arms the thread.
    ScopedAllocationCount::ScopedAllocationCount()
        : allocationsAtStart (allocations()), deallocationsAtStart (deallocations())
    {
        armed = true;
    }

    // Clears the flag instead of restoring an earlier value, so scopes must not be nested on one
    // thread: the end of the inner one would stop the counting for the outer one.
    ScopedAllocationCount::~ScopedAllocationCount()
    {
        armed = false;
    }

    // Adds both kinds of call, so a malloc followed by its free gives 1 + 1 = 2.
    int64_t ScopedAllocationCount::count() const
    {
        return (allocations() - allocationsAtStart) + (deallocations() - deallocationsAtStart);
    }
}
