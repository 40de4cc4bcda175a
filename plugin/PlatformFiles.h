#pragma once

#include <juce_core/juce_core.h>

namespace cvl::plugin
{

/** The operating-system file services that impulse decoding needs beyond the framework: the
    calling thread's policy on materialising cloud placeholders (files whose data lives only
    in a cloud store until someone reads them) and the test for such a placeholder.

    On macOS these are the thread's I/O policy for dataless files and the dataless stat flag.
    Where the platform has no such files (Linux), the policy query fails, so nothing is set or
    restored, and no file is a placeholder.

    Decoding takes the services through this interface so that tests can stand in for a
    platform that has placeholders.

    Threading: every call may run on any thread; the policy belongs to the calling thread. */
class PlatformFiles
{
public:
    /** The policy under which reading a placeholder downloads its data. */
    static constexpr int materialiseOn = 2;

    virtual ~PlatformFiles() = default;

    /** The calling thread's materialise policy (0 or more), or a negative value when the
        platform cannot tell it. */
    virtual int materialisePolicy() const noexcept = 0;

    /** Sets the calling thread's materialise policy; false when the platform refuses. */
    virtual bool setMaterialisePolicy(int policy) const noexcept = 0;

    /** True when `file` is a cloud placeholder whose data is not on this machine. */
    virtual bool isDatalessPlaceholder(const juce::File& file) const = 0;
};

/** The running platform's services. */
const PlatformFiles& systemFiles() noexcept;

} // namespace cvl::plugin
