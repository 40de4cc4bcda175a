#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvl::dsp
{

/** How the feedback delay network is modulated. */
enum class MotionKind : std::uint32_t
{
    fixed = 0,  ///< no modulation
    delay = 1,  ///< modulated line lengths, one voice per line
    matrix = 2, ///< rotating line pairs, one voice per pair
};

/** "static", "delay", "matrix"; any other value gives "unknown" (for diagnostics). */
const char* toString(MotionKind kind) noexcept;

/** A bank of up to 16 slow sine oscillators ("voices") with seeded rates of 0.12 to 0.42 Hz and
    seeded start phases. Each voice advances by a complex rotation renormalised towards unit
    length, so no sine is evaluated per sample.

    Threading: `prepare` runs where the network is prepared, never during processing; `next` and
    `reset` run on the audio thread and allocate nothing.
*/
class MotionModel
{
public:
    /** Largest excursion of a modulated line length in samples (30 microseconds). */
    static double delayDepthSamples(double sampleRate) noexcept { return 3e-5 * sampleRate; }

    /** Designs `voices` voices from the seed. Throws std::invalid_argument for a sample rate that
        is not positive or more than 16 voices, changing nothing. */
    void prepare(double sampleRate, std::size_t voices, std::uint32_t seed);

    /** Writes one value per running voice and advances them by one sample; returns `voices`. */
    std::size_t next(double* out) noexcept;

    /** Puts every oscillator back to its start phase; the design stays. */
    void reset() noexcept;

    /** Largest change of a voice output between two samples at the top rate (0 before prepare). */
    double maxStep() const noexcept;

    double sampleRate = 0.0;             ///< Hz
    std::uint64_t voices = 0;            ///< running voices, 0 to 16
    std::array<double, 16> rateHz {};    ///< rate of each voice
    std::array<double, 16> phase {};     ///< start phase of each voice, radians
    std::array<double, 16> stepCos {};   ///< cos of the per-sample phase increment
    std::array<double, 16> stepSin {};   ///< sin of the per-sample phase increment
    std::array<double, 16> cosine {};    ///< oscillator state, real part
    std::array<double, 16> sine {};      ///< oscillator state, imaginary part: the voice's output
};

} // namespace cvl::dsp
