#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** Smears the injection signal of each feedback-delay line: four Schroeder allpasses in series
    per line, with delays between 1 and 10 ms that are distinct primes across the whole network,
    and one shared coefficient (0.65 x diffusion) that glides linearly to each new value.

    `prepare` allocates and designs, and is the only call that throws (`std::invalid_argument`).
    `setDiffusion`, `process` and `reset` never allocate, lock or throw.

    Threading: one thread at a time. `prepare` runs where the room is built; `setDiffusion` and
    `process` run on the audio thread; `reset` runs with the engine's processing or its reset.
*/
class DiffusionNetwork
{
public:
    static constexpr std::uint64_t maxLines = 16; ///< lines of the largest network
    static constexpr std::uint64_t stages = 4;    ///< allpasses per line

    /** Delays in samples, indexed [line][stage]; unused entries are 0. */
    using DelayTable = std::array<std::array<std::uint64_t, stages>, maxLines>;

    /** The seeded delay design for `lines` lines (1..16) of a room with this seed at this rate;
        all zeros when the line count or the rate is out of range. */
    static DelayTable designDelays(std::uint64_t lines, std::uint32_t seed, double sampleRate);

    /** Validates, designs the delays and sizes and clears the buffers. The coefficient and its
        ramp keep their state. Throws `std::invalid_argument` before changing anything. */
    void prepare(double sampleRate, std::uint64_t lines, std::uint32_t seed);

    /** Heads for the coefficient 0.65 x amount (amount clamped to 0..1, non-finite gives 0)
        over `rampSamples` samples; 0 applies it at once. */
    void setDiffusion(double amount, std::uint64_t rampSamples) noexcept;

    /** Diffuses the first `lineCount` signals of `lines` in place over `samples` samples.
        Non-finite input samples are treated as 0. */
    void process(double* const* lines, std::uint64_t samples) noexcept;

    /** Ends a running ramp at its target and clears every allpass memory. */
    void reset() noexcept;

    /** Bytes of samples held by all 64 buffers. */
    std::uint64_t delayMemoryBytes() const noexcept;

    std::uint64_t lineCount = 0;     ///< lines in use: 1..16 after `prepare`, 0 before
    double diffusion = 0.0;          ///< last requested amount, 0..1
    double gain = 0.0;               ///< allpass coefficient in use
    double targetGain = 0.0;         ///< coefficient the ramp heads for
    double gainStep = 0.0;           ///< coefficient change per sample during a ramp
    std::uint64_t rampRemaining = 0; ///< samples left in the ramp, 0 when none runs
    DelayTable delays {};            ///< delay in samples of stage s of line l, at [l][s]
    std::array<std::array<std::vector<double>, stages>, maxLines> buffers {}; ///< allpass memories
    DelayTable masks {};             ///< size of each buffer minus 1 (0 when released)
    std::uint64_t writeIndex = 0;    ///< sample counter shared by all buffers, masked on use

private:
    static constexpr std::uint64_t rampStretch = 256; // ramp samples whose coefficients are worked out at once

    // Diffuses `count` samples of line l in place, from sample counter `start`, with the
    // coefficient gains[k] for sample k, or `steadyGain` when `gains` is null.
    void diffuseLine(std::uint64_t l, double* signal, std::uint64_t start, std::uint64_t count, const double* gains,
                     double steadyGain) noexcept;
};

} // namespace cvl::dsp
