#include "dsp/FractionalDelay.h"

#include <algorithm>
#include <cmath>

namespace cvl::dsp
{

void FractionalDelay::prepare(std::uint64_t newMaxDelay)
{
    maxDelay = newMaxDelay;
    // Four taps reach floor(delay) + 2 <= maxDelay + 2, so the ring holds maxDelay + 3 samples,
    // rounded up to a power of two so that wrapping is a mask.
    std::uint64_t size = 1;
    while (size < maxDelay + 3)
        size <<= 1;
    buffer.assign(size, 0.0);
    mask = size - 1;
    writeIndex = 0;
}

void FractionalDelay::push(const double* x, std::uint64_t count) noexcept
{
    // Only the last `size` samples can survive; earlier ones would be overwritten anyway.
    const std::uint64_t size = buffer.size();
    if (size == 0 || count == 0)
        return;
    const std::uint64_t kept = std::min(count, size);
    std::uint64_t at = (writeIndex + 1 + (count - kept)) & mask;
    const double* from = x + (count - kept);
    const std::uint64_t first = std::min(kept, size - at);
    std::copy(from, from + first, buffer.data() + at);
    std::copy(from + first, from + kept, buffer.data());
    writeIndex = (writeIndex + count) & mask;
}

void FractionalDelay::reset() noexcept
{
    std::fill(buffer.begin(), buffer.end(), 0.0);
    writeIndex = 0;
}

std::array<double, 4> FractionalDelay::lagrangeCoefficients(double f) noexcept
{
    // Lagrange basis polynomials through the points -1, 0, 1, 2 evaluated at f.
    return { -f * (f - 1.0) * (f - 2.0) / 6.0,
             (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0,
             -(f + 1.0) * f * (f - 2.0) / 2.0,
             (f + 1.0) * f * (f - 1.0) / 6.0 };
}

FractionalDelay::Tap FractionalDelay::makeTap(double delay) const noexcept
{
    Tap tap;
    if (std::isnan(delay) || delay < 0.0)
        return tap;

    const double a = std::min(delay, static_cast<double>(maxDelay));
    if (a < 1.0)
    {
        // Too close to the newest sample for a centred 4-point kernel: interpolate linearly.
        tap.coefficients = { 1.0 - a, a, 0.0, 0.0 };
        return tap;
    }

    const double whole = std::floor(a);
    tap.base = static_cast<std::uint64_t>(whole) - 1;
    tap.coefficients = lagrangeCoefficients(a - whole);
    return tap;
}

} // namespace cvl::dsp
