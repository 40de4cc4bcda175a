/*
 * These functions count heap allocations and releases per thread for tests. Every global operator
 * new and delete form passes through allocate, allocateAligned or release, which end in malloc,
 * aligned_alloc or free. They tally here only when the C-level hooks are absent. An
 * AllocationCounter snapshots the calling thread's tallies when it is built and reports the growth
 * since then. missedKinds drives a table of allocation routines through the opaque call wrappers
 * and names every routine whose counted allocations or releases differ from what the table
 * expects.
 */
#include "tests/support/AllocationCounter.h"

#include "tests/support/AllocationHooks.h"
#include "tests/support/OpaqueAllocation.h"

#include <cstdlib>
#include <iterator>
#include <malloc.h>
#include <new>

// The global operator new and delete of every test binary forward to malloc and free (the C
// allocation functions AllocationHooks.cpp replaces), so they are counted there, once. Only a
// build without those hooks counts them here.
namespace
{
// The pointer-to-member picks which tally field to bump, so one function serves both allocations
// and deallocations.
void countWithoutHooks(std::uint64_t cvl::test::hooks::ThreadTally::*field) noexcept
{
    if (! cvl::test::hooks::installed())
        ++(cvl::test::hooks::thisThread().*field);
}

void* allocate(std::size_t size)
{
    countWithoutHooks(&cvl::test::hooks::ThreadTally::allocations);
    // A zero-byte request becomes one byte so that operator new still gets a usable non-null
    // pointer. If malloc fails, the error surfaces as bad_alloc.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    countWithoutHooks(&cvl::test::hooks::ThreadTally::allocations);
    const auto a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment. For example, size 40 with alignment
    // 64 gives (40 + 63) / 64 · 64 = 64, and size 0 also becomes 64.
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded))
        return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept
{
    // A null release counts nothing, which matches the free(nullptr) row expecting 0 and 0.
    if (p == nullptr)
        return;
    countWithoutHooks(&cvl::test::hooks::ThreadTally::deallocations);
    std::free(p);
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms turn the bad_alloc from allocate into a null return.
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace cvl::test
{

// The counter takes the calling thread's tallies as its baseline. Work done on other threads never
// shows in its results.
AllocationCounter::AllocationCounter() noexcept
    : allocationsAtStart(hooks::thisThread().allocations),
      deallocationsAtStart(hooks::thisThread().deallocations)
{
}

AllocationCounter::~AllocationCounter() = default;

std::uint64_t AllocationCounter::allocations() const noexcept
{
    return hooks::thisThread().allocations - allocationsAtStart;
}

std::uint64_t AllocationCounter::deallocations() const noexcept
{
    return hooks::thisThread().deallocations - deallocationsAtStart;
}

namespace
{
using namespace cvl::test::opaque;

/** The block a case works on, per thread so that threads may check at the same time. */
thread_local void* block = nullptr;

void none() {}
void mallocSmall() { block = callMalloc(16); }
void freeBlock() { callFree(block); block = nullptr; }

struct Kind
{
    const char* name;
    // Work in before happens outside the counter's lifetime, so setting up a block does not count
    // against the routine under test.
    void (*before)(); ///< not counted
    void (*act)();    ///< counted
    void (*after)();  ///< not counted; gives back whatever is left
    std::uint64_t allocations;
    std::uint64_t deallocations;
};

// Each row lists the counts one call of act must add. Growing a block with realloc expects one
// allocation and one release. Shrinking to size 0 expects only a release.
const Kind kinds[] = {
    { "malloc", none, [] { block = callMalloc(48); }, freeBlock, 1, 0 },
    { "calloc", none, [] { block = callCalloc(3, 16); }, freeBlock, 1, 0 },
    { "realloc of nothing", none, [] { block = callRealloc(nullptr, 48); }, freeBlock, 1, 0 },
    { "realloc of a block", mallocSmall, [] { block = callRealloc(block, 4096); }, freeBlock, 1, 1 },
    { "realloc to 0", mallocSmall, [] { block = callRealloc(block, 0); }, freeBlock, 0, 1 },
    { "posix_memalign", none, [] { if (callPosixMemalign(&block, 64, 128) != 0) block = nullptr; }, freeBlock, 1, 0 },
    { "aligned_alloc", none, [] { block = callAlignedAlloc(64, 128); }, freeBlock, 1, 0 },
    { "memalign", none, [] { block = callMemalign(64, 100); }, freeBlock, 1, 0 },
    { "valloc", none, [] { block = callValloc(100); }, freeBlock, 1, 0 },
    { "pvalloc", none, [] { block = callPvalloc(100); }, freeBlock, 1, 0 },
    { "free", mallocSmall, freeBlock, none, 0, 1 },
    { "free(nullptr)", none, [] { callFree(nullptr); }, none, 0, 0 },
    { "operator new", none, [] { block = callNew(40); }, [] { callDelete(block); block = nullptr; }, 1, 0 },
    { "operator delete", [] { block = callNew(40); }, [] { callDelete(block); block = nullptr; }, none, 0, 1 },
    { "operator new[]", none, [] { block = callNewArray(40); }, [] { callDeleteArray(block); block = nullptr; }, 1, 0 },
    { "operator delete[]", [] { block = callNewArray(40); }, [] { callDeleteArray(block); block = nullptr; }, none, 0, 1 },
    { "aligned operator new", none, [] { block = callNewAligned(40, std::align_val_t { 64 }); },
      [] { callDeleteAligned(block, std::align_val_t { 64 }); block = nullptr; }, 1, 0 },
    { "aligned operator delete", [] { block = callNewAligned(40, std::align_val_t { 64 }); },
      [] { callDeleteAligned(block, std::align_val_t { 64 }); block = nullptr; }, none, 0, 1 },
};
} // namespace

std::string AllocationCounter::missedKinds()
{
    bool seen[std::size(kinds)] {};
    for (std::size_t i = 0; i < std::size(kinds); ++i)
    {
        const auto& kind = kinds[i];
        kind.before();
        std::uint64_t allocated = 0, released = 0;
        {
            // The counter lives only around act, so after() cleaning up the block is not counted.
            const AllocationCounter counter;
            kind.act();
            allocated = counter.allocations();
            released = counter.deallocations();
        }
        kind.after();
        seen[i] = allocated == kind.allocations && released == kind.deallocations;
    }

    std::string missed;
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (! seen[i])
            missed += (missed.empty() ? "" : ", ") + std::string(kinds[i].name);
    return missed;
}

} // namespace cvl::test
