/*
 * Tests three delay-side blocks. FractionalDelay is a power-of-two ring written by push and read
 * either by integer sampleAt or by fractional taps, whose makeTap result holds a base index and
 * four Lagrange weights. Predelay delays stereo blocks by a clamped time and moves between delays
 * with raised-cosine crossfades, holding at most one waiting change. InputConditioner copies one
 * or two input channels to a stereo pair, replacing non-finite samples and limiting amplitude
 * while counting both. Stereo owns two channels and hands out pointer arrays in the shapes the
 * process calls take.
 */
#include "dsp/Crossfade.h"
#include "dsp/FractionalDelay.h"
#include "dsp/InputConditioner.h"
#include "dsp/Predelay.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Stereo
{
    explicit Stereo(std::size_t n) : left(n, 0.0), right(n, 0.0) {}
    std::vector<double> left, right;
    double* ptrs[2] { nullptr, nullptr };
    // The pointer arrays are refilled on each call, so they follow the vectors' current storage.
    // They stay valid only while the Stereo object and its vectors do.
    double* const* out() { ptrs[0] = left.data(); ptrs[1] = right.data(); return ptrs; }
    const double* cptrs[2] { nullptr, nullptr };
    const double* const* in() { cptrs[0] = left.data(); cptrs[1] = right.data(); return cptrs; }
};

/** Runs a pre-delay over an impulse in both channels and returns the left output. */
std::vector<double> impulseThrough(Predelay& p, std::size_t n)
{
    // Both channels carry the impulse at sample 0; only the left output is returned.
    Stereo input(n), output(n);
    input.left[0] = input.right[0] = 1.0;
    p.process(input.in(), output.out(), 2, n);
    return output.left;
}
} // namespace

// The ring size is the least power of two not below maxDelay + 3: 5 + 3 = 8 stays 8, 6 + 3 = 9
// rounds up to 16, and 32766 + 3 = 32769 becomes 65536.
TEST(FractionalDelay, theRingIsThePowerOfTwoAboveMaxDelayPlusThree)
{
    const struct { std::uint64_t maxDelay; std::uint64_t size; } cases[] = {
        { 0, 4 }, { 1, 4 }, { 2, 8 }, { 5, 8 }, { 6, 16 }, { 24000, 32768 }, { 32765, 32768 }, { 32766, 65536 },
    };
    for (const auto& c : cases)
    {
        FractionalDelay d;
        d.prepare(c.maxDelay);
        EXPECT_EQ(d.getBufferSize(), c.size) << c.maxDelay;
    }
}

TEST(FractionalDelay, readsIntegerFractionalAndOutOfRangeDelays)
{
    FractionalDelay d;
    d.prepare(10);
    for (double x : { 1.0, 2.0, 3.0 })
        d.push(x);
    // sampleAt counts back from the newest sample: 0 is the last push (3), and 2 is two pushes
    // earlier (1).
    EXPECT_EQ(d.sampleAt(0), 3.0);
    EXPECT_EQ(d.sampleAt(2), 1.0);
    EXPECT_EQ(d.read(d.makeTap(1.0)), 2.0);
    // A quarter-sample delay reads as linear interpolation between the two newest samples,
    // weighted 0.75 and 0.25.
    EXPECT_EQ(d.read(d.makeTap(0.25)), 0.75 * 3.0 + 0.25 * 2.0);
    // Negative and NaN delays read the newest sample, as a delay of zero would.
    EXPECT_EQ(d.read(d.makeTap(-5.0)), 3.0);
    EXPECT_EQ(d.read(d.makeTap(kNaN)), 3.0);
    // read also takes a delay directly, without building a tap first.
    EXPECT_EQ(d.read(2.0), 1.0);

    // For 1.5 the tap's base is one sample newer than the integer part (base 0). The four samples
    // are weighted symmetrically: -1/16, 9/16, 9/16, -1/16.
    const auto tap = d.makeTap(1.5);
    EXPECT_EQ(tap.base, 0u);
    EXPECT_DOUBLE_EQ(tap.coefficients[0], -0.0625);
    EXPECT_DOUBLE_EQ(tap.coefficients[1], 0.5625);
    EXPECT_DOUBLE_EQ(tap.coefficients[2], 0.5625);
    EXPECT_DOUBLE_EQ(tap.coefficients[3], -0.0625);

    // The infinite delay is limited to the maximum of 10, so base is 9 and index 1, one sample
    // older than base, gets weight one.
    const auto far = d.makeTap(kInf);
    EXPECT_EQ(far.base, 9u) << "an infinite delay reads the maximum delay";
    EXPECT_EQ(far.coefficients[1], 1.0);
    // An integer delay of 7 gives base 6, with weight one on index 1 and zero on index 0, so it
    // reads sample 7 unchanged.
    const auto integer = d.makeTap(7.0);
    EXPECT_EQ(integer.base, 6u);
    EXPECT_EQ(integer.coefficients[0], 0.0);
    EXPECT_EQ(integer.coefficients[1], 1.0);
}

TEST(FractionalDelay, lagrangeInterpolationIsExactForCubicSignals)
{
    // A 4-point Lagrange kernel reproduces any cubic: read a cubic ramp at fractional delays.
    FractionalDelay d;
    d.prepare(64);
    auto cubic = [](double t) { return 0.001 * t * t * t - 0.02 * t * t + 0.3 * t - 1.0; };
    // 81 pushes exceed the 64-sample maximum, so the four samples around 63.9, reaching 65 samples
    // back, are all pushed values.
    const int newest = 80;
    for (int t = 0; t <= newest; ++t)
        d.push(cubic(t));
    for (double delay : { 1.0, 1.3, 2.5, 7.77, 20.01, 63.9 })
        EXPECT_NEAR(d.read(delay), cubic(newest - delay), 1e-9) << delay;

    // For each fraction the four weights sum to one, so a constant signal reads back unchanged.
    for (double f : { 0.0, 0.1, 0.5, 0.99 })
    {
        const auto c = FractionalDelay::lagrangeCoefficients(f);
        EXPECT_NEAR(c[0] + c[1] + c[2] + c[3], 1.0, 1e-15) << "weights sum to one at " << f;
    }
}

// reset must zero the whole ring without reallocating, and the first push after it must read back
// at delay zero.
TEST(FractionalDelay, resetSilencesWithoutAllocating)
{
    FractionalDelay d;
    d.prepare(100);
    for (int i = 0; i < 300; ++i)
        d.push(1.0);
    cvl::test::AllocationCounter counter;
    d.reset();
    for (std::uint64_t k = 0; k < 100; ++k)
        EXPECT_EQ(d.sampleAt(k), 0.0);
    d.push(0.5);
    EXPECT_EQ(d.read(0.0), 0.5);
    EXPECT_EQ(counter.allocations(), 0u);
}

// prepare(5) gives an 8-sample ring. The cases include an empty block, blocks that wrap past the
// end, and blocks of 8, 13 and 30 samples that overwrite the ring one or more times. The block
// push must match single pushes in write index and in every raw slot, and must not allocate.
TEST(FractionalDelay, aBlockPushLeavesTheRingAsSinglePushesDo)
{
    // Ring of 8 samples; the cases start at different write positions, cross the ring's end
    // and write more samples than the ring holds.
    struct Case
    {
        std::uint64_t before;
        std::uint64_t count;
    };
    const Case cases[] = { { 0, 0 }, { 0, 3 }, { 2, 6 }, { 5, 7 }, { 6, 8 }, { 3, 13 }, { 7, 30 } };
    for (const Case& c : cases)
    {
        FractionalDelay single, block;
        single.prepare(5);
        block.prepare(5);
        ASSERT_EQ(single.getBufferSize(), 8u);
        std::vector<double> input;
        for (std::uint64_t i = 0; i < c.before + c.count; ++i)
            input.push_back(1.0 + static_cast<double>(i));
        for (std::uint64_t i = 0; i < c.before; ++i)
        {
            single.push(input[i]);
            block.push(input[i]);
        }
        for (std::uint64_t i = c.before; i < input.size(); ++i)
            single.push(input[i]);
        cvl::test::AllocationCounter counter;
        block.push(input.data() + c.before, c.count);
        EXPECT_EQ(counter.allocations(), 0u);

        EXPECT_EQ(block.getWriteIndex(), single.getWriteIndex()) << c.before << " + " << c.count;
        for (std::uint64_t k = 0; k < 8; ++k)
            EXPECT_EQ(block.data()[k], single.data()[k]) << c.before << " + " << c.count << " at " << k;
    }
}

// At 48 kHz one millisecond is 48 samples, so 12 ms is 576. 500 ms is the cap of 24000 samples,
// which 1000 ms also reaches, and NaN or negative times give no delay. The delay is set before
// prepare with a fade length of zero, and 24010 samples are enough to show the capped impulse.
TEST(Predelay, delaysByTheRequestedTimeClampedToFiveHundredMs)
{
    const struct { double ms; std::size_t expectedDelay; } cases[] = {
        { 0.0, 0 }, { 1.0, 48 }, { 12.0, 576 }, { 500.0, 24000 }, { 1000.0, 24000 }, { kNaN, 0 }, { -3.0, 0 },
    };
    for (const auto& c : cases)
    {
        Predelay p;
        p.setDelayMs(c.ms, 0);
        p.prepare(48000.0);
        const auto out = impulseThrough(p, 24010);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i == c.expectedDelay ? 1.0 : 0.0) << c.ms << " ms at sample " << i;
    }
}

// Without setDelayMs the delay is zero, so output equals input exactly in both channels.
TEST(Predelay, aDefaultPredelayPassesTheInputThrough)
{
    Predelay p;
    p.prepare(44100.0);
    Stereo input(8), output(8);
    for (std::size_t i = 0; i < 8; ++i)
    {
        input.left[i] = double(i) + 1.0;
        input.right[i] = -double(i);
    }
    p.process(input.in(), output.out(), 2, 8);
    EXPECT_EQ(output.left, input.left);
    EXPECT_EQ(output.right, input.right);
}

TEST(Predelay, aNewDelayCrossfadesWithRaisedCosineWeights)
{
    // A constant 1 in the left channel and a ramp in the right: the old tap reads now,
    // the new tap reads 576 samples back; their mix reveals the weight at every sample.
    Predelay p;
    p.prepare(48000.0);
    const std::size_t warm = 1000, n = 6000;
    Stereo warmIn(warm), warmOut(warm);
    for (std::size_t i = 0; i < warm; ++i)
        warmIn.right[i] = double(i);
    p.process(warmIn.in(), warmOut.out(), 2, warm);

    // After 1000 samples at zero delay, a 12 ms (576-sample) target with a 4800-sample fade starts
    // at once, since nothing else is fading.
    p.setDelayMs(12.0, 4800);
    EXPECT_TRUE(p.isCrossfading());
    Stereo in(n), out(n);
    for (std::size_t i = 0; i < n; ++i)
        in.right[i] = double(warm + i);
    p.process(in.in(), out.out(), 2, n);

    for (std::uint64_t pos = 1; pos <= n; ++pos)
    {
        // The weight counts positions from 1, so the first output sample already carries a little
        // of the new tap. Halfway, at position 2400, w is 0.5 and the output is now - 288.
        const double w = pos < 4800 ? 0.5 - 0.5 * std::cos(3.14159265358979323846 * double(pos) / 4800.0) : 1.0;
        const double now = double(warm + pos - 1);
        const double expected = (1.0 - w) * now + w * (now - 576.0);
        ASSERT_NEAR(out.right[pos - 1], expected, 1e-9) << "position " << pos;
    }
    // After 6000 samples the 4800-sample fade has ended.
    EXPECT_FALSE(p.isCrossfading());
}

TEST(Predelay, aChangeDuringACrossfadeWaitsAndTheLatestWins)
{
    Predelay p;
    p.prepare(48000.0);
    p.setDelayMs(10.0, 100);
    p.setDelayMs(5.0, 50);  // waits
    p.setDelayMs(20.0, 200); // replaces the waiting change: latest delay, latest length
    // The first change starts fading at once, so the current delay is already its 480 samples; the
    // later two calls only replace the waiting change.
    EXPECT_EQ(p.getCurrentSamples(), 480.0);

    Stereo in(100), out(100);
    p.process(in.in(), out.out(), 2, 99);
    EXPECT_TRUE(p.isCrossfading());
    EXPECT_EQ(p.getCurrentSamples(), 480.0);
    // The 100th sample ends the 100-sample fade, and the waiting change (20 ms, or 960 samples,
    // with a 200-sample fade) starts right away.
    p.process(in.in(), out.out(), 2, 1); // the first fade ends here; the waiting one starts
    EXPECT_TRUE(p.isCrossfading());
    EXPECT_EQ(p.getCurrentSamples(), 960.0);
    p.process(in.in(), out.out(), 2, 100);
    EXPECT_TRUE(p.isCrossfading()) << "the second fade is 200 samples long";
    p.process(in.in(), out.out(), 2, 100);
    EXPECT_FALSE(p.isCrossfading());
}

// The waiting change ends up equal to the 480 samples the first fade reaches, so no second fade
// starts.
TEST(Predelay, aWaitingChangeBackToTheReachedDelayStartsNoFade)
{
    Predelay p;
    p.prepare(48000.0);
    p.setDelayMs(10.0, 100);
    p.setDelayMs(3.0, 100);
    p.setDelayMs(10.0, 100);
    Stereo in(100), out(100);
    p.process(in.in(), out.out(), 2, 100);
    EXPECT_FALSE(p.isCrossfading());
    EXPECT_EQ(p.getCurrentSamples(), 480.0);
}

// A zero-length change ends the running fade, drops the waiting 20 ms change and jumps to 48
// samples, so the impulse appears only there.
TEST(Predelay, anImmediateChangeStopsTheFadeAndDropsThePendingOne)
{
    Predelay p;
    p.prepare(48000.0);
    p.setDelayMs(10.0, 100);
    p.setDelayMs(20.0, 100);
    p.setDelayMs(1.0, 0);
    EXPECT_FALSE(p.isCrossfading());
    const auto out = impulseThrough(p, 200);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i == 48 ? 1.0 : 0.0) << i;
}

// Fade progress counts samples, not channel work. With null pointers and zero channels, the
// 100-sample fade still ends on its 100th sample.
TEST(Predelay, withNoChannelsTheFadeStillEndsOnTime)
{
    Predelay p;
    p.prepare(48000.0);
    p.setDelayMs(10.0, 100);
    p.process(nullptr, nullptr, 0, 99);
    EXPECT_TRUE(p.isCrossfading());
    p.process(nullptr, nullptr, 0, 1);
    EXPECT_FALSE(p.isCrossfading());
}

// reset drops the fade, jumps straight to the 2 ms target (96 samples) and zeroes the stored
// noise, so only the impulse reaches the output.
TEST(Predelay, resetSilencesAndJumpsToTheRequestedDelay)
{
    Predelay p;
    p.prepare(48000.0);
    Stereo noise(1000), sink(1000);
    for (std::size_t i = 0; i < 1000; ++i)
        noise.left[i] = noise.right[i] = std::sin(double(i));
    p.process(noise.in(), sink.out(), 2, 1000);
    p.setDelayMs(2.0, 500);

    {
        cvl::test::AllocationCounter counter;
        p.reset();
        EXPECT_EQ(counter.allocations(), 0u);
    }
    EXPECT_FALSE(p.isCrossfading());
    const auto out = impulseThrough(p, 200);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i == 96 ? 1.0 : 0.0) << i;
}

// Retargeting every block by another 7 ms, up to 343 ms at 96 kHz, with 300-sample fades, must
// neither allocate nor free.
TEST(Predelay, processingAndRetargetingAllocateNothing)
{
    Predelay p;
    p.prepare(96000.0);
    Stereo in(512), out(512);
    cvl::test::AllocationCounter counter;
    for (int block = 0; block < 50; ++block)
    {
        p.setDelayMs(block * 7.0, 300);
        p.process(in.in(), out.out(), 2, 512);
    }
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.deallocations(), 0u);
}

// Non-finite samples become 0 and add to nonFiniteCount (three here). Finite samples beyond ±1000
// are limited and add to clampedCount (2000 and -1000.5), while exactly ±1000 passes uncounted.
// clearCounts resets both counters.
TEST(InputConditioner, replacesNonFiniteAndLimitsAbsurdAmplitudes)
{
    InputConditioner c;
    const double left[] = { kNaN, kInf, 2000.0, -1000.5, 0.5, 1000.0, -1000.0, -kInf };
    const double* in[] = { left };
    Stereo out(8);
    c.process(in, 1, out.out(), 8);
    const double expected[] = { 0.0, 0.0, 1000.0, -1000.0, 0.5, 1000.0, -1000.0, 0.0 };
    for (std::size_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ(out.left[i], expected[i]) << i;
        EXPECT_EQ(out.right[i], expected[i]) << "mono feeds both channels, sample " << i;
    }
    EXPECT_EQ(c.nonFiniteCount, 3u);
    EXPECT_EQ(c.clampedCount, 2u);
    c.clearCounts();
    EXPECT_EQ(c.nonFiniteCount, 0u);
    EXPECT_EQ(c.clampedCount, 0u);
}

// Only the first two inputs are used: the third channel's NaNs are neither copied nor counted.
TEST(InputConditioner, stereoKeepsItsChannelsAndExtraInputsAreIgnored)
{
    InputConditioner c;
    const double a[] = { 1.0, 2.0 }, b[] = { -1.0, kNaN }, extra[] = { kNaN, kNaN };
    const double* in[] = { a, b, extra };
    Stereo out(2);
    c.process(in, 3, out.out(), 2);
    EXPECT_EQ(out.left, (std::vector<double> { 1.0, 2.0 }));
    EXPECT_EQ(out.right, (std::vector<double> { -1.0, 0.0 }));
    EXPECT_EQ(c.nonFiniteCount, 1u);
}

// With no inputs, both outputs are overwritten with zeros, replacing the 9s, without allocating.
TEST(InputConditioner, noInputGivesTwoSilentChannels)
{
    InputConditioner c;
    Stereo out(4);
    out.left.assign(4, 9.0);
    out.right.assign(4, 9.0);
    cvl::test::AllocationCounter counter;
    c.process(nullptr, 0, out.out(), 4);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(out.left, std::vector<double>(4, 0.0));
    EXPECT_EQ(out.right, std::vector<double>(4, 0.0));
}
