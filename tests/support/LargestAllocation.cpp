/*
 * Scopes the hooks' per-thread record of the largest request: construction saves the outer state
 * and restarts from zero, and destruction restores it.
 */
#include "tests/support/LargestAllocation.h"

#include "tests/support/AllocationHooks.h"

namespace cvl::test
{

LargestAllocation::LargestAllocation() noexcept
{
    auto& t = hooks::thisThread();
    wasRecording = t.recordingLargest;
    largestBefore = t.largest;
    t.recordingLargest = true;
    t.largest = 0;
}

LargestAllocation::~LargestAllocation()
{
    auto& t = hooks::thisThread();
    const std::size_t mine = t.largest;
    t.recordingLargest = wasRecording;
    // The outer scope keeps the larger of its own value and this scope's, so requests made inside
    // nested scopes still count there.
    t.largest = largestBefore > mine ? largestBefore : mine;
}

bool LargestAllocation::available() noexcept
{
    return hooks::installed();
}

std::size_t LargestAllocation::largestBytes() const noexcept
{
    return hooks::thisThread().largest;
}

} // namespace cvl::test
