#pragma once

#include "dsp/DampingDesigner.h"
#include "dsp/FeedbackMatrix.h"
#include "dsp/MotionModel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** The configuration of a feedback delay network. */
struct FdnCandidate
{
    std::uint64_t lineCount = 12;              ///< 8, 12 or 16 lines
    MatrixKind matrix = MatrixKind::hadamard;  ///< feedback matrix
    MotionKind motion = MotionKind::fixed;     ///< modulation
};

/** The late-reverb core of a room: 8, 12 or 16 delay lines with seeded, strictly increasing,
    pairwise coprime lengths of 21 to 59 ms, a loop filter per line that sets the low, mid and
    high decay times, an orthogonal feedback matrix and optional slow modulation.

    Outputs tap the lines before gain and filters; gain, filters, pair rotation and matrix act on
    the recirculating path only.

    Processing runs the loop over stretches of samples no longer than the shortest distance a
    read reaches back (the shortest line, less any modulation), so no read of a stretch needs a
    sample written within it: each stage then runs across the stretch
    (filters with the lines side by side, the matrix several samples at a time) with, for every
    sample, the operations of the per-sample loop in their order, so the output is that loop's
    to the bit.

    Threading: `prepare` allocates and runs only while no processing can reach the network. The
    setters, `reset` and the process calls run on the audio thread without locks or allocation;
    a decay change redesigns every line filter there.
*/
class FDNReverb
{
public:
    /** A silent network: until `prepare` every process call writes zeros. */
    FDNReverb() noexcept;

    /** True for 8, 12 or 16 lines whose matrix kind, and Hadamard, support that order. */
    static bool supports(const FdnCandidate& candidate) noexcept;

    /** Seeded line lengths in samples; all zero unless 1 <= lineCount <= 16 and the rate is
        positive, and zero from lineCount on. */
    static std::array<std::uint64_t, 16> designDelays(std::size_t lineCount, std::uint32_t seed,
                                                      double sampleRate) noexcept;

    /** Designs, allocates and clears the network. Throws std::invalid_argument ("unsupported FDN
        candidate", then "FDN sample rate must be positive") before changing anything. */
    void prepare(double sampleRate, const FdnCandidate& candidate, std::uint32_t seed);

    /** Stores the clamped mid decay time and redesigns the filters. */
    void setDecaySeconds(double seconds) noexcept;

    /** Stores the clamped low and high decay ratios and redesigns the filters. */
    void setDecayRatios(double low, double high) noexcept;

    /** Stores all three clamped and redesigns the filters once. */
    void setDecay(double seconds, double low, double high) noexcept;

    /** Modulation amount, limited to 0..1; a non-finite amount gives 0. Redesigns nothing. */
    void setMotion(double amount) noexcept;

    /** Redesigns every line filter from the stored decay settings. */
    void updateFilters() noexcept;

    /** Clears lines, filter states, fractional reads and the sample counter, and restarts the
        oscillators; the design stays. */
    void reset() noexcept;

    /** One input channel per line in (lineInputs[j] for j < lineCount), stereo out. */
    void processLines(const double* const* lineInputs, double* const* out, std::size_t n) noexcept;

    /** Two inputs (left, right) injected through the Hadamard weights, two outputs. */
    void process(const double* const* in, double* const* out, std::size_t n) noexcept;

    /** As the double form, converting each sample to double and back. */
    void process(const float* const* in, float* const* out, std::size_t n) noexcept;

    /** One sample of the loop: reads every line, taps the outputs and forms the signal to write
        back (gain, filters, pair rotation, matrix) in `feedback`. */
    void readLoop(std::array<double, 16>& feedback, double& outL, double& outR) noexcept;

    /** Largest `peakGain` of the running lines' filters; 0 with no lines. */
    double maxLoopGain() const noexcept;

    /** Bytes held by the 16 line buffers. */
    std::size_t delayMemoryBytes() const noexcept;

    FdnCandidate candidate;                                   ///< as passed to the last successful prepare
    FeedbackMatrix matrix;                                    ///< feedback matrix of order lineCount
    std::uint64_t lineCount = 0;                              ///< running lines; 0 means not prepared
    double sampleRate = 0.0;                                  ///< Hz
    double decaySeconds = 1.2;                                ///< mid decay time, clamped
    double lowRatio = 1.0;                                    ///< low decay ratio, clamped
    double highRatio = 1.0;                                   ///< high decay ratio, clamped
    bool filtersActive = false;                               ///< some filter is shaped: biquads run
    std::array<std::uint64_t, 16> delays {};                  ///< line lengths in samples
    std::array<DampingDesigner::LineFilter, 16> filters {};   ///< loop filter of each line
    /** Biquad states, word-major so the per-line loops vectorise: [0] and [1] are the low
        shelf's two words, [2] and [3] the high section's (transposed direct form II). */
    std::array<std::array<double, 16>, 4> filterState {};
    std::array<double, 16> inputL {};                         ///< left injection weight per line
    std::array<double, 16> inputR {};                         ///< right injection weight per line
    std::array<double, 16> outputL {};                        ///< left output weight per line
    std::array<double, 16> outputR {};                        ///< right output weight per line
    std::array<std::vector<double>, 16> lines;                ///< power-of-two ring buffers
    std::array<std::uint64_t, 16> masks {};                   ///< buffer size - 1 (0 when not running)
    std::uint64_t writeIndex = 0;                             ///< sample counter shared by all lines
    MotionModel motion;                                       ///< modulation oscillators
    double motionAmount = 0.0;                                ///< 0 .. 1
    std::array<double, 16> modDepth {};                       ///< largest excursion per line, samples
    std::array<double, 16> lastRead {};                       ///< last value read per line

private:
    /** One biquad coefficient set per line, stored per coefficient so that the section runs
        across all lines in one vectorisable loop. */
    struct SectionBank
    {
        std::array<double, 16> b0 {}, b1 {}, b2 {}, a1 {}, a2 {};
    };

    /** Work rows of one stretch of the loop: one per line (the line reads, then the signal to
        write back), the two outputs and the two conditioned stereo inputs. */
    struct Rows
    {
        double* line[16];
        double* outL;
        double* outR;
        double* left;
        double* right;
    };

    static constexpr std::size_t workBlock = 256;           // longest stretch run as one block
    static constexpr std::size_t workStride = workBlock + 8; // row spacing, off multiples of 4 KiB

    Rows workRows() noexcept;

    // The loop for `count` consecutive samples (at most `blockLimit`): reads every line, taps the
    // outputs into rows.outL and rows.outR and leaves the signal to write back in rows.line.
    void runLoop(const Rows& rows, std::size_t count) noexcept;

    template <typename Sample>
    void processStereo(const Sample* const* in, Sample* const* out, std::size_t n) noexcept;

    std::array<double, 16> lineGain {}; // filters[j].gain
    std::array<double, 64> gains4 {};   // filters[j].gain four times over, at 4 j
    std::array<double, 64> tapL {};     // outputL[j] four times over, at 4 j
    std::array<double, 64> tapR {};     // outputR[j] four times over, at 4 j
    SectionBank lowBank;                // filters[j].lowShelf
    SectionBank highBank;               // filters[j].high
    std::vector<double> work;           // 20 work rows of workStride samples
    std::uint64_t blockLimit = 1;       // longest stretch in which no read reaches a write
};

} // namespace cvl::dsp
