#pragma once

#include <cstdint>

namespace cvl::dsp
{

/** The seeded design generator: SplitMix64 read by draw number.

    Draw k depends only on the state and k, so a design may compute its draws in any order
    as long as each uses its own number. Draw 1 is the first output of a standard SplitMix64
    generator started at `state`.
*/
struct SeededRandom
{
    std::uint64_t state = 0;

    /** Output number k (k = 1, 2, ...). */
    constexpr std::uint64_t draw(std::uint64_t k) const noexcept
    {
        std::uint64_t z = state + k * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    /** Draw k as a jitter in [-1, 1): its upper 53 bits times 2^-52, minus 1. */
    constexpr double jitter(std::uint64_t k) const noexcept
    {
        constexpr double twoToMinus52 = 1.0 / 4503599627370496.0;
        return static_cast<double>(draw(k) >> 11) * twoToMinus52 - 1.0;
    }

    /** Draw k as a choice among m possibilities (m > 0). */
    constexpr std::uint64_t choose(std::uint64_t k, std::uint64_t m) const noexcept
    {
        return draw(k) % m;
    }
};

} // namespace cvl::dsp
