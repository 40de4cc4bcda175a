#include "dsp/StereoField.h"

#include "dsp/ScopedFlushDenormals.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
constexpr double kDefaultSize = 0.45;
constexpr double kDefaultDistance = 0.3;
constexpr double kDefaultEarlyLevelDb = -3.0;
constexpr double kDefaultLateLevelDb = 0.0;
constexpr double kMinLevelDb = -60.0;
constexpr double kMaxLevelDb = 6.0;

double finiteOr(double value, double fallback) noexcept
{
    return std::isfinite(value) ? value : fallback;
}

double clampLevelDb(double db, double fallback) noexcept
{
    return std::isfinite(db) ? std::min(kMaxLevelDb, std::max(kMinLevelDb, db)) : fallback;
}

double clampUnit(double v) noexcept
{
    return std::min(1.0, std::max(0.0, v));
}
} // namespace

StereoField::DistanceLinks StereoField::distanceLinks(double size, double distance, std::uint32_t seed) noexcept
{
    const double s = clampUnit(finiteOr(size, kDefaultSize));
    const double d = clampUnit(finiteOr(distance, kDefaultDistance));

    // The late level follows the inverse-distance law relative to the listener's place at the
    // default distance in the same room: moving away from the loudspeakers weakens the direct
    // sound, so the room's own sound gains against it.
    DistanceLinks links;
    links.directDistance = EarlyReflections::designGeometry({ s, d, seed }).directDistance;
    links.referenceDistance = EarlyReflections::designGeometry({ s, kDefaultDistance, seed }).directDistance;
    links.separationDb = 6.0 - 2.0 * d;
    links.distanceDb = 20.0 * std::log10(links.directDistance / links.referenceDistance);
    links.toneLossDb = 4.0 * d;
    return links;
}

EarlyReflectionSettings StereoField::earlySettings(const StereoFieldSettings& settings) noexcept
{
    return { settings.size, settings.distance, settings.seed };
}

double StereoField::dryGain(double wet) noexcept
{
    // Constant-level crossfade in two halves: the dry signal stays at full level until the
    // mix reaches 0.5 and the wet signal is at full level from there on.
    const double w = std::isfinite(wet) ? clampUnit(wet) : 0.0;
    return std::min(1.0, 2.0 * (1.0 - w));
}

double StereoField::wetGain(double wet) noexcept
{
    const double w = std::isfinite(wet) ? clampUnit(wet) : 0.0;
    return std::min(1.0, 2.0 * w);
}

void StereoField::prepare(double newSampleRate)
{
    if (!(newSampleRate > 0.0))
        throw std::invalid_argument("StereoField needs a positive sample rate");

    sampleRate = newSampleRate;
    configure(0, 0);
    reset();
}

void StereoField::setSettings(const StereoFieldSettings& newSettings, std::uint64_t levelCount,
                              std::uint64_t mixCount) noexcept
{
    settings = newSettings;
    settings.earlyLevelDb = clampLevelDb(newSettings.earlyLevelDb, kDefaultEarlyLevelDb);
    settings.lateLevelDb = clampLevelDb(newSettings.lateLevelDb, kDefaultLateLevelDb);
    configure(levelCount, mixCount);
}

void StereoField::reset() noexcept
{
    for (Smoothed* ramp : { &earlyLevel, &lateLevel, &dryLevel, &wetLevel, &toneB0, &toneB1, &toneA1 })
        ramp->snap();
    loadToneCoefficients();
    for (auto* filter : { &toneLeft, &toneRight })
    {
        filter->x1 = 0.0;
        filter->y1 = 0.0;
    }
}

void StereoField::configure(std::uint64_t levelCount, std::uint64_t mixCount) noexcept
{
    links = distanceLinks(settings.size, settings.distance, settings.seed);

    earlyLevel.retarget(std::pow(10.0, settings.earlyLevelDb / 20.0), levelCount);
    lateLevel.retarget(std::pow(10.0, (settings.lateLevelDb + links.distanceDb) / 20.0), levelCount);
    dryLevel.retarget(dryGain(settings.wet), mixCount);
    wetLevel.retarget(wetGain(settings.wet), mixCount);

    // Before a rate is known the tone cannot be designed and stays as it is.
    if (!(sampleRate > 0.0))
        return;

    const auto designed = EarlyReflections::ToneFilter::design(links.toneLossDb, sampleRate);
    toneB0.retarget(designed.b0, levelCount);
    toneB1.retarget(designed.b1, levelCount);
    toneA1.retarget(designed.a1, levelCount);
    loadToneCoefficients();
}

void StereoField::loadToneCoefficients() noexcept
{
    for (auto* filter : { &toneLeft, &toneRight })
    {
        filter->b0 = toneB0.current;
        filter->b1 = toneB1.current;
        filter->a1 = toneA1.current;
    }
}

void StereoField::processWet(const double* const* early, const double* const* late, double* const* out,
                             std::uint64_t samples) noexcept
{
    const ScopedFlushDenormals flushDenormals;

    const auto wetSample = [&](std::uint64_t i, double e, double l) {
        const double earlyLeft = early[0][i];
        const double earlyRight = early[1][i];
        const double lateLeft = late[0][i];
        const double lateRight = late[1][i];
        out[0][i] = earlyLeft * e + toneLeft.process(lateLeft * l);
        out[1][i] = earlyRight * e + toneRight.process(lateRight * l);
    };

    // While a ramp runs, every sample takes its own step of each level and coefficient.
    const std::uint64_t ramping = std::min(samples, std::max({ earlyLevel.remaining, lateLevel.remaining,
                                                               toneB0.remaining, toneB1.remaining, toneA1.remaining }));
    for (std::uint64_t i = 0; i < ramping; ++i)
    {
        const double e = earlyLevel.step();
        const double l = lateLevel.step();
        const double b0 = toneB0.step();
        const double b1 = toneB1.step();
        const double a1 = toneA1.step();

        // A ramping tone moves every coefficient linearly between two stable one-pole designs;
        // |a1| stays below 1 on the way, so the filter stays stable throughout.
        for (auto* filter : { &toneLeft, &toneRight })
        {
            filter->b0 = b0;
            filter->b1 = b1;
            filter->a1 = a1;
        }
        wetSample(i, e, l);
    }
    if (ramping == samples)
        return;

    // At rest every further step would return the same levels and coefficients: hold them.
    loadToneCoefficients();
    const double e = earlyLevel.current;
    const double l = lateLevel.current;
    // Local copies keep the filter states in registers: the outputs are plain double pointers
    // that could alias the members, which would force every state through memory per sample.
    auto left = toneLeft;
    auto right = toneRight;
    for (std::uint64_t i = ramping; i < samples; ++i)
    {
        const double earlyLeft = early[0][i];
        const double earlyRight = early[1][i];
        const double lateLeft = late[0][i];
        const double lateRight = late[1][i];
        out[0][i] = earlyLeft * e + left.process(lateLeft * l);
        out[1][i] = earlyRight * e + right.process(lateRight * l);
    }
    toneLeft = left;
    toneRight = right;
}

void StereoField::processOutput(const float* const* dry, std::uint64_t dryChannels, const double* const* wet,
                                float* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept
{
    mixOutput(dry, dryChannels, wet, out, outChannels, samples);
}

void StereoField::processOutput(const double* const* dry, std::uint64_t dryChannels, const double* const* wet,
                                double* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept
{
    mixOutput(dry, dryChannels, wet, out, outChannels, samples);
}

namespace
{
/** One output sample from its dry and wet values: wet only, dry only, unity dry, or both scaled. */
inline double mixGains(double dry, double wet, double gd, double gw) noexcept
{
    if (gw == 0.0)
        return dry;
    if (gd == 0.0)
        return wet * gw;
    if (gd == 1.0)
        return wet * gw + dry;
    return dry * gd + wet * gw;
}
} // namespace

template <typename Sample>
void StereoField::mixOutput(const Sample* const* dry, std::uint64_t dryChannels, const double* const* wet,
                            Sample* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept
{
    if (outChannels == 0 || samples == 0)
        return;

    constexpr double sqrtTwo = 1.4142135623730951;
    const std::uint64_t written = std::min<std::uint64_t>(outChannels, 2);

    const auto mixSample = [&](std::uint64_t i, double gd, double gw) {
        // Every dry value of this sample is read before any output is written, so the dry
        // channels may be the output channels themselves.
        const double d0 = dryChannels >= 1 ? static_cast<double>(dry[0][i]) : 0.0;
        const double d1 = dryChannels >= 2 ? static_cast<double>(dry[1][i]) : 0.0;

        double dryOut[2];
        double wetOut[2];
        if (outChannels == 1)
        {
            // Down-mix: the dry pair averaged, the uncorrelated wet pair summed at equal power.
            dryOut[0] = dryChannels >= 2 ? (d0 + d1) * 0.5 : d0;
            wetOut[0] = (wet[0][i] + wet[1][i]) / sqrtTwo;
        }
        else
        {
            dryOut[0] = d0;
            dryOut[1] = dryChannels >= 2 ? d1 : d0; // a mono input feeds both sides
            wetOut[0] = wet[0][i];
            wetOut[1] = wet[1][i];
        }

        for (std::uint64_t j = 0; j < written; ++j)
            out[j][i] = static_cast<Sample>(mixGains(dryOut[j], wetOut[j], gd, gw));
    };

    // While a level glides, every sample takes its own step of both.
    const std::uint64_t ramping = std::min(samples, std::max(dryLevel.remaining, wetLevel.remaining));
    for (std::uint64_t i = 0; i < ramping; ++i)
    {
        const double gd = dryLevel.step();
        const double gw = wetLevel.step();
        mixSample(i, gd, gw);
    }
    if (ramping == samples)
        return;

    // At rest the levels hold, so the stereo case runs a loop with the mix law chosen once;
    // each sample is still formed by the same operations as mixGains gives it.
    const double gd = dryLevel.current;
    const double gw = wetLevel.current;
    if (outChannels >= 2 && dryChannels >= 2)
    {
        const auto run = [&](auto law) {
            for (std::uint64_t i = ramping; i < samples; ++i)
            {
                const double d0 = static_cast<double>(dry[0][i]);
                const double d1 = static_cast<double>(dry[1][i]);
                const double w0 = wet[0][i];
                const double w1 = wet[1][i];
                out[0][i] = static_cast<Sample>(law(d0, w0));
                out[1][i] = static_cast<Sample>(law(d1, w1));
            }
        };
        if (gw == 0.0)
            run([](double d, double) { return d; });
        else if (gd == 0.0)
            run([gw](double, double w) { return w * gw; });
        else if (gd == 1.0)
            run([gw](double d, double w) { return w * gw + d; });
        else
            run([gd, gw](double d, double w) { return d * gd + w * gw; });
        return;
    }
    for (std::uint64_t i = ramping; i < samples; ++i)
        mixSample(i, gd, gw);
}

} // namespace cvl::dsp
