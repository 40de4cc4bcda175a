#pragma once

#include "dsp/EarlyReflections.h"
#include "dsp/Smoothed.h"

#include <cstdint>

namespace cvl::dsp
{

/** What places a room's sound at the listener and mixes the output. */
struct StereoFieldSettings
{
    double size = 0.45;               ///< room size, used clamped to 0..1 (non-finite counts as 0.45)
    double distance = 0.3;            ///< listener distance, used clamped to 0..1 (non-finite counts as 0.3)
    std::uint32_t seed = 0x4352564Cu; ///< room seed
    double earlyLevelDb = -3.0;       ///< early level in dB, -60..6
    double lateLevelDb = 0.0;         ///< late level in dB, -60..6
    double wet = 0.12;                ///< dry/wet mix, 0..1
};

/** Joins a room's early and late sound at the listener (`processWet`: levels, a distance law
    that raises the late level as the listener moves away, a distance tone on the late signal)
    and mixes the engine's dry and wet output (`processOutput`). Every level, mix and tone change
    runs through linear ramps so that it never clicks.

    Threading: one thread at a time. `prepare` is the only call that throws; `setSettings`
    (which designs two room geometries and a tone filter), `reset` and the process calls run on
    the audio thread without allocating or locking.
*/
class StereoField
{
public:
    /** How the listener's distance shapes the room's sound. */
    struct DistanceLinks
    {
        double directDistance = 0.0;    ///< loudspeakers to listener in m at the given distance
        double referenceDistance = 0.0; ///< loudspeakers to listener in m at the default distance 0.3
        double separationDb = 0.0;      ///< own-side to other-side ear energy of the early reflections
        double distanceDb = 0.0;        ///< late level change, 0 dB at the default distance
        double toneLossDb = 0.0;        ///< distance tone loss at 10 kHz
    };

    /** The distance links of one room (non-finite size 0.45, distance 0.3; both clamped to 0..1). */
    static DistanceLinks distanceLinks(double size, double distance, std::uint32_t seed) noexcept;

    /** The early-reflection settings of a field: size, distance and seed copied unchanged. */
    static EarlyReflectionSettings earlySettings(const StereoFieldSettings& settings) noexcept;

    /** Dry gain of the mix law: full up to wet 0.5, then falling to 0 (non-finite wet counts as 0). */
    static double dryGain(double wet) noexcept;

    /** Wet gain of the mix law: rising to full at wet 0.5 (non-finite wet counts as 0). */
    static double wetGain(double wet) noexcept;

    /** Stores the rate, applies the settings at once and clears the tone filters.
        Throws std::invalid_argument, changing nothing, unless the rate is above 0. */
    void prepare(double newSampleRate);

    /** Stores the settings (levels clamped to -60..6 dB, non-finite to their defaults) and ramps
        levels and tone over `levelCount` samples and the mix over `mixCount` (0: at once). */
    void setSettings(const StereoFieldSettings& newSettings, std::uint64_t levelCount, std::uint64_t mixCount) noexcept;

    /** Jumps every ramp to its target and clears the tone filters' state. */
    void reset() noexcept;

    /** out = early x early level + distance tone(late x late level), per channel of two. */
    void processWet(const double* const* early, const double* const* late, double* const* out,
                    std::uint64_t samples) noexcept;

    /** Dry/wet mix into the first one or two output channels; `dry` may share buffers with `out`. */
    void processOutput(const float* const* dry, std::uint64_t dryChannels, const double* const* wet,
                       float* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept;

    /** Dry/wet mix into the first one or two output channels; `dry` may share buffers with `out`. */
    void processOutput(const double* const* dry, std::uint64_t dryChannels, const double* const* wet,
                       double* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept;

    /** True while any of the seven level, mix and tone ramps runs. */
    bool isRamping() const noexcept
    {
        return earlyLevel.isRunning() || lateLevel.isRunning() || dryLevel.isRunning() || wetLevel.isRunning()
               || toneB0.isRunning() || toneB1.isRunning() || toneA1.isRunning();
    }

    //==============================================================================
    // The state is open so that a room can read the separation it hands to its early
    // reflections (`links.separationDb`) and whether any ramp still runs.

    StereoFieldSettings settings {};               ///< the stored settings
    DistanceLinks links {};                        ///< distance links of `settings`
    double sampleRate = 0.0;                       ///< Hz; 0 until prepared
    Smoothed earlyLevel { 1.0, 1.0, 0.0, 0 };      ///< linear early gain
    Smoothed lateLevel { 1.0, 1.0, 0.0, 0 };       ///< linear late gain, distance law included
    Smoothed dryLevel { 1.0, 1.0, 0.0, 0 };        ///< linear dry gain of the output mix
    Smoothed wetLevel { 0.0, 0.0, 0.0, 0 };        ///< linear wet gain of the output mix
    Smoothed toneB0 { 1.0, 1.0, 0.0, 0 };          ///< distance tone coefficient b0
    Smoothed toneB1 { 0.0, 0.0, 0.0, 0 };          ///< distance tone coefficient b1
    Smoothed toneA1 { 0.0, 0.0, 0.0, 0 };          ///< distance tone coefficient a1
    EarlyReflections::ToneFilter toneLeft {};      ///< distance tone of the left late signal
    EarlyReflections::ToneFilter toneRight {};     ///< distance tone of the right late signal

private:
    void configure(std::uint64_t levelCount, std::uint64_t mixCount) noexcept;
    void loadToneCoefficients() noexcept;

    template <typename Sample>
    void mixOutput(const Sample* const* dry, std::uint64_t dryChannels, const double* const* wet,
                   Sample* const* out, std::uint64_t outChannels, std::uint64_t samples) noexcept;
};

} // namespace cvl::dsp
