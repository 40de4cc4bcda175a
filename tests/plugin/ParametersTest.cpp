/*
 * Checks the parameter table, its lookups and its conversions against kExpected, a second copy of
 * the table written out here row by row in host order. Most tests find a row through row(), so
 * they rely on parameterIndex. Value tests cover clampValue (clamping, defaults for non-finite
 * input, snapping of switches) and physicalValue (rounding each row to its step). Range tests
 * compare rangeFor's linear, skewed and logarithmic mappings with the framework parameters that
 * createParameterLayout builds inside the small ParameterHost. The last tests cover toEngine and
 * impulseSettings, which feed the dsp structs, and check that these conversions allocate nothing
 * while an AllocationCounter is live.
 */
#include "plugin/Parameters.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

using namespace cvl;
using namespace cvl::plugin;

namespace
{
// Non-finite inputs: clampValue must turn them into the row default, while physicalValue, toEngine
// and impulseSettings pass continuous ones through unchanged.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The host parameter table as the product defines it, written out independently of the code,
// with the rounding step each continuous row must get (0 for choices and toggles).
struct ExpectedRow
{
    const char* id;
    const char* name;
    ParameterKind kind;
    // centre is only non-zero for skewed rows and is the plain value expected at half travel, for
    // example 125 ms for Spread.
    float minimum, maximum, defaultValue, centre;
    const char* unit;
    // choiceCount is non-zero only for choice rows, and the maximum of such a row must be
    // choiceCount - 1.
    std::uint64_t choiceCount;
    // Only the six impulse rows are marked not automatable.
    bool automatable;
    // For example, 0.00001 for seconds and decibels keeps five decimals, and 0.0001 for percent
    // and milliseconds keeps four.
    double step;
};

using K = ParameterKind;
// Row i here must be row i of parameterSpecs, because the tests compare specs[i] with kExpected[i]
// and expect parameterIndex(kExpected[i].id) to return i. Index 13 is Quality and index 15 is
// Engine.
const ExpectedRow kExpected[kParameterCount] = {
    { "room.rt60", "Decay", K::logarithmic, 0.15f, 20, 1.2f, 0, "s", 0, true, 0.00001 },
    { "room.size", "Size", K::linear, 0, 100, 45, 0, "%", 0, true, 0.0001 },
    { "room.bloomShape", "Bloom", K::linear, 0, 100, 35, 0, "%", 0, true, 0.0001 },
    { "room.bloomTimeMs", "Spread", K::skewed, 0, 500, 55, 125, "ms", 0, true, 0.0001 },
    { "room.diffusion", "Diffusion", K::linear, 0, 100, 68, 0, "%", 0, true, 0.0001 },
    { "room.predelayMs", "Pre-delay", K::skewed, 0, 500, 12, 100, "ms", 0, true, 0.0001 },
    { "room.distance", "Distance", K::linear, 0, 100, 30, 0, "%", 0, true, 0.0001 },
    { "room.brightness", "Brightness", K::linear, -100, 100, 0, 0, "", 0, true, 0.0001 },
    { "mix.wetPct", "Mix", K::linear, 0, 100, 12, 0, "%", 0, true, 0.0001 },
    { "room.earlyLevelDb", "Early", K::linear, -60, 6, -3, 0, "dB", 0, true, 0.00001 },
    { "room.lateLevelDb", "Late", K::linear, -60, 6, 0, 0, "dB", 0, true, 0.00001 },
    { "room.lowDecayRatio", "Low Decay", K::logarithmic, 0.25f, 4, 1.1f, 0, "x", 0, true, 0.000001 },
    { "room.highDecayRatio", "High Decay", K::logarithmic, 0.25f, 4, 0.65f, 0, "x", 0, true, 0.000001 },
    { "quality.mode", "Quality", K::choice, 0, 2, 1, 0, "", 3, true, 0 },
    { "mix.bypass", "Bypass", K::toggle, 0, 1, 0, 0, "", 0, true, 0 },
    { "engine.mode", "Engine", K::choice, 0, 1, 0, 0, "", 2, true, 0 },
    { "ir.trimStartMs", "IR Start", K::skewed, 0, 500, 0, 50, "ms", 0, false, 0.0001 },
    { "ir.trimEndPct", "IR Length", K::linear, 1, 100, 100, 0, "%", 0, false, 0.00001 },
    { "ir.fadeSeconds", "IR Fade", K::logarithmic, 0.15f, 20, 20, 0, "s", 0, false, 0.00001 },
    { "ir.gainDb", "IR Gain", K::linear, -24, 12, 0, 0, "dB", 0, false, 0.00001 },
    { "ir.normalise", "IR Normalise", K::toggle, 0, 1, 0, 0, "", 0, false, 0 },
    { "ir.reverse", "IR Reverse", K::toggle, 0, 1, 0, 0, "", 0, false, 0 },
};

// On an unknown id this records a non-fatal failure that names the id and falls back to row 0, so
// the calling test carries on instead of indexing past the table.
std::size_t row(const char* id)
{
    const auto index = parameterIndex(id);
    EXPECT_TRUE(index.has_value()) << id;
    return index.value_or(0);
}

// The smallest processor that can own a parameter state, as the real processor does.
class ParameterHost : public juce::AudioProcessor
{
public:
    // Building the state adds every parameter from createParameterLayout to this processor, in
    // layout order, so getParameters() can be checked against kExpected. No undo manager is
    // attached.
    ParameterHost() : state(*this, nullptr, "CVL_STATE", createParameterLayout()) {}

    // The remaining overrides are empty stubs that only satisfy AudioProcessor's pure virtual
    // interface.
    const juce::String getName() const override { return "test"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    juce::AudioProcessorValueTreeState state;
};
} // namespace

TEST(ParameterTable, holdsExactlyTheTwentyTwoRowsInHostOrder)
{
    const auto& specs = parameterSpecs();
    // This is a fatal check, so the loop below never reads past the end of specs.
    ASSERT_EQ(specs.size(), 22u);
    for (std::size_t i = 0; i < kParameterCount; ++i)
    {
        const ParameterSpec& s = specs[i];
        const ExpectedRow& e = kExpected[i];
        SCOPED_TRACE(e.id);
        EXPECT_STREQ(s.id, e.id);
        EXPECT_STREQ(s.name, e.name);
        EXPECT_EQ(s.kind, e.kind);
        EXPECT_EQ(s.minimum, e.minimum);
        EXPECT_EQ(s.maximum, e.maximum);
        EXPECT_EQ(s.defaultValue, e.defaultValue);
        EXPECT_EQ(s.centre, e.centre);
        // Unitless rows must carry an empty string, not null, so the unit can be passed on as a
        // label without a null check.
        ASSERT_NE(s.unit, nullptr);
        EXPECT_STREQ(s.unit, e.unit);
        EXPECT_EQ(s.choiceCount, e.choiceCount);
        // choices is set exactly for choice rows and is null for every other kind.
        EXPECT_EQ(s.choices == nullptr, e.kind != K::choice);
        EXPECT_EQ(s.automatable, e.automatable);
    }

    const auto& quality = specs[13];
    ASSERT_NE(quality.choices, nullptr);
    EXPECT_STREQ(quality.choices[0], "Eco");
    EXPECT_STREQ(quality.choices[1], "Studio");
    EXPECT_STREQ(quality.choices[2], "Ultra");
    const auto& engine = specs[15];
    ASSERT_NE(engine.choices, nullptr);
    EXPECT_STREQ(engine.choices[0], "Algorithm");
    EXPECT_STREQ(engine.choices[1], "Impulse");
    // Pointer identity: the rows must point at the exported name arrays themselves, not at equal
    // copies.
    EXPECT_EQ(quality.choices, kQualityNames);
    EXPECT_EQ(engine.choices, kEngineModeNames);
}

TEST(ParameterTable, keepsItsInvariants)
{
    std::set<std::string> ids;
    for (const auto& s : parameterSpecs())
    {
        SCOPED_TRACE(s.id);
        EXPECT_TRUE(ids.insert(s.id).second) << "duplicate id";
        EXPECT_LT(s.minimum, s.maximum);
        EXPECT_GE(s.defaultValue, s.minimum);
        EXPECT_LE(s.defaultValue, s.maximum);
        if (s.kind == K::choice)
        {
            EXPECT_EQ(s.minimum, 0.0f);
            // For example, Quality has three choices, so its maximum must be 2.
            EXPECT_EQ(s.maximum, static_cast<float>(s.choiceCount - 1));
        }
    }
}

TEST(ParameterTable, findsRowsByExactIdOnly)
{
    for (std::size_t i = 0; i < kParameterCount; ++i)
        EXPECT_EQ(parameterIndex(kExpected[i].id), std::optional<std::size_t>(i)) << kExpected[i].id;
    EXPECT_EQ(parameterIndex("room.rt60"), std::optional<std::size_t>(0));
    EXPECT_EQ(parameterIndex("ir.reverse"), std::optional<std::size_t>(21));
    // Case, a trailing space, the empty string, a prefix, a truncated id and an extended id must
    // all miss, so matching is exact and whole.
    for (const char* miss : { "Room.rt60", "room.rt60 ", "", "room", "room.rt6", "ir.reverse.x" })
        EXPECT_FALSE(parameterIndex(miss).has_value()) << '"' << miss << '"';
}

TEST(ParameterTable, defaultValuesAreTheTableDefaults)
{
    const ParameterValues values = defaultValues();
    for (std::size_t i = 0; i < kParameterCount; ++i)
        EXPECT_EQ(values[i], kExpected[i].defaultValue) << kExpected[i].id;
}

TEST(ParameterValues, clampingGivesDefaultsForNonFiniteAndSnapsSwitches)
{
    // Continuous rows are only clamped (3.3 stays 3.3). Choice rows clamp and then round, with
    // halves going up (0.5 to 1, 1.5 to 2, 7 to 2). Toggles switch on at 0.5 and above. Every
    // non-finite input gives the row default, for example 1 for Quality and 0 for IR Reverse.
    const struct { const char* id; double in; float out; } cases[] = {
        { "room.rt60", kNaN, 1.2f },
        { "room.rt60", kInf, 1.2f },
        { "room.rt60", -kInf, 1.2f },
        { "room.rt60", 50.0, 20.0f },
        { "room.rt60", 0.0, 0.15f },
        { "room.rt60", 3.3, 3.3f },
        { "room.brightness", -250.0, -100.0f },
        { "ir.trimEndPct", 0.0, 1.0f },
        { "quality.mode", 1.5, 2.0f },
        { "quality.mode", 0.5, 1.0f },
        { "quality.mode", -0.4, 0.0f },
        { "quality.mode", 7.0, 2.0f },
        { "quality.mode", kNaN, 1.0f },
        { "engine.mode", 0.7, 1.0f },
        { "mix.bypass", 0.5, 1.0f },
        { "mix.bypass", 0.49, 0.0f },
        { "mix.bypass", -3.0, 0.0f },
        { "mix.bypass", 12.0, 1.0f },
        { "ir.reverse", kNaN, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_EQ(clampValue(row(c.id), c.in), c.out) << c.id << " from " << c.in;
}

TEST(ParameterValues, physicalValueRoundsToEachRowsStep)
{
    // The float is widened to double and rounded to the row's step. For example, 1.234567 with
    // step 0.00001 gives 1.23457, and 1.1234567 with step 0.000001 gives 1.123457.
    const struct { const char* id; float in; double out; } cases[] = {
        { "room.rt60", 1.234567f, 1.23457 },
        { "room.size", 45.00004f, 45.0 },
        { "room.size", 45.00006f, 45.0001 },
        { "room.size", 45.00005f, 45.0 }, // stored as 45.0000496
        { "room.lowDecayRatio", 1.1234567f, 1.123457 },
        { "room.brightness", -12.345678f, -12.3457 },
        { "room.earlyLevelDb", -3.000004f, -3.0 },
        { "ir.gainDb", -3.333333f, -3.33333 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(physicalValue(row(c.id), c.in), c.out) << c.id << " from " << c.in;

    // Switches and non-finite values pass unchanged.
    EXPECT_EQ(physicalValue(row("quality.mode"), 1.3f), static_cast<double>(1.3f));
    EXPECT_EQ(physicalValue(row("mix.bypass"), 0.3f), static_cast<double>(0.3f));
    // NaN survives on every row, and infinity survives on row 0.
    for (std::size_t i = 0; i < kParameterCount; ++i)
        EXPECT_TRUE(std::isnan(physicalValue(i, kNaNf))) << kExpected[i].id;
    EXPECT_EQ(physicalValue(0, std::numeric_limits<float>::infinity()), kInf);
}

TEST(ParameterValues, everyContinuousRowRoundsToExactlyItsStep)
{
    // 123453.3 steps: a step ten times finer would keep the .3, one ten times coarser would
    // give 123450; the row's own step gives 123453.
    for (std::size_t i = 0; i < kParameterCount; ++i)
    {
        const ExpectedRow& e = kExpected[i];
        if (e.step == 0.0)
            continue;
        // For example, room.size has step 0.0001, so v is about 12.34533 and must come back as
        // 12.3453, within 1e-7. Negating v checks that rounding is symmetric about zero.
        const auto v = static_cast<float>(123453.3 * e.step);
        EXPECT_NEAR(physicalValue(i, v), 123453.0 * e.step, 1e-3 * e.step) << e.id;
        EXPECT_NEAR(physicalValue(i, -v), -123453.0 * e.step, 1e-3 * e.step) << e.id;
    }
}

TEST(ParameterRanges, linearChoiceAndToggleRangesAreUnskewed)
{
    // A linear row maps travel straight onto the range, with interval 0 so the value stays
    // continuous and skew 1. Travel 0.45 on 0 to 100 gives 45.
    const auto size = rangeFor(parameterSpecs()[row("room.size")]);
    EXPECT_EQ(size.start, 0.0f);
    EXPECT_EQ(size.end, 100.0f);
    EXPECT_EQ(size.interval, 0.0f);
    EXPECT_EQ(size.skew, 1.0f);
    EXPECT_FLOAT_EQ(size.convertFrom0to1(0.45f), 45.0f);

    const auto quality = rangeFor(parameterSpecs()[row("quality.mode")]);
    EXPECT_EQ(quality.start, 0.0f);
    EXPECT_EQ(quality.end, 2.0f);
    // A choice range steps in whole units, while the toggle range below stays continuous with
    // interval 0.
    EXPECT_EQ(quality.interval, 1.0f);
    EXPECT_EQ(quality.skew, 1.0f);

    const auto bypass = rangeFor(parameterSpecs()[row("mix.bypass")]);
    EXPECT_EQ(bypass.start, 0.0f);
    EXPECT_EQ(bypass.end, 1.0f);
    EXPECT_EQ(bypass.interval, 0.0f);
    EXPECT_EQ(bypass.skew, 1.0f);
}

TEST(ParameterRanges, skewedRangesPutTheCentreAtHalfTravel)
{
    // The skew puts the centre at half travel: skew = log(0.5) / log((centre - start) / (end -
    // start)). For Spread, 125/500 = 0.25 gives 0.5. For Pre-delay, 0.2 gives about 0.43068. For
    // IR Start, 0.1 gives about 0.30103.
    const struct { const char* id; float skew; float centre; } cases[] = {
        { "room.bloomTimeMs", 0.5f, 125.0f },
        { "room.predelayMs", 0.4306765f, 100.0f },
        { "ir.trimStartMs", 0.30103f, 50.0f },
    };
    for (const auto& c : cases)
    {
        const auto range = rangeFor(parameterSpecs()[row(c.id)]);
        EXPECT_EQ(range.start, 0.0f) << c.id;
        EXPECT_EQ(range.end, 500.0f) << c.id;
        EXPECT_EQ(range.interval, 0.0f) << c.id;
        EXPECT_NEAR(range.skew, c.skew, 1e-6f) << c.id;
        // The skew must be one-sided, from the start of the range, not mirrored about its middle.
        EXPECT_FALSE(range.symmetricSkew) << c.id;
        EXPECT_NEAR(range.convertFrom0to1(0.5f), c.centre, 1e-3f) << c.id;
        EXPECT_NEAR(range.convertTo0to1(c.centre), 0.5f, 1e-6f) << c.id;
    }
}

TEST(ParameterRanges, logarithmicRangesMapEqualTravelToEqualRatios)
{
    // The mapping is value = start * (end / start)^travel, so half travel gives sqrt(0.15 * 20) =
    // sqrt(3), about 1.732. The default 1.2 sits at ln(8) / ln(133.3), about 0.425.
    const auto rt60 = rangeFor(parameterSpecs()[row("room.rt60")]);
    EXPECT_EQ(rt60.start, 0.15f);
    EXPECT_EQ(rt60.end, 20.0f);
    EXPECT_EQ(rt60.interval, 0.0f);
    EXPECT_NEAR(rt60.convertFrom0to1(0.5f), std::sqrt(0.15 * 20.0), 1e-5);
    EXPECT_NEAR(rt60.convertTo0to1(1.2f), std::log(1.2 / 0.15) / std::log(20.0 / 0.15), 1e-6);
    EXPECT_NEAR(rt60.convertTo0to1(1.2f), 0.425, 1e-3);
    // Values at or below zero, below the start or above the end must clamp to 0 or 1 instead of
    // giving NaN from a logarithm.
    EXPECT_EQ(rt60.convertTo0to1(0.1f), 0.0f);
    EXPECT_EQ(rt60.convertTo0to1(0.0f), 0.0f);
    EXPECT_EQ(rt60.convertTo0to1(-1.0f), 0.0f);
    EXPECT_EQ(rt60.convertTo0to1(25.0f), 1.0f);
    // Both ends must map back exactly, with no drift from exp and log.
    EXPECT_EQ(rt60.convertFrom0to1(0.0f), 0.15f);
    EXPECT_EQ(rt60.convertFrom0to1(1.0f), 20.0f);
    // Quarter steps of travel multiply the value by the same factor.
    const double q1 = rt60.convertFrom0to1(0.25f), q2 = rt60.convertFrom0to1(0.5f);
    const double q3 = rt60.convertFrom0to1(0.75f);
    EXPECT_NEAR(q2 / q1, q3 / q2, 1e-5);

    const auto ratio = rangeFor(parameterSpecs()[row("room.highDecayRatio")]);
    EXPECT_NEAR(ratio.convertFrom0to1(0.5f), 1.0f, 1e-6f); // sqrt(0.25 x 4)
    for (const float v : { 0.3f, 0.65f, 1.1f, 3.9f })
        EXPECT_NEAR(ratio.convertFrom0to1(ratio.convertTo0to1(v)), v, 1e-5f * v) << v;
}

TEST(ParameterLayout, createsTheHostParametersFromTheTable)
{
    // Starts the framework's message manager and global services for the whole test, before the
    // host and its state are built.
    juce::ScopedJuceInitialiser_GUI juce;
    ParameterHost host;
    const auto& parameters = host.getParameters();
    // Fatal check, so the index into kExpected below stays in bounds.
    ASSERT_EQ(parameters.size(), 22);

    for (int i = 0; i < parameters.size(); ++i)
    {
        const ExpectedRow& e = kExpected[i];
        SCOPED_TRACE(e.id);
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameters[i]);
        ASSERT_NE(withId, nullptr);
        EXPECT_EQ(withId->getParameterID(), juce::String(e.id));
        EXPECT_EQ(withId->getVersionHint(), 1);
        // The maximum length of 100 is longer than every name, so nothing is truncated.
        EXPECT_EQ(withId->getName(100), juce::String(e.name));
        EXPECT_EQ(withId->isAutomatable(), e.automatable);
        // The framework's plain value passes through its normalised form, which may leave a
        // trace of rounding; the table's step removes it.
        const float raw = host.state.getRawParameterValue(e.id)->load();
        // The tolerance scales with the size of the default, for example about 1.2e-4 for a
        // default of 120.
        EXPECT_NEAR(raw, e.defaultValue, 1e-6f * (1.0f + std::fabs(e.defaultValue)));
        // The rounding to the row's step must remove the trace of the normalised round trip, so
        // the raw value and the table default give the same physical value.
        EXPECT_EQ(physicalValue(static_cast<std::size_t>(i), raw),
                  physicalValue(static_cast<std::size_t>(i), e.defaultValue));

        switch (e.kind)
        {
            case K::toggle:
            {
                auto* p = dynamic_cast<juce::AudioParameterBool*>(parameters[i]);
                ASSERT_NE(p, nullptr);
                // A toggle is on when its default is 0.5 or more.
                EXPECT_EQ(p->get(), e.defaultValue >= 0.5f);
                break;
            }
            case K::choice:
            {
                auto* p = dynamic_cast<juce::AudioParameterChoice*>(parameters[i]);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(static_cast<std::uint64_t>(p->choices.size()), e.choiceCount);
                // The default of a choice row is the index of its default choice.
                EXPECT_EQ(p->getIndex(), static_cast<int>(e.defaultValue));
                break;
            }
            case K::linear:
            case K::logarithmic:
            case K::skewed:
            {
                auto* p = dynamic_cast<juce::AudioParameterFloat*>(parameters[i]);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(p->get(), e.defaultValue);
                EXPECT_EQ(p->getLabel(), juce::String(e.unit));
                EXPECT_EQ(p->range.start, e.minimum);
                EXPECT_EQ(p->range.end, e.maximum);
                // The host sees the row's own mapping: same skew, and the same value at a
                // handful of travel positions (this also covers the logarithmic rows).
                const auto expectedRange = rangeFor(parameterSpecs()[static_cast<std::size_t>(i)]);
                // The host's skew must equal rangeFor's skew exactly, not just approximately.
                EXPECT_EQ(p->range.skew, expectedRange.skew);
                EXPECT_FALSE(p->range.symmetricSkew);
                // The values must match exactly at each travel position, so the host uses the same
                // mapping function as rangeFor, including for the logarithmic rows.
                for (const float travel : { 0.1f, 0.25f, 0.5f, 0.9f })
                    EXPECT_EQ(p->convertFrom0to1(travel), expectedRange.convertFrom0to1(travel)) << travel;
                if (e.kind == K::skewed)
                {
                    const float centre = parameterSpecs()[static_cast<std::size_t>(i)].centre;
                    // The tolerance is relative, for example about 0.0126 for a centre of 125 ms.
                    EXPECT_NEAR(p->convertFrom0to1(0.5f), centre, 1e-4f * (1.0f + std::fabs(centre)));
                }
                // No custom value texts: the framework's own seven-decimal text.
                juce::AudioProcessorParameter& base = *parameters[i];
                EXPECT_EQ(base.getText(base.getValue(), 1024),
                          juce::String(p->convertFrom0to1(base.getValue()), 7));
                break;
            }
        }
    }

    auto* quality = dynamic_cast<juce::AudioParameterChoice*>(parameters[13]);
    ASSERT_NE(quality, nullptr);
    // The Quality default of 1 selects its second name, and the Engine default of 0 below selects
    // its first.
    EXPECT_EQ(quality->getCurrentChoiceName(), "Studio");
    EXPECT_EQ(quality->choices.joinIntoString(","), "Eco,Studio,Ultra");
    auto* engine = dynamic_cast<juce::AudioParameterChoice*>(parameters[15]);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->getCurrentChoiceName(), "Algorithm");
    EXPECT_EQ(engine->choices.joinIntoString(","), "Algorithm,Impulse");

    // The logarithmic host range is the one rangeFor describes.
    auto* rt60 = dynamic_cast<juce::AudioParameterFloat*>(parameters[0]);
    ASSERT_NE(rt60, nullptr);
    // sqrt(3) is sqrt(0.15 * 20), the geometric midpoint of the Decay range.
    EXPECT_NEAR(rt60->convertFrom0to1(0.5f), std::sqrt(3.0), 1e-5);
}

TEST(EngineConversion, theDefaultsGiveExactlyTheEnginesDecimalDefaults)
{
    // Percent rows are divided by 100 (45 gives 0.45, 68 gives 0.68), while seconds, milliseconds,
    // decibels and ratios pass through as they are. Exact equality with decimal literals means
    // each result must be the double nearest that decimal. The seed is passed through unchanged.
    const dsp::ReverbParameters p = toEngine(defaultValues(), 0x4352564Cu);
    EXPECT_EQ(p.rt60Seconds, 1.2);
    EXPECT_EQ(p.size, 0.45);
    EXPECT_EQ(p.bloomShape, 0.35);
    EXPECT_EQ(p.bloomTimeMs, 55.0);
    EXPECT_EQ(p.diffusion, 0.68);
    EXPECT_EQ(p.predelayMs, 12.0);
    EXPECT_EQ(p.distance, 0.3);
    // motion stays 0.12 even when the Mix row is set to 100 in the next test, so it does not
    // follow that row.
    EXPECT_EQ(p.motion, 0.12);
    EXPECT_EQ(p.brightness, 0.0);
    EXPECT_EQ(p.wet, 0.12);
    EXPECT_EQ(p.earlyLevelDb, -3.0);
    EXPECT_EQ(p.lateLevelDb, 0.0);
    EXPECT_EQ(p.lowDecayRatio, 1.1);
    EXPECT_EQ(p.highDecayRatio, 0.65);
    EXPECT_EQ(p.seed, 0x4352564Cu);
    // The Quality default of 1 gives studio.
    EXPECT_EQ(p.quality, dsp::QualityMode::studio);
    EXPECT_EQ(p.engineMode, 0);
}

TEST(EngineConversion, roundsBeforeDividingAndReadsOnlyTheEngineRows)
{
    ParameterValues v = defaultValues();
    v[row("room.size")] = 45.00004f;
    v[row("room.brightness")] = -50.00001f;
    v[row("mix.wetPct")] = 100.0f;
    v[row("room.rt60")] = 1.234567f;
    v[row("room.diffusion")] = 45.12345f; // stored as 45.1234512
    const dsp::ReverbParameters p = toEngine(v, 7u);
    // 45.00004 rounds to 45.0 before dividing, so size is exactly 0.45, and -50.00001 gives
    // exactly -0.5.
    EXPECT_EQ(p.size, 0.45);
    EXPECT_EQ(p.brightness, -0.5);
    EXPECT_EQ(p.wet, 1.0);
    EXPECT_EQ(p.rt60Seconds, 1.23457);
    // 45.1235 / 100: the percent is rounded to 0.0001 first, so the fraction keeps six decimals.
    EXPECT_DOUBLE_EQ(p.diffusion, 0.451235);
    EXPECT_EQ(p.seed, 7u);
    EXPECT_EQ(p.motion, 0.12);

    // Bypass and the six impulse rows do not reach the engine's target.
    ParameterValues other = v;
    for (const char* id : { "mix.bypass", "ir.trimStartMs", "ir.trimEndPct", "ir.fadeSeconds",
                            "ir.gainDb", "ir.normalise", "ir.reverse" })
        other[row(id)] = 1.5f;
    const dsp::ReverbParameters q = toEngine(other, 7u);
    // Compares the fourteen double fields of the two results byte for byte, from rt60Seconds
    // onward, so even a change of sign or a NaN payload would show.
    EXPECT_EQ(std::memcmp(&p.rt60Seconds, &q.rt60Seconds, 14 * sizeof(double)), 0);
    EXPECT_EQ(q.quality, p.quality);
    EXPECT_EQ(q.engineMode, p.engineMode);

    // A non-finite value passes through for the engine to sanitise.
    v[row("room.predelayMs")] = kNaNf;
    // toEngine does not clamp a non-finite continuous value; it hands the NaN on as it is.
    EXPECT_TRUE(std::isnan(toEngine(v, 7u).predelayMs));
}

TEST(EngineConversion, selectsQualityAndEngineByRounding)
{
    // Rounding puts the boundaries at 0.5 and 1.5. NaN gives studio, which is the row default,
    // unlike the continuous rows, where NaN passes through.
    const struct { float quality; dsp::QualityMode expected; } qualities[] = {
        { 0.0f, dsp::QualityMode::eco }, { 0.49f, dsp::QualityMode::eco },
        { 0.5f, dsp::QualityMode::studio }, { 1.0f, dsp::QualityMode::studio },
        { 1.5f, dsp::QualityMode::ultra }, { 2.0f, dsp::QualityMode::ultra },
        { kNaNf, dsp::QualityMode::studio },
    };
    for (const auto& c : qualities)
    {
        ParameterValues v = defaultValues();
        v[row("quality.mode")] = c.quality;
        EXPECT_EQ(toEngine(v, 0).quality, c.expected) << c.quality;
    }

    // 0.5 and above selects mode 1, and NaN gives the Engine default of 0.
    const struct { float mode; std::uint8_t expected; } modes[] = {
        { 0.0f, 0 }, { 0.49f, 0 }, { 0.5f, 1 }, { 1.0f, 1 }, { kNaNf, 0 },
    };
    for (const auto& c : modes)
    {
        ParameterValues v = defaultValues();
        v[row("engine.mode")] = c.mode;
        EXPECT_EQ(toEngine(v, 0).engineMode, c.expected) << c.mode;
    }
}

TEST(ImpulseSettingsConversion, readsTheSixImpulseRowsRoundedToTheirSteps)
{
    const dsp::ImpulseSettings d = impulseSettings(defaultValues());
    // With the defaults, IR Length is 100% and IR Fade is 20 s.
    EXPECT_EQ(d.trimStartMs, 0.0);
    EXPECT_EQ(d.trimEndPct, 100.0);
    EXPECT_EQ(d.fadeSeconds, 20.0);
    EXPECT_EQ(d.gainDb, 0.0);
    EXPECT_FALSE(d.normalise);
    EXPECT_FALSE(d.reverse);

    ParameterValues v = defaultValues();
    // Each value is rounded to its own row's step: IR Start keeps four decimals (12.3457), and
    // Length, Fade and Gain keep five.
    v[row("ir.trimStartMs")] = 12.345678f;
    v[row("ir.trimEndPct")] = 55.55557f; // stored as 55.5555687
    v[row("ir.fadeSeconds")] = 1.234567f;
    v[row("ir.gainDb")] = -3.333333f;
    // The switches turn on at 0.5: 0.5 sets normalise, and 0.49 leaves reverse off.
    v[row("ir.normalise")] = 0.5f;
    v[row("ir.reverse")] = 0.49f;
    const dsp::ImpulseSettings s = impulseSettings(v);
    EXPECT_EQ(s.trimStartMs, 12.3457);
    EXPECT_EQ(s.trimEndPct, 55.55557);
    EXPECT_EQ(s.fadeSeconds, 1.23457);
    EXPECT_EQ(s.gainDb, -3.33333);
    EXPECT_TRUE(s.normalise);
    EXPECT_FALSE(s.reverse);

    v[row("ir.gainDb")] = kNaNf;
    // As in toEngine, a non-finite gain passes through unchanged.
    EXPECT_TRUE(std::isnan(impulseSettings(v).gainDb));
}

TEST(AudioThreadConversions, allocateNothing)
{
    ParameterValues v = defaultValues();
    // Row 0 is set away from its default so that its value has to be rounded.
    v[0] = 3.14159f;
    double sink = 0.0;
    ASSERT_EQ(test::AllocationCounter::missedKinds(), ""); // the zeros below come from a working counter
    {
        // Counts only the allocations and deallocations made while this object is alive, so the
        // copies made above are not counted.
        test::AllocationCounter counter;
        for (std::size_t i = 0; i < kParameterCount; ++i)
            sink += physicalValue(i, v[i]);
        const dsp::ReverbParameters p = toEngine(v, 42u);
        const dsp::ImpulseSettings s = impulseSettings(v);
        sink += p.rt60Seconds + s.fadeSeconds;
        EXPECT_EQ(counter.allocations(), 0u);
        EXPECT_EQ(counter.deallocations(), 0u);
    }
    // sink uses every result, so the calls under test cannot be dropped as unused.
    EXPECT_TRUE(std::isfinite(sink));
}
