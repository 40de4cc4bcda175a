#include "dsp/EngineTypes.h"

#include <cmath>

namespace cvl::dsp
{

namespace
{
std::uint64_t countFor(double product) noexcept
{
    // NaN fails the comparison, so only finite positive products count.
    if (! (std::isfinite(product) && product > 0.0))
        return 0;
    return static_cast<std::uint64_t>(std::llround(product));
}
} // namespace

std::uint64_t samplesFor(double seconds, double sampleRate) noexcept
{
    return countFor(seconds * sampleRate);
}

std::uint64_t millisecondsFor(double seconds) noexcept
{
    return countFor(seconds * 1000.0);
}

} // namespace cvl::dsp
