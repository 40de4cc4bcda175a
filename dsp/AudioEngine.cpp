#include "dsp/AudioEngine.h"

#include "dsp/Room.h"

#include <cmath>

namespace cvl::dsp
{

namespace
{
void clampField(double& value, double fallback, double lower, double upper) noexcept
{
    if (! std::isfinite(value))
        value = fallback;
    else if (value > upper)
        value = upper;
    else if (value < lower)
        value = lower;
}
} // namespace

ReverbParameters AudioEngine::sanitised(const ReverbParameters& parameters) noexcept
{
    const ReverbParameters defaults;
    ReverbParameters p = parameters;
    clampField(p.rt60Seconds, defaults.rt60Seconds, 0.15, 20.0);
    clampField(p.size, defaults.size, 0.0, 1.0);
    clampField(p.bloomShape, defaults.bloomShape, 0.0, 1.0);
    clampField(p.bloomTimeMs, defaults.bloomTimeMs, 0.0, 500.0);
    clampField(p.diffusion, defaults.diffusion, 0.0, 1.0);
    clampField(p.predelayMs, defaults.predelayMs, 0.0, 500.0);
    clampField(p.distance, defaults.distance, 0.0, 1.0);
    clampField(p.motion, defaults.motion, 0.0, 1.0);
    clampField(p.brightness, defaults.brightness, -1.0, 1.0);
    clampField(p.wet, defaults.wet, 0.0, 1.0);
    clampField(p.earlyLevelDb, defaults.earlyLevelDb, -60.0, 6.0);
    clampField(p.lateLevelDb, defaults.lateLevelDb, -60.0, 6.0);
    clampField(p.lowDecayRatio, defaults.lowDecayRatio, 0.25, 4.0);
    clampField(p.highDecayRatio, defaults.highDecayRatio, 0.25, 4.0);
    if (static_cast<std::uint8_t>(p.quality) >= 3)
        p.quality = QualityMode::studio;
    if (p.engineMode >= 2)
        p.engineMode = 0;
    return p;
}

std::uint64_t AudioEngine::lineCount(QualityMode mode) noexcept
{
    return Room::lineCount(mode);
}

} // namespace cvl::dsp
