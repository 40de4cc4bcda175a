#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cvl::test
{

/** A door that worker threads wait at until the test opens it; stays open once opened.
    Lets a test hold a thread inside a call (a read that does not answer) for as long as it likes. */
class ThreadGate
{
public:
    /** Blocks until `release`; counts the caller as waiting first. */
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
    }

    void release()
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }

    /** True once at least `count` threads have arrived (within 5 s). */
    bool waitForWaiters(int count)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(5), [&] { return waiting >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};

} // namespace cvl::test
