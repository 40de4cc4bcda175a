#include "plugin/editor/ValueTexts.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace cvl::plugin;

namespace
{

// Which way a row of the table is checked.
enum class Way
{
    both,     ///< the value shows as the text and the text reads back as the value
    toText,   ///< only the value shows as the text
    fromText, ///< only the typed text reads as the value
};

struct Case
{
    const char* id;
    double value;
    const char* text;
    Way way;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.id << " " << c.value << " \"" << c.text << "\"";
}

// Each kind of value box with the rounding and number rules at its boundaries.
const Case kCases[] = {
    // Decay seconds: two decimals.
    { "room.rt60", 1.2, "1.20 s", Way::both },
    { "room.rt60", 0.155, "0.15 s", Way::toText }, // 0.155 is stored just below, as the stream rounds it
    { "room.rt60", 20.0, "20.00 s", Way::both },
    // Fade: two decimals below 10, one from 10, "OFF" from 19.995.
    { "ir.fadeSeconds", 0.15, "0.15 s", Way::both },
    { "ir.fadeSeconds", 9.999, "10.00 s", Way::toText },
    { "ir.fadeSeconds", 10.0, "10.0 s", Way::both },
    { "ir.fadeSeconds", 12.5, "12.5 s", Way::both },
    { "ir.fadeSeconds", 19.99, "20.0 s", Way::toText },
    { "ir.fadeSeconds", 19.995, "OFF", Way::toText },
    { "ir.fadeSeconds", 20.0, "OFF", Way::both },
    { "ir.fadeSeconds", 20.0, "Off", Way::fromText },
    { "ir.fadeSeconds", 20.0, "fade off", Way::fromText },
    // Milliseconds: one decimal below 10, six significant digits from 10.
    { "room.predelayMs", 9.5, "9.5 ms", Way::both },
    { "room.predelayMs", 9.96, "10.0 ms", Way::toText },
    { "room.predelayMs", 10.0, "10 ms", Way::both },
    { "room.predelayMs", 125.25, "125.25 ms", Way::both },
    { "room.bloomTimeMs", 55.0, "55 ms", Way::both },
    { "room.bloomTimeMs", 37.48291, "37.4829 ms", Way::toText },
    { "room.bloomTimeMs", 0.0, "0.0 ms", Way::both },
    // Ratios: two decimals.
    { "room.lowDecayRatio", 1.1, "1.10 x", Way::both },
    { "room.highDecayRatio", 0.65, "0.65 x", Way::both },
    // Brightness: whole, halves away from zero, "+" only when the rounded number is positive.
    { "room.brightness", 35.0, "+35", Way::both },
    { "room.brightness", 0.4, "0", Way::toText },
    { "room.brightness", -0.4, "0", Way::toText },
    { "room.brightness", 0.5, "+1", Way::toText },
    { "room.brightness", -20.5, "-21", Way::toText },
    { "room.brightness", -20.0, "-20", Way::both },
    // Decibels: one decimal, "+" when the unrounded value is positive.
    { "room.earlyLevelDb", -3.0, "-3.0 dB", Way::both },
    { "room.lateLevelDb", 0.0, "0.0 dB", Way::both },
    { "ir.gainDb", 6.0, "+6.0 dB", Way::both },
    { "ir.gainDb", 0.04, "+0.0 dB", Way::toText },
    { "ir.gainDb", -0.04, "-0.0 dB", Way::toText },
    { "ir.gainDb", -3.5, "-3.5 dB", Way::both },
    // Percent: every other id, whole numbers.
    { "room.size", 45.0, "45 %", Way::both },
    { "room.distance", 44.5, "45 %", Way::toText },
    { "room.bloomShape", 12.49, "12 %", Way::toText },
    { "room.diffusion", 100.0, "100 %", Way::both },
    { "mix.wetPct", 0.0, "0 %", Way::both },
    { "Room.rt60", 1.2, "1 %", Way::toText }, // ids are compared exactly: this one is not the decay
    // Typed texts: only "0123456789.-+" count, read from the start.
    { "mix.wetPct", 12.0, "12 %", Way::fromText },
    { "room.predelayMs", 6.0, "+6", Way::fromText },
    { "room.rt60", 1.23, "1.2e3 s", Way::fromText },
    { "room.size", 0.0, "abc", Way::fromText },
    { "room.size", 0.0, "", Way::fromText },
    { "room.size", 0.0, "off", Way::fromText }, // "off" means the fade's maximum only in the fade box
    { "room.size", 3.0, "3-4", Way::fromText },
    { "room.size", 1.2, "1.2.3", Way::fromText },
    { "ir.fadeSeconds", 0.5, "0.5 s", Way::fromText },
};

class ValueTexts : public ::testing::TestWithParam<Case>
{
};

} // namespace

TEST_P(ValueTexts, showAndReadTheValueAsTheKnobsKindRequires)
{
    const Case& c = GetParam();
    if (c.way != Way::fromText)
    {
        EXPECT_EQ(valueText(c.id)(c.value), juce::String(c.text));
    }
    if (c.way != Way::toText)
    {
        EXPECT_DOUBLE_EQ(valueFromText(c.id)(juce::String(c.text)), c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ValueTexts, ::testing::ValuesIn(kCases));

TEST(ValueTextsDecibels, decibelTextIsTheTextOfEveryLevelKnob)
{
    for (const double db : { -60.0, -0.04, 0.0, 0.04, 5.95 })
        for (const char* id : { "room.earlyLevelDb", "room.lateLevelDb", "ir.gainDb" })
            EXPECT_EQ(valueText(id)(db), decibelText(db)) << id << " " << db;
    EXPECT_EQ(decibelText(5.95), "+6.0 dB"); // 5.95 is stored just above and rounds up
}
