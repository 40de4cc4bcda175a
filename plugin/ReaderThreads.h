#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace cvl::plugin
{

/** Pins the image that holds the plug-in's code so that the host can never unload it while a
    detached reader still runs in it. True if it is pinned, now or by an earlier call. */
bool keepThisBinaryLoaded();

/** Short-lived threads that decode impulse files for one loader.

    A decode can block for as long as the disk or network likes, so the loader never decodes on
    its own thread: it hands the job to a reader and polls. At most 4 readers run at once in the
    whole process (every loader of every instance shares the cap). A reader that is still
    blocked when its list is destroyed is detached only once the plug-in's image is pinned;
    otherwise the destructor waits for it.

    Threading: every member except `running` and `leftRunning` is used by one thread at a
    time (the loader thread while it runs, then the loader's destructor). The two counters'
    accessors may be called from any thread.
*/
class ReaderThreads
{
public:
    /** One started thread and the flag it sets once its job has returned. */
    struct Reader
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    ReaderThreads() = default;
    ~ReaderThreads();

    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;

    /** Runs `job` on a new thread if fewer than 4 readers run in the process; otherwise returns
        false and leaves `job` unrun. Exceptions from thread creation propagate after the slot
        has been given back; exceptions from `job` never leave its thread. */
    bool start(std::function<void()> job);

    /** Joins and forgets every reader whose job has returned; the rest keep their order. */
    void reap();

    /** Readers started and not yet returned from their job, over the whole process. */
    static int running();

    /** Readers detached by a destructor so far, over the whole process. */
    static int leftRunning();

    /** Asked by the destructor before it detaches a blocked reader; null counts as "cannot
        pin", so the destructor waits. The loader sets it to `keepThisBinaryLoaded`. */
    bool (*keepLoaded)() = nullptr;

private:
    std::vector<Reader> readers;
};

} // namespace cvl::plugin
