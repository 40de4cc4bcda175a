/*
 * Checks StereoField, which scales early and late reflection signals by ramped levels, runs the
 * late part through a distance tone filter and mixes the result with the dry signal. The static
 * laws come first: dry and wet gains from the mix, distanceLinks from size, distance and seed, and
 * the clamping that setSettings does. Later tests render through processWet and processOutput to
 * check the levels, a 4 dB loss per unit of distance at 10 kHz, linear ramps that land exactly,
 * every channel layout and float output. They then check refusal of bad rates, reset, finite
 * output at extremes and the absence of allocation.
 */
#include "dsp/EarlyReflections.h"
#include "dsp/StereoField.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Owns a left and a right channel and hands out pointer arrays for them; in and out refresh the
// pointers on each call, and the pointers stay valid until a vector is resized or the Stereo is
// destroyed.
struct Stereo
{
    explicit Stereo(std::size_t n, double fill = 0.0) : left(n, fill), right(n, fill) {}
    std::vector<double> left, right;
    double* ptrs[2] { nullptr, nullptr };
    double* const* out() { ptrs[0] = left.data(); ptrs[1] = right.data(); return ptrs; }
    const double* cptrs[2] { nullptr, nullptr };
    const double* const* in() { cptrs[0] = left.data(); cptrs[1] = right.data(); return cptrs; }
};

double dB(double gain) { return 20.0 * std::log10(gain); }

// The direct path length that EarlyReflections designs for a size, distance and seed, used to
// derive the expected distance level.
double directDistance(double size, double distance, std::uint32_t seed)
{
    return EarlyReflections::designGeometry({ size, distance, seed }).directDistance;
}

// Settings go in with zero-length ramps before prepare; the tone tests rely on prepare designing
// the filter from these stored settings at the real rate.
StereoField preparedField(const StereoFieldSettings& settings, double rate = 48000.0)
{
    StereoField f;
    f.setSettings(settings, 0, 0);
    f.prepare(rate);
    return f;
}

/** Amplitude of the component at `hz` in the second half of a signal (after any transient),
    by correlation over a whole number of periods. */
double settledAmplitude(const std::vector<double>& x, double hz, double rate)
{
    // One-bin correlation: a unit sine over whole periods gives |re + i·im| = N/2, so 2·|sum|/N
    // returns 1. With 9600 samples at 48 kHz, the second half is 4800 samples, exactly 1000
    // periods of 10 kHz.
    double re = 0.0, im = 0.0;
    const std::size_t from = x.size() / 2;
    for (std::size_t i = from; i < x.size(); ++i)
    {
        const double phase = 2.0 * kPi * hz * double(i) / rate;
        re += x[i] * std::cos(phase);
        im += x[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / double(x.size() - from);
}
} // namespace

TEST(StereoField, theMixLawKeepsDryFullBelowHalfAndWetFullAboveIt)
{
    // Below a wet value of 0.5, dry holds at 1 and wet is 2×wet (0.12 gives 0.24); above it, wet
    // holds at 1 and dry is 2×(1 − wet) (0.75 gives 0.5). Non-finite or negative values act as 0,
    // and values above 1 act as 1.
    const struct { double wet, dry, wetGain; } cases[] = {
        { 0.0, 1.0, 0.0 }, { 0.12, 1.0, 0.24 }, { 0.5, 1.0, 1.0 }, { 0.75, 0.5, 1.0 }, { 1.0, 0.0, 1.0 },
        { kNaN, 1.0, 0.0 }, { kInf, 1.0, 0.0 }, { -kInf, 1.0, 0.0 }, { -0.5, 1.0, 0.0 }, { 2.0, 0.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_DOUBLE_EQ(StereoField::dryGain(c.wet), c.dry) << c.wet;
        EXPECT_DOUBLE_EQ(StereoField::wetGain(c.wet), c.wetGain) << c.wet;
    }
}

TEST(StereoField, theDistanceLawIsZeroAtTheDefaultDistanceAndFollowsTheDirectPath)
{
    for (const std::uint32_t seed : { 0u, 77u, 0x4352564Cu })
        for (const double size : { 0.0, 0.45, 1.0 })
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " size " << size);
            // 0.3 is the reference distance, where the direct path equals the reference and the
            // level change is exactly 0 dB.
            const auto atDefault = StereoField::distanceLinks(size, 0.3, seed);
            EXPECT_EQ(atDefault.distanceDb, 0.0);
            EXPECT_EQ(atDefault.directDistance, atDefault.referenceDistance);

            const auto far = StereoField::distanceLinks(size, 1.0, seed);
            const double ratio = directDistance(size, 1.0, seed) / directDistance(size, 0.3, seed);
            // Further away the direct path grows, so the room level rises by 20·log10 of the path
            // ratio.
            EXPECT_NEAR(far.distanceDb, 20.0 * std::log10(ratio), 1e-12);
            EXPECT_GT(far.distanceDb, 0.0) << "the room grows louder against the direct sound further away";
            EXPECT_LT(StereoField::distanceLinks(size, 0.0, seed).distanceDb, 0.0);

            // Separation falls from 6 dB at distance 0 to 4 dB at distance 1, and the tone loss
            // rises from 0 to 4 dB; with 0.4 giving 6 − 0.8 in the allocation test, these fit 6 −
            // 2d and 4d.
            EXPECT_EQ(StereoField::distanceLinks(size, 0.0, seed).separationDb, 6.0);
            EXPECT_EQ(far.separationDb, 4.0);
            EXPECT_EQ(StereoField::distanceLinks(size, 0.0, seed).toneLossDb, 0.0);
            EXPECT_EQ(far.toneLossDb, 4.0);
        }

    // Non-finite values fall back to the defaults, the rest is clamped.
    auto same = [](const StereoField::DistanceLinks& a, const StereoField::DistanceLinks& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    // A NaN or infinite size behaves as 0.45, a NaN or −inf distance behaves as 0.3, and finite
    // values outside 0..1 are clamped.
    EXPECT_TRUE(same(StereoField::distanceLinks(kNaN, 0.7, 5u), StereoField::distanceLinks(0.45, 0.7, 5u)));
    EXPECT_TRUE(same(StereoField::distanceLinks(kInf, 0.7, 5u), StereoField::distanceLinks(0.45, 0.7, 5u)));
    EXPECT_TRUE(same(StereoField::distanceLinks(0.6, kNaN, 5u), StereoField::distanceLinks(0.6, 0.3, 5u)));
    EXPECT_TRUE(same(StereoField::distanceLinks(0.6, -kInf, 5u), StereoField::distanceLinks(0.6, 0.3, 5u)));
    EXPECT_TRUE(same(StereoField::distanceLinks(3.0, -2.0, 5u), StereoField::distanceLinks(1.0, 0.0, 5u)));
}

TEST(StereoField, earlySettingsCopySizeDistanceAndSeedUnchanged)
{
    // The brace order is size, distance, seed, early dB, late dB, wet; earlySettings must copy the
    // first three raw, NaN and 7.0 included.
    const StereoFieldSettings s { kNaN, 7.0, 12345u, -10.0, 3.0, 0.9 };
    const auto e = StereoField::earlySettings(s);
    EXPECT_TRUE(std::isnan(e.size));
    EXPECT_EQ(e.distance, 7.0);
    EXPECT_EQ(e.seed, 12345u);
}

TEST(StereoField, setSettingsClampsTheLevelsAndKeepsTheRest)
{
    // Levels are clamped to −60..6 dB; a non-finite level falls back to −3 dB early and 0 dB late.
    const struct { double early, late, storedEarly, storedLate; } cases[] = {
        { -100.0, 100.0, -60.0, 6.0 }, { kNaN, kNaN, -3.0, 0.0 }, { kInf, -kInf, -3.0, 0.0 },
        { -12.5, 2.0, -12.5, 2.0 }, { 6.0, -60.0, 6.0, -60.0 },
    };
    for (const auto& c : cases)
    {
        StereoField f;
        // Size 2, a NaN distance and wet 5 are stored as given; only the two levels are clamped.
        f.setSettings({ 2.0, kNaN, 9u, c.early, c.late, 5.0 }, 0, 0);
        EXPECT_EQ(f.settings.earlyLevelDb, c.storedEarly);
        EXPECT_EQ(f.settings.lateLevelDb, c.storedLate);
        EXPECT_EQ(f.settings.size, 2.0);
        EXPECT_TRUE(std::isnan(f.settings.distance));
        EXPECT_EQ(f.settings.wet, 5.0);
        EXPECT_EQ(f.settings.seed, 9u);
        // With a zero ramp length, the early gain is already the stored level as 10^(dB/20).
        EXPECT_DOUBLE_EQ(f.earlyLevel.current, std::pow(10.0, c.storedEarly / 20.0));
    }
}

TEST(StereoField, theWetPathScalesEarlyAndLateByTheirLevelsAndTheDistanceLaw)
{
    const std::size_t n = 64;
    for (const double distance : { 0.0, 0.3 })
    {
        SCOPED_TRACE(testing::Message() << "distance " << distance);
        auto f = preparedField({ 0.45, distance, 5u, -6.0, -2.0, 0.5 });
        // The expected late level adds the distance law to the −2 dB setting; at 0.3 that addition
        // is 0.
        const double lateDb = -2.0 + StereoField::distanceLinks(0.45, distance, 5u).distanceDb;
        if (distance == 0.3)
            EXPECT_EQ(f.lateLevel.current, std::pow(10.0, -2.0 / 20.0)) << "exactly the late level at the default distance";

        // Early only: no tone on the early path.
        Stereo early(n), late(n), out(n);
        for (std::size_t i = 0; i < n; ++i)
        {
            early.left[i] = std::sin(0.7 * double(i));
            early.right[i] = std::cos(1.3 * double(i));
        }
        // Late is silent here, so the output is the early signal times −6 dB alone, with no filter
        // in its path.
        f.processWet(early.in(), late.in(), out.out(), n);
        for (std::size_t i = 0; i < n; ++i)
        {
            EXPECT_NEAR(out.left[i], early.left[i] * std::pow(10.0, -6.0 / 20.0), 1e-15);
            EXPECT_NEAR(out.right[i], early.right[i] * std::pow(10.0, -6.0 / 20.0), 1e-15);
        }

        // A constant late signal settles at the late gain (the distance tone passes DC).
        f.reset();
        // reset cleared the tone memory; 4000 samples of DC let the filter settle, and DC passes
        // it at gain 1, leaving only the late level.
        Stereo silence(4000), dc(4000, 1.0), out2(4000);
        f.processWet(silence.in(), dc.in(), out2.out(), 4000);
        EXPECT_NEAR(dB(out2.left.back()), lateDb, 1e-9);
        EXPECT_NEAR(dB(out2.right.back()), lateDb, 1e-9);
    }
}

TEST(StereoField, theDistanceToneTakesFourDbPerUnitOfDistanceAt10kHz)
{
    const double rate = 48000.0;
    const std::size_t n = 9600;
    for (const double distance : { 0.0, 0.5, 1.0 })
    {
        SCOPED_TRACE(testing::Message() << "distance " << distance);
        // Both levels are 0 dB, so lateLevel holds only the distance law, and the measured
        // amplitude is taken relative to it.
        auto f = preparedField({ 0.45, distance, 5u, 0.0, 0.0, 0.5 }, rate);
        const double lateGain = f.lateLevel.current;

        // Measured on a settled 10 kHz sine (1000 whole periods), relative to the late gain.
        Stereo silence(n), tone(n), out(n);
        for (std::size_t i = 0; i < n; ++i)
            tone.left[i] = tone.right[i] = std::sin(2.0 * kPi * 10000.0 * double(i) / rate);
        f.processWet(silence.in(), tone.in(), out.out(), n);
        // The expected loss is 4 dB per unit of distance: 0, 2 and 4 dB for distances 0, 0.5 and
        // 1.
        EXPECT_NEAR(dB(settledAmplitude(out.left, 10000.0, rate) / lateGain), -4.0 * distance, 1e-6);
        EXPECT_NEAR(dB(settledAmplitude(out.right, 10000.0, rate) / lateGain), -4.0 * distance, 1e-6);
    }

    // Before a sample rate is known the tone is left pass-through.
    StereoField unprepared;
    // Distance 1 would call for 4 dB of loss, yet with no rate no filter is designed.
    unprepared.setSettings({ 0.45, 1.0, 5u, 0.0, 0.0, 0.5 }, 0, 0);
    EXPECT_EQ(unprepared.toneB0.current, 1.0);
    EXPECT_EQ(unprepared.toneA1.current, 0.0);
}

TEST(StereoField, levelChangesRampLinearlyAndARepeatedTargetDoesNotRestartTheRamp)
{
    auto f = preparedField({ 0.45, 0.3, 5u, 0.0, 0.0, 0.12 });
    const double fromEarly = 1.0, toEarly = std::pow(10.0, -20.0 / 20.0);
    const double fromLate = 1.0, toLate = std::pow(10.0, 6.0 / 20.0);

    // Early moves from 0 dB to −20 dB and late from 0 dB to 6 dB, over 2400 samples.
    f.setSettings({ 0.45, 0.3, 5u, -20.0, 6.0, 0.12 }, 2400, 0);
    // Early gain through the left channel (late silent), late gain through the right one.
    Stereo early(3000), late(3000), earlyOut(3000);
    early.left.assign(3000, 1.0);
    late.right.assign(3000, 1.0);

    f.processWet(early.in(), late.in(), earlyOut.out(), 1000);
    // Setting the same targets again must not restart the ramp; a restart here would move the
    // landing from sample 2399 to 3399.
    f.setSettings({ 0.45, 0.3, 5u, -20.0, 6.0, 0.12 }, 2400, 0); // same targets mid-ramp
    const double* e2[2] = { early.left.data() + 1000, early.right.data() + 1000 };
    const double* l2[2] = { late.left.data() + 1000, late.right.data() + 1000 };
    double* o2[2] = { earlyOut.left.data() + 1000, earlyOut.right.data() + 1000 };
    f.processWet(e2, l2, o2, 2000);

    for (std::size_t i = 0; i < 3000; ++i)
    {
        // Sample i carries i + 1 steps because each ramp steps before it is used, so sample 2399
        // is the 2400th step.
        const double t = std::min(1.0, double(i + 1) / 2400.0);
        ASSERT_NEAR(earlyOut.left[i], fromEarly + (toEarly - fromEarly) * t, 1e-12) << i;
    }
    EXPECT_EQ(earlyOut.left[2399], toEarly) << "the ramp lands exactly on its target";
    // The late path passes the distance tone at DC with gain 1; it too moves linearly.
    EXPECT_NEAR(earlyOut.right[2999], toLate, 1e-9);
    // Sample 1199 is step 1200, half way, so the late gain sits near the mean of 1 and about
    // 1.995; the 0.01 margin leaves room for the filter.
    EXPECT_LT(earlyOut.right[1199], 0.5 * (fromLate + toLate) + 0.01);
    EXPECT_GT(earlyOut.right[1199], 0.5 * (fromLate + toLate) - 0.01);
    EXPECT_FALSE(f.earlyLevel.isRunning());
    EXPECT_FALSE(f.lateLevel.isRunning());
}

TEST(StereoField, aDistanceChangeMidSignalMovesWithoutAStep)
{
    // Tone and level ramps glide: no output step exceeds the signal's own largest change.
    const std::size_t n = 12000, change = 4000;
    auto f = preparedField({ 0.45, 0.0, 5u, -3.0, 0.0, 0.3 });
    Stereo early(n), late(n), out(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        early.left[i] = 0.4 * std::sin(2.0 * kPi * 300.0 * double(i) / 48000.0);
        early.right[i] = 0.4 * std::sin(2.0 * kPi * 330.0 * double(i) / 48000.0);
        late.left[i] = 0.6 * std::sin(2.0 * kPi * 2500.0 * double(i) / 48000.0);
        late.right[i] = 0.6 * std::sin(2.0 * kPi * 2700.0 * double(i) / 48000.0);
    }
    f.processWet(early.in(), late.in(), out.out(), change);
    // The distance goes from 0 to 1 with new levels over 2400 samples, while wet stays 0.3, so the
    // mix ramps stay at rest.
    f.setSettings({ 0.45, 1.0, 5u, -12.0, 4.0, 0.3 }, 2400, 0);
    for (const Smoothed* r : { &f.earlyLevel, &f.lateLevel, &f.toneB0, &f.toneB1, &f.toneA1 })
        EXPECT_EQ(r->remaining, 2400u) << "levels and tone glide together";
    EXPECT_FALSE(f.dryLevel.isRunning() || f.wetLevel.isRunning()) << "an unchanged mix does not move";
    const double* e2[2] = { early.left.data() + change, early.right.data() + change };
    const double* l2[2] = { late.left.data() + change, late.right.data() + change };
    double* o2[2] = { out.left.data() + change, out.right.data() + change };
    f.processWet(e2, l2, o2, n - change);

    for (const auto* ch : { &out.left, &out.right })
    {
        double before = 0.0, during = 0.0, after = 0.0;
        for (std::size_t i = 1; i < n; ++i)
        {
            const double step = std::abs((*ch)[i] - (*ch)[i - 1]);
            // Steps are grouped into before, during and after the 2400-sample glide.
            double& window = i < change ? before : (i < change + 2400 ? during : after);
            window = std::max(window, step);
        }
        // The 2% margin allows for the glide; it must not jump beyond what the steady signal
        // already does.
        EXPECT_LE(during, 1.02 * std::max(before, after));
    }
    // After the glide, the coefficients equal a fresh design for the 4 dB loss that distance 1
    // gives.
    const auto designed = EarlyReflections::ToneFilter::design(4.0, 48000.0);
    EXPECT_EQ(f.toneLeft.b0, designed.b0);
    EXPECT_EQ(f.toneRight.a1, designed.a1);
}

TEST(StereoField, theOutputMixHandlesEveryChannelLayout)
{
    // A wet value of 0.75 gives dry 0.5 and wet 1 by the mix law.
    auto f = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 0.75 }); // dry 0.5, wet 1
    const double gd = 0.5, gw = 1.0;
    const std::size_t n = 4;
    const double dryL[n] = { 0.1, -0.2, 0.3, 0.4 }, dryR[n] = { 0.5, 0.6, -0.7, 0.8 };
    const double wetL[n] = { 1.0, 2.0, 3.0, 4.0 }, wetR[n] = { -1.0, 0.5, 0.25, 2.0 };
    const double* dry[2] = { dryL, dryR };
    const double* wet[2] = { wetL, wetR };

    // Stereo dry into one output: the dry pair averaged, the wet pair summed over sqrt(2).
    std::vector<double> mono(n);
    double* monoOut[1] = { mono.data() };
    // One output channel: the dry pair is averaged, and the wet pair is summed and divided by √2.
    f.processOutput(dry, 2, wet, monoOut, 1, n);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_DOUBLE_EQ(mono[i], (dryL[i] + dryR[i]) * 0.5 * gd + (wetL[i] + wetR[i]) / std::sqrt(2.0) * gw);

    // Mono dry into two outputs: copied to both sides.
    Stereo two(n);
    // One dry channel feeds both sides, while the wet channels stay separate.
    f.processOutput(dry, 1, wet, two.out(), 2, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_DOUBLE_EQ(two.left[i], dryL[i] * gd + wetL[i] * gw);
        EXPECT_DOUBLE_EQ(two.right[i], dryL[i] * gd + wetR[i] * gw);
    }

    // No dry channel: the dry part is 0.
    f.processOutput(dry, 0, wet, two.out(), 2, n);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_DOUBLE_EQ(two.left[i], wetL[i] * gw);

    // Four outputs: only the first two are written.
    std::vector<double> o[4] = { std::vector<double>(n, 9.0), std::vector<double>(n, 9.0),
                                 std::vector<double>(n, 9.0), std::vector<double>(n, 9.0) };
    // The mix writes only two channels, so outputs 2 and 3 must keep their 9.0 fill.
    double* four[4] = { o[0].data(), o[1].data(), o[2].data(), o[3].data() };
    f.processOutput(dry, 2, wet, four, 4, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_DOUBLE_EQ(o[0][i], dryL[i] * gd + wetL[i] * gw);
        EXPECT_DOUBLE_EQ(o[1][i], dryR[i] * gd + wetR[i] * gw);
        EXPECT_EQ(o[2][i], 9.0);
        EXPECT_EQ(o[3][i], 9.0);
    }

    // In place: the dry channels are the output channels.
    std::vector<double> inL(dryL, dryL + n), inR(dryR, dryR + n);
    double* inPlace[2] = { inL.data(), inR.data() };
    // The dry and output pointers are the same, so each dry sample must be read before its output
    // is written.
    f.processOutput(inPlace, 2, wet, inPlace, 2, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_DOUBLE_EQ(inL[i], dryL[i] * gd + wetL[i] * gw);
        EXPECT_DOUBLE_EQ(inR[i], dryR[i] * gd + wetR[i] * gw);
    }

    // No output channels or no samples: nothing happens, not even a ramp step.
    f.setSettings({ 0.45, 0.3, 5u, -3.0, 0.0, 0.0 }, 0, 100);
    f.processOutput(dry, 2, wet, two.out(), 0, n);
    f.processOutput(dry, 2, wet, two.out(), 2, 0);
    // Calls with no output channels or no samples do nothing, so the 100-sample dry ramp has not
    // stepped.
    EXPECT_EQ(f.dryLevel.remaining, 100u);
}

TEST(StereoField, fullyDryPassesTheInputUnchangedAndFloatOutputIsRounded)
{
    const std::size_t n = 3;
    float dryL[n] = { 0.1f, -0.3f, 1e-30f }, dryR[n] = { 0.7f, 0.2f, -5.0f };
    const double wetL[n] = { 1.0 / 3.0, 2.0, 3.0 }, wetR[n] = { 4.0, 5.0, 6.0 };
    const double* wet[2] = { wetL, wetR };
    const float* dry[2] = { dryL, dryR };

    auto dryOnly = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 0.0 });
    std::vector<float> l(n), r(n);
    float* out[2] = { l.data(), r.data() };
    // At wet 0 the float input must come out bit for bit, the 1e-30f sample included.
    dryOnly.processOutput(dry, 2, wet, out, 2, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_EQ(l[i], dryL[i]);
        EXPECT_EQ(r[i], dryR[i]);
    }

    auto mixed = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 0.12 }); // dry 1, wet 0.24
    // The sum is formed in double and rounded to float once.
    mixed.processOutput(dry, 2, wet, out, 2, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        EXPECT_EQ(l[i], static_cast<float>(wetL[i] * 0.24 + static_cast<double>(dryL[i])));
        EXPECT_EQ(r[i], static_cast<float>(wetR[i] * 0.24 + static_cast<double>(dryR[i])));
    }

    auto wetOnly = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 1.0 });
    wetOnly.processOutput(dry, 2, wet, out, 2, n);
    // At wet 1 only the wet part remains, rounded to float.
    EXPECT_EQ(l[0], static_cast<float>(1.0 / 3.0));
}

TEST(StereoField, theMixRampsLinearlyOverTheMixCount)
{
    auto f = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 0.0 });
    // The mix moves from 0 to 1 over 1000 samples, so dry falls from 1 to 0 and wet rises from 0
    // to 1; their sum on the right stays 1 throughout.
    f.setSettings({ 0.45, 0.3, 5u, -3.0, 0.0, 1.0 }, 0, 1000);
    const std::size_t n = 1200;
    // Left: the dry gain alone; right: the dry gain plus the wet gain.
    Stereo dry(n, 1.0), wet(n), out(n);
    wet.right.assign(n, 1.0);
    f.processOutput(dry.in(), 2, wet.in(), out.out(), 2, n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const double t = std::min(1.0, double(i + 1) / 1000.0);
        ASSERT_NEAR(out.left[i], 1.0 - t, 1e-12) << i;
        ASSERT_NEAR(out.right[i], 1.0, 1e-12) << i;
    }
}

TEST(StereoField, prepareRefusesARateThatIsNotPositiveAndChangesNothing)
{
    auto f = preparedField({ 0.7, 0.9, 5u, -8.0, 2.0, 0.4 }, 44100.0);
    f.setSettings({ 0.2, 0.1, 5u, -1.0, -4.0, 0.6 }, 500, 300);
    Stereo a(10, 0.5), b(10, 0.25), out(10);
    f.processWet(a.in(), b.in(), out.out(), 10);

    std::vector<unsigned char> before(sizeof(StereoField));
    // Raw bytes of the object, taken mid-ramp, so any write by a refused prepare shows in the
    // memcmp.
    std::memcpy(before.data(), &f, sizeof(StereoField));
    for (const double rate : { 0.0, -48000.0, kNaN, -kInf })
    {
        try
        {
            f.prepare(rate);
            ADD_FAILURE() << "no exception for " << rate;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), "StereoField needs a positive sample rate");
        }
        EXPECT_EQ(std::memcmp(before.data(), &f, sizeof(StereoField)), 0) << rate;
    }
}

TEST(StereoField, resetSnapsEveryRampAndClearsTheTone)
{
    auto f = preparedField({ 0.45, 0.3, 5u, -3.0, 0.0, 0.12 });
    Stereo noise(500), out(500);
    for (std::size_t i = 0; i < 500; ++i)
        noise.left[i] = noise.right[i] = std::sin(2.1 * double(i));
    f.processWet(noise.in(), noise.in(), out.out(), 500);
    // Long ramps on every level and on the mix, started just before reset so that reset has
    // something to snap.
    f.setSettings({ 0.9, 1.0, 5u, -20.0, 5.0, 0.8 }, 4800, 4800);
    f.processWet(noise.in(), noise.in(), out.out(), 100);
    f.reset();

    for (const Smoothed* r : { &f.earlyLevel, &f.lateLevel, &f.dryLevel, &f.wetLevel, &f.toneB0, &f.toneB1, &f.toneA1 })
    {
        EXPECT_FALSE(r->isRunning());
        EXPECT_EQ(r->current, r->target);
    }
    // After reset the filters hold the target coefficients and zero memory.
    EXPECT_EQ(f.toneLeft.b0, f.toneB0.target);
    EXPECT_EQ(f.toneRight.a1, f.toneA1.target);
    EXPECT_EQ(f.toneLeft.y1, 0.0);

    Stereo silence(100), after(100, 3.0);
    // After reset, silence must give exact zeros; the output starts at 3.0, so an unwritten sample
    // fails too.
    f.processWet(silence.in(), silence.in(), after.out(), 100);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(after.left[i] + after.right[i], 0.0);
}

TEST(StereoField, anUnpreparedFieldPassesEarlyAndLateAtUnity)
{
    // A default-constructed field, with no settings and no rate, must pass early and late through
    // unscaled.
    StereoField f;
    Stereo early(8), late(8), out(8);
    for (std::size_t i = 0; i < 8; ++i)
    {
        early.left[i] = double(i);
        late.right[i] = -2.0 * double(i);
    }
    f.processWet(early.in(), late.in(), out.out(), 8);
    EXPECT_EQ(out.left, early.left);
    EXPECT_EQ(out.right, late.right);
}

TEST(StereoField, outputStaysFiniteAtSettingExtremes)
{
    const StereoFieldSettings extremes[] = {
        { kNaN, kNaN, 0u, kNaN, kNaN, kNaN }, { kInf, -kInf, 1u, kInf, kInf, kInf },
        { 1.0, 1.0, 2u, 6.0, 6.0, 1.0 }, { 0.0, 0.0, 3u, -60.0, -60.0, 0.0 },
    };
    auto f = preparedField({});
    Stereo in(256), out(256);
    for (std::size_t i = 0; i < 256; ++i)
        in.left[i] = in.right[i] = (i % 3 == 0) ? 1.0 : -1.0;
    for (const auto& s : extremes)
    {
        // 64-sample ramps for the levels and the mix, shorter than the 256-sample block, so each
        // extreme is reached inside the block.
        f.setSettings(s, 64, 64);
        f.processWet(in.in(), in.in(), out.out(), 256);
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::abs(out.left[i]) < 10.0);
        f.processOutput(in.in(), 2, in.in(), out.out(), 2, 256);
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_TRUE(std::isfinite(out.right[i]) && std::abs(out.right[i]) <= 2.0);
    }
}

TEST(StereoField, settersResetAndProcessingNeverAllocate)
{
    auto f = preparedField({});
    Stereo a(512, 0.1), b(512, 0.2), out(512);
    std::vector<float> fl(512, 0.3f), fr(512, -0.3f);
    const float* fdry[2] = { fl.data(), fr.data() };
    // The float output shares memory with the float dry input, so the mono mix below also runs in
    // place.
    float* fout[2] = { fl.data(), fr.data() };

    // The counter is opened before the calls, so the setters, both processing paths, the float
    // in-place mono mix, reset and distanceLinks are all counted.
    cvl::test::AllocationCounter counter;
    f.setSettings({ 0.8, 0.9, 7u, -10.0, 3.0, 0.6 }, 2400, 1440);
    f.processWet(a.in(), b.in(), out.out(), 512);
    f.processOutput(a.in(), 2, b.in(), out.out(), 2, 512);
    f.processOutput(fdry, 2, b.in(), fout, 1, 512);
    f.reset();
    f.setSettings({}, 0, 0);
    EXPECT_EQ(StereoField::distanceLinks(0.3, 0.4, 1u).separationDb, 6.0 - 0.8);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.deallocations(), 0u);
}
