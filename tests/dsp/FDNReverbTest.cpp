/*
 * Tests the FDNReverb feedback delay network: how it designs line lengths, validates prepare,
 * sizes its power-of-two buffers, weights its inputs and outputs, times its first arrivals,
 * designs its decay filters and applies motion. The heart of the file is ReferenceNetwork, a plain
 * loop that steps one sample and one line at a time from the same prepared network's public
 * fields, with definedMix as an independent feedback mix; several tests require process,
 * processLines and readLoop to match it bit for bit across block sizes, rates and settings changed
 * between blocks. The rest check reset, the float path, non-finite input, that processing does not
 * allocate, and measured decay times and stability using the test support's measurement helpers.
 */
#include "dsp/FDNReverb.h"
#include "dsp/ScopedFlushDenormals.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The other FdnCandidate fields keep their defaults; Hadamard feedback and fixed lines unless told
// otherwise.
FdnCandidate candidateOf(std::uint64_t lines, MatrixKind matrix = MatrixKind::hadamard,
                         MotionKind motion = MotionKind::fixed)
{
    FdnCandidate c;
    c.lineCount = lines;
    c.matrix = matrix;
    c.motion = motion;
    return c;
}

/** Deterministic white noise in [-1, 1). */
std::vector<double> noise(std::size_t n, std::uint32_t seed)
{
    std::vector<double> x(n);
    // The seed is spread by a multiply and offset by 1, then each step of a 64-bit linear
    // congruential generator keeps its top 53 bits, divided by 2^52 for [0, 2) and shifted to [-1,
    // 1).
    std::uint64_t s = seed * 2654435761ull + 1;
    for (double& v : x)
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(s >> 11) * (1.0 / 4503599627370496.0) - 1.0;
    }
    return x;
}

struct Stereo
{
    // Whole-signal stereo output of one call to process.
    std::vector<double> left, right;
};

// One process call over the whole signal; right must be at least as long as left, whose size sets
// the length.
Stereo run(FDNReverb& fdn, const std::vector<double>& left, const std::vector<double>& right)
{
    Stereo out { std::vector<double>(left.size()), std::vector<double>(left.size()) };
    const double* in[2] = { left.data(), right.data() };
    double* o[2] = { out.left.data(), out.right.data() };
    fdn.process(in, o, left.size());
    return out;
}

// Unit impulse into the left input only, with the right silent; only the left output is returned.
std::vector<double> impulseResponse(FDNReverb& fdn, std::size_t length)
{
    std::vector<double> left(length, 0.0), right(length, 0.0);
    left[0] = 1.0;
    return run(fdn, left, right).left;
}

bool bitIdentical(const std::vector<double>& a, const std::vector<double>& b)
{
    // memcmp compares the stored bits, so unlike == it tells -0 from 0 and finds a NaN equal to
    // the same NaN pattern.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Returns the message of an invalid_argument from prepare, or "no exception"; any other exception
// type leaves the helper. The seed is fixed at 1.
std::string prepareMessage(FDNReverb& fdn, double rate, const FdnCandidate& c)
{
    try
    {
        fdn.prepare(rate, c, 1u);
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "no exception";
}

/** The feedback matrix as defined, one output at a time (independent of the network's own
    mixing code): Householder x - 2 sum(x) / n with the sum in ascending order, Paley row sums of
    entry times input from 0 upwards, powers of two as in-order butterfly layers scaled by
    1/sqrt(n). */
void definedMix(const FeedbackMatrix& m, double* x)
{
    // Householder: with n 8 and every input 1, the sum is 8, the shift 2 * 8 / 8 = 2, and every
    // output -1. The sum runs in ascending order because another order could round differently.
    const std::size_t n = static_cast<std::size_t>(m.size);
    if (m.kind == MatrixKind::householder)
    {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            sum += x[k];
        const double shift = 2.0 * sum / static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k)
            x[k] -= shift;
        return;
    }
    // Twelve is not a power of two, so the matrix's own coefficients are summed row by row; the
    // results go to a scratch array because every output reads all twelve inputs.
    if (n == 12)
    {
        double out[12];
        for (std::size_t i = 0; i < 12; ++i)
        {
            double sum = 0.0;
            for (std::size_t k = 0; k < 12; ++k)
                sum += m.coefficient(i, k) * x[k];
            out[i] = sum;
        }
        std::copy(out, out + 12, x);
        return;
    }
    // In-place butterflies for 8 or 16 lines: spans h of 1, 2, 4 (and 8) turn each pair into sum
    // and difference, then every line is multiplied by 1/sqrt(n), computed once as a reciprocal;
    // that rounding is part of what the network must match.
    for (std::size_t h = 1; h < n; h *= 2)
        for (std::size_t i = 0; i < n; i += 2 * h)
            for (std::size_t j = i; j < i + h; ++j)
            {
                const double a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
    for (std::size_t k = 0; k < n; ++k)
        x[k] *= 1.0 / std::sqrt(static_cast<double>(n));
}

/** The loop written out plainly, one sample and one line at a time with its own filter record
    and states, from a prepared network's design (read live, so decay and motion changes reach
    it). The network's processing must give the same bits. */
class ReferenceNetwork
{
public:
    // The motion model is copied so the reference advances its own LFO in step with the network's;
    // each line gets the network's buffer size, so its index mask matches, and filtering starts in
    // the network's current state so the first step clears nothing.
    explicit ReferenceNetwork(const FDNReverb& design) : d(design), motion(design.motion)
    {
        for (std::size_t j = 0; j < d.lineCount; ++j)
            lines[j].assign(d.lines[j].size(), 0.0);
        filtering = d.filtersActive;
    }

    /** One sample of the stereo form; with `lineInputs` the per-line form instead. */
    void step(double left, double right, double& outL, double& outR, const double* lineInputs = nullptr)
    {
        const std::size_t n = d.lineCount;
        const double a = d.motionAmount;
        // The network clears the filter states when its filters start to act.
        if (d.filtersActive && ! filtering)
            for (auto& words : state)
                std::fill(std::begin(words), std::end(words), 0.0);
        filtering = d.filtersActive;

        // All-zero LFO values unless a motion kind reads them this sample.
        double lfo[16] {};
        // Delay motion advances the LFO before the lines are read; matrix motion advances it after
        // filtering, once per sample either way.
        if (d.candidate.motion == MotionKind::delay && a > 0.0)
            motion.next(lfo);
        double fb[16] {};
        outL = outR = 0.0;
        for (std::size_t j = 0; j < n; ++j)
        {
            const auto& line = lines[j];
            const std::uint64_t mask = line.size() - 1;
            double y;
            if (d.candidate.motion == MotionKind::delay && a > 0.0)
            {
                // Fractional read position: with delay 1000 and modulation 0.3, D is 1000.3, whole
                // is floor(999.8) = 999 and f is 1.3, so f always lies in [0.5, 1.5) and eta
                // between -0.2 and 1/3; eta is about -0.13 here.
                const double D = a * d.modDepth[j] * lfo[j] + static_cast<double>(d.delays[j]);
                const double whole = std::floor(D - 0.5);
                const double f = D - whole;
                const double eta = (1.0 - f) / (1.0 + f);
                const auto k = static_cast<std::uint64_t>(whole);
                // First-order allpass interpolation between taps whole and whole + 1 behind the
                // write index, using this line's previous output; both taps must fit in the
                // buffer, which is why delay motion needs longer lines.
                y = eta * (line[(w - k) & mask] - last[j]) + line[(w - k - 1) & mask];
            }
            else
            {
                // Without delay motion, or with amount 0, a plain read exactly delays[j] behind
                // the write index.
                y = line[(w - d.delays[j]) & mask];
            }
            // Kept for every kind, though only the interpolated read uses it.
            last[j] = y;
            // Outputs tap y before the line's gain and filters.
            outL += d.outputL[j] * y;
            outR += d.outputR[j] * y;
            // The broadband gain comes first, then the low shelf and the high filter, each with
            // its own two states in state[j].
            fb[j] = d.filters[j].gain * y;
            if (d.filtersActive)
            {
                fb[j] = biquad(d.filters[j].lowShelf, state[j][0], state[j][1], fb[j]);
                fb[j] = biquad(d.filters[j].high, state[j][2], state[j][3], fb[j]);
            }
        }
        if (d.candidate.motion == MotionKind::matrix && a > 0.0)
        {
            motion.next(lfo);
            // Matrix motion rotates pair p with pair p + n/2 (for 12 lines, 0 with 6 up to 5 with
            // 11) by a sine of lfo * 0.5 * amount; with c = sqrt(1 - s^2) each rotation keeps the
            // pair's energy whenever |s| is at most 1.
            for (std::size_t p = 0; p < n / 2; ++p)
            {
                const double s = lfo[p] * 0.5 * a;
                const double c = std::sqrt(1.0 - s * s);
                const double x = fb[p], yy = fb[p + n / 2];
                fb[p] = c * x - s * yy;
                fb[p + n / 2] = s * x + c * yy;
            }
        }
        // The mix acts on the filtered, and possibly rotated, feedback.
        definedMix(d.matrix, fb);
        for (std::size_t j = 0; j < n; ++j)
        {
            // Each line writes at the shared index, wrapped by its own power-of-two mask. The
            // stereo sum keeps the order left, feedback, right, since another order of additions
            // could change bits.
            double& slot = lines[j][w & (lines[j].size() - 1)];
            if (lineInputs != nullptr)
                slot = (std::isfinite(lineInputs[j]) ? lineInputs[j] : 0.0) + fb[j];
            else
                slot = d.inputL[j] * left + fb[j] + d.inputR[j] * right;
        }
        // Unsigned: w - k wraps modulo 2^64, and the power-of-two mask still selects the right
        // slot after the wrap.
        ++w;
    }

private:
    // Transposed direct form II: the output uses z1 alone, and both states are updated from the
    // input and that output.
    static double biquad(const DampingDesigner::Biquad& s, double& z1, double& z2, double x)
    {
        const double y = s.b0 * x + z1;
        z1 = s.b1 * x - s.a1 * y + z2;
        z2 = s.b2 * x - s.a2 * y;
        return y;
    }

    // A reference to the network, read on every step, so setters called between blocks reach the
    // reference at the same sample; the network must outlive the reference.
    const FDNReverb& d;
    MotionModel motion;
    // One buffer for each of at most 16 lines; lines past lineCount stay empty.
    std::vector<double> lines[16];
    double state[16][4] {};
    double last[16] {};
    bool filtering = false;
    std::uint64_t w = 0;
};

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}
} // namespace

// Seed 0 at 48 kHz; slots past the line count must hold 0. The shortest 8-line delay, 1088, is
// relied on by the tests below.
TEST(FDNReverb, designsTheKnownLineLengthsForSeedZero)
{
    const std::vector<std::uint64_t> expected8 { 1088, 1239, 1423, 1591, 1723, 2027, 2447, 2617 };
    const std::vector<std::uint64_t> expected12 { 1058, 1183, 1227, 1399, 1523, 1597, 1721, 1957, 2069, 2227, 2563, 2747 };
    const std::vector<std::uint64_t> expected16 { 1034, 1087, 1207, 1271, 1359, 1417, 1525, 1597,
                                                  1753, 1897, 2003, 2131, 2207, 2459, 2537, 2767 };
    for (const auto* expected : { &expected8, &expected12, &expected16 })
    {
        const auto d = FDNReverb::designDelays(expected->size(), 0u, 48000.0);
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(d[i], i < expected->size() ? (*expected)[i] : 0u) << expected->size() << " lines, line " << i;
    }
}

// Counts of 0 or 17, and rates that are zero, negative or non-finite, give sixteen zeros rather
// than throwing.
TEST(FDNReverb, invalidDelayRequestsGiveSixteenZeros)
{
    const std::array<std::uint64_t, 16> zeros {};
    EXPECT_EQ(FDNReverb::designDelays(0, 5u, 48000.0), zeros);
    EXPECT_EQ(FDNReverb::designDelays(17, 5u, 48000.0), zeros);
    EXPECT_EQ(FDNReverb::designDelays(8, 5u, 0.0), zeros);
    EXPECT_EQ(FDNReverb::designDelays(8, 5u, -48000.0), zeros);
    EXPECT_EQ(FDNReverb::designDelays(8, 5u, kNaN), zeros);
    EXPECT_EQ(FDNReverb::designDelays(8, 5u, kInf), zeros);
}

TEST(FDNReverb, lineLengthsAreIncreasingCoprimeWithinTheRangeAndSeeded)
{
    for (double fs : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (std::size_t n = 1; n <= 16; ++n)
            for (std::uint32_t seed = 0; seed < 60; ++seed)
            {
                // Seeds are spread across the 32-bit range by a multiply that wraps.
                const std::uint32_t s = seed * 0x9E3779B9u;
                const auto d = FDNReverb::designDelays(n, s, fs);
                // The design depends only on count, seed and rate: a second call gives the same
                // lengths.
                ASSERT_EQ(d, FDNReverb::designDelays(n, s, fs));
                for (std::size_t i = 0; i < n; ++i)
                {
                    // At 48 kHz the bounds are 1008 - 16 = 992 and 2832 + 16 = 2848 samples.
                    ASSERT_GE(static_cast<double>(d[i]), 0.021 * fs - 16.0) << fs << " " << n << " " << s;
                    ASSERT_LE(static_cast<double>(d[i]), 0.059 * fs + 16.0) << fs << " " << n << " " << s;
                    if (i > 0)
                        ASSERT_GT(d[i], d[i - 1]);
                    // Every pair of line lengths must be coprime.
                    for (std::size_t k = 0; k < i; ++k)
                        ASSERT_EQ(std::gcd(d[i], d[k]), 1u) << d[i] << " and " << d[k];
                }
                for (std::size_t i = n; i < 16; ++i)
                    ASSERT_EQ(d[i], 0u);
            }
    // Changing the seed or the rate alone changes the 12-line design.
    EXPECT_NE(FDNReverb::designDelays(12, 1u, 48000.0), FDNReverb::designDelays(12, 2u, 48000.0));
    EXPECT_NE(FDNReverb::designDelays(12, 1u, 48000.0), FDNReverb::designDelays(12, 1u, 44100.0));
}

TEST(FDNReverb, supportsEightTwelveAndSixteenLines)
{
    // Only 8, 12 and 16 lines are supported, whatever the matrix kind, including the out-of-range
    // value 9.
    for (std::uint64_t n : { 0u, 1u, 4u, 8u, 10u, 12u, 16u, 17u })
        for (MatrixKind kind : { MatrixKind::householder, MatrixKind::hadamard, static_cast<MatrixKind>(9) })
            EXPECT_EQ(FDNReverb::supports(candidateOf(n, kind)), n == 8 || n == 12 || n == 16) << n;
}

TEST(FDNReverb, prepareThrowsItsTwoMessagesInOrderAndChangesNothing)
{
    FDNReverb fdn;
    // A valid earlier design that the failed calls below must leave alone.
    fdn.prepare(44100.0, candidateOf(12, MatrixKind::householder), 3u);
    const auto delaysBefore = fdn.delays;
    const auto bytesBefore = fdn.delayMemoryBytes();

    // The candidate is checked before the rate: 10 lines at rate 0 report the candidate, while 8
    // lines at rate 0 report the rate.
    EXPECT_EQ(prepareMessage(fdn, 0.0, candidateOf(10)), "unsupported FDN candidate");
    EXPECT_EQ(prepareMessage(fdn, 48000.0, candidateOf(6)), "unsupported FDN candidate");
    EXPECT_EQ(prepareMessage(fdn, 0.0, candidateOf(8)), "FDN sample rate must be positive");
    EXPECT_EQ(prepareMessage(fdn, -1.0, candidateOf(16)), "FDN sample rate must be positive");
    EXPECT_EQ(prepareMessage(fdn, kNaN, candidateOf(8)), "FDN sample rate must be positive");
    EXPECT_EQ(prepareMessage(fdn, kInf, candidateOf(8)), "FDN sample rate must be positive");

    // After the failures the network keeps its 12 Householder lines, its 44100 Hz rate, its delays
    // and its memory, and a valid prepare still works.
    EXPECT_EQ(fdn.lineCount, 12u);
    EXPECT_EQ(fdn.sampleRate, 44100.0);
    EXPECT_EQ(fdn.candidate.matrix, MatrixKind::householder);
    EXPECT_EQ(fdn.delays, delaysBefore);
    EXPECT_EQ(fdn.delayMemoryBytes(), bytesBefore);
    EXPECT_EQ(prepareMessage(fdn, 48000.0, candidateOf(16, MatrixKind::hadamard, MotionKind::delay)), "no exception");
}

TEST(FDNReverb, anUnpreparedNetworkWritesSilence)
{
    // The default candidate asks for 12 Hadamard lines with fixed motion, but lineCount stays 0
    // until prepare, with no loop gain or memory.
    FDNReverb fdn;
    EXPECT_EQ(fdn.lineCount, 0u);
    EXPECT_EQ(fdn.maxLoopGain(), 0.0);
    EXPECT_EQ(fdn.delayMemoryBytes(), 0u);
    EXPECT_EQ(fdn.candidate.lineCount, 12u);
    EXPECT_EQ(fdn.candidate.matrix, MatrixKind::hadamard);
    EXPECT_EQ(fdn.candidate.motion, MotionKind::fixed);

    // Outputs are filled with 9 so the checks see that both paths write zeros rather than leave
    // the buffers alone.
    std::vector<double> in(64, 1.0), l(64, 9.0), r(64, 9.0);
    const double* ins[2] = { in.data(), in.data() };
    double* outs[2] = { l.data(), r.data() };
    fdn.process(ins, outs, 64);
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](double v) { return v == 0.0; }));
    std::fill(l.begin(), l.end(), 9.0);
    std::fill(r.begin(), r.end(), 9.0);
    // Only the first line pointer is set; the rest are null.
    const double* lineIns[16] = { in.data() };
    fdn.processLines(lineIns, outs, 64);
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](double v) { return v == 0.0; }));
}

TEST(FDNReverb, buffersArePowersOfTwoHoldingEachLineAndNoMore)
{
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
    {
        FDNReverb fdn;
        fdn.prepare(48000.0, candidateOf(16, MatrixKind::hadamard, motion), 77u);
        std::size_t bytes = 0;
        for (std::size_t j = 0; j < 16; ++j)
        {
            const auto size = fdn.lines[j].size();
            EXPECT_EQ(size & (size - 1), 0u);
            EXPECT_EQ(fdn.masks[j], size - 1);
            EXPECT_LE(size, 4096u) << "every line fits 4096 samples at 48 kHz";
            // Fixed and matrix motion need delay + 1 slots, delay motion delay + 2 + 3; the
            // longest 48 kHz line, 2767 + 1 = 2768, gets 4096, since 2048 is too small.
            const std::uint64_t needed = motion == MotionKind::delay ? fdn.delays[j] + 2 + 3 : fdn.delays[j] + 1;
            EXPECT_GE(size, needed);
            EXPECT_LT(size / 2, needed) << "the least power of two";
            bytes += size * sizeof(double);
        }
        EXPECT_EQ(fdn.delayMemoryBytes(), bytes);
    }

    // Preparing again with fewer lines releases the others.
    FDNReverb fdn;
    fdn.prepare(48000.0, candidateOf(16), 1u);
    fdn.prepare(48000.0, candidateOf(8), 1u);
    for (std::size_t j = 8; j < 16; ++j)
    {
        EXPECT_EQ(fdn.lines[j].capacity(), 0u);
        EXPECT_EQ(fdn.masks[j], 0u);
    }
}

TEST(FDNReverb, weightsAreHadamardRowsOneToFour)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        FDNReverb fdn;
        fdn.prepare(48000.0, candidateOf(n, MatrixKind::householder), 2u);
        FeedbackMatrix h;
        ASSERT_TRUE(h.configure(MatrixKind::hadamard, n));
        for (std::size_t k = 0; k < 16; ++k)
        {
            // Input and output weights are rows 1 to 4 of the Hadamard matrix of the same size,
            // even with Householder feedback, and 0 past the line count.
            EXPECT_EQ(fdn.inputL[k], k < n ? h.coefficient(1, k) : 0.0);
            EXPECT_EQ(fdn.inputR[k], k < n ? h.coefficient(2, k) : 0.0);
            EXPECT_EQ(fdn.outputL[k], k < n ? h.coefficient(3, k) : 0.0);
            EXPECT_EQ(fdn.outputR[k], k < n ? h.coefficient(4, k) : 0.0);
        }
    }
}

TEST(FDNReverb, anImpulseFirstArrivesAfterTheShortestLine)
{
    FDNReverb fdn;
    fdn.prepare(48000.0, candidateOf(8), 0u);
    const auto ir = impulseResponse(fdn, 1200);
    // Lengths rise with the line index, so nothing can reach the output before the 1088-sample
    // line.
    for (std::size_t i = 0; i < 1088; ++i)
        ASSERT_EQ(ir[i], 0.0) << i;
    // outputL[0] * inputL[0] = (1/sqrt 8)^2, before any loss acts.
    EXPECT_NEAR(ir[1088], 0.125, 1e-15);
}

TEST(FDNReverb, outputsTapTheLinesBeforeTheGainThatActsOnTheLoop)
{
    // Feed line 0 alone: it comes out once at its length, then again one lap later after its
    // gain and the matrix entry that sends line 0 back into line 0 (0.75 for Householder 8).
    FDNReverb fdn;
    fdn.prepare(48000.0, candidateOf(8, MatrixKind::householder), 0u);
    // With no active filters only the broadband gain acts on the loop, which makes the numbers
    // below exact.
    ASSERT_FALSE(fdn.filtersActive);
    const std::size_t n = 2300;
    std::vector<double> line0(n, 0.0), silent(n, 0.0), l(n), r(n);
    line0[0] = 1.0;
    const double* inputs[16];
    for (auto& p : inputs)
        p = silent.data();
    inputs[0] = line0.data();
    double* outs[2] = { l.data(), r.data() };
    fdn.processLines(inputs, outs, n);

    // The loop gain of the 1088-sample line for a 1.2 s decay.
    const double g = DampingDesigner::broadbandGain(1088.0, 48000.0, 1.2);
    EXPECT_EQ(fdn.filters[0].gain, g);
    EXPECT_EQ(l[1088], fdn.outputL[0]);
    EXPECT_EQ(r[1088], fdn.outputR[0]);
    EXPECT_NEAR(l[2176], fdn.outputL[0] * 0.75 * g, 1e-16);
    for (std::size_t i = 1089; i < 2176; ++i)
        ASSERT_EQ(l[i], 0.0) << "the next arrival is 1088 + 1239 = 2327 samples";
}

TEST(FDNReverb, unityRatiosLeaveEveryFilterUnshaped)
{
    FDNReverb fdn;
    // Unity ratios before prepare: the filters are left unshaped and only the broadband gain is
    // set from each line's length.
    fdn.setDecay(3.0, 1.0, 1.0);
    fdn.prepare(48000.0, candidateOf(12), 4u);
    EXPECT_FALSE(fdn.filtersActive);
    for (std::size_t j = 0; j < 12; ++j)
    {
        EXPECT_FALSE(fdn.filters[j].shaped);
        EXPECT_EQ(fdn.filters[j].gain, DampingDesigner::broadbandGain(static_cast<double>(fdn.delays[j]), 48000.0, 3.0));
    }
    // A low ratio of 1.5 switches the filters on without another prepare.
    fdn.setDecayRatios(1.5, 1.0);
    EXPECT_TRUE(fdn.filtersActive);
}

TEST(FDNReverb, decaySettersClampAndSurvivePrepare)
{
    FDNReverb fdn;
    // NaN seconds become the 1.2 s default, the low ratio 10 is clamped to 4 and the high ratio -1
    // to 0.25.
    fdn.setDecay(kNaN, 10.0, -1.0);
    EXPECT_EQ(fdn.decaySeconds, 1.2);
    EXPECT_EQ(fdn.lowRatio, 4.0);
    EXPECT_EQ(fdn.highRatio, 0.25);
    fdn.setDecaySeconds(100.0);
    EXPECT_EQ(fdn.decaySeconds, 20.0);
    // A NaN ratio becomes 1.0, not a bound.
    fdn.setDecayRatios(kNaN, 2.0);
    EXPECT_EQ(fdn.lowRatio, 1.0);
    EXPECT_EQ(fdn.highRatio, 2.0);

    // Settings made before prepare survive it: the filters are designed from the 20 s decay and
    // ratios 1 and 2.
    fdn.prepare(48000.0, candidateOf(8), 9u);
    EXPECT_EQ(fdn.decaySeconds, 20.0);
    const auto bands = DampingDesigner::bandDecay(20.0, 1.0, 2.0);
    for (std::size_t j = 0; j < 8; ++j)
    {
        const auto expected = DampingDesigner::designLineFilter(static_cast<double>(fdn.delays[j]), 48000.0, bands);
        EXPECT_EQ(fdn.filters[j].gain, expected.gain);
        EXPECT_EQ(fdn.filters[j].high.b0, expected.high.b0);
    }
    // maxLoopGain is the largest peak gain over the prepared lines.
    EXPECT_EQ(fdn.maxLoopGain(), std::max_element(fdn.filters.begin(), fdn.filters.begin() + 8,
                                                  [](const auto& a, const auto& b) { return a.peakGain < b.peakGain; })->peakGain);

    // The three-value setter and the two partial ones design the same filters.
    FDNReverb other;
    // Decay seconds and ratios set in two calls after prepare give the same designs as one
    // setDecay before it.
    other.prepare(48000.0, candidateOf(8), 9u);
    other.setDecaySeconds(20.0);
    other.setDecayRatios(1.0, 2.0);
    for (std::size_t j = 0; j < 8; ++j)
        EXPECT_EQ(other.filters[j].lowShelf.b1, fdn.filters[j].lowShelf.b1);
}

TEST(FDNReverb, motionAmountIsClampedAndNonFiniteGivesZero)
{
    FDNReverb fdn;
    const struct { double in, out; } cases[] = { { kNaN, 0.0 }, { -1.0, 0.0 }, { 2.0, 1.0 }, { kInf, 0.0 }, { 0.3, 0.3 } };
    for (const auto& c : cases)
    {
        // The amount is set to 0.7 first, so a rejected value that kept the old amount would fail.
        fdn.setMotion(0.7);
        fdn.setMotion(c.in);
        EXPECT_EQ(fdn.motionAmount, c.out) << c.in;
    }
}

TEST(FDNReverb, motionChangesTheOutputOnlyWhenItsKindAndAmountAskForIt)
{
    const auto input = noise(20000, 3u);
    const std::vector<double> silence(input.size(), 0.0);
    auto render = [&](MotionKind motion, double amount) {
        FDNReverb fdn;
        fdn.setDecay(1.5, 1.3, 0.7);
        fdn.setMotion(amount);
        fdn.prepare(48000.0, candidateOf(12, MatrixKind::hadamard, motion), 11u);
        return run(fdn, input, silence).left;
    };
    // Fixed lines ignore the amount, and at amount 0 delay and matrix motion fall back to the
    // plain loop bit for bit; at amount 1 both must change the output.
    const auto still = render(MotionKind::fixed, 0.0);
    EXPECT_TRUE(bitIdentical(render(MotionKind::fixed, 1.0), still));
    EXPECT_TRUE(bitIdentical(render(MotionKind::delay, 0.0), still));
    EXPECT_TRUE(bitIdentical(render(MotionKind::matrix, 0.0), still));
    EXPECT_FALSE(bitIdentical(render(MotionKind::delay, 1.0), still));
    EXPECT_FALSE(bitIdentical(render(MotionKind::matrix, 1.0), still));
}

TEST(FDNReverb, processingMatchesAPlainOneLineAtATimeLoopBitForBit)
{
    // The network's loops run per coefficient across lines so they vectorise; that must not
    // change a single bit against the plain per-line recurrence.
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
        for (std::uint64_t n : { 8u, 12u, 16u })
            for (MatrixKind kind : { MatrixKind::householder, MatrixKind::hadamard })
            {
                FDNReverb fdn;
                // Shaped ratios, so the filter path is covered.
                fdn.setDecay(0.8, 1.7, 0.4);
                fdn.setMotion(0.9);
                fdn.prepare(48000.0, candidateOf(n, kind, motion), 21u);
                ASSERT_TRUE(fdn.filtersActive);
                // Built after prepare, so it copies the prepared lines and motion state.
                ReferenceNetwork reference(fdn);

                const auto left = noise(6000, 1u);
                const auto right = noise(6000, 2u);
                const auto out = run(fdn, left, right);
                // The reference steps run inside a flush-denormals scope while the bits are
                // compared.
                const cvl::dsp::ScopedFlushDenormals sameMode;
                for (std::size_t i = 0; i < left.size(); ++i)
                {
                    double l = 0.0, r = 0.0;
                    reference.step(left[i], right[i], l, r);
                    ASSERT_EQ(std::memcmp(&l, &out.left[i], sizeof(double)), 0) << i << " " << toString(motion) << " " << n;
                    ASSERT_EQ(std::memcmp(&r, &out.right[i], sizeof(double)), 0) << i;
                }
            }
}

TEST(FDNReverb, everyBlockSizeAndSettingChangeKeepsThePerSampleBits)
{
    // The network runs its loop over stretches of samples with the lines side by side; however
    // the host cuts the blocks, and whatever changes between them, each output sample must be
    // the per-sample loop's to the bit. Decay changes switch the filters off (unit ratios) and
    // back on, which clears their states; the motion amount comes and goes.
    const std::size_t blocks[] = { 1, 7, 511, 512, 1500, 4096, 3, 256, 257, 1023 };
    const std::size_t total = 13000;
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
        for (std::uint64_t n : { 8u, 12u, 16u })
            for (MatrixKind kind : { MatrixKind::householder, MatrixKind::hadamard })
            {
                FDNReverb fdn;
                fdn.setDecay(0.8, 1.7, 0.4);
                fdn.setMotion(0.9);
                fdn.prepare(48000.0, candidateOf(n, kind, motion), 21u + static_cast<std::uint32_t>(n));
                ReferenceNetwork reference(fdn);
                const auto left = noise(total, 1u);
                const auto right = noise(total, 2u);
                std::vector<double> outL(total), outR(total);

                std::size_t at = 0;
                for (std::size_t b = 0; at < total; ++b)
                {
                    // Before blocks 1 to 4 of every five a setting changes; block 0 changes
                    // nothing. Case 3 alternates: block 3 sets motion 0.4, block 8 sets 0, block
                    // 13 sets 0.4 again.
                    switch (b % 5)
                    {
                        case 1: fdn.setDecay(3.0, 1.0, 1.0); break; // unshaped: the filters stop
                        case 2: fdn.setDecay(0.3, 0.5, 2.5); break; // shaped again: states cleared
                        case 3: fdn.setMotion(b % 2 == 0 ? 0.0 : 0.4); break;
                        case 4: fdn.setMotion(1.0); break;
                        default: break;
                    }
                    // Block sizes cycle through the list, and the last block is trimmed to what
                    // remains.
                    const std::size_t count = std::min(blocks[b % std::size(blocks)], total - at);
                    const double* in[2] = { left.data() + at, right.data() + at };
                    double* out[2] = { outL.data() + at, outR.data() + at };
                    fdn.process(in, out, count);

                    // Each block is checked right after it is processed, so the reference sees the
                    // settings at the same sample the network did.
                    const cvl::dsp::ScopedFlushDenormals sameMode;
                    for (std::size_t i = at; i < at + count; ++i)
                    {
                        double l = 0.0, r = 0.0;
                        reference.step(left[i], right[i], l, r);
                        ASSERT_TRUE(sameBits(l, outL[i]) && sameBits(r, outR[i]))
                            << "sample " << i << " block " << b << " " << toString(motion) << " " << n << " "
                            << toString(kind);
                    }
                    at += count;
                }
            }
}

TEST(FDNReverb, thePerLinePathKeepsThePerSampleBitsAtEveryRateAndBlockSize)
{
    // Per-line inputs (with non-finite samples), and rates down to a few hundred hertz where
    // the lines are a handful of samples long and the loop runs almost sample by sample.
    for (double rate : { 48000.0, 8000.0, 300.0 })
        for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
            for (std::uint64_t n : { 8u, 12u, 16u })
            {
                FDNReverb fdn;
                fdn.setDecay(1.1, 1.4, 0.6);
                fdn.setMotion(1.0);
                // At 300 Hz the lines are at most a few dozen samples long, shorter than the
                // 1500-sample blocks.
                fdn.prepare(rate, candidateOf(n, MatrixKind::hadamard, motion), 5u);
                ReferenceNetwork reference(fdn);
                const std::size_t total = 6000;
                std::vector<std::vector<double>> inputs;
                for (std::size_t j = 0; j < n; ++j)
                    inputs.push_back(noise(total, static_cast<std::uint32_t>(40 + j)));
                inputs[1][100] = kNaN;
                inputs[2][2500] = kInf;
                std::vector<double> outL(total), outR(total);
                std::size_t at = 0;
                for (std::size_t b = 0; at < total; ++b)
                {
                    // Blocks alternate between 1500 and 7 samples.
                    const std::size_t count = std::min<std::size_t>(b % 2 == 0 ? 1500 : 7, total - at);
                    // Pointers past the line count stay null.
                    const double* lineIns[16] {};
                    for (std::size_t j = 0; j < n; ++j)
                        lineIns[j] = inputs[j].data() + at;
                    double* out[2] = { outL.data() + at, outR.data() + at };
                    fdn.processLines(lineIns, out, count);
                    at += count;
                }
                // The reference runs after all processing; it only reads the network, and the
                // settings do not change here.
                const cvl::dsp::ScopedFlushDenormals sameMode;
                for (std::size_t i = 0; i < total; ++i)
                {
                    double lineIn[16];
                    for (std::size_t j = 0; j < n; ++j)
                        lineIn[j] = inputs[j][i];
                    double l = 0.0, r = 0.0;
                    // The stereo inputs are ignored when per-line inputs are given.
                    reference.step(0.0, 0.0, l, r, lineIn);
                    ASSERT_TRUE(sameBits(l, outL[i]) && sameBits(r, outR[i]))
                        << "sample " << i << " rate " << rate << " " << toString(motion) << " " << n;
                }
            }
}

TEST(FDNReverb, readLoopIsOneSampleOfTheProcessedLoop)
{
    // Driving the loop a sample at a time through readLoop, writing back by hand, must give
    // what processLines gives.
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
    {
        FDNReverb byHand, processed;
        // Both networks get the same settings and seed, so their loops start equal.
        for (FDNReverb* f : { &byHand, &processed })
        {
            f->setDecay(0.9, 1.6, 0.5);
            f->setMotion(0.7);
            f->prepare(48000.0, candidateOf(12, MatrixKind::hadamard, motion), 9u);
        }
        const std::size_t total = 4000;
        const auto in = noise(total, 17u);
        const double* lineIns[16];
        for (auto& p : lineIns)
            p = in.data();
        std::vector<double> outL(total), outR(total);
        double* out[2] = { outL.data(), outR.data() };
        // Every line receives the same input sample.
        processed.processLines(lineIns, out, total);

        const cvl::dsp::ScopedFlushDenormals sameMode;
        for (std::size_t i = 0; i < total; ++i)
        {
            std::array<double, 16> feedback {};
            double l = 0.0, r = 0.0;
            // readLoop yields this sample's outputs and per-line feedback without writing; the
            // caller writes each line at writeIndex and advances it, as processLines does.
            byHand.readLoop(feedback, l, r);
            for (std::size_t j = 0; j < 12; ++j)
                byHand.lines[j][byHand.writeIndex & byHand.masks[j]] = in[i] + feedback[j];
            ++byHand.writeIndex;
            ASSERT_TRUE(sameBits(l, outL[i]) && sameBits(r, outR[i])) << i << " " << toString(motion);
        }
    }
}

TEST(FDNReverb, floatProcessingIsTheDoublePathRounded)
{
    const auto left = noise(5000, 8u);
    const auto right = noise(5000, 9u);
    FDNReverb a, b;
    for (FDNReverb* f : { &a, &b })
    {
        f->setDecay(2.0, 1.2, 0.6);
        f->prepare(44100.0, candidateOf(16), 5u);
    }
    // The input is rounded to float first, so both paths see the same values.
    std::vector<float> lf(left.begin(), left.end()), rf(right.begin(), right.end());
    std::vector<double> ld(lf.begin(), lf.end()), rd(rf.begin(), rf.end());
    const auto expected = run(a, ld, rd);
    std::vector<float> ol(5000), orr(5000);
    const float* in[2] = { lf.data(), rf.data() };
    float* out[2] = { ol.data(), orr.data() };
    b.process(in, out, 5000);
    for (std::size_t i = 0; i < 5000; ++i)
    {
        // Each float output must be the double result rounded to float.
        ASSERT_EQ(ol[i], static_cast<float>(expected.left[i])) << i;
        ASSERT_EQ(orr[i], static_cast<float>(expected.right[i])) << i;
    }
}

TEST(FDNReverb, nonFiniteInputIsProcessedAsZero)
{
    auto clean = noise(8000, 4u);
    auto dirty = clean;
    const std::vector<double> silence(clean.size(), 0.0);
    // Even positions get NaN and odd ones negative infinity; the clean signal has 0 at the same
    // positions.
    for (std::size_t i : { 10u, 500u, 2000u, 4321u })
    {
        clean[i] = 0.0;
        dirty[i] = i % 2 == 0 ? kNaN : -kInf;
    }
    auto render = [&](const std::vector<double>& in, MotionKind motion) {
        FDNReverb fdn;
        fdn.setDecay(1.0, 1.5, 0.5);
        fdn.setMotion(0.5);
        fdn.prepare(48000.0, candidateOf(12, MatrixKind::householder, motion), 6u);
        // Both channels get the same input.
        return run(fdn, in, in);
    };
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay })
    {
        const auto expected = render(clean, motion);
        const auto got = render(dirty, motion);
        EXPECT_TRUE(bitIdentical(got.left, expected.left));
        EXPECT_TRUE(bitIdentical(got.right, expected.right));
        // The dirty output must be finite throughout.
        EXPECT_TRUE(std::isfinite(cvl::test::peakAbs(got.left)));
    }

    // The per-line path replaces non-finite line inputs too.
    FDNReverb a, b;
    // Two identical networks, fed per line with the clean and the dirty signals.
    a.prepare(48000.0, candidateOf(8), 1u);
    b.prepare(48000.0, candidateOf(8), 1u);
    const double* cleanLines[16];
    const double* dirtyLines[16];
    for (std::size_t j = 0; j < 8; ++j)
    {
        cleanLines[j] = clean.data();
        dirtyLines[j] = dirty.data();
    }
    std::vector<double> l1(8000), r1(8000), l2(8000), r2(8000);
    double* o1[2] = { l1.data(), r1.data() };
    double* o2[2] = { l2.data(), r2.data() };
    a.processLines(cleanLines, o1, 8000);
    b.processLines(dirtyLines, o2, 8000);
    EXPECT_TRUE(bitIdentical(l1, l2));
    EXPECT_TRUE(bitIdentical(r1, r2));
}

TEST(FDNReverb, resetReproducesAFreshNetworkExactly)
{
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
    {
        auto make = [&](FDNReverb& f) {
            f.setDecay(2.5, 0.7, 1.8);
            f.setMotion(0.8);
            f.prepare(48000.0, candidateOf(16, MatrixKind::hadamard, motion), 12u);
        };
        FDNReverb used, fresh;
        make(used);
        make(fresh);
        const auto a = noise(7000, 1u);
        const auto b = noise(7000, 2u);
        // Dirties the lines, filter states and motion state before the reset.
        run(used, a, b);
        {
            cvl::test::AllocationCounter counter;
            // reset must allocate nothing.
            used.reset();
            EXPECT_EQ(counter.allocations(), 0u);
        }
        // The inputs are swapped, so the output depends on the state the reset left.
        const auto again = run(used, b, a);
        const auto expected = run(fresh, b, a);
        EXPECT_TRUE(bitIdentical(again.left, expected.left)) << toString(motion);
        EXPECT_TRUE(bitIdentical(again.right, expected.right)) << toString(motion);
    }
}

TEST(FDNReverb, processingAndSettersAllocateNothing)
{
    for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
    {
        FDNReverb fdn;
        fdn.setMotion(0.5);
        fdn.prepare(48000.0, candidateOf(12, MatrixKind::hadamard, motion), 3u);
        const auto in = noise(512, 3u);
        std::vector<double> l(512), r(512);
        std::vector<float> fin(512, 0.25f), fl(512), fr(512);
        const double* ins[2] = { in.data(), in.data() };
        const float* fins[2] = { fin.data(), fin.data() };
        double* outs[2] = { l.data(), r.data() };
        float* fouts[2] = { fl.data(), fr.data() };
        const double* lineIns[16];
        for (auto& p : lineIns)
            p = in.data();

        // Counted only after prepare, which allocates the buffers.
        cvl::test::AllocationCounter counter;
        for (int block = 0; block < 20; ++block)
        {
            // Every block changes the decay and motion, so filters are redesigned between blocks
            // while counting.
            fdn.setDecay(0.5 + 0.1 * block, 1.0 + 0.05 * block, 0.9 - 0.02 * block);
            fdn.setDecaySeconds(1.0 + block);
            fdn.setDecayRatios(1.1, 2.0);
            fdn.setMotion(0.05 * block);
            fdn.process(ins, outs, 512);
            fdn.process(fins, fouts, 512);
            fdn.processLines(lineIns, outs, 512);
            std::array<double, 16> feedback {};
            fdn.readLoop(feedback, l[0], r[0]);
        }
        // reset is counted too; the network must neither allocate nor free.
        fdn.reset();
        EXPECT_EQ(counter.allocations(), 0u) << toString(motion);
        EXPECT_EQ(counter.deallocations(), 0u);
    }
}

TEST(FDNReverb, measuredBandDecaysMatchTheDesignForEveryLineCount)
{
    // Render impulse responses offline and measure each band's decay like a room acoustician:
    // octave band-pass at the designer's probe frequencies, Schroeder backward integration,
    // line fit from -5 to -35 dB.
    //
    // Tolerance 6 %: (1) the loop filter meets the band decay exactly only at the probe, and
    // across an octave its designed decay varies (most at 8 kHz with a longer high band, where
    // the peak rolls off towards the band's upper edge: 3.55 to 4.0 s for a 4 s target), and
    // the energy-weighted fit leans towards the slower parts; (2) one response holds only a
    // few dozen modes per low octave, whose beating moves the fitted slope by a few percent,
    // so the band energies of four seeds are averaged first (scatter then about 2 %).
    // A network whose loop filters did nothing would miss the low or high band by 20 % or more.
    const double fs = 48000.0;
    const struct { double rt60, low, high; } settings[] = { { 1.0, 1.5, 0.5 }, { 2.5, 0.8, 1.6 } };
    const double centres[3] = { 125.0, 1000.0, 8000.0 };
    for (const auto& s : settings)
        for (std::uint64_t n : { 8u, 12u, 16u })
        {
            const auto bands = DampingDesigner::bandDecay(s.rt60, s.low, s.high);
            const double designed[3] = { bands.low, bands.mid, bands.high };
            // Longest band decay times 1.5, plus 0.1 s: a 1.5 s band gives 2.35 s, 112800 samples
            // at 48 kHz.
            const auto length = static_cast<std::size_t>(fs * (1.5 * std::max({ bands.low, bands.mid, bands.high }) + 0.1));
            std::vector<std::vector<double>> bandEnergy(3, std::vector<double>(length, 0.0));
            // Band energies of four seeds are summed sample by sample before any fitting.
            for (std::uint32_t seed = 0; seed < 4; ++seed)
            {
                FDNReverb fdn;
                fdn.setDecay(s.rt60, s.low, s.high);
                fdn.prepare(fs, candidateOf(n), 1000u + seed);
                const auto ir = impulseResponse(fdn, length);
                ASSERT_TRUE(std::isfinite(cvl::test::peakAbs(ir)));
                for (int b = 0; b < 3; ++b)
                {
                    const auto x = cvl::test::octaveBand(ir, centres[b], fs);
                    for (std::size_t i = 0; i < length; ++i)
                        bandEnergy[b][i] += x[i] * x[i];
                }
            }
            for (int b = 0; b < 3; ++b)
            {
                std::vector<double> rms(length);
                // The square root of the summed energy gives the amplitude the Schroeder integral
                // is taken over.
                std::transform(bandEnergy[b].begin(), bandEnergy[b].end(), rms.begin(), [](double e) { return std::sqrt(e); });
                const auto fit = cvl::test::fitDecay(cvl::test::schroederDb(rms), fs);
                ASSERT_TRUE(fit.valid);
                // The measured decay must be within 6 % of the designed band decay.
                EXPECT_NEAR(fit.rt60Seconds / designed[b], 1.0, 0.06)
                    << n << " lines, rt60 " << s.rt60 << ", band " << centres[b] << " Hz: measured " << fit.rt60Seconds
                    << " s, designed " << designed[b] << " s";
            }
        }
}

TEST(FDNReverb, modulationKeepsTheDecayTime)
{
    // Rotations and allpass-interpolated reads are lossless, so the broadband decay stays.
    const double fs = 48000.0;
    for (MotionKind motion : { MotionKind::delay, MotionKind::matrix })
    {
        FDNReverb fdn;
        // Unity ratios, so the broadband decay is the full 1.5 s target.
        fdn.setDecay(1.5, 1.0, 1.0);
        fdn.setMotion(1.0);
        fdn.prepare(fs, candidateOf(12, MatrixKind::householder, motion), 8u);
        // 2.4 s of response, more than the 1.5 s decay.
        const auto ir = impulseResponse(fdn, static_cast<std::size_t>(fs * 2.4));
        const auto fit = cvl::test::fitDecay(cvl::test::schroederDb(ir), fs);
        ASSERT_TRUE(fit.valid);
        // The same 6 % tolerance as the band measurement.
        EXPECT_NEAR(fit.rt60Seconds, 1.5, 0.06 * 1.5) << toString(motion);
    }
}

TEST(FDNReverb, theTailStaysFiniteBoundedAndDecayingAtEverySettingExtreme)
{
    const struct { double rt60, low, high; } settings[] = {
        { 20.0, 1.0, 1.0 },  { 20.0, 4.0, 4.0 },   { 20.0, 0.25, 4.0 }, { 20.0, 4.0, 0.25 }, { 5.0, 4.0, 4.0 },
        { 0.15, 4.0, 4.0 },  { 0.15, 0.25, 0.25 }, { 1e9, -1.0, kNaN }, { 0.4, 4.0, 0.25 },
    };
    const std::uint32_t seeds[] = { 0u, 0x4352564Cu, 0xDEADBEEFu };
    // 16 kHz is included because its peaking fits are the ill-conditioned ones.
    for (double fs : { 16000.0, 48000.0 })
        for (const auto& s : settings)
            for (std::uint64_t n : { 8u, 12u, 16u })
                for (MotionKind motion : { MotionKind::fixed, MotionKind::delay, MotionKind::matrix })
                {
                    // The seed is chosen by line count and motion kind so the combinations spread
                    // over three seeds; the odd seed in the list selects Householder and the two
                    // even ones Hadamard.
                    const std::uint32_t seed = seeds[(n + static_cast<std::uint64_t>(motion)) % 3];
                    FDNReverb fdn;
                    fdn.setDecay(s.rt60, s.low, s.high);
                    fdn.setMotion(1.0);
                    fdn.prepare(fs, candidateOf(n, seed % 2 ? MatrixKind::householder : MatrixKind::hadamard, motion), seed);

                    // A 0.05 s burst followed by four 0.2 s windows of silence.
                    const auto burstLength = static_cast<std::size_t>(0.05 * fs);
                    const auto window = static_cast<std::size_t>(0.2 * fs);
                    auto input = noise(burstLength + 4 * window, seed);
                    std::fill(input.begin() + static_cast<std::ptrdiff_t>(burstLength), input.end(), 0.0);
                    const auto out = run(fdn, input, input);
                    const double peak = cvl::test::peakAbs(out.left);
                    ASSERT_TRUE(std::isfinite(peak) && std::isfinite(cvl::test::peakAbs(out.right)));
                    // A decaying network keeps a 0.05 s burst of full-scale noise below about 1.6;
                    // a loop that rang up would pass 10, and one that merely held would fail the
                    // decay check below (20 s decays still lose 0.6 dB between the windows).
                    ASSERT_LT(peak, 10.0) << fs << " " << s.rt60 << " " << n;
                    // Left-channel energy in the second window after the burst is compared with
                    // the fourth; the tail must lose energy between them.
                    const double early = cvl::test::energy(out.left, burstLength + window, burstLength + 2 * window);
                    const double late = cvl::test::energy(out.left, burstLength + 3 * window, burstLength + 4 * window);
                    ASSERT_LT(late, early) << fs << " " << s.rt60 << " " << s.low << " " << s.high << " " << n << " "
                                           << toString(motion);
                }
}

TEST(FDNReverb, everyLoopGainStaysBelowOneForManySeedsAndExtremes)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (std::uint32_t seed = 0; seed < 100; ++seed)
            for (std::uint64_t n : { 8u, 12u, 16u })
            {
                FDNReverb fdn;
                // Seeds spread by a wrapping multiply.
                fdn.prepare(fs, candidateOf(n), seed * 2654435761u);
                for (double rt : { 0.15, 20.0 })
                    for (double low : { 0.25, 4.0 })
                        for (double high : { 0.25, 4.0 })
                        {
                            // Changed after prepare; each call redesigns the filters, and
                            // maxLoopGain must then lie strictly between 0 and 1 at every corner
                            // of the ranges.
                            fdn.setDecay(rt, low, high);
                            ASSERT_LT(fdn.maxLoopGain(), 1.0) << fs << " " << seed << " " << n << " " << rt;
                            ASSERT_GT(fdn.maxLoopGain(), 0.0);
                        }
            }
}
