#include "plugin/StateSchema.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>

namespace cvl::plugin
{

namespace
{
constexpr std::uint32_t kMagic = 0x21324356u; // "VC2!" little-endian: the framework's XML wrapper
constexpr std::uint32_t kDefaultSeed = 0x4352564Cu;
constexpr const char* kRootName = "CorvaleState";
constexpr const char* kSchema = "studio.vantrel.corvale.state";
constexpr const char* kVersionWritten = "2";

// A session copy holds at most 32 MiB; its Base64 text is then at most 44739244 characters.
// The largest copy the writer makes (2^23 samples of full-scale noise at 24 bits, about 24 MiB)
// stays below it, so every copy that a session saves is read back.
constexpr std::size_t kMaxEmbeddedBytes = 33554432;
constexpr int kMaxEmbeddedTextLength = 44739244;

//==============================================================================
// Checks on the bytes before the framework's XML parser sees them.
//
// The parser trusts its input: it recurses once per nesting level (a deep document overflows
// the stack), steps over a multi-byte character without looking at the continuation bytes
// (a text that ends inside one, or a stray lead byte, makes it read past the buffer), puts every
// element and attribute name into the process-wide string pool, whose sorted insertion costs
// time proportional to the pool (many distinct names take quadratic time), and grows an
// attribute value by an exact-size reallocation at every entity reference (a value with many
// references takes time quadratic in its length). It also expands entities declared in a DTD.
//
// It also never finishes a processing instruction inside an element that text follows.
//
// So the text must be strict UTF-8 and well-formed XML of a plain shape: no DTD or other
// declaration, processing instructions outside the root only, ASCII names, quoted attributes, references that name a predefined entity or a
// Unicode scalar value. Bounds far above what the writer produces (3 levels, 6 attributes per
// element, 81 names, a handful of references per attribute value) keep the parser's
// recursion, the pool and the reallocations small. The scan is linear and allocates nothing.
constexpr int kMaxDepth = 64;                 // writer: 3
constexpr int kMaxAttributesPerElement = 64;  // writer: 6
constexpr int kMaxNames = 4096;               // elements plus attributes; writer: 81
constexpr std::size_t kMaxNameLength = 256;   // pooled names live until the pool is collected
// The sum, over the references in attribute values, of the value length already read: the
// bytes the parser's reallocations copy. A 4096-character path written entirely as character
// references costs about 2^27.
constexpr std::uint64_t kMaxReferenceWork = std::uint64_t { 1 } << 28;

bool isValidUtf8(const unsigned char* text, std::size_t length) noexcept
{
    std::size_t i = 0;
    while (i < length)
    {
        const unsigned char lead = text[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        std::uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            extra = 1; minimum = 0x80; code = lead & 0x1Fu;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            extra = 2; minimum = 0x800; code = lead & 0x0Fu;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            extra = 3; minimum = 0x10000; code = lead & 0x07u;
        }
        else
        {
            return false; // continuation byte, overlong 2-byte lead, or beyond U+10FFFF
        }

        if (length - i - 1 < extra)
            return false; // truncated at the end
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const unsigned char next = text[i + k];
            if ((next & 0xC0u) != 0x80u)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false; // overlong, out of range or a surrogate
        i += extra + 1;
    }
    return true;
}

/** Linear scan of a UTF-8 text for the shape the parser may safely see. */
class MarkupScan
{
public:
    MarkupScan(const char* text, std::size_t length) noexcept : s(text), n(length) {}

    bool acceptable() noexcept
    {
        int depth = 0;
        bool rootSeen = false;

        while (i < n)
        {
            const char c = s[i];
            if (c == '<')
            {
                if (startsWith("<?"))
                {
                    // Inside an element the parser loops forever on a processing instruction
                    // followed by text; the writer puts none there.
                    if (depth > 0 || ! skipPast("?>", 2))
                        return false;
                }
                else if (startsWith("<!--"))
                {
                    if (! skipPast("-->", 4))
                        return false;
                }
                else if (startsWith("<![CDATA["))
                {
                    if (depth == 0 || ! skipPast("]]>", 9))
                        return false;
                }
                else if (startsWith("<!"))
                {
                    return false; // a DTD or another declaration
                }
                else if (startsWith("</"))
                {
                    i += 2;
                    if (depth == 0 || ! name())
                        return false;
                    skipSpace();
                    if (! take('>'))
                        return false;
                    --depth;
                }
                else
                {
                    if (depth == 0 && rootSeen)
                        return false; // a second root
                    bool closed = false;
                    if (! startTag(closed))
                        return false;
                    rootSeen = true;
                    if (! closed && ++depth > kMaxDepth)
                        return false;
                }
            }
            else if (c == '&')
            {
                if (depth == 0 || ! reference())
                    return false;
            }
            else
            {
                if (depth == 0 && ! isSpace(c))
                    return false;
                ++i;
            }
        }
        return rootSeen && depth == 0;
    }

private:
    const char* s;
    std::size_t n;
    std::size_t i = 0;
    int names = 0;
    std::uint64_t referenceWork = 0;

    static bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    static bool isNameStart(char c) noexcept
    {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
    }

    static bool isNameChar(char c) noexcept
    {
        return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }

    bool startsWith(std::string_view prefix) const noexcept
    {
        return n - i >= prefix.size() && std::memcmp(s + i, prefix.data(), prefix.size()) == 0;
    }

    // Moves past the first `terminator` at or after `from` characters ahead.
    bool skipPast(std::string_view terminator, std::size_t from) noexcept
    {
        const auto found = std::string_view(s, n).find(terminator, i + from);
        if (found == std::string_view::npos)
            return false;
        i = found + terminator.size();
        return true;
    }

    bool take(char expected) noexcept
    {
        if (i < n && s[i] == expected)
        {
            ++i;
            return true;
        }
        return false;
    }

    std::size_t skipSpace() noexcept
    {
        const std::size_t start = i;
        while (i < n && isSpace(s[i]))
            ++i;
        return i - start;
    }

    bool name() noexcept
    {
        if (i >= n || ! isNameStart(s[i]))
            return false;
        const std::size_t start = i;
        while (i < n && isNameChar(s[i]))
            ++i;
        return i - start <= kMaxNameLength;
    }

    bool countName() noexcept { return ++names <= kMaxNames; }

    // At '<' of a start tag: the name, the attributes, then '>' or "/>".
    bool startTag(bool& closed) noexcept
    {
        ++i;
        if (! name() || ! countName())
            return false;

        for (int attributes = 0;;)
        {
            const std::size_t spaces = skipSpace();
            if (take('>'))
                return true;
            if (startsWith("/>"))
            {
                i += 2;
                closed = true;
                return true;
            }
            if (spaces == 0 || ! name() || ! countName() || ++attributes > kMaxAttributesPerElement)
                return false;
            skipSpace();
            if (! take('='))
                return false;
            skipSpace();
            if (! attributeValue())
                return false;
        }
    }

    bool attributeValue() noexcept
    {
        if (i >= n || (s[i] != '"' && s[i] != '\''))
            return false;
        const char quote = s[i++];
        const std::size_t start = i;
        while (i < n)
        {
            const char c = s[i];
            if (c == quote)
            {
                ++i;
                return true;
            }
            if (c == '&')
            {
                // The parser appends the text before the reference and then its character,
                // each time copying what it has built of the value so far.
                referenceWork += 2 * static_cast<std::uint64_t>(i - start);
                if (referenceWork > kMaxReferenceWork || ! reference())
                    return false;
            }
            else
            {
                ++i;
            }
        }
        return false;
    }

    // At '&': one of the five predefined entities, or a character reference to a Unicode
    // scalar value other than 0 with no more digits than the parser reads.
    bool reference() noexcept
    {
        ++i;
        if (take('#'))
        {
            const bool hex = take('x');
            const std::size_t maxDigits = hex ? 8 : 12;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            while (i < n && digits <= maxDigits)
            {
                const char c = s[i];
                std::uint32_t digit = 0;
                if (c >= '0' && c <= '9')
                    digit = static_cast<std::uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    digit = static_cast<std::uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    digit = static_cast<std::uint32_t>(c - 'A' + 10);
                else
                    break;
                value = std::min<std::uint32_t>(value * (hex ? 16u : 10u) + digit, 0x110000u);
                ++digits;
                ++i;
            }
            if (digits == 0 || digits > maxDigits || ! take(';'))
                return false;
            return value != 0 && value <= 0x10FFFF && ! (value >= 0xD800 && value <= 0xDFFF);
        }

        for (const std::string_view entity : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        {
            if (startsWith(entity))
            {
                i += entity.size();
                return true;
            }
        }
        return false;
    }
};

/** Whether the framework's parser may be given this text. */
bool isSafeToParse(const char* text, std::size_t length) noexcept
{
    return isValidUtf8(reinterpret_cast<const unsigned char*>(text), length)
        && MarkupScan(text, length).acceptable();
}

//==============================================================================
bool isDigit(juce::juce_wchar c) noexcept
{
    return c >= '0' && c <= '9';
}

bool allDigits(const juce::String& text) noexcept
{
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        if (! isDigit(p.getAndAdvance()))
            return false;
    return true;
}

bool isLowerHexHash(const juce::String& text) noexcept
{
    if (text.length() != 64)
        return false;
    return text.containsOnly("0123456789abcdef");
}

/** 1 to 18 decimal digits: a whole number that fits in 64 bits. */
std::optional<std::int64_t> parseWhole(const juce::String& text) noexcept
{
    const int length = text.length();
    if (length < 1 || length > 18 || ! allDigits(text))
        return std::nullopt;
    std::int64_t value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        value = value * 10 + (p.getAndAdvance() - '0');
    return value;
}

/** A version: 1 to 9 decimal digits with a value of at least 1. */
bool isAcceptedVersion(const juce::String& text) noexcept
{
    const int length = text.length();
    if (length < 1 || length > 9 || ! allDigits(text))
        return false;
    return text.containsAnyOf("123456789"); // some digit other than 0
}

/** Whether a text read back by the framework gives `x` exactly. */
bool readsBackAs(const juce::String& text, double x) noexcept
{
    return text.getDoubleValue() == x;
}

/** The framework's general double form (`juce::serialiseDouble`, reached through `juce::var`). */
juce::String generalDoubleText(double x)
{
    // That form converts to int first, which is undefined for a non-finite value; such a
    // value is written as "nan" or "inf", which the reader refuses (the row keeps its default).
    if (! std::isfinite(x))
        return juce::String(x);
    return juce::var(x).toString();
}

/** Value text of row `index` for the value `v`. */
juce::String valueText(std::size_t index, float v)
{
    const auto& spec = parameterSpecs()[index];
    switch (spec.kind)
    {
        case ParameterKind::toggle:
            return v >= 0.5f ? "1" : "0";
        case ParameterKind::choice:
        {
            const auto choice = static_cast<std::size_t>(clampValue(index, static_cast<double>(v)));
            return spec.choices[std::min<std::size_t>(choice, spec.choiceCount - 1)];
        }
        case ParameterKind::linear:
        case ParameterKind::logarithmic:
        case ParameterKind::skewed:
            break;
    }

    // The shortest fixed-point text, 1 to 9 places, that gives back the same float.
    for (int places = 1; places <= 9; ++places)
    {
        const juce::String text(static_cast<double>(v), places);
        if (static_cast<float>(text.getDoubleValue()) == v)
            return text;
    }
    return generalDoubleText(static_cast<double>(v));
}

/** The text of one attribute, or an empty text when it is missing. */
juce::String attribute(const juce::XmlElement& element, const char* name)
{
    return element.getStringAttribute(juce::StringRef(name));
}

bool hasName(const juce::XmlElement& element, const char* name)
{
    return ! element.isTextElement() && element.getTagName().equalsIgnoreCase(name);
}

/** Number of characters in the element's whole text content, counted up to `limit`. */
int textLength(const juce::XmlElement& element, int limit)
{
    if (element.isTextElement())
        return std::min(element.getText().length(), limit);
    int total = 0;
    for (auto* child : element.getChildIterator())
    {
        total += textLength(*child, limit - total);
        if (total >= limit)
            break;
    }
    return total;
}

/** Decoded size of a Base64 text the framework's decoder accepts: its length is a multiple of
    four and each group of four gives one to three bytes by its padding. */
std::optional<std::size_t> base64DecodedSize(const juce::String& text)
{
    const auto* bytes = text.toRawUTF8();
    const std::size_t length = text.getNumBytesAsUTF8();
    if (length == 0 || length % 4 != 0)
        return std::nullopt;
    std::size_t size = 0;
    for (std::size_t group = 0; group < length; group += 4)
        size += bytes[group + 2] == '=' ? 1 : (bytes[group + 3] == '=' ? 2 : 3);
    return size;
}
} // namespace

// Local to this unit; declared here so that the tests of the unit can reach them.
std::optional<double> parseNumber(const juce::String& text);
juce::String decimalText(double x);
std::optional<juce::MemoryBlock> readEmbedded(const juce::XmlElement& embedded, juce::String& sha256,
                                              double& scale);

//==============================================================================
bool ImpulseReference::operator==(const ImpulseReference& other) const
{
    if (embedded.has_value() != other.embedded.has_value())
        return false;
    if (embedded.has_value() && *embedded != *other.embedded)
        return false;
    return path == other.path && name == other.name && sha256 == other.sha256
        && sampleRate == other.sampleRate && channels == other.channels && frames == other.frames
        && embeddedSha256 == other.embeddedSha256 && embeddedScale == other.embeddedScale;
}

//==============================================================================
std::optional<double> parseNumber(const juce::String& text)
{
    // sign? digits [. digits] (at least one digit) [(e|E) sign? digits]
    auto p = text.getCharPointer();
    if (*p == '+' || *p == '-')
        ++p;

    int integerDigits = 0;       // significant ones: leading zeros do not count
    bool integerNonZero = false;
    int mantissaDigits = 0;
    while (isDigit(*p))
    {
        integerNonZero = integerNonZero || *p != '0';
        if (integerNonZero)
            ++integerDigits;
        ++mantissaDigits;
        ++p;
    }
    if (*p == '.')
    {
        ++p;
        while (isDigit(*p))
        {
            ++mantissaDigits;
            ++p;
        }
    }
    if (mantissaDigits == 0)
        return std::nullopt;

    std::int64_t exponent = 0; // saturated far beyond any finite double
    if (*p == 'e' || *p == 'E')
    {
        ++p;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-')
            ++p;
        if (! isDigit(*p))
            return std::nullopt;
        while (isDigit(*p))
        {
            exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1000000000000);
            ++p;
        }
        if (negative)
            exponent = -exponent;
    }
    if (! p.isEmpty())
        return std::nullopt;

    // The framework keeps the first 18 significant digits and a decimal exponent, the
    // written one plus the integer digits it dropped; above 309 it answers infinity and below
    // -308 a signed zero. It holds that exponent in an int, which long exponents overflow,
    // and writes the dropped-digit count with three digits only. So the magnitude is decided
    // here, in 64 bits, and only numbers within the double range reach the framework.
    const std::int64_t total = std::max(0, integerDigits - 18) + exponent;
    if (total > 309)
        return std::nullopt;
    if (total < -308)
        return text.startsWithChar('-') ? -0.0 : 0.0;
    if (exponent > 999999999 || exponent < -999999999)
        return std::nullopt; // within range only after over a billion digits: not a real number text

    const double value = text.getDoubleValue();
    if (! std::isfinite(value))
        return std::nullopt;
    return value;
}

juce::String decimalText(double x)
{
    // N = 0: the general form with six significant digits, as an output stream writes a double.
    std::ostringstream general;
    general.imbue(std::locale::classic());
    general << x;
    juce::String text(general.str());
    if (readsBackAs(text, x))
        return text;

    for (int places = 1; places <= 17; ++places)
    {
        text = juce::String(x, places);
        if (readsBackAs(text, x))
            return text;
    }

    // The framework's fixed-point text stops at 48 characters, so from about 1e47 up none of
    // the texts above holds the whole number; 17 significant digits always do.
    std::ostringstream exact;
    exact.imbue(std::locale::classic());
    exact.precision(17);
    exact << x;
    const juce::String exactText(exact.str());
    return readsBackAs(exactText, x) ? exactText : text;
}

std::optional<juce::MemoryBlock> readEmbedded(const juce::XmlElement& embedded, juce::String& sha256,
                                              double& scale)
{
    sha256 = attribute(embedded, "sha256");
    if (! isLowerHexHash(sha256))
        return std::nullopt;

    const auto number = parseNumber(attribute(embedded, "scale"));
    if (! number.has_value() || ! (*number >= 1.0))
        return std::nullopt;

    // Length first: a text too long is never gathered or decoded.
    const int length = textLength(embedded, kMaxEmbeddedTextLength + 1);
    if (length == 0 || length > kMaxEmbeddedTextLength)
        return std::nullopt;

    const juce::String text = embedded.getAllSubText();
    const auto size = base64DecodedSize(text);
    if (! size.has_value() || *size < 1 || *size > kMaxEmbeddedBytes)
        return std::nullopt;

    // Decode into a block of exactly the expected size: the stream never grows it.
    juce::MemoryBlock data(*size, false);
    juce::MemoryOutputStream out(data.getData(), data.getSize());
    if (! juce::Base64::convertFromBase64(out, text) || out.getDataSize() != *size)
        return std::nullopt;

    scale = *number;
    return data;
}

std::optional<std::uint32_t> parseSeed(const juce::String& text)
{
    const int length = text.length();
    if (length < 1 || length > 10 || ! allDigits(text))
        return std::nullopt;
    std::uint64_t value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        value = value * 10 + static_cast<std::uint64_t>(p.getAndAdvance() - '0');
    if (value >= (std::uint64_t { 1 } << 32))
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

//==============================================================================
std::unique_ptr<juce::XmlElement> stateToXml(const PluginState& state)
{
    auto root = std::make_unique<juce::XmlElement>(kRootName);
    root->setAttribute("schema", kSchema);
    root->setAttribute("version", kVersionWritten);

    const auto& specs = parameterSpecs();
    for (std::size_t row = 0; row < kParameterCount; ++row)
    {
        auto* parameter = root->createNewChildElement("Parameter");
        parameter->setAttribute("id", specs[row].id);
        parameter->setAttribute("value", valueText(row, state.values[row]));
    }

    root->createNewChildElement("Seed")->setAttribute("value", juce::String(state.seed));

    if (state.impulse.has_value())
    {
        const auto& impulse = *state.impulse;
        auto* element = root->createNewChildElement("ImpulseResponse");
        element->setAttribute("path", impulse.path);
        element->setAttribute("name", impulse.name);
        element->setAttribute("sha256", impulse.sha256);
        element->setAttribute("rate", decimalText(impulse.sampleRate));
        element->setAttribute("channels", juce::String(impulse.channels));
        element->setAttribute("frames", juce::String(static_cast<juce::int64>(impulse.frames)));

        if (impulse.embedded.has_value())
        {
            auto* embedded = element->createNewChildElement("Embedded");
            embedded->setAttribute("sha256", impulse.embeddedSha256);
            embedded->setAttribute("scale", decimalText(impulse.embeddedScale));
            embedded->addTextElement(
                juce::Base64::toBase64(impulse.embedded->getData(), impulse.embedded->getSize()));
        }
    }
    return root;
}

void writeState(const PluginState& state, juce::MemoryBlock& destination)
{
    const auto root = stateToXml(state);
    juce::AudioProcessor::copyXmlToBinary(*root, destination);
}

namespace
{
/** The reference held by an "ImpulseResponse" element, or none when it is not valid. */
std::optional<ImpulseReference> readReference(const juce::XmlElement& element)
{
    ImpulseReference reference;
    reference.path = attribute(element, "path");
    reference.name = attribute(element, "name");
    reference.sha256 = attribute(element, "sha256");
    const auto rate = parseNumber(attribute(element, "rate"));
    const auto channels = parseWhole(attribute(element, "channels"));
    const auto frames = parseWhole(attribute(element, "frames"));

    if (reference.name.isEmpty() || ! isLowerHexHash(reference.sha256))
        return std::nullopt;
    if (! rate.has_value() || ! (*rate >= 8000.0 && *rate <= 384000.0))
        return std::nullopt;
    if (! channels.has_value() || (*channels != 1 && *channels != 2))
        return std::nullopt;
    if (! frames.has_value() || *frames < 1 || *frames > std::llround(*rate * 20.0))
        return std::nullopt;

    reference.sampleRate = *rate;
    reference.channels = static_cast<std::int32_t>(*channels);
    reference.frames = *frames;

    for (auto* child : element.getChildIterator())
    {
        if (! hasName(*child, "Embedded"))
            continue;
        juce::String sha256;
        double scale = 1.0;
        if (auto copy = readEmbedded(*child, sha256, scale))
        {
            reference.embedded = std::move(*copy);
            reference.embeddedSha256 = sha256;
            reference.embeddedScale = scale;
        }
        break;
    }
    return reference;
}
} // namespace

std::optional<PluginState> stateFromXml(const juce::XmlElement& root)
{
    if (! hasName(root, kRootName) || attribute(root, "schema") != kSchema
        || ! root.hasAttribute("version") || ! isAcceptedVersion(attribute(root, "version")))
        return std::nullopt;

    PluginState state;
    state.values = defaultValues();
    state.seed = kDefaultSeed;
    state.impulse.reset();

    const auto& specs = parameterSpecs();
    std::array<bool, kParameterCount> rowSeen {};
    bool seedSeen = false;
    bool impulseSeen = false;

    for (auto* child : root.getChildIterator())
    {
        if (hasName(*child, "Parameter"))
        {
            const auto id = attribute(*child, "id");
            const auto row = parameterIndex(std::string_view(id.toRawUTF8(), id.getNumBytesAsUTF8()));
            if (! row.has_value() || rowSeen[*row])
                continue;
            rowSeen[*row] = true;

            const auto& spec = specs[*row];
            const auto text = attribute(*child, "value");
            if (spec.kind == ParameterKind::choice)
            {
                for (std::size_t choice = 0; choice < spec.choiceCount; ++choice)
                    if (text == spec.choices[choice])
                        state.values[*row] = static_cast<float>(choice);
            }
            else if (const auto number = parseNumber(text))
            {
                state.values[*row] = clampValue(*row, *number);
            }
        }
        else if (hasName(*child, "Seed"))
        {
            if (std::exchange(seedSeen, true))
                continue;
            if (const auto seed = parseSeed(attribute(*child, "value")))
                state.seed = *seed;
        }
        else if (hasName(*child, "ImpulseResponse"))
        {
            if (std::exchange(impulseSeen, true))
                continue;
            state.impulse = readReference(*child);
        }
    }
    return state;
}

std::optional<PluginState> readState(const void* data, int size)
{
    if (data == nullptr || size < 8)
        return std::nullopt;

    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != kMagic)
        return std::nullopt;

    const std::uint32_t textLength = juce::ByteOrder::littleEndianInt(bytes + 4);
    if (textLength < 1 || textLength > static_cast<std::uint32_t>(size - 8))
        return std::nullopt;

    const char* text = bytes + 8;
    std::size_t length = textLength;
    if (const void* zero = std::memchr(text, 0, length))
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);

    if (! isSafeToParse(text, length))
        return std::nullopt;

    juce::XmlDocument document(juce::String::fromUTF8(text, static_cast<int>(length)));
    const auto root = document.getDocumentElement();
    if (root == nullptr || document.getLastParseError().isNotEmpty())
        return std::nullopt;
    return stateFromXml(*root);
}

} // namespace cvl::plugin
