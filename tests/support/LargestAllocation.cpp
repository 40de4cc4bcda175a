// Deliberately no <cstdlib>: this unit defines malloc itself.
#include "tests/support/LargestAllocation.h"

#if defined(__has_feature)
  #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    #define CVL_SANITIZED_MALLOC 1
  #endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  #define CVL_SANITIZED_MALLOC 1
#endif
#if defined(__GLIBC__) || defined(__linux__)
  #define CVL_GLIBC_MALLOC 1
#endif

namespace
{
// Constant-initialised: reading them inside malloc never allocates.
thread_local bool recording = false;
thread_local std::size_t largest = 0;

void note(std::size_t bytes) noexcept
{
    if (recording && bytes > largest)
        largest = bytes;
}
} // namespace

#if defined(CVL_GLIBC_MALLOC) && ! defined(CVL_SANITIZED_MALLOC)
  #define CVL_RECORDS_ALLOCATIONS 1
extern "C"
{
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* pointer, std::size_t size) noexcept;
void __libc_free(void* pointer) noexcept;

void* malloc(std::size_t size) noexcept
{
    note(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    note(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept
{
    note(size);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept
{
    __libc_free(pointer);
}
}
#endif

namespace cvl::test
{

LargestAllocation::LargestAllocation() noexcept : wasRecording(recording), largestBefore(largest)
{
    recording = true;
    largest = 0;
}

LargestAllocation::~LargestAllocation()
{
    const std::size_t mine = largest;
    recording = wasRecording;
    largest = largestBefore > mine ? largestBefore : mine;
}

bool LargestAllocation::available() noexcept
{
#if defined(CVL_RECORDS_ALLOCATIONS)
    return true;
#else
    return false;
#endif
}

std::size_t LargestAllocation::largestBytes() const noexcept
{
    return largest;
}

} // namespace cvl::test
