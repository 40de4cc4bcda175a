#pragma once

#include <cstdint>

namespace cvl::test
{

/** Counts calls to the global allocation and deallocation functions made on this thread
    while it lives. The test binary replaces operator new/delete to feed it, so code under
    test needs no hooks of its own. */
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::uint64_t allocations() const noexcept;
    std::uint64_t deallocations() const noexcept;

private:
    std::uint64_t allocationsAtStart;
    std::uint64_t deallocationsAtStart;
};

} // namespace cvl::test
