#include "dsp/InputConditioner.h"

#include <algorithm>
#include <cmath>

namespace cvl::dsp
{

namespace
{
// Far above any real signal, yet small enough that a runaway input cannot overflow the
// feedback network's double arithmetic.
constexpr double kLimit = 1000.0;
} // namespace

void InputConditioner::process(const double* const* in, std::uint64_t inputs, double* const* out,
                               std::uint64_t samples) noexcept
{
    if (inputs == 0)
    {
        std::fill(out[0], out[0] + samples, 0.0);
        std::fill(out[1], out[1] + samples, 0.0);
        return;
    }

    const std::uint64_t channels = std::min<std::uint64_t>(inputs, 2);
    for (std::uint64_t c = 0; c < channels; ++c)
    {
        for (std::uint64_t i = 0; i < samples; ++i)
        {
            double x = in[c][i];
            if (! std::isfinite(x))
            {
                x = 0.0;
                ++nonFiniteCount;
            }
            else if (std::fabs(x) > kLimit)
            {
                x = std::copysign(kLimit, x);
                ++clampedCount;
            }
            out[c][i] = x;
        }
    }

    if (inputs == 1)
        std::copy(out[0], out[0] + samples, out[1]);
}

} // namespace cvl::dsp
