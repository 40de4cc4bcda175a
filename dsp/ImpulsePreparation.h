#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** A decoded impulse response: its own sample rate and one float vector per channel.
    A usable response has one or two channels of equal, non-zero length. */
struct ImpulseAudio
{
    double sampleRate = 0.0;                 ///< the file's sample rate in Hz (never resampled)
    std::vector<std::vector<float>> channels; ///< one vector of samples per channel
};

/** How a response is shaped before convolution. Out-of-range values are clamped by
    `prepareImpulse`; non-finite ones fall back to the value that changes nothing. */
struct ImpulseSettings
{
    double trimStartMs = 0.0;  ///< removed from the start, 0 to 500 ms
    double trimEndPct = 100.0; ///< percent of the rest that is kept, 1 to 100
    double fadeSeconds = 20.0; ///< time to reach -60 dB of the decay fade, 0.15 to 20 s (20: none)
    double gainDb = 0.0;       ///< gain, -24 to 12 dB
    bool normalise = false;    ///< bring both channels to a combined energy of 2 before the gain
    bool reverse = false;      ///< play the response backwards
};

/** Why a decoded response cannot be used; `none` when it can. */
enum class ImpulseError : std::uint32_t
{
    none = 0,            ///< valid
    noChannels = 1,      ///< the response has no channels
    emptyChannel = 2,    ///< the first channel has no samples
    lengthMismatch = 3,  ///< the channels differ in length
    tooManyChannels = 4, ///< more than two channels, but not exactly four
    trueStereo = 5,      ///< exactly four channels
    badSampleRate = 6,   ///< below 8000 Hz, above 384000 Hz or not a number
    tooLong = 7,         ///< more frames than llround(20 * sample rate)
    invalidSample = 8,   ///< a sample is infinite or not a number
    silent = 9,          ///< the largest magnitude is at most 0.000001
};

/** A response ready for convolution, split so that early and late levels apply separately.
    For every frame, early + late equals the prepared sample (in float). */
struct PreparedImpulse
{
    double sampleRate = 0.0;                ///< the response's own rate in Hz
    std::uint64_t length = 0;               ///< frames kept after trimming
    std::array<std::vector<float>, 2> early; ///< left, right: the start up to the split crossfade (at most `length`)
    std::array<std::vector<float>, 2> late;  ///< left, right: exactly `length` frames, silent before the split
};

/** The first reason, in a fixed order of checks, why `audio` cannot be used, or
    `ImpulseError::none`. Never throws. */
ImpulseError validateImpulse(const ImpulseAudio& audio) noexcept;

/** Reverses, trims, fades, applies gain or normalising and splits `audio` into early and late
    parts (a mono response gives two identical channels). Throws std::invalid_argument
    ("impulse response is not valid") for any response `validateImpulse` rejects.
    Allocates; runs off the audio thread. */
PreparedImpulse prepareImpulse(const ImpulseAudio& audio, const ImpulseSettings& settings);

} // namespace cvl::dsp
