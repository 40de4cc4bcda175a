/*
 * Checks the engine's value types and small helpers: the defaults and sanitising of
 * ReverbParameters, line counts per quality, the topology key, duration-to-count conversions,
 * default transition times and process spec, the counter-based SeededRandom, the linear Smoothed
 * ramp and the raised-cosine crossfade weight. The parameter tests are table driven: kFields pairs
 * each double member pointer with its default and inclusive bounds, and each of those tests walks
 * the table so every field gets the same cases. Sanitising goes through the static
 * AudioEngine::sanitised, which returns a corrected record; the tests start from a default record
 * and change one field, or all of them, before calling it.
 */
#include "dsp/AudioEngine.h"
#include "dsp/Crossfade.h"
#include "dsp/EngineTypes.h"
#include "dsp/Room.h"
#include "dsp/SeededRandom.h"
#include "dsp/Smoothed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace cvl::dsp;

namespace
{
// Non-finite inputs; the sanitiser must treat each of them as unusable and return the field's
// default, not a clamped bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pointer-to-member table of the 14 doubles with the range the engine enforces.
struct FieldRange
{
    const char* name;
    // Pointer to a double member, so one loop can read and write any field of a record as
    // p.*(f.field).
    double ReverbParameters::*field;
    // What a default record holds, and what a non-finite value is replaced by.
    double defaultValue;
    // Inclusive bounds: a value equal to a bound passes unchanged, a value beyond it is clamped to
    // it.
    double lower;
    double upper;
};

// A double field without a row here gets none of the default or clamping checks below.
const FieldRange kFields[] = {
    { "rt60Seconds", &ReverbParameters::rt60Seconds, 1.2, 0.15, 20.0 },
    { "size", &ReverbParameters::size, 0.45, 0.0, 1.0 },
    { "bloomShape", &ReverbParameters::bloomShape, 0.35, 0.0, 1.0 },
    { "bloomTimeMs", &ReverbParameters::bloomTimeMs, 55.0, 0.0, 500.0 },
    { "diffusion", &ReverbParameters::diffusion, 0.68, 0.0, 1.0 },
    { "predelayMs", &ReverbParameters::predelayMs, 12.0, 0.0, 500.0 },
    { "distance", &ReverbParameters::distance, 0.3, 0.0, 1.0 },
    { "motion", &ReverbParameters::motion, 0.12, 0.0, 1.0 },
    { "brightness", &ReverbParameters::brightness, 0.0, -1.0, 1.0 },
    { "wet", &ReverbParameters::wet, 0.12, 0.0, 1.0 },
    { "earlyLevelDb", &ReverbParameters::earlyLevelDb, -3.0, -60.0, 6.0 },
    { "lateLevelDb", &ReverbParameters::lateLevelDb, 0.0, -60.0, 6.0 },
    { "lowDecayRatio", &ReverbParameters::lowDecayRatio, 1.1, 0.25, 4.0 },
    { "highDecayRatio", &ReverbParameters::highDecayRatio, 0.65, 0.25, 4.0 },
};
} // namespace

TEST(ReverbParameters, aDefaultRecordHoldsTheTableDefaults)
{
    const ReverbParameters p;
    for (const auto& f : kFields)
        EXPECT_EQ(p.*(f.field), f.defaultValue) << f.name;
    // The seed default is pinned as a raw value; sanitising carries the seed through untouched, as
    // the all-NaN test shows.
    EXPECT_EQ(p.seed, 0x4352564Cu);
    EXPECT_EQ(p.quality, QualityMode::studio);
    EXPECT_EQ(p.engineMode, 0);
}

TEST(ReverbParameters, sanitisingMapsNonFiniteToDefaultsAndClampsTheRest)
{
    for (const auto& f : kFields)
    {
        // Eight cases per field: the three non-finite values give the default; 1000 past a bound
        // gives that bound (size 1001 becomes 1.0, brightness -1001 becomes -1.0); the two bounds
        // and the midpoint come back exactly as given.
        const struct { double in; double out; } cases[] = {
            { kNaN, f.defaultValue },
            { kInf, f.defaultValue },
            { -kInf, f.defaultValue },
            { f.upper + 1000.0, f.upper },
            { f.lower - 1000.0, f.lower },
            { f.upper, f.upper },
            { f.lower, f.lower },
            { 0.5 * (f.lower + f.upper), 0.5 * (f.lower + f.upper) },
        };
        for (const auto& c : cases)
        {
            ReverbParameters p;
            // Only the field under test differs from a default record, so a failure points at that
            // field's rule alone.
            p.*(f.field) = c.in;
            const auto s = AudioEngine::sanitised(p);
            EXPECT_EQ(s.*(f.field), c.out) << f.name << " from " << c.in;
        }
    }
}

TEST(ReverbParameters, theDecayTimeEdgeCasesOfTheRangeRule)
{
    // Non-finite is tested before clamping: positive infinity becomes the 1.2 s default rather
    // than the 20 s upper bound, while the finite 1000 s is clamped to 20 and 0 s is raised to
    // 0.15.
    ReverbParameters p;
    p.rt60Seconds = kInf;
    EXPECT_EQ(AudioEngine::sanitised(p).rt60Seconds, 1.2) << "infinity is not a decay time";
    p.rt60Seconds = 1000.0;
    EXPECT_EQ(AudioEngine::sanitised(p).rt60Seconds, 20.0);
    p.rt60Seconds = 0.0;
    EXPECT_EQ(AudioEngine::sanitised(p).rt60Seconds, 0.15);
}

TEST(ReverbParameters, anAllNaNRecordSanitisesToTheDefaultsKeepingSeedAndChoices)
{
    ReverbParameters p;
    for (const auto& f : kFields)
        p.*(f.field) = kNaN;
    // Seed, quality and engineMode are set to valid non-default values to show the sanitiser keeps
    // them while every double falls back.
    p.seed = 77;
    p.quality = QualityMode::ultra;
    p.engineMode = 1;
    const auto s = AudioEngine::sanitised(p);
    for (const auto& f : kFields)
        EXPECT_EQ(s.*(f.field), f.defaultValue) << f.name;
    EXPECT_EQ(s.seed, 77u);
    EXPECT_EQ(s.quality, QualityMode::ultra);
    EXPECT_EQ(s.engineMode, 1);
}

TEST(ReverbParameters, unknownQualityAndEngineModeFallBack)
{
    // Quality bytes 0, 1 and 2 are kept; any other byte, such as 3 or 255, becomes 1.
    const struct { std::uint8_t quality; std::uint8_t expected; } qualities[] = {
        { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 1 }, { 255, 1 },
    };
    for (const auto& q : qualities)
    {
        ReverbParameters p;
        p.quality = static_cast<QualityMode>(q.quality);
        EXPECT_EQ(static_cast<int>(AudioEngine::sanitised(p).quality), q.expected) << int(q.quality);
    }
    // engineMode keeps only 0 and 1; anything else, such as 2 or 200, becomes 0.
    const struct { std::uint8_t mode; std::uint8_t expected; } modes[] = { { 0, 0 }, { 1, 1 }, { 2, 0 }, { 200, 0 } };
    for (const auto& m : modes)
    {
        ReverbParameters p;
        p.engineMode = m.mode;
        EXPECT_EQ(AudioEngine::sanitised(p).engineMode, m.expected) << int(m.mode);
    }
}

TEST(QualityMode, lineCountsAreEightTwelveSixteenAndTwelveForUnknown)
{
    // Room and AudioEngine must agree: 8, 12 and 16 lines for 0, 1 and 2, and 12 for any value
    // outside them.
    const struct { std::uint8_t mode; std::uint64_t lines; } cases[] = { { 0, 8 }, { 1, 12 }, { 2, 16 }, { 7, 12 }, { 255, 12 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Room::lineCount(static_cast<QualityMode>(c.mode)), c.lines) << int(c.mode);
        EXPECT_EQ(AudioEngine::lineCount(static_cast<QualityMode>(c.mode)), c.lines) << int(c.mode);
    }
}

TEST(RoomTopology, theKeyIsSeedShiftedEightBitsOrQuality)
{
    // The key is built in 64 bits: 0xFFFFFFFF shifted left eight bits is 0xFFFFFFFF00, and the low
    // byte then holds the quality, 02 for ultra here and 00 for eco below.
    RoomTopology t { 0xFFFFFFFFu, QualityMode::ultra };
    EXPECT_EQ(t.key(), 0xFFFFFFFF02ull);
    RoomTopology u { 0x4352564Cu, QualityMode::eco };
    EXPECT_EQ(u.key(), 0x4352564C00ull);
}

TEST(TransitionCounts, durationsBecomeRoundedCountsAndBadOnesZero)
{
    // samplesFor rounds seconds times rate to the nearest count: 0.05 s at 48000 Hz is 2400. Zero,
    // negative or non-finite seconds, and a zero or NaN rate, all give 0.
    const struct { double seconds; double rate; std::uint64_t samples; } sampleCases[] = {
        { 0.05, 48000.0, 2400 },
        { 1.0, 44100.0, 44100 },
        { 0.25, 96000.0, 24000 },
        { 0.5 / 48000.0, 48000.0, 1 }, // half a sample rounds away from zero
        { -1.0, 48000.0, 0 },
        { kNaN, 48000.0, 0 },
        { kInf, 48000.0, 0 },
        { 0.0, 48000.0, 0 },
        { 0.1, kNaN, 0 },
        { 0.1, 0.0, 0 },
    };
    for (const auto& c : sampleCases)
        EXPECT_EQ(samplesFor(c.seconds, c.rate), c.samples) << c.seconds << " s at " << c.rate;

    // millisecondsFor rounds seconds times 1000: 0.0004 s is 0.4 and gives 0, 0.0005 s is 0.5 and
    // gives 1; negative and non-finite durations give 0.
    const struct { double seconds; std::uint64_t steps; } msCases[] = {
        { 0.1, 100 }, { 0.0004, 0 }, { 0.0005, 1 }, { 1.0, 1000 }, { -0.1, 0 }, { kNaN, 0 }, { kInf, 0 },
    };
    for (const auto& c : msCases)
        EXPECT_EQ(millisecondsFor(c.seconds), c.steps) << c.seconds;
}

TEST(TransitionTimes, defaultsAreTheDesignedDurations)
{
    // Compared with EXPECT_EQ, so each default must be exactly the literal shown.
    const TransitionTimes t;
    EXPECT_EQ(t.decaySeconds, 0.1);
    EXPECT_EQ(t.diffusionSeconds, 0.1);
    EXPECT_EQ(t.levelSeconds, 0.05);
    EXPECT_EQ(t.mixSeconds, 0.03);
    EXPECT_EQ(t.bloomSeconds, 0.1);
    EXPECT_EQ(t.handoffInputSeconds, 0.02);
    EXPECT_EQ(t.handoffHoldSeconds, 1.0);
    EXPECT_EQ(t.handoffFadeSeconds, 0.25);
    EXPECT_EQ(t.handoffRetimeSeconds, 0.05);
    EXPECT_EQ(t.engineModeSeconds, 0.05);

    const ReverbProcessSpec spec;
    EXPECT_EQ(spec.sampleRate, 48000.0);
    EXPECT_EQ(spec.maximumBlockSize, 512u);
    EXPECT_EQ(spec.numInputChannels, 2u);
    EXPECT_EQ(spec.numOutputChannels, 2u);
}

TEST(SeededRandom, drawsAreSplitMix64Outputs)
{
    // Pinned first draw for state 0; jitter takes that draw's top 53 bits, divides by 2^52 for a
    // value in [0, 2) and subtracts 1, which the third check recomputes exactly.
    const SeededRandom zero { 0 };
    EXPECT_EQ(zero.draw(1), 0xE220A8397B1DCDAFull);
    EXPECT_DOUBLE_EQ(zero.jitter(1), 0.7666216164272852);
    EXPECT_EQ(zero.jitter(1), static_cast<double>(0xE220A8397B1DCDAFull >> 11) / 4503599627370496.0 - 1.0);

    // A stateful reference SplitMix64: draw k equals its k-th output for any state.
    const std::uint64_t states[] = { 0, 1, 0x4352564Cull, 0x4352564C0Cull, ~0ull };
    // draw(k) does not advance the generator, which is const here: it must equal the k-th output
    // of a running SplitMix64 started at the same state, checked for the first 64 draws of each
    // state.
    for (auto s : states)
    {
        std::uint64_t x = s;
        const SeededRandom r { s };
        for (std::uint64_t k = 1; k <= 64; ++k)
        {
            x += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            ASSERT_EQ(r.draw(k), z) << "state " << s << " draw " << k;
            // choose(k, m) is draw k reduced modulo m.
            ASSERT_EQ(r.choose(k, 7), z % 7);
        }
    }
}

TEST(SeededRandom, jittersLieInMinusOneToOne)
{
    const SeededRandom r { 0x4352564Cull };
    // Each extreme starts at the opposite end so the first jitter replaces both.
    double lowest = 1.0, highest = -1.0;
    for (std::uint64_t k = 1; k <= 100000; ++k)
    {
        const double j = r.jitter(k);
        ASSERT_GE(j, -1.0);
        ASSERT_LT(j, 1.0);
        lowest = std::min(lowest, j);
        highest = std::max(highest, j);
    }
    // Passing -0.99 and 0.99 within 100000 draws shows the map spans the whole interval, not half
    // of it.
    EXPECT_LT(lowest, -0.99);
    EXPECT_GT(highest, 0.99);
}

TEST(Smoothed, rampsLinearlyAndLandsOnTarget)
{
    // A default ramp rests at 0.
    Smoothed s;
    EXPECT_FALSE(s.isRunning());
    // Four steps from 0 to 1 add 0.25 each; steps past the end keep returning the target.
    s.retarget(1.0, 4);
    EXPECT_TRUE(s.isRunning());
    const double expected[] = { 0.25, 0.5, 0.75, 1.0, 1.0, 1.0 };
    for (double e : expected)
        EXPECT_DOUBLE_EQ(s.step(), e);
    EXPECT_FALSE(s.isRunning());
    // Exact equality, not a tolerance: the last step must set current to the target rather than
    // add one more rounded increment.
    EXPECT_EQ(s.current, 1.0) << "the last step lands exactly on the target";
}

TEST(Smoothed, retargetingToTheRunningTargetKeepsTheRamp)
{
    Smoothed s;
    s.retarget(1.0, 4);
    s.step();
    // Same target while running: the ramp keeps its 3 remaining steps instead of restarting with
    // 4, so the next value is 0.5, not the 0.4375 a restart from 0.25 would give.
    s.retarget(1.0, 4);
    EXPECT_EQ(s.remaining, 3u);
    EXPECT_DOUBLE_EQ(s.step(), 0.5);

    s.retarget(1.0, 0);
    EXPECT_EQ(s.remaining, 2u) << "same target while running: unchanged even with count 0";

    // A new target with count 0 jumps there at once and ends the ramp.
    s.retarget(2.0, 0);
    EXPECT_EQ(s.current, 2.0);
    EXPECT_FALSE(s.isRunning());

    Smoothed t;
    t.retarget(1.0, 4);
    // snap ends a running ramp on its target.
    t.snap();
    EXPECT_EQ(t.current, 1.0);
    EXPECT_FALSE(t.isRunning());

    Smoothed u; // a resting ramp retargeted to its own value stays at rest
    u.retarget(0.0, 10);
    EXPECT_FALSE(u.isRunning());
}

TEST(Crossfade, raisedCosineWeightStartsAfterZeroAndEndsAtOne)
{
    // With length 0 every position gives 1; position 2 of 4 is the midpoint 0.5, position 1 of 4
    // is 0.5 - 0.5 cos(pi/4), about 0.146, and positions at or past the length give exactly 1.
    EXPECT_EQ(raisedCosineWeight(0, 0), 1.0);
    EXPECT_EQ(raisedCosineWeight(1, 0), 1.0);
    EXPECT_DOUBLE_EQ(raisedCosineWeight(2, 4), 0.5);
    EXPECT_NEAR(raisedCosineWeight(1, 4), 0.5 - 0.5 * std::cos(3.14159265358979323846 / 4.0), 1e-15);
    EXPECT_EQ(raisedCosineWeight(4, 4), 1.0);
    EXPECT_EQ(raisedCosineWeight(5, 4), 1.0);
    // Strictly rising from position 1 up to the length, so the first weight is already above the 0
    // held in previous.
    double previous = 0.0;
    for (std::uint64_t p = 1; p <= 100; ++p)
    {
        const double w = raisedCosineWeight(p, 100);
        EXPECT_GT(w, previous);
        previous = w;
    }
}
