#pragma once

#include <cstdint>

namespace cvl::dsp
{

/** A linear ramp towards a target in a given number of steps. A default ramp rests. */
struct Smoothed
{
    double current = 0.0;
    double target = 0.0;
    double increment = 0.0;
    std::uint64_t remaining = 0; ///< steps left; the ramp "runs" while this is above 0

    /** Heads for `value` in `count` steps. Asking again for the target a running ramp already
        heads for changes nothing, so repeated identical targets never restart the ramp. */
    void retarget(double value, std::uint64_t count) noexcept
    {
        if (value == target && remaining > 0)
            return;
        target = value;
        if (count > 0 && value != current)
        {
            increment = (value - current) / static_cast<double>(count);
            remaining = count;
        }
        else
        {
            current = value;
            remaining = 0;
        }
    }

    /** Advances one step and returns the new value; the last step lands exactly on target. */
    double step() noexcept
    {
        if (remaining > 0)
        {
            --remaining;
            current = remaining == 0 ? target : current + increment;
        }
        return current;
    }

    /** Jumps to the target. */
    void snap() noexcept
    {
        current = target;
        remaining = 0;
    }

    bool isRunning() const noexcept { return remaining > 0; }
};

} // namespace cvl::dsp
