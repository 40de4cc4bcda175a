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

    for (std::uint64_t i = 0; i < samples; ++i)
    {
        for (std::uint64_t c = 0; c < k; ++c)
            lines[c].push(in[c][i]);

        if (crossfadeLength == 0)
        {
            for (std::uint64_t c = 0; c < k; ++c)
                out[c][i] = lines[c].read(currentTap);
            continue;
        }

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
}

} // namespace cvl::dsp
