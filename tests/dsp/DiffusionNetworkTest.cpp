/*
 * Tests DiffusionNetwork, which gives each of 1 to 16 lines a cascade of four allpass stages with
 * prime delays designed from a seed and the rate. All stages share one coefficient, 0.65 times the
 * diffusion amount, which glides linearly to new targets. The helpers restate this behaviour
 * independently: referenceDesign rebuilds the delay table from a SplitMix64 stream,
 * allpassReference and SampleBySample give per-sample filters to compare against, and Lines with
 * processInChunks feed block-cut signals. The tests cover the design, prepare's argument checks
 * and buffer layout, the filter maths, the glide, bitwise agreement under any blocking, non-finite
 * input, reset, allocation and the floating-point mode.
 */
#include "dsp/DiffusionNetwork.h"
#include "dsp/ScopedFlushDenormals.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Table = DiffusionNetwork::DelayTable;

// Trial division up to the square root; 0 and 1 are not prime.
bool prime(std::uint64_t v)
{
    if (v < 2)
        return false;
    for (std::uint64_t d = 2; d * d <= v; ++d)
        if (v % d == 0)
            return false;
    return true;
}

/** A plain sequential SplitMix64: the design's draw k is this generator's k-th output. */
struct SplitMix64
{
    std::uint64_t s;
    // Each call advances the state by a fixed step and mixes it, so the k-th call returns draw k
    // of the stream.
    std::uint64_t next()
    {
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

/** The delay design written out independently: draws consumed in order, a set of taken
    primes, and the candidate walk around each target. */
Table referenceDesign(std::uint64_t n, std::uint32_t seed, double fs)
{
    Table out {};
    // The line count and the seed both enter the starting state, so different line counts give
    // different draws even with the same seed.
    SplitMix64 gen { n + (std::uint64_t { seed } << 16) + 0xD100 };
    // The range is whole samples from 1 ms to 10 ms, 48 to 480 at 48 kHz; floorDelay keeps every
    // in-range pick at two samples or more.
    const auto lo = static_cast<std::int64_t>(std::ceil(0.001 * fs));
    const auto hi = static_cast<std::int64_t>(std::floor(0.01 * fs));
    const std::int64_t floorDelay = std::max<std::int64_t>(2, lo);
    std::set<std::int64_t> taken;

    for (std::uint64_t stage = 0; stage < 4; ++stage)
    {
        for (std::uint64_t line = 0; line < n; ++line)
        {
            // The top 53 bits scaled by 2^-52 lie in [0, 2), so u is uniform in [-1, 1).
            const double u = std::ldexp(static_cast<double>(gen.next() >> 11), -52) - 1.0;
            // Slots are numbered stage by stage, and odd stages count lines backwards, so the line
            // with the lowest slot in stage 0 has the highest in stage 1.
            const std::uint64_t slot = stage * n + (stage % 2 == 0 ? line : n - 1 - line);
            // The exponent runs from 0 to 1 over the 4n slots, spacing targets logarithmically
            // from 1 to 10 ms, and u moves each target by up to 0.4 of a slot. For n = 1 at 48
            // kHz, slot 0 with u = 0 gives 10^0.125 * 48, about 64 samples.
            const double t = std::round(std::pow(10.0, (double(slot) + 0.5 + 0.4 * u) / double(4 * n))
                                        * 0.001 * fs);
            // A candidate is usable when it lies in range at or above floorDelay, is prime, and is
            // not yet taken by any line or stage.
            const auto usable = [&](std::int64_t c) { return c >= floorDelay && c <= hi && prime(std::uint64_t(c)) && ! taken.count(c); };

            std::int64_t pick = -1;
            if (hi >= lo)
            {
                const auto c = static_cast<std::int64_t>(std::clamp(t, double(lo), double(hi)));
                // The search moves outward from the clamped target, trying c + m before c - m, so
                // ties go to the longer delay. From 64 it rejects 65, 63, 66 and 62 and takes 67.
                for (std::int64_t m = 0; m <= hi - lo && pick < 0; ++m)
                    pick = usable(c + m) ? c + m : (usable(c - m) ? c - m : -1);
            }
            // If the range holds no free prime, or is empty, the walk continues upward from just
            // above hi to the next prime not taken, never below 2.
            if (pick < 0)
                for (pick = std::max<std::int64_t>(1, hi) + 1; ! prime(std::uint64_t(pick)) || taken.count(pick); ++pick) {}
            // A delay once picked is unavailable to every later line and stage.
            taken.insert(pick);
            out[line][stage] = static_cast<std::uint64_t>(pick);
        }
    }
    return out;
}

// Flattens the first n lines, four stages each, skipping the zero rows of unused lines.
std::vector<std::uint64_t> usedDelays(const Table& t, std::uint64_t n)
{
    std::vector<std::uint64_t> v;
    for (std::uint64_t l = 0; l < n; ++l)
        for (std::uint64_t s = 0; s < 4; ++s)
            v.push_back(t[l][s]);
    return v;
}

/** Line signals for a network, owning their storage. */
struct Lines
{
    // Each line gets its own zeroed buffer. ptrs is filled only here, so a copy's ptrs still
    // address the source's vectors, and the tests read copies through data.
    Lines(std::size_t count, std::size_t samples) : data(count, std::vector<double>(samples, 0.0))
    {
        for (std::size_t i = 0; i < count; ++i)
            ptrs[i] = data[i].data();
    }
    void fillNoise(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (auto& line : data)
            for (double& x : line)
                x = dist(rng);
    }
    std::vector<std::vector<double>> data;
    // Sixteen entries match the network's largest line count; entries past count stay null.
    std::array<double*, 16> ptrs {};
};

/** Runs `lines` through the network in chunks of the given sizes, cycling until done. */
void processInChunks(DiffusionNetwork& net, Lines& lines, std::size_t samples, const std::vector<std::size_t>& chunks)
{
    // The chunk list is cycled and the last chunk is shortened to what is left, so any list covers
    // exactly samples.
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < samples; ++i)
    {
        const std::size_t len = std::min(chunks[i % chunks.size()], samples - pos);
        std::array<double*, 16> at {};
        for (std::size_t l = 0; l < lines.data.size(); ++l)
            at[l] = lines.data[l].data() + pos;
        net.process(at.data(), len);
        pos += len;
    }
}

/** One allpass (z^-D - g) / (1 - g z^-D) as its difference equation y[n] = -g x[n] + x[n-D] + g y[n-D]. */
std::vector<double> allpassReference(const std::vector<double>& x, std::uint64_t d, double g)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        // Before D samples have passed, the delayed terms read as zero, matching buffers that
        // start silent.
        const double xd = n >= d ? x[n - d] : 0.0;
        const double yd = n >= d ? y[n - d] : 0.0;
        y[n] = -g * x[n] + xd + g * yd;
    }
    return y;
}

/** The network written out sample by sample: the coefficient steps once per sample, then every
    line runs its four stages in order on its own buffers (sized like the network's). Its
    coefficient state is copied from the network after each `setDiffusion`. */
class SampleBySample
{
public:
    // Buffers take the network's sizes, so the same masks wrap the same shared write index.
    explicit SampleBySample(const DiffusionNetwork& net) : lines(net.lineCount), delays(net.delays)
    {
        for (std::uint64_t l = 0; l < lines; ++l)
            for (std::uint64_t s = 0; s < 4; ++s)
                buffers[l][s].assign(net.buffers[l][s].size(), 0.0);
        follow(net);
    }

    // Copies the network's coefficient state. The bitwise test calls this after every
    // setDiffusion, so both sides start each block from the same gain, target, step and count.
    void follow(const DiffusionNetwork& net)
    {
        gain = net.gain;
        target = net.targetGain;
        step = net.gainStep;
        remaining = net.rampRemaining;
    }

    void process(double* const* signals, std::size_t samples)
    {
        for (std::size_t k = 0; k < samples; ++k)
        {
            // The step is taken before the sample is filtered. On the last step, gain is set to
            // target itself rather than summed, so rounding in the additions cannot leave it off
            // target.
            if (remaining > 0)
            {
                --remaining;
                gain = remaining > 0 ? gain + step : target;
            }
            for (std::uint64_t l = 0; l < lines; ++l)
            {
                // Non-finite input enters the cascade as zero.
                double x = std::isfinite(signals[l][k]) ? signals[l][k] : 0.0;
                for (std::uint64_t s = 0; s < 4; ++s)
                {
                    auto& b = buffers[l][s];
                    const std::uint64_t mask = b.size() - 1;
                    // Each stage reads the value written D samples ago, stores x + g d, and
                    // outputs d - g v, which feeds the next stage.
                    const double d = b[(w - delays[l][s]) & mask];
                    const double v = x + gain * d;
                    b[w & mask] = v;
                    x = d - gain * v;
                }
                signals[l][k] = x;
            }
            // One write index serves every line and stage, advancing once per sample after all of
            // them.
            ++w;
        }
    }

private:
    std::uint64_t lines;
    Table delays;
    std::vector<double> buffers[16][4];
    double gain = 0.0, target = 0.0, step = 0.0;
    std::uint64_t remaining = 0;
    std::uint64_t w = 0;
};

// Sum of squares, the signal's energy.
double energy(const std::vector<double>& v)
{
    double e = 0.0;
    for (double x : v)
        e += x * x;
    return e;
}
} // namespace

// Covers 6 rates, 4 seeds and 16 line counts, each table compared in full with referenceDesign; a
// second call must return the same table.
TEST(DiffusionNetwork, delaysFollowTheSeededDesignForEveryLineCountSeedAndRate)
{
    for (double fs : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (std::uint32_t seed : { 0u, 1u, 0x4352564Cu, 0xFFFFFFFFu })
            for (std::uint64_t n = 1; n <= 16; ++n)
            {
                const Table expected = referenceDesign(n, seed, fs);
                const Table actual = DiffusionNetwork::designDelays(n, seed, fs);
                ASSERT_EQ(actual, expected) << "fs " << fs << " seed " << seed << " lines " << n;
                EXPECT_EQ(DiffusionNetwork::designDelays(n, seed, fs), actual) << "not repeatable";
            }
}

// At 44.1 kHz and above, the range (48..480 at 48 kHz) holds enough primes for 64 delays. So every
// delay is distinct, prime and within 1..10 ms, and rows past n stay zero.
TEST(DiffusionNetwork, delaysAreDistinctPrimesBetweenOneAndTenMillisecondsWhenTheRangeAllows)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
        for (std::uint32_t seed : { 0u, 7u, 0x4352564Cu, 0xDEADBEEFu })
            for (std::uint64_t n : { 1u, 8u, 12u, 16u })
            {
                const Table t = DiffusionNetwork::designDelays(n, seed, fs);
                const auto v = usedDelays(t, n);
                EXPECT_EQ(std::set<std::uint64_t>(v.begin(), v.end()).size(), v.size());
                for (std::uint64_t d : v)
                {
                    EXPECT_TRUE(prime(d)) << d;
                    EXPECT_GE(d, std::ceil(0.001 * fs));
                    EXPECT_LE(d, std::floor(0.01 * fs));
                }
                for (std::uint64_t l = n; l < 16; ++l)
                    for (std::uint64_t s = 0; s < 4; ++s)
                        EXPECT_EQ(t[l][s], 0u);
            }
    // Changing only the seed must change the table.
    EXPECT_NE(DiffusionNetwork::designDelays(12, 0, 48000.0), DiffusionNetwork::designDelays(12, 1, 48000.0));
}

TEST(DiffusionNetwork, aShortRangeIsFilledFirstAndFurtherDelaysTakeTheNextFreePrimes)
{
    // At 8 kHz the range 8..80 samples holds 18 primes; 8 lines need 32 delays.
    const auto v = usedDelays(DiffusionNetwork::designDelays(8, 0x4352564Cu, 8000.0), 8);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t p = 8; expected.size() < 32; ++p)
        if (prime(p))
            expected.push_back(p);
    // The 18th in-range prime is 79, the last below 80, so the 14 remaining delays come from 83
    // upward.
    EXPECT_EQ(expected[17], 79u);
    // Only the set is compared; which line and stage get each prime is checked by the design test.
    EXPECT_EQ(std::set<std::uint64_t>(v.begin(), v.end()), std::set<std::uint64_t>(expected.begin(), expected.end()));
}

TEST(DiffusionNetwork, aStageNeverDelaysByLessThanTwoSamples)
{
    // Below about 200 Hz there is no prime between 1 and 10 ms at all (or the range is empty):
    // the delays are then the smallest primes.
    for (double fs : { 1.0, 50.0, 100.0, 150.0 })
    {
        // At 100 and 150 Hz the range is the single sample 1, which is below the two-sample floor;
        // at 1 and 50 Hz the range is empty. Both cases fall through to the walk from 2, which
        // yields exactly the 64 smallest primes.
        const auto v = usedDelays(DiffusionNetwork::designDelays(16, 3, fs), 16);
        std::vector<std::uint64_t> primes;
        for (std::uint64_t p = 2; primes.size() < 64; ++p)
            if (prime(p))
                primes.push_back(p);
        EXPECT_EQ(std::set<std::uint64_t>(v.begin(), v.end()), std::set<std::uint64_t>(primes.begin(), primes.end())) << fs;
        EXPECT_GE(*std::min_element(v.begin(), v.end()), 2u);
    }
}

// Zero lines or more than 16, and a rate that is zero, negative or non-finite, give an all-zero
// table.
TEST(DiffusionNetwork, outOfRangeLineCountsAndRatesDesignNothing)
{
    const Table zeros {};
    EXPECT_EQ(DiffusionNetwork::designDelays(0, 5, 48000.0), zeros);
    EXPECT_EQ(DiffusionNetwork::designDelays(17, 5, 48000.0), zeros);
    for (double fs : { 0.0, -48000.0, kNaN, kInf, -kInf })
        EXPECT_EQ(DiffusionNetwork::designDelays(8, 5, fs), zeros) << fs;
}

// The line count is checked before the rate, so a zero rate with zero lines reports the line-count
// message. A failed prepare throws std::invalid_argument and leaves lineCount, delays, masks,
// buffers and writeIndex as they were after the 300 processed samples.
TEST(DiffusionNetwork, prepareRejectsBadArgumentsWithItsMessagesAndChangesNothing)
{
    const std::string lineMessage = "diffusion line count must be 1 to 16";
    const std::string rateMessage = "diffusion sample rate must be positive";
    const struct { double fs; std::uint64_t lines; const std::string& message; } cases[] = {
        { 48000.0, 0, lineMessage }, { 48000.0, 17, lineMessage }, { 0.0, 0, lineMessage },
        { kNaN, 99, lineMessage },   { 0.0, 8, rateMessage },      { -44100.0, 8, rateMessage },
        { kNaN, 8, rateMessage },    { kInf, 8, rateMessage },
    };

    DiffusionNetwork net;
    net.prepare(48000.0, 12, 9);
    net.setDiffusion(0.5, 0);
    Lines lines(12, 300);
    lines.fillNoise(1);
    net.process(lines.ptrs.data(), 300);
    // The copy keeps the state to compare against, buffer contents included.
    const DiffusionNetwork before = net;

    for (const auto& c : cases)
    {
        try
        {
            net.prepare(c.fs, c.lines, 1);
            ADD_FAILURE() << "no throw for " << c.fs << ", " << c.lines;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), c.message) << c.fs << ", " << c.lines;
        }
        EXPECT_EQ(net.lineCount, before.lineCount);
        EXPECT_EQ(net.delays, before.delays);
        EXPECT_EQ(net.masks, before.masks);
        EXPECT_EQ(net.buffers, before.buffers);
        EXPECT_EQ(net.writeIndex, before.writeIndex);
    }
}

TEST(DiffusionNetwork, buffersAreTheLeastPowerOfTwoAboveEachDelayAndUnusedLinesAreReleased)
{
    DiffusionNetwork net;
    net.prepare(48000.0, 16, 4);
    net.setDiffusion(0.8, 1000);
    net.prepare(96000.0, 8, 4);

    std::uint64_t bytes = 0;
    for (std::uint64_t l = 0; l < 16; ++l)
        for (std::uint64_t s = 0; s < 4; ++s)
        {
            const auto& b = net.buffers[l][s];
            if (l < 8)
            {
                // Each buffer holds at least delay + 1 samples and is the least power of two doing
                // so, since half of it would be too small.
                const std::uint64_t need = net.delays[l][s] + 1;
                EXPECT_GE(b.size(), need);
                EXPECT_LT(b.size() / 2, need);
                EXPECT_EQ(b.size() & (b.size() - 1), 0u);
                EXPECT_EQ(net.masks[l][s], b.size() - 1);
                EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](double x) { return x == 0.0; }));
            }
            else
            {
                EXPECT_EQ(b.capacity(), 0u);
                EXPECT_EQ(net.masks[l][s], 0u);
            }
            // delayMemoryBytes counts 8 bytes per buffered sample over all lines and stages.
            bytes += 8 * b.size();
        }
    EXPECT_EQ(net.delayMemoryBytes(), bytes);
    EXPECT_EQ(net.lineCount, 8u);
    EXPECT_EQ(net.delays, DiffusionNetwork::designDelays(8, 4, 96000.0));
    EXPECT_EQ(net.writeIndex, 0u);

    // The coefficient ramp survives a new preparation.
    EXPECT_EQ(net.rampRemaining, 1000u);
    EXPECT_EQ(net.targetGain, 0.65 * 0.8);

    // The shortest delays (2, 3, 5, 7 at a very low rate) still leave room for delay + 1 samples.
    net.prepare(100.0, 1, 0);
    for (std::uint64_t s = 0; s < 4; ++s)
        EXPECT_EQ(net.buffers[0][s].size(), net.delays[0][s] <= 3 ? 4u : 8u) << net.delays[0][s];
}

TEST(DiffusionNetwork, eachLineIsTheCascadeOfFourAllpassesOfItsDelays)
{
    for (double diffusion : { 0.0, 0.3, 0.68, 1.0 })
    {
        DiffusionNetwork net;
        net.prepare(48000.0, 8, 0x4352564Cu);
        net.setDiffusion(diffusion, 0);
        const std::size_t n = 6000;
        Lines lines(8, n);
        lines.fillNoise(11);
        lines.data[3].assign(n, 0.0);
        lines.data[3][0] = 1.0; // an impulse on one line
        const Lines input = lines;
        net.process(lines.ptrs.data(), n);

        const double g = 0.65 * diffusion;
        for (std::uint64_t l = 0; l < 8; ++l)
        {
            std::vector<double> expected = input.data[l];
            for (std::uint64_t s = 0; s < 4; ++s)
                expected = allpassReference(expected, net.delays[l][s], g);
            for (std::size_t k = 0; k < n; ++k)
                ASSERT_NEAR(lines.data[l][k], expected[k], 1e-12) << "line " << l << " sample " << k << " g " << g;
        }

        if (diffusion == 0.0)
        {
            // H(z) = z^-D per stage: the line is a pure delay by the sum of its four delays.
            std::uint64_t total = 0;
            for (std::uint64_t d : net.delays[3])
                total += d;
            for (std::size_t k = 0; k < n; ++k)
                EXPECT_EQ(lines.data[3][k], k == total ? 1.0 : 0.0) << k;
        }
    }
}

// Allpass stages keep energy. 48000 samples of noise followed by 250000 silent samples must leave
// each line with its input energy to within 1e-9, and a last sample under 1e-9 shows the tail has
// died away within the run.
TEST(DiffusionNetwork, everyLineKeepsTheEnergyOfALongWhiteNoiseRun)
{
    const std::size_t noise = 48000, tail = 250000;
    for (double diffusion : { 0.25, 0.68, 1.0 })
    {
        DiffusionNetwork net;
        net.prepare(48000.0, 16, 21);
        net.setDiffusion(diffusion, 0);
        Lines lines(16, noise + tail);
        std::mt19937_64 rng(5);
        std::normal_distribution<double> dist(0.0, 0.5);
        for (auto& line : lines.data)
            for (std::size_t k = 0; k < noise; ++k)
                line[k] = dist(rng);
        std::vector<double> inputEnergy;
        for (const auto& line : lines.data)
            inputEnergy.push_back(energy(line));

        processInChunks(net, lines, noise + tail, { 512 });
        for (std::size_t l = 0; l < 16; ++l)
        {
            EXPECT_NEAR(energy(lines.data[l]) / inputEnergy[l], 1.0, 1e-9) << "line " << l << " diffusion " << diffusion;
            // The tail has died away: all energy is accounted for.
            EXPECT_LT(std::fabs(lines.data[l].back()), 1e-9);
        }
    }
}

// A 100-sample glide from 0.13 to 0.65. After k single samples the gain is 0.13 + 0.52 k / 100
// (0.39 at k = 50), and exactly 0.65 from k = 100 on, with 100 - k samples left.
TEST(DiffusionNetwork, theCoefficientGlidesLinearlyAndLandsExactlyOnItsTarget)
{
    DiffusionNetwork net;
    net.prepare(48000.0, 4, 2);
    net.setDiffusion(0.2, 0);
    EXPECT_EQ(net.gain, 0.65 * 0.2);
    net.setDiffusion(1.0, 100);

    Lines lines(4, 1);
    const double start = 0.65 * 0.2, end = 0.65;
    for (int k = 1; k <= 130; ++k)
    {
        net.process(lines.ptrs.data(), 1);
        if (k < 100)
            EXPECT_NEAR(net.gain, start + (end - start) * k / 100.0, 1e-14) << k;
        else
            EXPECT_EQ(net.gain, end) << k;
        EXPECT_EQ(net.rampRemaining, static_cast<std::uint64_t>(std::max(0, 100 - k)));
    }
}

TEST(DiffusionNetwork, aRepeatedTargetKeepsTheRampAndANewOneRestartsFromTheCurrentCoefficient)
{
    DiffusionNetwork net;
    net.prepare(48000.0, 2, 2);
    net.setDiffusion(1.0, 200);
    Lines lines(2, 50);
    net.process(lines.ptrs.data(), 50);
    const double gainNow = net.gain, stepNow = net.gainStep;

    // A target equal to the running one keeps the count, step and gain, ignoring the new length;
    // 150 of the 200 samples remain.
    net.setDiffusion(1.0, 7);
    EXPECT_EQ(net.rampRemaining, 150u);
    EXPECT_EQ(net.gainStep, stepNow);
    EXPECT_EQ(net.gain, gainNow);

    // A new target restarts from the current gain with step (0.26 - gain) / 40 and lands on 0.26
    // after 40 samples.
    net.setDiffusion(0.4, 40);
    EXPECT_EQ(net.rampRemaining, 40u);
    EXPECT_EQ(net.gain, gainNow);
    EXPECT_DOUBLE_EQ(net.gainStep, (0.26 - gainNow) / 40.0);
    net.process(lines.ptrs.data(), 40);
    EXPECT_EQ(net.gain, 0.65 * 0.4);
    EXPECT_EQ(net.rampRemaining, 0u);

    // A target equal to the coefficient in use applies at once.
    net.setDiffusion(0.4, 90);
    EXPECT_EQ(net.rampRemaining, 0u);
}

// The amount clamps to 0..1 and non-finite amounts give 0. With no ramp, the target and gain both
// take 0.65 times the result at once.
TEST(DiffusionNetwork, amountsAreClampedAndNonFiniteAmountsGiveZero)
{
    const struct { double amount; double expected; } cases[] = {
        { kNaN, 0.0 }, { kInf, 0.0 }, { -kInf, 0.0 }, { -0.5, 0.0 }, { 2.0, 1.0 }, { 0.4, 0.4 }, { 1.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        DiffusionNetwork net;
        net.setDiffusion(0.7, 0);
        net.setDiffusion(c.amount, 0);
        EXPECT_EQ(net.diffusion, c.expected) << c.amount;
        EXPECT_EQ(net.targetGain, 0.65 * c.expected) << c.amount;
        EXPECT_EQ(net.gain, 0.65 * c.expected) << c.amount;
    }
}

// Noise runs through four lines while the coefficient glides over 3000 of 5000 samples, cut into
// 1024-sample blocks so the glide crosses block ends.
TEST(DiffusionNetwork, duringAGlideEachStageFiltersWithTheCoefficientOfThatSample)
{
    const std::size_t n = 5000, ramp = 3000;
    DiffusionNetwork net;
    net.prepare(48000.0, 4, 8);
    net.setDiffusion(0.2, 0);
    net.setDiffusion(0.9, ramp);
    Lines lines(4, n);
    lines.fillNoise(21);
    const Lines input = lines;
    processInChunks(net, lines, n, { 1024 });

    // Coefficient of sample k (from 0): a straight line from 0.13 reaching 0.585 at sample ramp - 1.
    std::vector<double> g(n);
    for (std::size_t k = 0; k < n; ++k)
        g[k] = k + 1 < ramp ? 0.65 * 0.2 + (0.65 * 0.9 - 0.65 * 0.2) * double(k + 1) / double(ramp) : 0.65 * 0.9;

    for (std::uint64_t l = 0; l < 4; ++l)
    {
        // The stage's memory form with a moving coefficient: v[n] = x[n] + g v[n-D], y[n] = v[n-D] - g v[n].
        std::vector<double> x = input.data[l];
        for (std::uint64_t s = 0; s < 4; ++s)
        {
            const std::uint64_t d = net.delays[l][s];
            std::vector<double> v(n), y(n);
            for (std::size_t k = 0; k < n; ++k)
            {
                const double past = k >= d ? v[k - d] : 0.0;
                v[k] = x[k] + g[k] * past;
                y[k] = past - g[k] * v[k];
            }
            x = y;
        }
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_NEAR(lines.data[l][k], x[k], 1e-12) << "line " << l << " sample " << k;
    }
}

TEST(DiffusionNetwork, blockSizeDoesNotChangeTheOutputEvenDuringARamp)
{
    // Every line must see the same coefficient at the same sample, however the block is cut.
    const std::size_t n = 3000;
    auto render = [&](const std::vector<std::size_t>& chunks) {
        DiffusionNetwork net;
        net.prepare(44100.0, 12, 77);
        net.setDiffusion(0.1, 0);
        net.setDiffusion(0.9, 700);
        Lines lines(12, n);
        lines.fillNoise(3);
        processInChunks(net, lines, n, chunks);
        return lines.data;
    };
    // Whole, single-sample and mixed blocks of 7, 64, 699, 2 and 512 samples must give identical
    // doubles.
    const auto whole = render({ n });
    EXPECT_EQ(render({ 1 }), whole);
    EXPECT_EQ(render({ 7, 64, 699, 2, 512 }), whole);
}

TEST(DiffusionNetwork, everyBlockSizeRampAndResetKeepsTheSampleBySampleBits)
{
    // The network runs each stage over runs of samples four at a time; against the plain
    // per-sample cascade every output bit must agree, whatever the block sizes, ramps that start
    // and end inside blocks (or outlast them), non-finite input, rates down to buffers of a few
    // samples and a reset in the middle.
    const std::size_t blocks[] = { 1, 7, 511, 512, 1500, 4096, 3, 257 };
    const std::size_t total = 16000;
    for (const double rate : { 48000.0, 8000.0, 700.0 })
        for (const std::uint64_t n : { 1u, 5u, 8u, 12u, 16u })
        {
            DiffusionNetwork net;
            net.setDiffusion(0.4, 0);
            // The coefficient is set before prepare, and the reference copies the network's state
            // after it; each line count gets its own seed.
            net.prepare(rate, n, 0x4352564Cu + static_cast<std::uint32_t>(n));
            auto reference = std::make_unique<SampleBySample>(net);
            Lines lines(n, total);
            lines.fillNoise(n);
            // One NaN early on the first line and one minus infinity later on the last line put
            // non-finite input inside blocks.
            lines.data[0][123] = kNaN;
            lines.data[n - 1][9000] = -kInf;
            Lines expected = lines;

            std::size_t at = 0;
            for (std::size_t b = 0; at < total; ++b)
            {
                // Each cycle of six blocks runs a schedule of retargets: a 1000-sample glide, an
                // interrupting 5000-sample one, a 3-sample one and an immediate jump. Blocks 0 and
                // 3 of each cycle change nothing.
                switch (b % 6)
                {
                    case 1: net.setDiffusion(0.9, 1000); break;        // ends inside a later block
                    case 2: net.setDiffusion(0.2, 5000); break;        // interrupts, outlasts blocks
                    case 4: net.setDiffusion(1.0, 3); break;           // ends within a few samples
                    case 5: net.setDiffusion(0.68, 0); break;          // at once
                    default: break;
                }
                // The reference takes the coefficient state after each change, so only the
                // filtering is compared.
                reference->follow(net);
                // Block 9 resets the network, and a new reference is built from the reset state.
                if (b == 9)
                {
                    net.reset();
                    reference = std::make_unique<SampleBySample>(net);
                }
                const std::size_t count = std::min(blocks[b % std::size(blocks)], total - at);
                std::array<double*, 16> got {}, want {};
                for (std::uint64_t l = 0; l < n; ++l)
                {
                    got[l] = lines.data[l].data() + at;
                    want[l] = expected.data[l].data() + at;
                }
                net.process(got.data(), count);
                {
                    // The reference runs under the same denormal flushing that process uses;
                    // otherwise tiny values could differ in their bits.
                    const ScopedFlushDenormals sameMode;
                    reference->process(want.data(), count);
                }
                // memcmp compares raw bits, so even a different sign of zero or a last-bit
                // difference fails.
                for (std::uint64_t l = 0; l < n; ++l)
                    ASSERT_EQ(std::memcmp(got[l], want[l], count * sizeof(double)), 0)
                        << "rate " << rate << " lines " << n << " block " << b << " line " << l;
                at += count;
            }
        }
}

TEST(DiffusionNetwork, nonFiniteSamplesAreDiffusedAsZero)
{
    const std::size_t n = 2000;
    auto render = [&](bool poison) {
        DiffusionNetwork net;
        net.prepare(48000.0, 8, 1);
        net.setDiffusion(0.1, 0);
        net.setDiffusion(0.68, 1000); // the block holds both a glide and a steady stretch
        Lines lines(8, n);
        lines.fillNoise(8);
        for (std::size_t l = 0; l < 8; ++l)
            for (std::size_t k : { std::size_t { 0 }, 100 + l, 1500 - l })
                lines.data[l][k] = poison ? (k % 3 == 0 ? kNaN : (k % 3 == 1 ? kInf : -kInf)) : 0.0;
        net.process(lines.ptrs.data(), n);
        return lines.data;
    };
    const auto clean = render(false);
    const auto poisoned = render(true);
    EXPECT_EQ(poisoned, clean);
    for (const auto& line : poisoned)
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](double x) { return std::isfinite(x); }));
}

TEST(DiffusionNetwork, resetJumpsToTheTargetAndSilencesExactly)
{
    const std::size_t n = 4000;
    DiffusionNetwork net;
    net.prepare(48000.0, 12, 3);
    net.setDiffusion(0.9, 0);
    Lines noise(12, n);
    noise.fillNoise(4);
    net.process(noise.ptrs.data(), n);
    net.setDiffusion(0.3, 5000);

    // reset ends the 5000-sample glide at once on 0.195 and clears the buffers, so silence in
    // gives exact zeros out.
    net.reset();
    EXPECT_EQ(net.gain, 0.65 * 0.3);
    EXPECT_EQ(net.rampRemaining, 0u);

    Lines silence(12, n);
    net.process(silence.ptrs.data(), n);
    for (const auto& line : silence.data)
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](double x) { return x == 0.0; }));

    // After reset the network renders exactly what a fresh one does.
    DiffusionNetwork fresh;
    fresh.prepare(48000.0, 12, 3);
    fresh.setDiffusion(0.3, 0);
    // A second reset, now with no glide running, must make the network render exactly as a fresh
    // one prepared the same way.
    net.reset();
    Lines a(12, n), b(12, n);
    a.fillNoise(9);
    b.fillNoise(9);
    net.process(a.ptrs.data(), n);
    fresh.process(b.ptrs.data(), n);
    EXPECT_EQ(a.data, b.data);
}

// Without prepare there is no delay memory, so process leaves the signals alone, yet the write
// index still advances by the block length.
TEST(DiffusionNetwork, anUnpreparedNetworkLeavesTheSignalsAlone)
{
    DiffusionNetwork net;
    net.setDiffusion(1.0, 0);
    Lines lines(4, 64);
    lines.fillNoise(2);
    const auto before = lines.data;
    net.process(lines.ptrs.data(), 64);
    EXPECT_EQ(lines.data, before);
    EXPECT_EQ(net.writeIndex, 64u);
    EXPECT_EQ(net.delayMemoryBytes(), 0u);
}

// Retargeting, a NaN amount, processing and reset after prepare must neither allocate nor free.
TEST(DiffusionNetwork, settingProcessingAndResettingNeverAllocate)
{
    DiffusionNetwork net;
    net.prepare(48000.0, 16, 12);
    Lines lines(16, 512);
    lines.fillNoise(6);

    cvl::test::AllocationCounter counter;
    net.setDiffusion(0.5, 0);
    net.setDiffusion(1.0, 300);
    net.process(lines.ptrs.data(), 512);
    net.setDiffusion(kNaN, 100);
    net.process(lines.ptrs.data(), 512);
    net.reset();
    net.process(lines.ptrs.data(), 512);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.deallocations(), 0u);
}

#if defined(__SSE__) || defined(_M_X64)
TEST(DiffusionNetwork, processingFlushesDenormalsAndRestoresTheCallersMode)
{
    DiffusionNetwork net;
    net.prepare(48000.0, 1, 0);
    net.setDiffusion(0.0, 0);
    Lines lines(1, 2000);
    // 1e-310 is below the smallest normal double, so it is subnormal. With diffusion 0 the line is
    // a pure delay of at most 4 * 480 = 1920 samples at 48 kHz, so an unflushed value would
    // reappear within the 2000 samples.
    lines.data[0][0] = 1e-310; // a denormal: read as zero while denormals are flushed
    const unsigned int mode = _mm_getcsr();
    // The mode bits in this mask are cleared before the call and checked again after it, so
    // process must restore the caller's mode rather than leave its own.
    _mm_setcsr(mode & ~0x8040u);
    net.process(lines.ptrs.data(), 2000);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(mode);
    EXPECT_EQ(after & 0x8040u, 0u);
    EXPECT_TRUE(std::all_of(lines.data[0].begin(), lines.data[0].end(), [](double x) { return x == 0.0; }));
}
#endif
