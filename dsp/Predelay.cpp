#include "dsp/Predelay.h"

#include "dsp/Crossfade.h"

#include <algorithm>
#include <cmath>

namespace cvl::dsp
{

namespace
{
constexpr double kMaxDelayMs = 500.0;

double clampDelayMs(double ms) noexcept
{
    if (std::isnan(ms) || ms < 0.0)
        return 0.0;
    return std::min(ms, kMaxDelayMs);
}

/** Longest stretch of input written into the lines before its outputs are read. */
constexpr std::uint64_t kStretchSamples = 256;

/** out[n] = what line.read(tap) gave right after the n-th of the line's last `count` pushes,
    provided none of the samples it read has been overwritten since (count + base + 3 <= ring
    size). The reads run over the ring as plain arrays, split only where the tap's four points
    straddle the ring's end; each is formed exactly as FractionalDelay::read forms it. */
void readRecentPushes(const FractionalDelay& line, const FractionalDelay::Tap& tap, double* __restrict out,
                      std::uint64_t count) noexcept
{
    const double* __restrict d = line.data();
    const std::uint64_t m = line.getBufferSize() - 1;
    const std::uint64_t first = line.getWriteIndex() - (count - 1);
    const double c0 = tap.coefficients[0];
    const double c1 = tap.coefficients[1];
    const double c2 = tap.coefficients[2];
    const double c3 = tap.coefficients[3];

    std::uint64_t n = 0;
    while (n < count)
    {
        // Ring index of the oldest of the four points at sample n.
        const std::uint64_t oldest = (first + n - tap.base - 3) & m;
        if (oldest + 3 <= m)
        {
            const std::uint64_t run = std::min(count - n, m - 3 - oldest + 1);
            const double* s = d + oldest;
            double* o = out + n;
            for (std::uint64_t j = 0; j < run; ++j)
                o[j] = ((c0 * s[j + 3] + c1 * s[j + 2]) + c2 * s[j + 1]) + c3 * s[j];
            n += run;
        }
        else
        {
            out[n] = ((c0 * d[(oldest + 3) & m] + c1 * d[(oldest + 2) & m]) + c2 * d[(oldest + 1) & m]) + c3 * d[oldest];
            ++n;
        }
    }
}
} // namespace

Predelay::Predelay() = default;

void Predelay::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    const auto maxDelay = static_cast<std::uint64_t>(std::ceil(sampleRate * kMaxDelayMs / 1000.0));
    for (auto& line : lines)
        line.prepare(maxDelay);
    jumpToTarget();
}

void Predelay::reset() noexcept
{
    for (auto& line : lines)
        line.reset();
    jumpToTarget();
}

void Predelay::jumpToTarget() noexcept
{
    delayMs = clampDelayMs(delayMs);
    targetSamples = delayMs * sampleRate / 1000.0;
    crossfadeLength = 0;
    crossfadePosition = 0;
    pending = false;
    pendingLength = 0;
    currentSamples = targetSamples;
    currentTap = lines[0].makeTap(targetSamples);
}

void Predelay::startCrossfade(std::uint64_t length) noexcept
{
    previousTap = currentTap;
    currentSamples = targetSamples;
    currentTap = lines[0].makeTap(targetSamples);
    crossfadeLength = length;
    crossfadePosition = 0;
}

void Predelay::setDelayMs(double ms, std::uint64_t length) noexcept
{
    delayMs = clampDelayMs(ms);
    targetSamples = delayMs * sampleRate / 1000.0;

    if (length == 0)
    {
        crossfadeLength = 0;
        pending = false;
        currentSamples = targetSamples;
        currentTap = lines[0].makeTap(targetSamples);
        return;
    }

    if (crossfadeLength != 0)
    {
        // targetSamples already holds this request, so the waiting change heads for the latest.
        pending = true;
        pendingLength = length;
        return;
    }

    if (targetSamples != currentSamples)
        startCrossfade(length);
}

void Predelay::process(const double* const* in, double* const* out, std::uint64_t channels,
                       std::uint64_t samples) noexcept
{
    const std::uint64_t k = std::min<std::uint64_t>(channels, 2);

    std::uint64_t i = 0;
    for (; i < samples && crossfadeLength != 0; ++i)
    {
        for (std::uint64_t c = 0; c < k; ++c)
            lines[c].push(in[c][i]);

        ++crossfadePosition;
        const double w = raisedCosineWeight(crossfadePosition, crossfadeLength);
        const bool ended = crossfadePosition >= crossfadeLength;
        if (ended)
            crossfadeLength = 0;

        for (std::uint64_t c = 0; c < k; ++c)
            out[c][i] = (1.0 - w) * lines[c].read(previousTap) + w * lines[c].read(currentTap);

        if (ended && pending)
        {
            pending = false;
            if (targetSamples != currentSamples)
                startCrossfade(pendingLength);
        }
    }
    if (i == samples || k == 0)
        return;

    // Without a crossfade the read position holds to the end of the call, so a stretch of input
    // goes into the lines first and its outputs are read in one pass: as many samples as can be
    // written before the oldest sample the tap reads would be overwritten.
    const std::uint64_t size = lines[0].getBufferSize();
    const std::uint64_t reach = currentTap.base < size - 3 ? currentTap.base + 3 : size - 1;
    const std::uint64_t stretch = std::min(kStretchSamples, size - reach);
    while (i < samples)
    {
        const std::uint64_t length = std::min(stretch, samples - i);
        for (std::uint64_t c = 0; c < k; ++c)
        {
            lines[c].push(in[c] + i, length);
            readRecentPushes(lines[c], currentTap, out[c] + i, length);
        }
        i += length;
    }
}

} // namespace cvl::dsp
