#pragma once

#include <cstddef>
#include <cstdint>

namespace cvl::test::hooks
{

/** What the test binary's replacement allocation functions have seen on one thread.

    AllocationHooks.cpp defines malloc, calloc, realloc, free, posix_memalign, aligned_alloc and
    memalign for the whole test binary (operator new and delete forward to them), and every call
    lands here before it is passed on to the real allocator: the C library's own functions in a
    plain build, the sanitizer runtime's in an AddressSanitizer or ThreadSanitizer build. The
    tallies are plain thread-locals, constant-initialised, so the hooks can touch them at any
    moment of a thread's life without allocating themselves. */
struct ThreadTally
{
    std::uint64_t allocations = 0;   ///< requests for memory: a realloc counts as one
    std::uint64_t deallocations = 0; ///< memory given back: free of a block, or realloc of one
    bool recordingLargest = false;   ///< whether `largest` follows the requests
    std::size_t largest = 0;         ///< largest single request in bytes while recording
};

/** This thread's tally. */
ThreadTally& thisThread() noexcept;

/** Whether this build replaces the allocation functions (glibc, or a sanitizer runtime). */
bool installed() noexcept;

} // namespace cvl::test::hooks
