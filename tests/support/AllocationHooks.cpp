// Deliberately no <cstdlib>: this unit defines the C allocation functions itself.
#include "tests/support/AllocationHooks.h"

// The test binary's one replacement of the C allocation functions. Every test binary links
// this unit (an object library), so the executable's definitions come first in symbol lookup
// and every call in the process reaches them: the test's own code, the framework's memory
// blocks, the C++ runtime and the C library. Each call is counted on the calling thread, then
// handed to the allocator that would have served it without us:
// - plain glibc build: the C library's exported `__libc_*` entry points;
// - AddressSanitizer or ThreadSanitizer build: the runtime's `__interceptor_*` entry points,
//   which are its own malloc (the plain names are weak aliases of them), so the sanitizer still
//   allocates, tracks, checks and leak-scans every block.
// No dlsym, no lazy lookup, no static initialisation: nothing here can recurse into itself.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  #define CVL_SANITIZER_ALLOCATOR 1
#endif
#if defined(__has_feature)
  #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    #define CVL_SANITIZER_ALLOCATOR 1
  #endif
  #if __has_feature(memory_sanitizer)
    #define CVL_NO_ALLOCATION_HOOKS 1
  #endif
#endif
#if ! defined(CVL_SANITIZER_ALLOCATOR) && ! defined(__GLIBC__) && ! defined(__linux__)
  #define CVL_NO_ALLOCATION_HOOKS 1
#endif

namespace
{
// Constant-initialised and trivially destructible: valid from the first instruction of a
// thread to its last, with no initialisation guard that could allocate.
thread_local cvl::test::hooks::ThreadTally tally;
} // namespace

namespace cvl::test::hooks
{

ThreadTally& thisThread() noexcept
{
    return tally;
}

bool installed() noexcept
{
#if defined(CVL_NO_ALLOCATION_HOOKS)
    return false;
#else
    return true;
#endif
}

} // namespace cvl::test::hooks

#if ! defined(CVL_NO_ALLOCATION_HOOKS)

// The hooks may run before a sanitizer runtime has set itself up (the dynamic loader and the C
// library allocate early), when its shadow memory does not exist yet: they are left
// uninstrumented. They touch only this thread's own tally, so nothing is lost by that.
  #define CVL_HOOK __attribute__((no_sanitize("address", "thread", "undefined")))

  #if defined(CVL_SANITIZER_ALLOCATOR)
    #define CVL_REAL(name) __interceptor_##name
  #else
    #define CVL_REAL(name) __libc_##name
  #endif

extern "C"
{
void* CVL_REAL(malloc)(std::size_t size) noexcept;
void* CVL_REAL(calloc)(std::size_t count, std::size_t size) noexcept;
void* CVL_REAL(realloc)(void* block, std::size_t size) noexcept;
void CVL_REAL(free)(void* block) noexcept;
void* CVL_REAL(memalign)(std::size_t alignment, std::size_t size) noexcept;
void* CVL_REAL(valloc)(std::size_t size) noexcept;
void* CVL_REAL(pvalloc)(std::size_t size) noexcept;
  #if defined(CVL_SANITIZER_ALLOCATOR)
int __interceptor_posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept;
void* __interceptor_aligned_alloc(std::size_t alignment, std::size_t size) noexcept;
  #endif
}

namespace
{
CVL_HOOK inline void noteAllocation(std::size_t bytes) noexcept
{
    auto& t = tally;
    ++t.allocations;
    if (t.recordingLargest && bytes > t.largest)
        t.largest = bytes;
}

CVL_HOOK inline void noteDeallocation() noexcept
{
    ++tally.deallocations;
}

CVL_HOOK inline std::size_t product(std::size_t count, std::size_t size) noexcept
{
    std::size_t bytes = 0;
    return __builtin_mul_overflow(count, size, &bytes) ? static_cast<std::size_t>(-1) : bytes;
}
} // namespace

extern "C"
{
CVL_HOOK void* malloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return CVL_REAL(malloc)(size);
}

CVL_HOOK void* calloc(std::size_t count, std::size_t size) noexcept
{
    noteAllocation(product(count, size));
    return CVL_REAL(calloc)(count, size);
}

// realloc(nullptr, n) only allocates; realloc(p, 0) only frees (both allocators free and
// return null); realloc(p, n) allocates a block and gives one back, whether or not it moves.
CVL_HOOK void* realloc(void* block, std::size_t size) noexcept
{
    if (block == nullptr || size != 0)
        noteAllocation(size);
    if (block != nullptr)
        noteDeallocation();
    return CVL_REAL(realloc)(block, size);
}

// free(nullptr) gives nothing back: empty framework blocks do it all the time.
CVL_HOOK void free(void* block) noexcept
{
    if (block != nullptr)
        noteDeallocation();
    CVL_REAL(free)(block);
}

CVL_HOOK void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
    return CVL_REAL(memalign)(alignment, size);
}

CVL_HOOK void* valloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return CVL_REAL(valloc)(size);
}

CVL_HOOK void* pvalloc(std::size_t size) noexcept
{
    noteAllocation(size);
    return CVL_REAL(pvalloc)(size);
}

CVL_HOOK void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
  #if defined(CVL_SANITIZER_ALLOCATOR)
    return __interceptor_aligned_alloc(alignment, size);
  #else
    return __libc_memalign(alignment, size); // glibc's own aligned_alloc is this function
  #endif
}

CVL_HOOK int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    noteAllocation(size);
  #if defined(CVL_SANITIZER_ALLOCATOR)
    return __interceptor_posix_memalign(out, alignment, size);
  #else
    // glibc's checks: a power of two that is a multiple of the pointer size.
    constexpr int kInvalid = 22; // EINVAL
    constexpr int kNoMemory = 12; // ENOMEM
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return kInvalid;
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return kNoMemory;
    *out = block;
    return 0;
  #endif
}
}

#endif
