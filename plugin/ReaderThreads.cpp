#include "plugin/ReaderThreads.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <utility>

namespace cvl::plugin
{
namespace
{

/** Readers may block for minutes on a slow or unreachable volume; four at once is plenty for
    a user picking files and keeps a host with many instances from piling up threads. */
constexpr std::int32_t kMaxReaders = 4;

std::atomic<std::int32_t> runningCount { 0 };
std::atomic<std::int32_t> leftCount { 0 };
std::atomic<bool> kept { false };

/** Only its address matters: it lies inside this image, whatever loaded it. */
const char marker = 0;

bool takeSlot() noexcept
{
    auto count = runningCount.load();
    while (count < kMaxReaders)
    {
        if (runningCount.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

} // namespace

bool keepThisBinaryLoaded()
{
    if (kept.load())
        return true;

    Dl_info info {};
    link_map* image = nullptr;
    if (dladdr1(&marker, &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0
        || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return false;

    // Finds the image already loaded and marks it never to be unloaded; loads nothing.
    // The handle is deliberately never closed.
    if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr)
    {
        // The main program cannot be found by path this way, but it is never unloaded either
        // (a host or test that links this code statically).
        if (image == nullptr || image->l_name == nullptr || image->l_name[0] != '\0')
            return false;
    }

    kept.store(true);
    return true;
}

ReaderThreads::~ReaderThreads()
{
    for (auto& reader : readers)
    {
        if (reader.done->load())
        {
            reader.thread.join();
        }
        else if (keepLoaded != nullptr && keepLoaded())
        {
            // The blocked read finishes later on its own; its result is dropped with its record.
            leftCount.fetch_add(1);
            reader.thread.detach();
        }
        else
        {
            // Without a pinned image the code it runs could be unloaded under it: wait instead.
            reader.thread.join();
        }
    }
}

bool ReaderThreads::start(std::function<void()> job)
{
    reap();
    readers.reserve(readers.size() + 1);
    auto done = std::make_shared<std::atomic<bool>>(false);

    if (! takeSlot())
        return false;

    std::thread thread;
    try
    {
        thread = std::thread([done, work = std::move(job)]() mutable {
            try
            {
                if (! work)
                    throw std::bad_function_call();
                work();
            }
            catch (...)
            {
            }
            // Release: whoever sees `done` also sees everything the job published.
            done->store(true);
            runningCount.fetch_sub(1);
        });
    }
    catch (...)
    {
        runningCount.fetch_sub(1);
        throw;
    }

    readers.push_back(Reader { std::move(thread), std::move(done) });
    return true;
}

void ReaderThreads::reap()
{
    auto keep = readers.begin();
    for (auto it = readers.begin(); it != readers.end(); ++it)
    {
        if (it->done->load())
        {
            it->thread.join();
        }
        else
        {
            // Never move a running thread onto itself: assigning to a joinable thread terminates.
            if (keep != it)
                *keep = std::move(*it);
            ++keep;
        }
    }
    readers.erase(keep, readers.end());
}

int ReaderThreads::running()
{
    return runningCount.load();
}

int ReaderThreads::leftRunning()
{
    return leftCount.load();
}

} // namespace cvl::plugin
