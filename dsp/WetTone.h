#pragma once

#include "dsp/DampingDesigner.h"

#include <array>
#include <cstddef>

namespace cvl::dsp
{

/** The algorithmic reverb's fixed colour: per channel, two low-mid peaks (+5.4 dB at 240 Hz,
    +4.8 dB at 370 Hz) and a high shelf (-8.8 dB above 8600 Hz), in that order.

    `prepare` designs and is the only call that throws (`std::invalid_argument`); nothing
    allocates. Switched on (from construction), `process` treats non-finite input samples as 0;
    switched off, it passes its input through unchanged.

    Threading: one thread at a time. `prepare` runs where the engine is prepared, `process` on
    the audio thread, `reset` with the engine's processing or its reset.
*/
class WetTone
{
public:
    /** One section in the loop filters' form, normalised so that a0 = 1; pass-through by default. */
    using Biquad = DampingDesigner::Biquad;

    static constexpr std::size_t numSections = 3; ///< sections per channel

    /** Designs the three sections for `rate` Hz and clears the states; throws
        `std::invalid_argument` when the rate is not positive, before changing anything. */
    void prepare(double rate);

    /** Clears the filter states of both channels. */
    void reset() noexcept;

    /** Switches the filter; switching it on from off clears the states first. */
    void setEnabled(bool on) noexcept;

    /** Filters two channels; `in` and `out` may be the same buffers. */
    void process(const double* const* in, double* const* out, std::size_t samples) noexcept;

    /** Filters two float channels, computing in double precision; `in` and `out` may alias. */
    void process(const float* const* in, float* const* out, std::size_t samples) noexcept;

    /** The chain's gain in dB at `frequencyHz`, whether switched on or not. */
    double magnitudeDb(double frequencyHz) const noexcept;

    double sampleRate = 0.0;                   ///< Hz; 0 until `prepare`
    bool enabled = true;                       ///< filtering switched on
    std::array<Biquad, numSections> sections {}; ///< peak 240 Hz, peak 370 Hz, high shelf 8600 Hz
    std::array<std::array<std::array<double, 2>, numSections>, 2> state {}; ///< [channel][section] {s1, s2}

private:
    template <typename Sample>
    void processSamples(const Sample* const* in, Sample* const* out, std::size_t samples) noexcept;
};

} // namespace cvl::dsp
