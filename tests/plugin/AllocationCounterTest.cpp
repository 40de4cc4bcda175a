// The allocation counter and the largest-allocation recorder are what the "allocates nothing"
// tests of the audio thread stand on: these show that they see every way memory is asked for,
// including the framework's buffers, which call malloc and realloc directly.
#include "tests/support/AllocationCounter.h"
#include "tests/support/LargestAllocation.h"
#include "tests/support/OpaqueAllocation.h"

#include <gtest/gtest.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <thread>

namespace
{

using cvl::test::AllocationCounter;
using cvl::test::LargestAllocation;

using namespace cvl::test::opaque;

TEST(AllocationCounter, countsEveryKindOfRequestAndReleaseOnTheTestThread)
{
    EXPECT_EQ(AllocationCounter::missedKinds(), "");
}

TEST(AllocationCounter, countsTheFrameworksBuffersWhichAllocateWithMallocDirectly)
{
    struct Case
    {
        const char* what;
        std::function<void()> act;
        std::uint64_t allocations;
        std::uint64_t deallocations;
    };
    juce::HeapBlock<float> heap;
    juce::AudioBuffer<float> buffer;
    juce::MemoryBlock memory;
    const Case cases[] = {
        { "HeapBlock::malloc", [&] { heap.malloc(512); }, 1, 0 },
        { "HeapBlock::realloc", [&] { heap.realloc(4096); }, 1, 1 },
        { "HeapBlock::free", [&] { heap.free(); }, 0, 1 },
        { "AudioBuffer::setSize", [&] { buffer.setSize(2, 1024); }, 1, 0 },
        { "AudioBuffer::setSize, same size", [&] { buffer.setSize(2, 1024); }, 0, 0 },
        { "AudioBuffer::setSize, larger", [&] { buffer.setSize(2, 4096); }, 1, 1 },
        { "AudioBuffer::clear", [&] { buffer.clear(); }, 0, 0 },
        { "MemoryBlock::setSize", [&] { memory.setSize(1000, true); }, 1, 0 },
        { "MemoryBlock::ensureSize", [&] { memory.ensureSize(100000); }, 1, 1 },
        { "MemoryBlock::reset", [&] { memory.reset(); }, 0, 1 },
    };
    for (const auto& c : cases)
    {
        std::uint64_t allocated = 0, released = 0;
        {
            const AllocationCounter counter;
            c.act();
            allocated = counter.allocations();
            released = counter.deallocations();
        }
        EXPECT_EQ(allocated, c.allocations) << c.what;
        EXPECT_EQ(released, c.deallocations) << c.what;
    }
}

TEST(AllocationCounter, theLargestAllocationIsRecordedForEveryKindOfRequest)
{
    struct Case
    {
        const char* what;
        void* (*allocate)();
        std::size_t bytes;
    };
    const Case cases[] = {
        { "malloc", [] { return callMalloc(5001); }, 5001 },
        { "calloc", [] { return callCalloc(7, 1003); }, 7021 },
        { "realloc", [] { return callRealloc(callMalloc(16), 9002); }, 9002 },
        { "posix_memalign", [] { void* p = nullptr; return callPosixMemalign(&p, 64, 6400) == 0 ? p : nullptr; }, 6400 },
        { "aligned_alloc", [] { return callAlignedAlloc(128, 8192); }, 8192 },
        { "memalign", [] { return callMemalign(64, 3333); }, 3333 },
        { "operator new", [] { return static_cast<void*>(new char[12345]); }, 12345 },
    };
    ASSERT_TRUE(LargestAllocation::available());
    for (const auto& c : cases)
    {
        void* block = nullptr;
        std::size_t largest = 0;
        {
            const LargestAllocation recorder;
            block = c.allocate();
            largest = recorder.largestBytes();
        }
        EXPECT_NE(block, nullptr) << c.what;
        EXPECT_EQ(largest, c.bytes) << c.what;
        if (std::string(c.what) == "operator new")
            delete[] static_cast<char*>(block);
        else
            callFree(block);
    }
}

TEST(AllocationCounterThreaded, countsEveryKindOnThreadsStartedAfterItAndOnlyTheirOwnRequests)
{
    // A thread started by the standard library and one started by the framework, as the tests'
    // audio threads and the impulse loader are.
    std::string onStdThread = "(not run)";
    std::thread([&] { onStdThread = AllocationCounter::missedKinds(); }).join();
    EXPECT_EQ(onStdThread, "");

    struct Checker final : juce::Thread
    {
        Checker() : juce::Thread("allocation counter check") {}
        void run() override { missed = AllocationCounter::missedKinds(); }
        std::string missed = "(not run)";
    } checker;
    ASSERT_TRUE(checker.startThread());
    ASSERT_TRUE(checker.waitForThreadToExit(10000));
    EXPECT_EQ(checker.missed, "");

    // Another thread's requests, made while this thread's counter runs, are not this thread's.
    std::atomic<std::uint64_t> otherCounted { 0 };
    std::uint64_t allocated = 0, released = 0;
    {
        const AllocationCounter counter;
        std::thread other([&] {
            const AllocationCounter own;
            for (int i = 0; i < 100; ++i)
                callFree(callMalloc(64));
            otherCounted = own.allocations() + own.deallocations();
        });
        other.join();
        allocated = counter.allocations();
        released = counter.deallocations();
    }
    EXPECT_EQ(otherCounted.load(), 200u);
    // Starting and joining a thread allocates on this one (its stack bookkeeping); the other
    // thread's 200 requests must not be among them.
    EXPECT_LT(allocated + released, 50u);
}

} // namespace
