/*
 * Checks MotionModel, a bank of at most 16 slow sine voices whose rates and start phases prepare
 * draws from a seed and the voice count. prepare is held to the order of its argument checks, and
 * it must leave the model untouched when it throws. The drawn designs must repeat for the same
 * input and spread over log bands of 0.12 to 0.42 Hz, and unused slots must hold a rest state.
 * next is run for two minutes against the closed-form sine, reset must return the first output
 * without allocating, and maxStep, delayDepthSamples and toString are pinned.
 */
#include "dsp/MotionModel.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using cvl::dsp::MotionKind;
using cvl::dsp::MotionModel;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Runs prepare with seed 1 and returns the std::invalid_argument text, or "no exception" when
// prepare returns; an exception of any other type leaves this function and fails the calling test.
std::string messageOf(MotionModel& m, double rate, std::size_t voices)
{
    try
    {
        m.prepare(rate, voices, 1u);
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "no exception";
}
} // namespace

TEST(MotionModel, prepareRejectsBadRatesBeforeBadVoiceCountsAndChangesNothing)
{
    MotionModel m;
    m.prepare(44100.0, 4, 9u);
    // Copy of the prepared state; the field comparisons after the refused calls show that a
    // throwing prepare writes nothing.
    const MotionModel before = m;
    // Both the rate 0 and the 20 voices are bad here and the rate message is expected, so the rate
    // check must come first.
    EXPECT_EQ(messageOf(m, 0.0, 20), "motion sample rate must be positive");
    EXPECT_EQ(messageOf(m, -1.0, 4), "motion sample rate must be positive");
    EXPECT_EQ(messageOf(m, std::numeric_limits<double>::quiet_NaN(), 4), "motion sample rate must be positive");
    // 17 is one more than the 16 voice slots; 16 itself is accepted at the end of this test.
    EXPECT_EQ(messageOf(m, 48000.0, 17), "too many motion voices");
    EXPECT_EQ(m.sampleRate, before.sampleRate);
    EXPECT_EQ(m.voices, before.voices);
    EXPECT_EQ(m.rateHz, before.rateHz);
    EXPECT_EQ(m.sine, before.sine);
    EXPECT_NO_THROW(m.prepare(48000.0, 16, 1u));
}

TEST(MotionModel, zeroVoicesWriteNothing)
{
    MotionModel m;
    m.prepare(48000.0, 0, 3u);
    double out[16];
    for (double& v : out)
        v = 7.0;
    // next returns how many values it wrote; with no voices it writes none, so the 7.0 fill must
    // survive.
    EXPECT_EQ(m.next(out), 0u);
    for (double v : out)
        EXPECT_EQ(v, 7.0);
}

TEST(MotionModel, seedZeroWithEightVoicesGivesTheKnownDesign)
{
    MotionModel m;
    // Pinned values for seed 0 with eight voices; any change to the draw or the band layout moves
    // them, and the 5e-7 tolerance matches the six printed decimals.
    m.prepare(48000.0, 8, 0u);
    EXPECT_NEAR(m.rateHz[0], 0.131436, 5e-7);
    EXPECT_NEAR(m.phase[0], 0.926477, 5e-7);
    EXPECT_NEAR(m.rateHz[1], 0.156877, 5e-7);
    EXPECT_NEAR(m.phase[1], 2.155238, 5e-7);
    EXPECT_NEAR(m.rateHz[7], 0.394596, 5e-7);
}

TEST(MotionModel, designsAreSeededSpreadAndIdleBeyondTheVoiceCount)
{
    for (std::uint32_t seed : { 0u, 1u, 77u, 0x4352564Cu, 0xFFFFFFFFu })
        for (std::size_t voices : { 1u, 4u, 6u, 8u, 16u })
        {
            MotionModel a, b, other;
            a.prepare(48000.0, voices, seed);
            b.prepare(48000.0, voices, seed);
            EXPECT_EQ(a.rateHz, b.rateHz);
            EXPECT_EQ(a.phase, b.phase);
            // One more voice with the same seed (15 when already at the 16-slot limit) must change
            // every shared voice's rate, so the count enters the draw.
            other.prepare(48000.0, voices == 16 ? 15 : voices + 1, seed);
            for (std::size_t i = 0; i < voices; ++i)
            {
                // Voice i lives in the i-th of `voices` equal log bands of 0.12 .. 0.42 Hz,
                // at most 0.4 of a band away from its centre.
                const double band = std::log(a.rateHz[i] / 0.12) / std::log(3.5) * static_cast<double>(voices);
                // band is the log position inside 0.12..0.42 Hz times voices: with 4 voices a 0.2
                // Hz rate gives ln(0.2/0.12)/ln(3.5)×4 ≈ 1.63, inside voice 1's allowed 1.1..1.9;
                // the 1e-12 slack only absorbs rounding at the edges.
                EXPECT_GE(band, static_cast<double>(i) + 0.1 - 1e-12);
                EXPECT_LE(band, static_cast<double>(i) + 0.9 + 1e-12);
                EXPECT_GE(a.phase[i], 0.0);
                EXPECT_LT(a.phase[i], 2.0 * pi);
                if (i < other.voices)
                    EXPECT_NE(a.rateHz[i], other.rateHz[i]) << "the voice count takes part in the seed";
            }
            // Slots past the voice count must hold zero rate and an identity rotation, cos 1 and
            // sin 0, in both the step and the running value.
            for (std::size_t i = voices; i < 16; ++i)
            {
                EXPECT_EQ(a.rateHz[i], 0.0);
                EXPECT_EQ(a.stepCos[i], 1.0);
                EXPECT_EQ(a.stepSin[i], 0.0);
                EXPECT_EQ(a.cosine[i], 1.0);
                EXPECT_EQ(a.sine[i], 0.0);
            }
        }
}

TEST(MotionModel, voicesFollowTheirSineAndKeepUnitAmplitudeOverALongRun)
{
    MotionModel m;
    const double fs = 48000.0;
    m.prepare(fs, 16, 0x4352564Cu);
    double out[16];
    // 5,760,000 samples, long enough for rounding drift in a stepped rotation to show in the
    // amplitude and phase checks below.
    const std::uint64_t samples = 48000ull * 120; // two minutes
    double largestStep = 0.0;
    double previous[16];
    m.next(previous);
    // next outputs before it advances, so each first value equals the sine of the start phase
    // exactly.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_DOUBLE_EQ(previous[i], std::sin(m.phase[i])) << "the first value is the start phase";
    for (std::uint64_t t = 1; t < samples; ++t)
    {
        m.next(out);
        for (std::size_t i = 0; i < 16; ++i)
        {
            largestStep = std::max(largestStep, std::fabs(out[i] - previous[i]));
            previous[i] = out[i];
        }
    }
    for (std::size_t i = 0; i < 16; ++i)
    {
        EXPECT_NEAR(std::hypot(m.cosine[i], m.sine[i]), 1.0, 1e-12);
        // The last output is sample samples − 1, counted from the start phase at sample 0, so the
        // phase has advanced by 2π·rate·(samples − 1)/fs.
        const double expected = std::sin(m.phase[i] + 2.0 * pi * m.rateHz[i] * static_cast<double>(samples - 1) / fs);
        EXPECT_NEAR(previous[i], expected, 1e-6) << "voice " << i;
    }
    EXPECT_LE(largestStep, m.maxStep());
    // Some voice must come within half of maxStep, so maxStep cannot be a loose bound.
    EXPECT_GT(largestStep, 0.5 * m.maxStep());
}

TEST(MotionModel, resetReturnsEveryVoiceToItsStartPhase)
{
    MotionModel m;
    m.prepare(44100.0, 8, 5u);
    double first[16], again[16];
    m.next(first);
    for (int i = 0; i < 1000; ++i)
        m.next(again);
    // Created after the warm-up, so only reset and the following next call are counted.
    cvl::test::AllocationCounter counter;
    m.reset();
    m.next(again);
    EXPECT_EQ(counter.allocations(), 0u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(again[i], first[i]);
}

TEST(MotionModel, maxStepIsTheTopRateSlopeAndZeroBeforePrepare)
{
    MotionModel m;
    EXPECT_EQ(m.maxStep(), 0.0);
    m.prepare(48000.0, 2, 0u);
    // 5.4978e-5 is 2π × 0.42 / 48000, the slope of a unit sine at the 0.42 Hz band ceiling rather
    // than at either drawn rate.
    EXPECT_NEAR(m.maxStep(), 5.4978e-5, 1e-9);
    // Compared exactly, so the depth formula must give 1.44 at 48 kHz with no rounding.
    EXPECT_EQ(MotionModel::delayDepthSamples(48000.0), 1.44);
}

TEST(MotionModel, kindTexts)
{
    EXPECT_STREQ(cvl::dsp::toString(MotionKind::fixed), "static");
    EXPECT_STREQ(cvl::dsp::toString(MotionKind::delay), "delay");
    EXPECT_STREQ(cvl::dsp::toString(MotionKind::matrix), "matrix");
    // A value outside the three enumerators gives "unknown"; the fixed kind prints "static", not
    // its own name.
    EXPECT_STREQ(cvl::dsp::toString(static_cast<MotionKind>(3)), "unknown");
}
