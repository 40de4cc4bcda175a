#pragma once

// The allocation functions, called through volatile pointers, so that the compiler can neither
// see which function runs nor remove an allocation whose block is never used: for tests that
// allocate on purpose to see that the allocation hooks count it.

#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace cvl::test::opaque
{

inline void* (*volatile callMalloc)(std::size_t) = &std::malloc;
inline void* (*volatile callCalloc)(std::size_t, std::size_t) = &std::calloc;
inline void* (*volatile callRealloc)(void*, std::size_t) = &std::realloc;
inline void (*volatile callFree)(void*) = &std::free;
inline int (*volatile callPosixMemalign)(void**, std::size_t, std::size_t) = &::posix_memalign;
inline void* (*volatile callAlignedAlloc)(std::size_t, std::size_t) = &std::aligned_alloc;
inline void* (*volatile callMemalign)(std::size_t, std::size_t) = &::memalign;
inline void* (*volatile callValloc)(std::size_t) = &::valloc;
inline void* (*volatile callPvalloc)(std::size_t) = &::pvalloc;
inline void* (*volatile callNew)(std::size_t) = static_cast<void* (*)(std::size_t)>(&::operator new);
inline void* (*volatile callNewArray)(std::size_t) = static_cast<void* (*)(std::size_t)>(&::operator new[]);
inline void* (*volatile callNewAligned)(std::size_t, std::align_val_t) =
    static_cast<void* (*)(std::size_t, std::align_val_t)>(&::operator new);
inline void (*volatile callDelete)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete);
inline void (*volatile callDeleteArray)(void*) noexcept = static_cast<void (*)(void*) noexcept>(&::operator delete[]);
inline void (*volatile callDeleteAligned)(void*, std::align_val_t) noexcept =
    static_cast<void (*)(void*, std::align_val_t) noexcept>(&::operator delete);

} // namespace cvl::test::opaque
