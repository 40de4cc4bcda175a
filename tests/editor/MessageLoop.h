#pragma once

// Runs the framework's message loop from a test, for as long as it takes.

#include <juce_events/juce_events.h>

#include <functional>

// The framework's own step of its message loop (JUCE's Linux messaging): this build has no
// modal loops, so MessageManager::runDispatchLoopUntil is not available.
namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace cvl::test
{

/** Runs the message loop for `milliseconds`. */
inline void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(milliseconds);
    do
    {
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    } while (juce::Time::getMillisecondCounter() < end);
}

/** Runs the message loop until `done` holds or `timeoutMs` pass; false on the timeout. */
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 1000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        pumpMessages(5);
    }
    return true;
}

} // namespace cvl::test
