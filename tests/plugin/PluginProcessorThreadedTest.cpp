/*
 * Checks that the processor survives being used from several threads at once for about two
 * seconds. The audio thread must never see a non-finite sample, it must render more than 20
 * blocks, and the impulse loader must become idle before the processor is destroyed. The threads
 * share only the processor and three atomics.
 */
#include "plugin/PluginProcessor.h"

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

using namespace cvl;
using namespace cvl::test;

// Three threads as a host drives them: the audio thread renders blocks with parameters moving,
// a message-thread stand-in runs the 20 Hz service and the editor's seed changes, and a third
// thread saves and restores state and loads and clears impulse responses. Run under
// ThreadSanitizer by scripts/sanitize.sh.
TEST(PluginProcessorThreaded, audioTimerStateAndLoadsRunTogetherWithoutRacesOrNonFiniteOutput)
{
    const double rate = 48000.0;
    const int block = 256;
    auto p = makeProcessor(2, 2, rate, block);
    const auto dir = juce::File::createTempFile("cvl-threaded");
    dir.createDirectory();
    const auto ir = writeImpulseFile(dir.getChildFile("Room.wav"), rate, 0.3, 2, 3);
    setPlain(*p, "mix.wetPct", 50.0f);

    std::atomic<bool> stop { false };
    std::atomic<bool> nonFinite { false };
    std::atomic<int> blocksDone { 0 };

    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        std::uint32_t noise = 1;
        auto* bypass = p->getParameters().getParameter("mix.bypass");
        auto* decay = p->getParameters().getParameter("room.rt60");
        for (int b = 0; ! stop.load(); ++b)
        {
            // The decay sweeps normalised values 0 to 0.99 in steps of 0.01, changing every block.
            decay->setValueNotifyingHost(static_cast<float>((b % 100) / 100.0));
            // Every 37 blocks the bypass toggles: on when b is a multiple of 74, off otherwise.
            if (b % 37 == 0)
                bypass->setValueNotifyingHost(b % 74 == 0 ? 1.0f : 0.0f);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    noise = noise * 1664525u + 1013904223u;
                    buffer.setSample(c, i, static_cast<float>(static_cast<std::int32_t>(noise) >> 8) / 8388608.0f * 0.3f);
                }
            p->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    if (! std::isfinite(buffer.getSample(c, i)))
                        nonFinite = true;
            blocksDone.fetch_add(1);
        }
    });

    std::thread message([&] {
        std::uint32_t seed = 10;
        for (int tick = 0; ! stop.load(); ++tick)
        {
            p->serviceTopology();
            p->serviceImpulse();
            // A new seed every fifth tick, about every 250 ms.
            if (tick % 5 == 0)
                p->setSeed(seed++);
            (void) p->getTailLengthSeconds();
            (void) p->getLoader().status();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    std::thread host([&] {
        for (int round = 0; ! stop.load(); ++round)
        {
            juce::MemoryBlock state;
            p->getStateInformation(state);
            p->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            // Loads the response on rounds 0, 4, 8 and so on, and clears it on rounds 2, 6 and so
            // on, so loads and clears interleave with the state cycles.
            if (round % 4 == 0)
                p->loadImpulseFile(ir);
            if (round % 4 == 2)
                p->clearImpulse();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // All three threads see the stop flag and are joined before any result is read.
    stop = true;
    audio.join();
    message.join();
    host.join();

    EXPECT_FALSE(nonFinite.load());
    EXPECT_GT(blocksDone.load(), 20);
    // The loader must go idle before the processor is destroyed and the directory holding the file
    // is deleted.
    EXPECT_TRUE(p->getLoader().waitUntilIdle(10000));
    p.reset();
    dir.deleteRecursively();
}
