#pragma once

#include "dsp/FractionalDelay.h"

#include <array>
#include <cstdint>

namespace cvl::dsp
{

/** Delays both channels by 0 to 500 ms; a new delay crossfades from the old read position
    to the new one (raised cosine). One change may wait while a crossfade runs; the latest
    request wins. `prepare` allocates; nothing else does, and nothing throws. */
class Predelay
{
public:
    Predelay();

    /** Sizes both lines for 500 ms and jumps to the stored delay. Does not check the rate. */
    void prepare(double newSampleRate);

    /** Clears both lines and jumps to the stored delay without a crossfade. */
    void reset() noexcept;

    /** Requests a delay (clamped to 0..500 ms, NaN is 0); `length` 0 jumps at once. */
    void setDelayMs(double ms, std::uint64_t length) noexcept;

    /** Delays the first min(channels, 2) channels; `in` and `out` must not alias. */
    void process(const double* const* in, double* const* out, std::uint64_t channels,
                 std::uint64_t samples) noexcept;

    double getDelayMs() const noexcept { return delayMs; }
    double getCurrentSamples() const noexcept { return currentSamples; }
    bool isCrossfading() const noexcept { return crossfadeLength != 0; }
    bool hasPendingChange() const noexcept { return pending; }

private:
    void startCrossfade(std::uint64_t length) noexcept;
    void jumpToTarget() noexcept;

    std::array<FractionalDelay, 2> lines;
    double sampleRate = 48000.0;
    double delayMs = 0.0;
    double targetSamples = 0.0;
    double currentSamples = 0.0;
    FractionalDelay::Tap currentTap;
    FractionalDelay::Tap previousTap;
    std::uint64_t crossfadeLength = 0;
    std::uint64_t crossfadePosition = 0;
    bool pending = false;
    std::uint64_t pendingLength = 0;
};

} // namespace cvl::dsp
