#pragma once

#include <cstddef>

namespace cvl::test
{

/** Records the largest single request this thread makes to malloc, calloc or realloc while it
    lives; operator new is included, since the test binaries' operator new calls malloc. The
    framework's memory blocks allocate with malloc and realloc, so this sees them too.

    The test binary replaces malloc for this (forwarding to the C library's own). Sanitizer
    builds own malloc themselves: there `available()` is false and nothing is recorded. */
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
    bool wasRecording;
    std::size_t largestBefore;
};

} // namespace cvl::test
