#pragma once

#include <cstdint>
#include <string>

namespace cvl::test
{

/** Counts the allocations and deallocations this thread makes while it lives: every call to
    malloc, calloc, realloc, free, posix_memalign, aligned_alloc, memalign, valloc and pvalloc,
    and so every operator new and delete, which the test binary forwards to malloc and free.
    The test binary replaces those functions to feed it (AllocationHooks.h), in plain and
    sanitizer builds alike, so code under test needs no hooks of its own; the framework's
    buffers and memory blocks, which use malloc directly, are counted like everything else.

    free(nullptr) counts nothing; realloc counts one allocation for a new size and one
    deallocation for the block it is given. */
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::uint64_t allocations() const noexcept;
    std::uint64_t deallocations() const noexcept;

    /** Makes one deliberate request of every kind counted above on the calling thread (and
        gives each block back), each watched by a counter of its own. Returns the kinds that
        were not counted exactly, comma-separated; empty when every one was. A test that proves
        a thread allocates nothing calls this on that thread, outside its counted region, so
        that its zero cannot come from a counter that does not see the thread's allocations. */
    static std::string missedKinds();

private:
    std::uint64_t allocationsAtStart;
    std::uint64_t deallocationsAtStart;
};

} // namespace cvl::test
