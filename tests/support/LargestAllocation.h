#pragma once

#include <cstddef>

namespace cvl::test
{

/** Records the largest single request this thread makes to any of the C allocation functions
    while it lives; operator new is included, since the test binaries' operator new calls malloc.
    The framework's memory blocks allocate with malloc and realloc, so this sees them too.

    It reads the tally of the test binary's allocation hooks (AllocationHooks.h), which work in
    plain and sanitizer builds alike; `available()` is false only where no hooks are built. */
class LargestAllocation
{
public:
    LargestAllocation() noexcept;
    ~LargestAllocation();

    LargestAllocation(const LargestAllocation&) = delete;
    LargestAllocation& operator=(const LargestAllocation&) = delete;

    /** Whether this build records anything. */
    static bool available() noexcept;

    /** The largest request in bytes since construction. */
    std::size_t largestBytes() const noexcept;

private:
    bool wasRecording = false;
    std::size_t largestBefore = 0;
};

} // namespace cvl::test
