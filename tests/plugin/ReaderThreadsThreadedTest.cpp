/*
 * Exercises ReaderThreads, whose static running() count limits how many reader jobs run at once
 * across lists in the process; the tests expect a limit of four. Each test holds jobs inside
 * ThreadGate waits to fix the count, then releases them and polls running() through waitForRunning
 * until it settles. The fixture needs zero running readers before and after each test, since a
 * slot left taken would skew the next one. The destructor tests switch the keepLoaded hook: when
 * it reports the binary pinned, a blocked reader is detached and counted in leftRunning();
 * otherwise destruction waits for the job.
 */
#include "plugin/ReaderThreads.h"
#include "tests/support/ThreadGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace
{

using cvl::plugin::ReaderThreads;
using namespace std::chrono_literals;

using Gate = cvl::test::ThreadGate;

// Polls the shared count every millisecond for up to five seconds, since jobs finish on their own
// threads; false means the count never reached `count` in time.
bool waitForRunning(int count)
{
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ReaderThreads::running() != count)
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Hooks for keepLoaded: one reports the image never pinned, the other always pinned.
bool neverPinned() { return false; }
bool alwaysPinned() { return true; }

class ReaderThreadsThreaded : public ::testing::Test
{
protected:
    // The cap is process-wide: every test starts and ends with no reader running.
    void SetUp() override { ASSERT_TRUE(waitForRunning(0)); }
    void TearDown() override { EXPECT_TRUE(waitForRunning(0)); }
};

TEST_F(ReaderThreadsThreaded, AFifthReaderIsRefusedWhileFourRunAcrossListsAndStartsOnceOneFinishes)
{
    Gate first, others;
    std::atomic<bool> fifthRan { false };
    {
        ReaderThreads one, two;
        ASSERT_TRUE(one.start([&] { first.wait(); }));
        ASSERT_TRUE(one.start([&] { others.wait(); }));
        ASSERT_TRUE(two.start([&] { others.wait(); }));
        ASSERT_TRUE(two.start([&] { others.wait(); }));
        EXPECT_EQ(ReaderThreads::running(), 4);

        // Both lists refuse a fifth start while four run, so the limit is shared rather than held
        // per list.
        EXPECT_FALSE(two.start([&] { fifthRan = true; }));
        EXPECT_FALSE(one.start([&] { fifthRan = true; }));
        EXPECT_EQ(ReaderThreads::running(), 4);

        first.release();
        // Releasing only the first gate frees exactly one slot, and waiting for three makes the
        // next start deterministic.
        ASSERT_TRUE(waitForRunning(3));
        EXPECT_TRUE(two.start([&] { fifthRan = true; }));
        others.release();
    }
    EXPECT_TRUE(fifthRan.load());
}

// Eight rounds of two starts exceed the four slots, so a slot kept by a throwing or empty job
// would make a later start fail or leave the count above zero.
TEST_F(ReaderThreadsThreaded, AThrowingOrEmptyJobStillGivesItsSlotBack)
{
    ReaderThreads list;
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(list.start([] { throw std::runtime_error("read failed"); }));
        ASSERT_TRUE(list.start(std::function<void()> {}));
        ASSERT_TRUE(waitForRunning(0)) << "round " << i;
    }
}

TEST_F(ReaderThreadsThreaded, ReapJoinsFinishedReadersAndLeavesRunningOnesAlone)
{
    Gate firstGate, thirdGate;
    std::atomic<int> finished { 0 };
    ReaderThreads list;
    ASSERT_TRUE(list.start([&] { firstGate.wait(); ++finished; }));
    ASSERT_TRUE(list.start([&] { ++finished; }));
    ASSERT_TRUE(list.start([&] { thirdGate.wait(); ++finished; }));
    ASSERT_TRUE(firstGate.waitForWaiters(1));
    ASSERT_TRUE(thirdGate.waitForWaiters(1));
    // A count of two means the ungated second job has returned but has not yet been joined.
    ASSERT_TRUE(waitForRunning(2));

    // reap must join only the finished job; the two blocked ones keep their slots.
    list.reap();
    EXPECT_EQ(ReaderThreads::running(), 2);
    EXPECT_EQ(finished.load(), 1);

    // The survivors are still tracked: finishing them and reaping again leaves nothing running.
    thirdGate.release();
    ASSERT_TRUE(waitForRunning(1));
    list.reap();
    firstGate.release();
    ASSERT_TRUE(waitForRunning(0));
    list.reap();
    EXPECT_EQ(finished.load(), 3);
}

TEST_F(ReaderThreadsThreaded, DestroyingAListDetachesABlockedReaderOnceTheImageIsPinned)
{
    Gate gate;
    std::atomic<bool> finished { false };
    const auto leftBefore = ReaderThreads::leftRunning();
    {
        ReaderThreads list;
        list.keepLoaded = alwaysPinned;
        ASSERT_TRUE(list.start([&] { gate.wait(); finished = true; }));
        ASSERT_TRUE(gate.waitForWaiters(1));
    }
    // Still false here shows the destructor returned without waiting for the job.
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(ReaderThreads::leftRunning(), leftBefore + 1);
    // The detached reader keeps its slot until its job returns.
    EXPECT_EQ(ReaderThreads::running(), 1);

    gate.release();
    EXPECT_TRUE(waitForRunning(0));
    EXPECT_TRUE(finished.load());
}

TEST_F(ReaderThreadsThreaded, DestroyingAListWaitsForABlockedReaderWhenTheImageCannotBePinned)
{
    // A hook that says no and a null hook must both make destruction wait.
    for (auto pin : { neverPinned, static_cast<bool (*)()>(nullptr) })
    {
        Gate gate;
        std::atomic<bool> finished { false };
        const auto leftBefore = ReaderThreads::leftRunning();
        std::thread opener;
        {
            ReaderThreads list;
            list.keepLoaded = pin;
            ASSERT_TRUE(list.start([&] { gate.wait(); finished = true; }));
            ASSERT_TRUE(gate.waitForWaiters(1));
            // The gate is opened from another thread after 50 ms, because leaving the scope below
            // blocks this thread until the job returns.
            opener = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                gate.release();
            });
        }
        // True right after the scope shows the destructor waited, and leftRunning is unchanged
        // because nothing was detached.
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(ReaderThreads::leftRunning(), leftBefore);
        opener.join();
    }
}

TEST_F(ReaderThreadsThreaded, TheBinaryCanBePinnedAndStaysPinned)
{
    // A second call must also succeed once the binary is already pinned.
    EXPECT_TRUE(cvl::plugin::keepThisBinaryLoaded());
    EXPECT_TRUE(cvl::plugin::keepThisBinaryLoaded());
}

} // namespace
