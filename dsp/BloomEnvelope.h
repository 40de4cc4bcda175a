#pragma once

#include "dsp/FDNReverb.h"
#include "dsp/FeedbackMatrix.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** How the late field builds up. */
struct BloomSettings
{
    double shape = 0.35;  ///< contour shape, 0 to 1; 0 means no spreading
    double timeMs = 55.0; ///< bloom time, 0 to 500 ms
};

/** Shapes the build-up ("bloom") of the late reverb: turns a room's stereo input into one
    injection signal per feedback-delay line through three delay stages with a Hadamard mix
    after the first two. The stage delays spread the onsets over up to the bloom time along an
    exponential contour whose exponent grows with the shape, so a larger shape starts later.

    The design pairs each line whose left and right injection weights agree with one whose
    weights oppose, then places the lines of the later stages by a seeded search that balances
    the mixing matrix's sign pattern against the onset times.

    Threading: `prepare` allocates and runs for a while (two stages of 256 restarts); it runs
    where the room is built, never during processing. `setSettings`, `apply`, `reset` and
    `process` run on the audio thread and never lock or allocate.
*/
class BloomEnvelope
{
public:
    /** Position below which a fraction q of a density proportional to e^(k x) on [0, 1] lies. */
    static double contourQuantile(double q, double k) noexcept;

    /** Mean of that density. */
    static double contourCentroid(double k) noexcept;

    /** Mean of contourQuantile over every stage position; 0 when not prepared. */
    double meanQuantile(double k) const noexcept;

    /** Recomputes `delays` and `allZero` from the positions, exponent and settings. */
    void updateDelays() noexcept;

    /** Designs the envelope for a prepared network. Throws std::invalid_argument ("bloom sample
        rate must be positive", "bloom needs a prepared network", "bloom needs injection weights
        that agree on half of the lines", in that order) before changing anything. */
    void prepare(double sampleRate, const FDNReverb& network, std::uint32_t seed);

    /** Applies new settings at once (length 0 or not prepared), or leaves them waiting for a
        crossfade of `crossfadeSamples` that the next processed sample starts. */
    void setSettings(const BloomSettings& settings, std::size_t crossfadeSamples) noexcept;

    /** Stores the clamped settings and redesigns the delays, leaving any waiting change and any
        running crossfade alone. */
    void apply(const BloomSettings& settings) noexcept;

    /** Adopts the waiting change; starts a crossfade if a delay changed and returns its length
        (0 when none starts). */
    std::size_t startCrossfade() noexcept;

    /** Adopts a waiting change, ends any crossfade and clears all history. */
    void reset() noexcept;

    /** in[0], in[1]: left and right input; lineOut[j] for j < lineCount receives line j's
        injection signal. Does nothing when not prepared. */
    void process(const double* const* in, double* const* lineOut, std::size_t count) noexcept;

    /** Bytes held by the 48 stage buffers. */
    std::size_t delayMemoryBytes() const noexcept;

    std::uint64_t lineCount = 0;                                   ///< lines of the network; 0 = not prepared
    double sampleRate = 0.0;                                       ///< Hz
    double shape = 0.35;                                           ///< contour shape in force
    double timeMs = 55.0;                                          ///< bloom time in force
    bool allZero = true;                                           ///< every stage delay is 0
    double exponent = 0.0;                                         ///< contour exponent (-1e6 for shape 0)
    std::array<double, 16> weightsL {};                            ///< the network's left injection weights
    std::array<double, 16> weightsR {};                            ///< the network's right injection weights
    FeedbackMatrix matrix;                                         ///< Hadamard mix between stages
    std::array<double, 256> outputMix {};                          ///< (C C)^T, entry (k, l) at k n + l
    std::array<std::array<double, 16>, 3> positions {};            ///< per stage and line, in [0, 1)
    std::array<std::array<std::uint64_t, 16>, 3> delays {};        ///< per stage and line, samples
    std::uint64_t maxDelay = 0;                                    ///< longest stage delay (500 ms / 3)
    std::array<std::array<std::vector<double>, 16>, 3> buffers;    ///< power-of-two stage buffers
    std::uint64_t mask = 0;                                        ///< buffer size - 1
    std::uint64_t writeIndex = 0;                                  ///< sample counter shared by all stages
    std::array<std::array<std::uint64_t, 16>, 3> previousDelays {}; ///< delays faded out by a crossfade
    std::uint64_t crossfadeLength = 0;                             ///< 0 when no crossfade runs
    std::uint64_t crossfadePosition = 0;                           ///< samples into the crossfade
    bool pending = false;                                          ///< a settings change waits
    BloomSettings pendingSettings {};                              ///< the waiting change
    std::uint64_t pendingLength = 0;                               ///< its crossfade length

private:
    /** One row of the output mix without its zero entries, in ascending line order. */
    struct MixRow
    {
        std::size_t count = 0;
        std::array<std::size_t, 16> lines {};
        std::array<double, 16> weights {};
    };

    void solveExponent() noexcept;
    void adopt(const BloomSettings& settings) noexcept;
    std::uint64_t longestTap() const noexcept; // longest delay read, the faded-out ones included

    // Splits a call into runs and sends each through runBlock or runSampleBySample.
    template <std::size_t N>
    void run(const double* const* in, double* const* lineOut, std::size_t count) noexcept;

    // One run, a stage at a time, its injection already written to the stage-0 rings.
    template <std::size_t N>
    void runBlock(double* const* lineOut, std::size_t offset, std::size_t count, bool crossfading) noexcept;

    // The plain per-sample processing, for huge inputs and as the general case.
    void runSampleBySample(const double* const* in, double* const* lineOut, std::size_t offset,
                           std::size_t count) noexcept;

    std::array<MixRow, 16> mixRows {};  // outputMix by rows, zeros left out (8 and 16 lines)
    bool blockwise = false;             // the mixes have the form the block kernels assume
    std::uint64_t exactSamples = 0;     // samples still processed one by one after a huge input
    std::vector<double> work;           // run scratch: fade weights, faded-out taps, taps per line
};

} // namespace cvl::dsp
