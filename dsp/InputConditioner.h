#pragma once

#include <cstdint>

namespace cvl::dsp
{

/** Turns the host's input into two clean channels: non-finite samples become 0, amplitudes
    beyond ±1000 are limited, and a mono input feeds both channels. Allocates nothing. */
class InputConditioner
{
public:
    /** `in` holds `inputs` channels (only the first two are read); `out` two channels. */
    void process(const double* const* in, std::uint64_t inputs, double* const* out,
                 std::uint64_t samples) noexcept;

    /** Clears the counters. */
    void clearCounts() noexcept
    {
        nonFiniteCount = 0;
        clampedCount = 0;
    }

    std::uint64_t nonFiniteCount = 0; ///< samples replaced because they were NaN or infinite
    std::uint64_t clampedCount = 0;   ///< samples limited to ±1000
};

} // namespace cvl::dsp
