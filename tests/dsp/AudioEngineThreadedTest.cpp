/*
 * Two tests drive AudioEngine with a small direct-convolution impulse source. The first changes
 * parameters every block, resets once, and counts allocations and frees only around the audio-side
 * calls, so room rebuilds through serviceTopology stay outside the counted window. The second runs
 * serviceTopology on its own message thread while the audio loop keeps asking for new seeds,
 * qualities and engine modes. It then checks that the output stayed finite, that the last
 * requested room is the active one, and that only that room remains once the others are handed
 * back.
 */
#include "dsp/AudioEngine.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace cvl::dsp;

namespace
{
/** A short fixed response convolved directly: enough to exercise the impulse path. */
struct DirectConvolution final : ImpulseWetSource
{
    // A ring of the last kTaps inputs per channel; head moves forward before each write, so the
    // newest sample always sits at head.
    static constexpr std::size_t kTaps = 32;
    double history[2][kTaps] = {};
    std::size_t head = 0;

    void process(const double* const* in, double* const* early, double* const* late, std::uint64_t samples) override
    {
        for (std::uint64_t i = 0; i < samples; ++i)
        {
            head = (head + 1) % kTaps;
            for (int c = 0; c < 2; ++c)
            {
                history[c][head] = in[c][i];
                double e = 0.0, l = 0.0;
                for (std::size_t k = 0; k < kTaps; ++k)
                {
                    // Reads the sample k steps back; adding kTaps keeps the index non-negative,
                    // e.g. head 2 and k 5 give (2 + 32 - 5) % 32 = 29. The first 8 taps feed early
                    // and the remaining 24 feed late, each weighted by 0.8^k.
                    const double x = history[c][(head + kTaps - k) % kTaps];
                    (k < 8 ? e : l) += x * std::pow(0.8, double(k));
                }
                early[c][i] = e;
                late[c][i] = l;
            }
        }
    }
    // Only the samples are zeroed, not head; because head only picks the slot to write, an
    // all-zero ring gives the same output wherever it points.
    void reset() override
    {
        for (auto& h : history)
            for (auto& x : h)
                x = 0.0;
    }
};
} // namespace

TEST(AudioEngineRealtime, processingAndTargetChangesNeverAllocateOrFree)
{
    AudioEngine engine;
    DirectConvolution source;
    engine.setImpulseSource(&source);
    ReverbParameters p;
    engine.setTargetParameters(p);
    engine.prepare(ReverbProcessSpec { 48000.0, 256, 2, 2 });

    // in and out name the same two vectors, so the engine works in place and each block overwrites
    // the sine it was given; the loop refills them before every block.
    std::vector<double> l(256), r(256);
    const double* in[2] = { l.data(), r.data() };
    double* out[2] = { l.data(), r.data() };
    std::uint64_t allocations = 0, deallocations = 0;

    for (int block = 0; block < 2000; ++block)
    {
        for (std::size_t i = 0; i < 256; ++i)
            l[i] = r[i] = std::sin(double(block * 256 + i) * 0.05);

        // Every 50 blocks a new room is requested and built here, before the counter exists;
        // quality cycles with block / 50 % 3, e.g. block 150 gives 0 and block 200 gives 1.
        if (block % 50 == 0)
        {
            // Message thread: build a room for a new seed or quality (allocates, allowed here).
            p.seed = static_cast<std::uint32_t>(block);
            p.quality = static_cast<QualityMode>(block / 50 % 3);
            engine.setTargetParameters(p);
            engine.serviceTopology();
        }

        // The counter lives only for this iteration, so it sees setTargetParameters, process and
        // the reset at block 1000, but not the topology service above.
        cvl::test::AllocationCounter counter;
        p.rt60Seconds = 0.5 + 0.01 * (block % 300);
        p.size = (block % 100) / 100.0;
        p.distance = (block % 77) / 77.0;
        p.bloomShape = (block % 33) / 33.0;
        p.bloomTimeMs = block % 400;
        p.diffusion = (block % 10) / 10.0;
        p.predelayMs = block % 200;
        p.brightness = std::sin(block * 0.01);
        // engineMode flips every 120 blocks, so mode switches also fall inside the counted window.
        p.engineMode = (block / 120) % 2;
        engine.setTargetParameters(p);
        engine.process(in, 2, out, 2, 256);
        if (block == 1000)
            engine.reset();
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(deallocations, 0u);
}

TEST(AudioEngineThreaded, roomsCrossBetweenThreadsWithoutRacesOrLeaks)
{
    AudioEngine engine;
    DirectConvolution source;
    engine.setImpulseSource(&source);
    engine.prepare(ReverbProcessSpec { 48000.0, 128, 2, 2 });

    // Short hand-offs so that many complete within the test.
    TransitionTimes fast;
    fast.handoffHoldSeconds = 0.002;
    fast.handoffFadeSeconds = 0.002;
    fast.handoffInputSeconds = 0.001;
    engine.setTransitionTimes(fast);

    std::atomic<bool> stop { false };
    std::atomic<int> serviced { 0 };
    // Calls serviceTopology in a loop until stop is set; serviced counts the passes so the test
    // can show the thread ran at least once.
    std::thread messageThread([&] {
        while (! stop.load())
        {
            engine.serviceTopology();
            serviced.fetch_add(1);
            std::this_thread::yield();
        }
    });

    std::vector<double> l(128), r(128);
    const double* in[2] = { l.data(), r.data() };
    double* out[2] = { l.data(), r.data() };
    ReverbParameters p;
    bool finite = true;
    for (int block = 0; block < 3000; ++block)
    {
        for (std::size_t i = 0; i < 128; ++i)
            l[i] = r[i] = std::sin(double(block * 128 + i) * 0.03);
        if (block % 10 == 0)
        {
            // The product is unsigned and wraps modulo 2^32, so every tenth block asks for a
            // different seed.
            p.seed = static_cast<std::uint32_t>(block * 2654435761u);
            p.quality = static_cast<QualityMode>(block % 3);
            p.engineMode = (block / 500) % 2;
            engine.setTargetParameters(p);
        }
        engine.process(in, 2, out, 2, 128);
        for (std::size_t i = 0; i < 128; ++i)
            finite = finite && std::isfinite(l[i]) && std::isfinite(r[i]);
    }
    // The thread is stopped and joined before the checks, so no servicing overlaps the closing
    // loop below.
    stop.store(true);
    messageThread.join();

    EXPECT_TRUE(finite);
    EXPECT_GT(serviced.load(), 0);
    // Let the last requested room arrive and the others go.
    for (int i = 0; i < 50; ++i)
    {
        // Servicing and processing alternate so the hand-off to the last requested room can finish
        // and the replaced rooms can be handed back.
        engine.serviceTopology();
        engine.process(in, 2, out, 2, 128);
    }
    // p still holds the seed and quality set at block 2990, the last request made.
    EXPECT_EQ(engine.activeTopology().key(), (RoomTopology { p.seed, p.quality }).key());
    // One more service after the last process lets rooms that were handed back during that block
    // be freed before the count.
    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 1u) << "every other room went back and was freed";
}
