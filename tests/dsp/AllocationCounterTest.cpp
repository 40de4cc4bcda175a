// The engine's "allocates nothing" tests count through the allocation hooks every test binary
// carries; these show that the hooks of this binary see every kind of request.
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(EngineAllocationCounter, countsEveryKindOfRequestAndReleaseOnTheTestThread)
{
    EXPECT_EQ(cvl::test::AllocationCounter::missedKinds(), "");
}

TEST(EngineAllocationCounterThreaded, countsEveryKindOfRequestAndReleaseOnAThreadStartedLater)
{
    std::string missed = "(not run)";
    std::thread([&] { missed = cvl::test::AllocationCounter::missedKinds(); }).join();
    EXPECT_EQ(missed, "");
}
