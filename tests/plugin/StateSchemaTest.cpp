/*
 * Tests the saved-state format: writeState puts parameter rows, a seed and an optional impulse
 * reference with an optional base64 session copy into one line of XML inside the framework's
 * binary wrapper, and readState takes it back. Reading checks the wrapper first, then refuses text
 * that is not strict UTF-8 or that breaks limits on nesting, attributes, names and references
 * before the framework parses it. Within an accepted document each part falls back on its own: a
 * bad row keeps its default, a bad seed gives kDefaultSeed, a bad reference or copy is dropped
 * while the rest stands. Inputs are built by hand with wrap and document, and LargestAllocation
 * bounds the memory reading may take.
 */
#include "plugin/StateSchema.h"
#include "tests/support/LargestAllocation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace cvl::plugin
{
// Local helpers of the state unit, reachable from its tests.
std::optional<double> parseNumber(const juce::String& text);
// Gives the decimal text the writer uses for plain doubles such as the reference's rate and the
// copy's scale; the tests below pin it and read it back through parseNumber.
juce::String decimalText(double x);
// Decodes one Embedded element, filling sha256 and scale through the references and returning the
// bytes, or nothing when any part is refused.
std::optional<juce::MemoryBlock> readEmbedded(const juce::XmlElement& embedded, juce::String& sha256,
                                              double& scale);
} // namespace cvl::plugin

namespace
{
using namespace cvl::plugin;

// The seed a state holds when none is read; the parseSeed table below pairs it with the text
// 1129469516, which the default state is written with.
constexpr std::uint32_t kDefaultSeed = 0x4352564Cu;
// Sixty-four lowercase hex digits, the only hash form the reader keeps; an uppercase hash is
// refused below.
const std::string kHash(64, 'a');
const std::string kOtherHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Row indices used below.
constexpr std::size_t kRt60 = 0, kSize = 1, kBrightness = 7, kQuality = 13, kBypass = 14, kEngine = 15;

/** The framework's binary wrapper around `text`: magic, length, text, zero byte. */
std::string wrap(const std::string& text)
{
    // Magic first, then the text length as four bytes, lowest first: a length of 300 gives 0x2C
    // 0x01 0x00 0x00. The closing zero is not counted in the length.
    std::string block = "VC2!";
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 0; shift < 32; shift += 8)
        block.push_back(static_cast<char>((length >> shift) & 0xFFu));
    block += text;
    block.push_back('\0');
    return block;
}

std::optional<PluginState> readBytes(const std::string& block)
{
    // The size is narrowed to int as readState takes it; the largest blocks here are near 45
    // million bytes, well inside that range.
    return readState(block.data(), static_cast<int>(block.size()));
}

std::optional<PluginState> readText(const std::string& xml)
{
    return readBytes(wrap(xml));
}

// The writer starts its text with exactly this declaration, trailing space included, followed by
// the root's open tag, as the wrapper test checks.
const std::string kHeader = R"(<?xml version="1.0" encoding="UTF-8"?> )";
const std::string kRootOpen = R"(<CorvaleState schema="studio.vantrel.corvale.state" version="2">)";

/** A whole document with `body` between the root's tags. */
std::string document(const std::string& body)
{
    // The closing tag here matches the open tag's case; the reader also accepts other cases of the
    // root name.
    return kHeader + kRootOpen + body + "</CorvaleState>";
}

std::string impulseElement(const std::string& attributes, const std::string& inner = {})
{
    return "<ImpulseResponse " + attributes + ">" + inner + "</ImpulseResponse>";
}

// A reference that passes every check, used as the parent when only the session copy varies.
const std::string kValidReference =
    R"(path="/audio/Hall.wav" name="Hall" sha256=")" + kHash + R"(" rate="48000" channels="2" frames="960000")";

std::string asString(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

std::string writtenText(const PluginState& state)
{
    juce::MemoryBlock block;
    writeState(state, block);
    // Skips the 8 bytes of magic and length and drops the closing zero, 9 bytes in all, so a
    // 100-byte block gives 91 characters of text.
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

juce::MemoryBlock randomBytes(std::size_t size, std::uint32_t seed)
{
    // Seeded, so each trial's copy is the same on every run.
    std::mt19937 random(seed);
    juce::MemoryBlock block(size, false);
    auto* bytes = static_cast<unsigned char*>(block.getData());
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(random());
    return block;
}

PluginState stateWithCopy(juce::MemoryBlock copy)
{
    PluginState state;
    ImpulseReference reference;
    // Path and name mix multi-byte UTF-8 with &, quotes and angle brackets, which the writer must
    // escape for them to read back unchanged.
    reference.path = juce::String::fromUTF8("/home/u/R\xc3\xa4ume & \"Halls\" <1>/Hall.wav");
    reference.name = juce::String::fromUTF8("R\xc3\xa4ume \xe6\xb8\x8b");
    reference.sha256 = kHash;
    reference.sampleRate = 44100.0;
    reference.channels = 2;
    reference.frames = 123456;
    reference.embedded = std::move(copy);
    reference.embeddedSha256 = kOtherHash;
    // A scale that needs all of a double's digits to read back exactly.
    reference.embeddedScale = 1.0 / 0.37;
    state.impulse = reference;
    return state;
}

void expectSameState(const PluginState& expected, const PluginState& actual)
{
    // Rows are compared bit for bit with memcmp, so a value that only nearly round-trips, or a
    // zero that changes sign, fails.
    for (std::size_t row = 0; row < kParameterCount; ++row)
        EXPECT_EQ(std::memcmp(&expected.values[row], &actual.values[row], sizeof(float)), 0)
            << "row " << row << ": " << expected.values[row] << " read back as " << actual.values[row];
    EXPECT_EQ(expected.seed, actual.seed);
    ASSERT_EQ(expected.impulse.has_value(), actual.impulse.has_value());
    if (expected.impulse.has_value())
    {
        // operator== covers every reference field, the copy included, as
        // referenceEqualityComparesEveryField shows.
        EXPECT_TRUE(*expected.impulse == *actual.impulse);
    }
}

//==============================================================================
TEST(StateSchema, aWrittenStateReadsBackIdentical)
{
    std::mt19937 random(7);
    const auto& specs = parameterSpecs();
    for (int trial = 0; trial < 300; ++trial)
    {
        // Every third trial has no impulse; the others carry a copy of 1 to 7 bytes, e.g. trial 8
        // gives 1 + 8 % 7 = 2 bytes.
        PluginState state = trial % 3 == 0 ? PluginState {} : stateWithCopy(randomBytes(1 + trial % 7, trial));
        for (std::size_t row = 0; row < kParameterCount; ++row)
        {
            std::uniform_real_distribution<double> value(specs[row].minimum, specs[row].maximum);
            // clampValue keeps the drawn value inside the row's range so the value read back can
            // equal it; the reader clamps out-of-range values, so room.rt60 written as 100 reads
            // as 20.
            state.values[row] = clampValue(row, value(random));
        }
        // Values that need many digits or the general form.
        state.values[kBrightness] = trial % 2 == 0 ? 1.0e-10f : -99.999992f;
        // The float just above 1.2, which the short text 1.2 would not give back.
        state.values[kRt60] = std::nextafter(1.2f, 2.0f);
        state.seed = static_cast<std::uint32_t>(random());
        // Trials that carry an impulse and leave 1 modulo 5, such as 1 and 16, get a rate whose
        // decimal expansion never ends.
        if (state.impulse.has_value() && trial % 5 == 1)
            state.impulse->sampleRate = 44100.0 + 1.0 / 3.0;

        juce::MemoryBlock block;
        writeState(state, block);
        const auto read = readState(block.getData(), static_cast<int>(block.getSize()));
        ASSERT_TRUE(read.has_value()) << "trial " << trial;
        expectSameState(state, *read);
    }
}

TEST(StateSchema, aNonFiniteValueIsWrittenSoThatTheRowReadsBackAtItsDefault)
{
    // NaN and both infinities each take the size row alone.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity() })
    {
        PluginState state;
        state.values[kSize] = bad;
        state.values[kRt60] = 3.0f;
        juce::MemoryBlock block;
        writeState(state, block);
        const auto read = readState(block.getData(), static_cast<int>(block.getSize()));
        ASSERT_TRUE(read.has_value()) << bad;
        // 45 is room.size's default, as in the default texts below, while the finite room.rt60 row
        // keeps its 3.
        EXPECT_EQ(read->values[kSize], 45.0f) << bad;
        EXPECT_EQ(read->values[kRt60], 3.0f) << bad;
    }
}

TEST(StateSchema, theBlockIsTheFrameworksWrapperAroundOneLineOfXml)
{
    juce::MemoryBlock block;
    // The old contents must be replaced, not kept ahead of the new block, or the magic would not
    // start at byte 0.
    block.append("previous contents that must go", 30);
    writeState(stateWithCopy(randomBytes(100, 1)), block);

    const auto bytes = asString(block);
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x56\x43\x32\x21", 4));
    // The length is read little-endian: byte 4 is the lowest.
    const auto length = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4]))
                      | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[5])) << 8
                      | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[6])) << 16
                      | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[7])) << 24;
    // Eight bytes of magic and length, then the text, then one zero byte.
    EXPECT_EQ(bytes.size(), length + 9u);
    EXPECT_EQ(bytes.back(), '\0');

    const auto text = bytes.substr(8, length);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // No zero and no line break inside: the whole document is a single line.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text.rfind(kHeader + kRootOpen, 0), 0u) << text.substr(0, 120);
    // The last 15 characters are the root's closing tag.
    EXPECT_EQ(text.substr(text.size() - 15), "</CorvaleState>");
}

TEST(StateSchema, theDefaultStateIsWrittenWithThePinnedValueTexts)
{
    // Ids in row order, so kRt60 = 0, kSize = 1, kBrightness = 7, kQuality = 13, kBypass = 14 and
    // kEngine = 15 line up with them.
    const char* ids[] = { "room.rt60", "room.size", "room.bloomShape", "room.bloomTimeMs", "room.diffusion",
                          "room.predelayMs", "room.distance", "room.brightness", "mix.wetPct",
                          "room.earlyLevelDb", "room.lateLevelDb", "room.lowDecayRatio",
                          "room.highDecayRatio", "quality.mode", "mix.bypass", "engine.mode",
                          "ir.trimStartMs", "ir.trimEndPct", "ir.fadeSeconds", "ir.gainDb", "ir.normalise",
                          "ir.reverse" };
    // Continuous rows keep a decimal point even when whole, choices are written by name and
    // switches as 0 or 1.
    const char* values[] = { "1.2", "45.0", "35.0", "55.0", "68.0", "12.0", "30.0", "0.0", "12.0", "-3.0",
                             "0.0", "1.1", "0.65", "Studio", "0", "Algorithm", "0.0", "100.0", "20.0", "0.0",
                             "0", "0" };
    std::string expected = kHeader + kRootOpen;
    for (std::size_t row = 0; row < kParameterCount; ++row)
        expected += std::string(R"(<Parameter id=")") + ids[row] + R"(" value=")" + values[row] + R"("/>)";
    // The seed follows the last row; with no impulse the root closes right after it.
    expected += R"(<Seed value="1129469516"/></CorvaleState>)";

    // An untouched PluginState must produce exactly this text.
    EXPECT_EQ(writtenText(PluginState {}), expected);
}

TEST(StateSchema, theImpulseReferenceIsWrittenInAttributeOrderWithItsCopy)
{
    PluginState state;
    ImpulseReference reference;
    reference.path = "/audio/Hall.wav";
    reference.name = "Hall";
    reference.sha256 = kHash;
    reference.sampleRate = 48000.0;
    reference.channels = 2;
    reference.frames = 960000;
    const unsigned char copy[] = { 0x00, 0xFF, 0x10, 0x41 };
    reference.embedded = juce::MemoryBlock(copy, sizeof(copy));
    reference.embeddedSha256 = kOtherHash;
    reference.embeddedScale = 1.5;
    state.impulse = reference;

    // Seed comes before ImpulseResponse, the reference attributes keep a fixed order, the rate is
    // written without a decimal point, and the copy is an Embedded child holding its hash, its
    // scale and the encoded bytes.
    const std::string expected = R"(<Seed value="1129469516"/><ImpulseResponse path="/audio/Hall.wav" name="Hall" sha256=")"
        + kHash + R"(" rate="48000" channels="2" frames="960000"><Embedded sha256=")" + kOtherHash
        + R"(" scale="1.5">AP8QQQ==</Embedded></ImpulseResponse></CorvaleState>)";
    const auto text = writtenText(state);
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);

    state.impulse->embedded.reset();
    // With no copy the Embedded element is left out entirely.
    EXPECT_EQ(writtenText(state).find("Embedded"), std::string::npos);
}

TEST(StateSchema, decimalTextIsTheFirstTextThatReadsBackExactly)
{
    // Each case pins the exact text, both where a whole number keeps or loses its point and where
    // the exponent form is used.
    const struct { double x; const char* text; } cases[] = {
        { 48000.0, "48000" },
        { 44100.0, "44100" },
        { 1.0, "1" },
        { 1.5, "1.5" },
        { 1234567.0, "1234567.0" },
        { 0.1, "0.1" },
        { 44100.25, "44100.25" },
        { 1.0 / 3.0, "0.3333333333333333" },
        { 1.0e50, "1e+50" },
        { 2.0 / 0.37, "5.405405405405405" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimalText(c.x), c.text) << c.x;
}

TEST(StateSchema, decimalTextReadsBackExactlyEvenBeyondTheFixedFormsReach)
{
    // Values whose exact text is long or extreme, up to the largest double, must survive writing
    // and parsing unchanged.
    for (const double x : { 1.2345678901234567e50, 9.87654321e200, 1.0e-20 / 3.0, 8000.000000000001,
                            std::numeric_limits<double>::max() })
    {
        const auto back = parseNumber(decimalText(x));
        ASSERT_TRUE(back.has_value()) << decimalText(x);
        EXPECT_EQ(*back, x) << decimalText(x);
    }
}

TEST(StateSchema, parseNumberAcceptsExactlyTheDecimalForms)
{
    // Accepted: an optional sign, digits with an optional point on either side, and an optional
    // signed exponent; underflow reads as zero of the same sign, so -1e-99999999999 gives -0.0.
    const struct { const char* text; double value; } accepted[] = {
        { "+1e3", 1000.0 }, { "-0.5", -0.5 }, { "12", 12.0 }, { "1E-3", 0.001 }, { "5.", 5.0 },
        { ".5", 0.5 }, { "5.25", 5.25 }, { "0", 0.0 }, { "007", 7.0 }, { "1e+2", 100.0 },
        { "1e308", 1e308 }, { "1e-400", 0.0 }, { "-1e-99999999999", -0.0 }, { "2.5E0", 2.5 },
    };
    for (const auto& c : accepted)
    {
        const auto value = parseNumber(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
        EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.text;
    }

    // Refused: leading, trailing or inner spaces, commas, hex, spelled-out infinities and NaN,
    // overflow such as 1e999, a lone point or sign, incomplete exponents, doubled signs and
    // non-ASCII bytes.
    const char* refused[] = { "", " 1", "1 ", "1,5", "1e", "0x10", "inf", "nan", "1e999", ".", "+", "-",
                              "1e+", "1.2.3", "e5", "1e5.5", "--1", "+-1", "1e99999999999",
                              "\xef\xbc\x91", "1 000", "1e1 ", "Infinity" };
    for (const char* text : refused)
        EXPECT_FALSE(parseNumber(juce::String::fromUTF8(text)).has_value()) << text;
}

TEST(StateSchema, parseSeedAcceptsOneToTenDigitsBelowTwoToTheThirtyTwo)
{
    // One to ten ASCII digits with a value of at most 4294967295; leading zeros count towards the
    // ten, so 0000000042 passes and 00000000042 does not, and no sign or space is allowed.
    const struct { const char* text; std::optional<std::uint32_t> seed; } cases[] = {
        { "0", 0u }, { "42", 42u }, { "0000000042", 42u }, { "4294967295", 4294967295u },
        { "1129469516", kDefaultSeed },
        { "", std::nullopt }, { "4294967296", std::nullopt }, { "9999999999", std::nullopt },
        { "-1", std::nullopt }, { "+1", std::nullopt }, { " 1", std::nullopt }, { "1 ", std::nullopt },
        { "12345678901", std::nullopt }, { "00000000042", std::nullopt }, { "1a", std::nullopt },
        { "1.0", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSeed(c.text), c.seed) << '"' << c.text << '"';
}

//==============================================================================
TEST(StateSchema, theWrapperIsCheckedBeforeTheText)
{
    const std::string good = wrap(document(R"(<Seed value="5"/>)"));
    ASSERT_TRUE(readBytes(good).has_value());

    // A null pointer is refused whatever size is claimed.
    EXPECT_FALSE(readState(nullptr, 100).has_value());
    // Seven bytes cannot hold the magic and the length.
    EXPECT_FALSE(readState(good.data(), 7).has_value());
    // Magic and length alone, with no text after them, are refused.
    EXPECT_FALSE(readBytes(good.substr(0, 8)).has_value());

    std::string wrongMagic = good;
    // Changing one byte of the magic is enough to refuse the block.
    wrongMagic[3] = '"';
    EXPECT_FALSE(readBytes(wrongMagic).has_value());

    std::string zeroLength = good;
    // A length of zero is refused even though text follows it.
    zeroLength.replace(4, 4, std::string(4, '\0'));
    EXPECT_FALSE(readBytes(zeroLength).has_value());

    // L one beyond the bytes given.
    EXPECT_FALSE(readState(good.data(), static_cast<int>(good.size()) - 2).has_value());
    // Dropping only the closing zero still reads, since the whole text lies inside the bytes
    // given.
    EXPECT_TRUE(readState(good.data(), static_cast<int>(good.size()) - 1).has_value());
}

TEST(StateSchema, bytesAfterTheTextAndAfterAZeroInsideItAreIgnored)
{
    // Bytes beyond the wrapper's length are never looked at.
    const auto withTail = wrap(document(R"(<Seed value="5"/>)")) + "trailing bytes <<<";
    const auto read = readBytes(withTail);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->seed, 5u);

    // L covers a zero and garbage after the document: the text ends at the zero.
    const auto cut = readText(document(R"(<Seed value="6"/>)") + std::string(1, '\0') + "\xff<<garbage");
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->seed, 6u);
}

TEST(StateSchema, theRootIsMatchedWithoutCaseAndTheSchemaExactly)
{
    // The root name matches in any case, but it may not be longer, and the schema attribute's name
    // and value and the version attribute's name must match exactly; a missing schema is refused.
    const struct { const char* root; bool accepted; } cases[] = {
        { R"(<CorvaleState schema="studio.vantrel.corvale.state" version="2"/>)", true },
        { R"(<corvalestate schema="studio.vantrel.corvale.state" version="2"/>)", true },
        { R"(<CORVALESTATE schema="studio.vantrel.corvale.state" version="2"/>)", true },
        { R"(<CorvaleState schema="studio.vantrel.Corvale.state" version="2"/>)", false },
        { R"(<CorvaleState SCHEMA="studio.vantrel.corvale.state" version="2"/>)", false },
        { R"(<CorvaleState version="2"/>)", false },
        { R"(<CorvaleStates schema="studio.vantrel.corvale.state" version="2"/>)", false },
        { R"(<CorvaleState schema="studio.vantrel.corvale.state" Version="2"/>)", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(readText(kHeader + c.root).has_value(), c.accepted) << c.root;
}

TEST(StateSchema, versionsOfOneToNineDigitsWorthAtLeastOneAreAccepted)
{
    // The version is one to nine digits with a value of at least 1: leading zeros are allowed, as
    // in 02, but 0 and 00 are refused, and so is a tenth digit.
    const struct { const char* version; bool accepted; } cases[] = {
        { "1", true }, { "2", true }, { "02", true }, { "999999999", true }, { "7", true },
        { "0", false }, { "00", false }, { "+1", false }, { "1.0", false }, { "1234567890", false },
        { "", false }, { " 1", false }, { "-1", false }, { "1e3", false },
    };
    for (const auto& c : cases)
    {
        const std::string root = std::string(R"(<CorvaleState schema="studio.vantrel.corvale.state" version=")")
                               + c.version + R"("><Seed value="9"/></CorvaleState>)";
        const auto read = readText(kHeader + root);
        ASSERT_EQ(read.has_value(), c.accepted) << '"' << c.version << '"';
        if (read.has_value())
        {
            EXPECT_EQ(read->seed, 9u) << "every version is read by the same rules";
        }
    }
}

TEST(StateSchema, aDocumentWithOnlyTheRootGivesTheDefaults)
{
    // A root with no children gives every default and no impulse.
    const auto read = readText(document(""));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->values, defaultValues());
    EXPECT_EQ(read->seed, kDefaultSeed);
    EXPECT_FALSE(read->impulse.has_value());
}

TEST(StateSchema, eachParameterRowTakesItsFirstElementOnly)
{
    // The first Parameter whose id matches decides the row even when its value is bad, so a later
    // good one is ignored and room.size keeps 45. Element names match in any case, ids and
    // attribute names exactly. Choice rows accept only their names, so ultra and 2 leave
    // quality.mode at its default 1; room.rt60 is clamped to 0.15 to 20, switches round 0.7 to 1
    // and 0.2 to 0, and an unparsable value such as 1e999 keeps the default.
    const struct { const char* body; std::size_t row; float value; } cases[] = {
        { R"(<Parameter id="room.size" value="big"/><Parameter id="room.size" value="50"/>)", kSize, 45.0f },
        { R"(<Parameter id="room.size" value="50"/><Parameter id="room.size" value="60"/>)", kSize, 50.0f },
        { R"(<Parameter id="Room.size" value="50"/><Parameter id="room.size" value="60"/>)", kSize, 60.0f },
        { R"(<Parameter value="50"/><Parameter id="room.size" value="60"/>)", kSize, 60.0f },
        { R"(<parameter id="room.size" value="60"/>)", kSize, 60.0f },
        { R"(<Parameter ID="room.size" value="60"/>)", kSize, 45.0f },
        { R"(<Parameter id="room.size" Value="60"/>)", kSize, 45.0f },
        { R"(<Parameter id="room.size" value=" 60"/>)", kSize, 45.0f },
        { R"(<Parameter id="room.size" value="1e1"/>)", kSize, 10.0f },
        { R"(<Parameter id="quality.mode" value="Ultra"/>)", kQuality, 2.0f },
        { R"(<Parameter id="quality.mode" value="Eco"/>)", kQuality, 0.0f },
        { R"(<Parameter id="quality.mode" value="ultra"/>)", kQuality, 1.0f },
        { R"(<Parameter id="quality.mode" value="2"/>)", kQuality, 1.0f },
        { R"(<Parameter id="engine.mode" value="Impulse"/>)", kEngine, 1.0f },
        { R"(<Parameter id="room.rt60" value="100"/>)", kRt60, 20.0f },
        { R"(<Parameter id="room.rt60" value="-1"/>)", kRt60, 0.15f },
        { R"(<Parameter id="room.rt60" value="1e999"/>)", kRt60, 1.2f },
        { R"(<Parameter id="mix.bypass" value="0.7"/>)", kBypass, 1.0f },
        { R"(<Parameter id="mix.bypass" value="0.2"/>)", kBypass, 0.0f },
    };
    for (const auto& c : cases)
    {
        const auto read = readText(document(c.body));
        ASSERT_TRUE(read.has_value()) << c.body;
        EXPECT_EQ(read->values[c.row], c.value) << c.body;
        // A Parameter must change only its own row.
        for (std::size_t row = 0; row < kParameterCount; ++row)
        {
            if (row != c.row)
            {
                EXPECT_EQ(read->values[row], defaultValues()[row]) << c.body << " row " << row;
            }
        }
    }
}

TEST(StateSchema, theSeedTakesItsFirstElementWhenItIsAValidSeed)
{
    // The first Seed element decides even when it is invalid; its name matches in any case, but
    // the value attribute's name must be exact.
    const struct { const char* body; std::uint32_t seed; } cases[] = {
        { R"(<Seed value="4294967295"/>)", 4294967295u },
        { R"(<Seed value="4294967296"/>)", kDefaultSeed },
        { R"(<Seed value="-1"/>)", kDefaultSeed },
        { R"(<Seed value="12345678901"/>)", kDefaultSeed },
        { R"(<Seed value="x"/><Seed value="5"/>)", kDefaultSeed },
        { R"(<seed value="7"/>)", 7u },
        { R"(<Seed Value="7"/>)", kDefaultSeed },
    };
    for (const auto& c : cases)
    {
        const auto read = readText(document(c.body));
        ASSERT_TRUE(read.has_value()) << c.body;
        EXPECT_EQ(read->seed, c.seed) << c.body;
    }
}

std::string referenceWith(const char* rate, const char* channels, const char* frames, const std::string& hash,
                          const char* name = "Hall", const char* path = "/a.wav")
{
    // Attributes in the writer's order; name and path come last so most cases can take their
    // defaults.
    return std::string("path=\"") + path + "\" name=\"" + name + "\" sha256=\"" + hash + "\" rate=\"" + rate
         + "\" channels=\"" + channels + "\" frames=\"" + frames + "\"";
}

TEST(StateSchema, anInvalidImpulseReferenceLeavesTheRestOfTheStateStanding)
{
    const std::string upperHash(64, 'A');
    // The rate must lie from 8000 to 384000, channels must be 1 or 2, and frames at least 1 and at
    // most 20 s of audio: 960000 at 48000 passes, 960001 does not, and 7680000 at 384000 is the
    // same 20 s. A signed or 19-digit frames text is refused. An empty path passes but an empty
    // name does not, and the hash must be 64 lowercase hex digits. When the first ImpulseResponse
    // is invalid, a valid one after it is not used.
    const struct { std::string body; bool valid; } cases[] = {
        { impulseElement(referenceWith("48000", "2", "960000", kHash)), true },
        { impulseElement(referenceWith("48000", "01", "1", kHash, "Hall", "")), true },
        { impulseElement(referenceWith("8000", "1", "160000", kHash)), true },
        { impulseElement(referenceWith("384000", "1", "7680000", kHash)), true },
        { impulseElement(referenceWith("48000", "2", "960001", kHash)), false },
        { impulseElement(referenceWith("48000", "3", "100", kHash)), false },
        { impulseElement(referenceWith("48000", "0", "100", kHash)), false },
        { impulseElement(referenceWith("48000", "2", "0", kHash)), false },
        { impulseElement(referenceWith("48000", "2", "+100", kHash)), false },
        { impulseElement(referenceWith("48000", "2", "0000000000000000100", kHash)), false },
        { impulseElement(referenceWith("48000", "2", "100", upperHash)), false },
        { impulseElement(referenceWith("48000", "2", "100", kHash.substr(1))), false },
        { impulseElement(referenceWith("48000", "2", "100", kHash, "")), false },
        { impulseElement(referenceWith("7999.5", "2", "100", kHash)), false },
        { impulseElement(referenceWith("384000.5", "2", "100", kHash)), false },
        { impulseElement(referenceWith("48k", "2", "100", kHash)), false },
        { impulseElement(referenceWith("48000", "2", "100", kHash)).replace(1, 15, "impulseresponse"), true },
        { impulseElement(referenceWith("48000", "2", "960001", kHash))
              + impulseElement(referenceWith("48000", "2", "100", kHash)), false },
    };
    for (const auto& c : cases)
    {
        // The row and seed around the impulse must read the same whether or not the reference is
        // kept.
        const auto read = readText(document(R"(<Parameter id="room.size" value="50"/>)" + c.body
                                            + R"(<Seed value="3"/>)"));
        ASSERT_TRUE(read.has_value()) << c.body;
        EXPECT_EQ(read->impulse.has_value(), c.valid) << c.body;
        EXPECT_EQ(read->values[kSize], 50.0f);
        EXPECT_EQ(read->seed, 3u);
    }

    // Character references in attributes are decoded, and 882010 frames at 44100.5 Hz is exactly
    // 20 s, right at the limit.
    const auto read = readText(document(impulseElement(referenceWith("44100.5", "2", "882010", kHash,
                                                                     "R&#228;ume", "/x/R&#xe4;ume.wav"))));
    ASSERT_TRUE(read.has_value() && read->impulse.has_value());
    EXPECT_EQ(read->impulse->path, juce::String::fromUTF8("/x/R\xc3\xa4ume.wav"));
    EXPECT_EQ(read->impulse->name, juce::String::fromUTF8("R\xc3\xa4ume"));
    EXPECT_EQ(read->impulse->sha256, juce::String(kHash));
    EXPECT_EQ(read->impulse->sampleRate, 44100.5);
    EXPECT_EQ(read->impulse->channels, 2);
    EXPECT_EQ(read->impulse->frames, 882010);
    // With no Embedded child the copy fields stay empty: no bytes, an empty hash and a scale of 1.
    EXPECT_FALSE(read->impulse->embedded.has_value());
    EXPECT_EQ(read->impulse->embeddedSha256, "");
    EXPECT_EQ(read->impulse->embeddedScale, 1.0);
}

std::string embeddedElement(const std::string& hash, const std::string& scale, const std::string& text)
{
    return "<Embedded sha256=\"" + hash + "\" scale=\"" + scale + "\">" + text + "</Embedded>";
}

TEST(StateSchema, aBadSessionCopyIsDroppedWhileTheReferenceStays)
{
    // 44739244 characters decode to 33554433 bytes, or exactly 32 MiB with "=" at the end.
    const std::string longest(44739244, 'A');
    // The final = pads away one byte, leaving exactly 33554432.
    const std::string exactly32MiB = longest.substr(0, longest.size() - 1) + "=";

    // A copy is kept only with a lowercase hash, a scale that parses (1 and 2 are kept; 0.5, an
    // empty scale and inf are refused), and non-empty base64 text whose length is a multiple of
    // four, with valid padding and no other symbols, decoding to at most 32 MiB. The first
    // Embedded decides: a later one is ignored whether the first was good or bad.
    const struct { std::string inner; std::size_t size; } cases[] = {
        { embeddedElement(kOtherHash, "2", "AP8QQQ=="), 4 },
        { embeddedElement(kOtherHash, "1", "AP8Q"), 3 },
        { embeddedElement(kOtherHash, "2", "AP8Q") + embeddedElement(kOtherHash, "2", "AAAAAAAA"), 3 },
        { "<embedded sha256=\"" + kOtherHash + "\" scale=\"1\">AP8Q</embedded>", 3 },
        { embeddedElement(kOtherHash, "2", exactly32MiB), 33554432 },
        { embeddedElement(kOtherHash, "0.5", "AP8Q"), 0 },
        { embeddedElement(kOtherHash, "", "AP8Q"), 0 },
        { embeddedElement(kOtherHash, "inf", "AP8Q"), 0 },
        { embeddedElement(std::string(64, 'F'), "2", "AP8Q"), 0 },
        { embeddedElement("", "2", "AP8Q"), 0 },
        { embeddedElement(kOtherHash, "2", ""), 0 },
        { embeddedElement(kOtherHash, "2", "AP8"), 0 },
        { embeddedElement(kOtherHash, "2", "A==="), 0 },
        { embeddedElement(kOtherHash, "2", "AP8Q!!!!"), 0 },
        { embeddedElement(kOtherHash, "2", longest), 0 },
        { embeddedElement(kOtherHash, "2", longest + "A"), 0 },
        { embeddedElement(kOtherHash, "2", "AP8Q") .replace(1, 8, "Embedde "), 0 },
        { embeddedElement("bad", "2", "AP8Q") + embeddedElement(kOtherHash, "2", "AP8Q"), 0 },
    };
    for (const auto& c : cases)
    {
        const auto read = readText(document(impulseElement(kValidReference, c.inner)));
        const auto label = c.inner.substr(0, 120);
        // Every case keeps the reference itself; only the copy is in question.
        ASSERT_TRUE(read.has_value() && read->impulse.has_value()) << label;
        const auto& reference = *read->impulse;
        EXPECT_EQ(reference.name, "Hall");
        // A dropped copy leaves all three copy fields at their empty values.
        if (c.size == 0)
        {
            EXPECT_FALSE(reference.embedded.has_value()) << label;
            EXPECT_EQ(reference.embeddedSha256, "") << label;
            EXPECT_EQ(reference.embeddedScale, 1.0) << label;
        }
        else
        {
            ASSERT_TRUE(reference.embedded.has_value()) << label;
            EXPECT_EQ(reference.embedded->getSize(), c.size) << label;
            EXPECT_EQ(reference.embeddedSha256, juce::String(kOtherHash)) << label;
        }
    }
}

TEST(StateSchema, aCopyBeyondThirtyTwoMebibytesIsWrittenButNotReadBack)
{
    // 33554433 bytes, one past 32 MiB.
    auto state = stateWithCopy(randomBytes(33554433, 3));
    juce::MemoryBlock block;
    writeState(state, block);
    // Base64 of 33554433 bytes is 44739244 characters, so the block must be larger than that: the
    // writer does not cap the copy.
    EXPECT_GT(block.getSize(), 44739244u);

    const auto read = readState(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_TRUE(read.has_value() && read->impulse.has_value());
    // Reading drops only the copy, and the reference's own fields survive.
    EXPECT_FALSE(read->impulse->embedded.has_value());
    EXPECT_EQ(read->impulse->sha256, state.impulse->sha256);
    EXPECT_EQ(read->impulse->path, state.impulse->path);
}

TEST(StateSchema, referenceEqualityComparesEveryField)
{
    const auto base = *stateWithCopy(randomBytes(10, 5)).impulse;
    EXPECT_TRUE(base == base);

    // Ten copies of base, each with one field changed, one per field.
    std::vector<ImpulseReference> changed(10, base);
    changed[0].path = "/other.wav";
    changed[1].name = "Other";
    changed[2].sha256 = kOtherHash;
    changed[3].sampleRate = 48000.0;
    changed[4].channels = 1;
    changed[5].frames = 5;
    changed[6].embedded.reset();
    changed[7].embedded = randomBytes(10, 6);
    changed[8].embeddedSha256 = kHash;
    changed[9].embeddedScale = 2.0;
    for (std::size_t i = 0; i < changed.size(); ++i)
        EXPECT_FALSE(changed[i] == base) << "field " << i;

    auto nan = base;
    nan.sampleRate = std::numeric_limits<double>::quiet_NaN();
    // The rate is compared with ==, so a NaN rate makes the reference unequal even to itself.
    EXPECT_FALSE(nan == nan);
}

//==============================================================================
// Hostile texts: refused before the framework's parser sees them, quickly, without crashing.

std::string repeated(const std::string& piece, std::size_t count)
{
    std::string text;
    // Reserved once, since some pieces repeat a million times.
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(StateSchema, deepNestingIsRefusedWithoutRecursingIntoIt)
{
    const std::size_t million = 1000000;
    // A million nested elements must be refused before any parse that would recurse through them.
    EXPECT_FALSE(readText(document(repeated("<a>", million) + repeated("</a>", million))).has_value());

    // The root is level 1: 63 more levels pass, 64 do not.
    EXPECT_TRUE(readText(document(repeated("<a>", 63) + repeated("</a>", 63))).has_value());
    EXPECT_FALSE(readText(document(repeated("<a>", 64) + repeated("</a>", 64))).has_value());
}

TEST(StateSchema, elementsWithTooManyAttributesOrNamesAreRefused)
{
    std::string many;
    // 200000 attributes on a single element.
    for (int i = 0; i < 200000; ++i)
        many += " a" + std::to_string(i) + "=\"1\"";
    EXPECT_FALSE(readText(document("<x" + many + "/>")).has_value());

    const auto attributes = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += " a" + std::to_string(i) + "=\"1\"";
        return text;
    };
    // 64 attributes on an element pass, 65 do not.
    EXPECT_TRUE(readText(document("<x" + attributes(64) + "/>")).has_value());
    EXPECT_FALSE(readText(document("<x" + attributes(65) + "/>")).has_value());

    // Every distinct name enters the framework's shared name pool: bounded per document.
    std::string elements;
    for (int i = 0; i < 200000; ++i)
        elements += "<e" + std::to_string(i) + "/>";
    // 200000 distinct element names.
    EXPECT_FALSE(readText(document(elements)).has_value());
    // Root and its two attributes, then elements up to 4096 names in all.
    EXPECT_TRUE(readText(document(repeated("<e/>", 4093))).has_value());
    // 3 names for the root and its attributes plus 4094 elements make 4097 names, one over.
    EXPECT_FALSE(readText(document(repeated("<e/>", 4094))).has_value());
    // An element name of 257 characters is refused on its own.
    EXPECT_FALSE(readText(document("<" + std::string(257, 'e') + "/>")).has_value());
}

TEST(StateSchema, attributeValuesWithTooManyReferencesAreRefused)
{
    // A million references in one value are refused.
    EXPECT_FALSE(readText(document("<x a=\"" + repeated("&amp;", 1000000) + "\"/>")).has_value());
    // A million plain characters followed by 200 references are refused as well.
    EXPECT_FALSE(readText(document("<x a=\"" + std::string(1000000, 'a') + repeated("&amp;", 200) + "\"/>"))
                     .has_value());

    // The longest path a file system gives, written entirely as references, still reads.
    PluginState state = stateWithCopy(randomBytes(3, 1));
    juce::String path("/");
    // One slash and 4095 characters cycling through 50 non-ASCII code points, 4096 characters in
    // all.
    for (int i = 0; i < 4095; ++i)
        path += juce::String::charToString(static_cast<juce::juce_wchar>(0x6E0B + i % 50));
    state.impulse->path = path;
    juce::MemoryBlock block;
    writeState(state, block);
    const auto read = readState(block.getData(), static_cast<int>(block.getSize()));
    ASSERT_TRUE(read.has_value() && read->impulse.has_value());
    // The path must come back unchanged through both the writer and the reader.
    EXPECT_EQ(read->impulse->path, path);
}

TEST(StateSchema, textThatIsNotStrictUtf8IsRefused)
{
    // Valid two- and four-byte sequences in attribute values read back as the same text.
    const std::string good = document(R"(<ImpulseResponse path="/R)" "\xc3\xa4" R"(" name="x)" "\xf0\x9f\x8e\xb5"
                                      R"(" sha256=")" + kHash + R"(" rate="48000" channels="1" frames="1"/>)");
    const auto read = readText(good);
    ASSERT_TRUE(read.has_value() && read->impulse.has_value());
    EXPECT_EQ(read->impulse->path, juce::String::fromUTF8("/R\xc3\xa4"));
    EXPECT_EQ(read->impulse->name, juce::String::fromUTF8("x\xf0\x9f\x8e\xb5"));

    const char* bad[] = {
        "\xc3",             // truncated two-byte sequence (at the very end below)
        "\xe6\xb8",         // truncated three-byte sequence
        "\xf0\x9f\x8e",     // truncated four-byte sequence
        "\xc0\xaf",         // overlong '/'
        "\xe0\x80\xaf",     // overlong '/'
        "\xed\xa0\x80",     // surrogate
        "\xf4\x90\x80\x80", // beyond U+10FFFF
        "\xf8\x88\x80\x80\x80",
        "\xff",
        "\x80",
    };
    for (const char* bytes : bad)
    {
        // Each bad sequence is tried after the root, inside an attribute value and inside a
        // comment.
        EXPECT_FALSE(readText(document("") + bytes).has_value()) << "at the end";
        EXPECT_FALSE(readText(document(std::string("<x a=\"") + bytes + "\"/>")).has_value()) << "inside";
        EXPECT_FALSE(readText(document(std::string("<!--") + bytes + "-->")).has_value()) << "in a comment";
    }
}

TEST(StateSchema, documentTypeDeclarationsAndUnknownEntitiesAreRefused)
{
    // A document type declaration with or without entities, an entity declaration in the body,
    // undeclared entity references, a reference to code point zero, a surrogate or a value beyond
    // the Unicode range, empty numeric references, a reference without its semicolon, and text cut
    // off inside a reference.
    const std::string cases[] = {
        kHeader + "<!DOCTYPE CorvaleState>" + kRootOpen + "</CorvaleState>",
        kHeader + "<!DOCTYPE x [<!ENTITY e \"<Seed value='5'/>\">]>" + kRootOpen + "&e;</CorvaleState>",
        document("<!ENTITY e \"x\">"),
        document("<x>&e;</x>"),
        document("<x a=\"&e;\"/>"),
        document("<x>&<a><a>;</x>"),
        document("<x>&#0;</x>"),
        document("<x a=\"&#xD800;\"/>"),
        document("<x a=\"&#x110000;\"/>"),
        document("<x a=\"&#x;\"/>"),
        document("<x a=\"&#;\"/>"),
        document("<x a=\"&amp\"/>"),
        kHeader + kRootOpen + "<x a=\"&#x",
        kHeader + kRootOpen + "<x>&#x12",
    };
    for (const auto& text : cases)
        EXPECT_FALSE(readText(text).has_value()) << text.substr(0, 160);
}

TEST(StateSchema, malformedMarkupIsRefused)
{
    // Unquoted values, attributes with no space between them, unterminated values, comments and
    // CDATA, unclosed or stray end tags, a comment inside a tag, names starting with a non-ASCII
    // byte or a digit, a missing root end tag, text before the root, a second root or text after
    // it, an unterminated processing instruction, and a processing instruction among text or
    // whitespace inside an element.
    const std::string cases[] = {
        document("<x a=1/>"),
        document("<x a=\"1\"b=\"2\"/>"),
        document("<x a=\"1/>"),
        document("<x>"),
        document("</x>"),
        document("<x></x></y>"),
        document("<!-- unterminated"),
        document("<x><![CDATA[ unterminated </x>"),
        document("<x <!-- c --> a=\"1\"/>"),
        document("<\xc3\xa4/>"),
        document("<1x/>"),
        kHeader + kRootOpen,
        kHeader + "text " + kRootOpen + "</CorvaleState>",
        document("") + "<second/>",
        document("") + "tail",
        kHeader + kRootOpen + "<?unterminated",
        document("<x><?p?>text</x>"),
        document("<x> <?p?> </x>"),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(readText(text).has_value()) << text.substr(0, 160);
}

TEST(StateSchema, wellFormedDocumentsTheWriterNeverProducesStillRead)
{
    // CRLF line ends, comments and processing instructions outside the root, single quotes, spaces
    // around =, attributes in another order, an unknown element whose CDATA looks like a Seed,
    // predefined and numeric references, an explicit Seed end tag, an exponent-form rate and
    // indentation must all read.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- saved <by> & \"someone\" -->\n<?app x?>\n"
        "<corvalestate version = '2'\tschema=\"studio.vantrel.corvale.state\" >\n"
        "  <Extra note='a > b &amp; c &lt; d' other=\"it's\"><![CDATA[ <Seed value=\"1\"/> & ]]>text &#x41;</Extra>\n"
        "  <Parameter id='room.size' value='50' />\n"
        "  <Seed value=\"77\"></Seed>\n"
        "  <ImpulseResponse path=\"&lt;&gt;&amp;&quot;&apos;\" name=\"&#82;&#x6f;om\" sha256=\"" + kHash
        + "\" rate=\"4.41e4\" channels=\"1\" frames=\"1\">\n"
          "    <Embedded sha256=\"" + kOtherHash + "\" scale=\"1.0\">AP8Q</Embedded>\n"
          "  </ImpulseResponse>\n"
          "</corvalestate>\n<!-- after -->\n";
    const auto read = readText(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->values[kSize], 50.0f);
    EXPECT_EQ(read->seed, 77u);
    ASSERT_TRUE(read->impulse.has_value());
    EXPECT_EQ(read->impulse->path, "<>&\"'");
    EXPECT_EQ(read->impulse->name, "Room");
    // The rate written as 4.41e4 is accepted in exponent form.
    EXPECT_EQ(read->impulse->sampleRate, 44100.0);
    ASSERT_TRUE(read->impulse->embedded.has_value());
    EXPECT_EQ(read->impulse->embedded->getSize(), 3u);
}

//==============================================================================
TEST(StateSchema, readingACopyNeverAllocatesMoreThanThirtyTwoMebibytesForIt)
{
    // The recorder depends on its own malloc hook, so the test is skipped where a sanitizer
    // provides malloc.
    if (! cvl::test::LargestAllocation::available())
        GTEST_SKIP() << "malloc is owned by a sanitizer in this build";

    // Builds the Embedded element directly, so only readEmbedded is measured and not the XML
    // parse.
    const auto element = [](const std::string& text) {
        auto embedded = std::make_unique<juce::XmlElement>("Embedded");
        embedded->setAttribute("sha256", juce::String(kOtherHash));
        embedded->setAttribute("scale", "2");
        embedded->addTextElement(juce::String(text));
        return embedded;
    };
    const std::string longest(44739244, 'A');
    // Text that decodes to exactly 32 MiB may allocate that much; one byte more, or text past the
    // longest allowed, must be refused with no allocation above 4096 bytes, so the size is judged
    // from the text before any decoding.
    const struct { std::string text; bool accepted; std::size_t largestAtMost; } cases[] = {
        { longest.substr(0, longest.size() - 1) + "=", true, 33554432 }, // exactly 32 MiB
        { longest, false, 4096 },                                         // 32 MiB + 1: never decoded
        { longest + "AAAA", false, 4096 },                                 // text too long: never gathered
    };
    for (const auto& c : cases)
    {
        const auto embedded = element(c.text);
        juce::String sha256;
        double scale = 1.0;
        std::optional<juce::MemoryBlock> copy;
        std::size_t largest = 0;
        {
            // Recording covers only the call, so building the element and its 44 million
            // characters of text is not counted.
            cvl::test::LargestAllocation recorder;
            copy = readEmbedded(*embedded, sha256, scale);
            largest = recorder.largestBytes();
        }
        EXPECT_EQ(copy.has_value(), c.accepted);
        EXPECT_LE(largest, c.largestAtMost) << c.text.size() << " characters";
        std::printf("[ figures  ] copy text of %zu characters: largest allocation %zu bytes\n", c.text.size(),
                    largest);
    }
}

TEST(StateSchema, readingAHostileStateAllocatesNoMoreThanItsOwnSizeAtOnce)
{
    if (! cvl::test::LargestAllocation::available())
        GTEST_SKIP() << "malloc is owned by a sanitizer in this build";

    // The largest copy text the reader will look at, one that decodes just past 32 MiB, and
    // hostile structure: each measured through the whole reader.
    const std::string longest(44739244, 'A');
    // Copy text just past 32 MiB, exactly 32 MiB, four characters too long, then a million nested
    // elements and a million references, each read through the whole reader.
    const std::string cases[] = {
        wrap(document(impulseElement(kValidReference, embeddedElement(kOtherHash, "2", longest)))),
        wrap(document(impulseElement(kValidReference,
                                     embeddedElement(kOtherHash, "2", longest.substr(0, longest.size() - 1) + "=")))),
        wrap(document(impulseElement(kValidReference, embeddedElement(kOtherHash, "2", longest + "AAAA")))),
        wrap(document(repeated("<a>", 1000000) + repeated("</a>", 1000000))),
        wrap(document("<x a=\"" + repeated("&amp;", 1000000) + "\"/>")),
    };
    for (const auto& block : cases)
    {
        std::size_t largest = 0;
        {
            cvl::test::LargestAllocation recorder;
            (void) readBytes(block);
            largest = recorder.largestBytes();
        }
        // The text itself is copied and gathered by the framework: proportional to the input,
        // at most half again its size for a growing stream. Nothing else comes near it.
        EXPECT_LE(largest, block.size() + block.size() / 2 + 1024 * 1024);
        std::printf("[ figures  ] state of %zu bytes: largest allocation %zu bytes (%.3f of the input)\n",
                    block.size(), largest, static_cast<double>(largest) / static_cast<double>(block.size()));
    }
}

} // namespace
