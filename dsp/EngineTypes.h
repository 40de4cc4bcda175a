#pragma once

#include <cstdint>

namespace cvl::dsp
{

/** Room quality: selects 8, 12 or 16 feedback-delay lines ("Eco", "Studio", "Ultra"). */
enum class QualityMode : std::uint8_t
{
    eco = 0,
    studio = 1,
    ultra = 2,
};

/** The engine's target. A default-constructed record holds the parameter table's defaults. */
struct ReverbParameters
{
    double rt60Seconds = 1.2;     ///< mid-band decay time, 0.15 to 20 s
    double size = 0.45;           ///< room size, 0 to 1
    double bloomShape = 0.35;     ///< contour of the bloom onset, 0 to 1
    double bloomTimeMs = 55.0;    ///< spread of the bloom onset, 0 to 500 ms
    double diffusion = 0.68;      ///< diffusion amount, 0 to 1
    double predelayMs = 12.0;     ///< pre-delay, 0 to 500 ms
    double distance = 0.3;        ///< listener distance, 0 to 1
    double motion = 0.12;         ///< modulation amount, 0 to 1
    double brightness = 0.0;      ///< brightness, -1 to 1
    double wet = 0.12;            ///< dry/wet mix, 0 to 1
    double earlyLevelDb = -3.0;   ///< early level, -60 to 6 dB
    double lateLevelDb = 0.0;     ///< late level, -60 to 6 dB
    double lowDecayRatio = 1.1;   ///< low-band decay relative to mid, 0.25 to 4
    double highDecayRatio = 0.65; ///< high-band decay relative to mid, 0.25 to 4
    std::uint32_t seed = 0x4352564Cu;               ///< room seed
    QualityMode quality = QualityMode::studio;      ///< room quality, 0 to 2
    std::uint8_t engineMode = 0;                    ///< 0 algorithm engine, 1 impulse engine
};

/** The part of the parameters from which a room is built. */
struct RoomTopology
{
    std::uint32_t seed = 0x4352564Cu;
    QualityMode quality = QualityMode::studio;

    /** (seed << 8) | quality: two rooms are the same room when their keys match. */
    std::uint64_t key() const noexcept
    {
        return (static_cast<std::uint64_t>(seed) << 8) | static_cast<std::uint64_t>(quality);
    }
};

/** What `prepare` is told about the host's processing. Channel counts are stored, not read:
    the counts given to each process call govern. */
struct ReverbProcessSpec
{
    double sampleRate = 48000.0;
    std::uint32_t maximumBlockSize = 512;
    std::uint32_t numInputChannels = 2;
    std::uint32_t numOutputChannels = 2;
};

/** Durations in seconds of every ramp, crossfade and room hand-off. */
struct TransitionTimes
{
    double decaySeconds = 0.1;          ///< decay time and band ratio ramps (millisecond steps)
    double diffusionSeconds = 0.1;      ///< diffusion gain ramp of each room
    double levelSeconds = 0.05;         ///< early/late levels, distance tone, impulse levels and shelf
    double mixSeconds = 0.03;           ///< output dry and wet gains
    double bloomSeconds = 0.1;          ///< bloom, early-reflection and pre-delay crossfades
    double handoffInputSeconds = 0.02;  ///< input crossfade from the old room to the new one
    double handoffHoldSeconds = 1.0;    ///< outgoing room keeps its full output this long
    double handoffFadeSeconds = 0.25;   ///< outgoing room's output fade after the hold
    double handoffRetimeSeconds = 0.05; ///< shortened fade when a further room waits
    double engineModeSeconds = 0.05;    ///< crossfade between the algorithm and impulse paths
};

/** A duration as a count of samples: llround(t * fs) when that product is finite and
    positive, else 0 (0 means "at once"). */
std::uint64_t samplesFor(double seconds, double sampleRate) noexcept;

/** A duration as a count of 1 ms steps: llround(t * 1000) when finite and positive, else 0. */
std::uint64_t millisecondsFor(double seconds) noexcept;

} // namespace cvl::dsp
