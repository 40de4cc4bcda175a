#pragma once

#include <cmath>
#include <cstdint>

namespace cvl::dsp
{

/** Weight of the new signal at position `position` (1 for the fade's first sample) of a
    raised-cosine crossfade `length` samples long: 0.5 - 0.5 cos(pi p / L) while p < L, then 1.
    The old signal gets 1 - w. A fade of length 0 is no fade. */
inline double raisedCosineWeight(std::uint64_t position, std::uint64_t length) noexcept
{
    constexpr double pi = 3.14159265358979323846;
    if (position >= length)
        return 1.0;
    return 0.5 - 0.5 * std::cos(pi * static_cast<double>(position) / static_cast<double>(length));
}

} // namespace cvl::dsp
