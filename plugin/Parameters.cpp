#include "plugin/Parameters.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace cvl::plugin
{

namespace
{
using K = ParameterKind;

// The parameter table. Row order is the host's parameter order and the order of every value
// array; ids are stored in sessions and must never change.
constexpr std::array<ParameterSpec, kParameterCount> kSpecs { {
    { "room.rt60", "Decay", K::logarithmic, 0.15f, 20.0f, 1.2f, 0.0f, "s", nullptr, 0, true },
    { "room.size", "Size", K::linear, 0.0f, 100.0f, 45.0f, 0.0f, "%", nullptr, 0, true },
    { "room.bloomShape", "Bloom", K::linear, 0.0f, 100.0f, 35.0f, 0.0f, "%", nullptr, 0, true },
    { "room.bloomTimeMs", "Spread", K::skewed, 0.0f, 500.0f, 55.0f, 125.0f, "ms", nullptr, 0, true },
    { "room.diffusion", "Diffusion", K::linear, 0.0f, 100.0f, 68.0f, 0.0f, "%", nullptr, 0, true },
    { "room.predelayMs", "Pre-delay", K::skewed, 0.0f, 500.0f, 12.0f, 100.0f, "ms", nullptr, 0, true },
    { "room.distance", "Distance", K::linear, 0.0f, 100.0f, 30.0f, 0.0f, "%", nullptr, 0, true },
    { "room.brightness", "Brightness", K::linear, -100.0f, 100.0f, 0.0f, 0.0f, "", nullptr, 0, true },
    { "mix.wetPct", "Mix", K::linear, 0.0f, 100.0f, 12.0f, 0.0f, "%", nullptr, 0, true },
    { "room.earlyLevelDb", "Early", K::linear, -60.0f, 6.0f, -3.0f, 0.0f, "dB", nullptr, 0, true },
    { "room.lateLevelDb", "Late", K::linear, -60.0f, 6.0f, 0.0f, 0.0f, "dB", nullptr, 0, true },
    { "room.lowDecayRatio", "Low Decay", K::logarithmic, 0.25f, 4.0f, 1.1f, 0.0f, "x", nullptr, 0, true },
    { "room.highDecayRatio", "High Decay", K::logarithmic, 0.25f, 4.0f, 0.65f, 0.0f, "x", nullptr, 0, true },
    { "quality.mode", "Quality", K::choice, 0.0f, 2.0f, 1.0f, 0.0f, "", kQualityNames, 3, true },
    { "mix.bypass", "Bypass", K::toggle, 0.0f, 1.0f, 0.0f, 0.0f, "", nullptr, 0, true },
    { "engine.mode", "Engine", K::choice, 0.0f, 1.0f, 0.0f, 0.0f, "", kEngineModeNames, 2, true },
    { "ir.trimStartMs", "IR Start", K::skewed, 0.0f, 500.0f, 0.0f, 50.0f, "ms", nullptr, 0, false },
    { "ir.trimEndPct", "IR Length", K::linear, 1.0f, 100.0f, 100.0f, 0.0f, "%", nullptr, 0, false },
    { "ir.fadeSeconds", "IR Fade", K::logarithmic, 0.15f, 20.0f, 20.0f, 0.0f, "s", nullptr, 0, false },
    { "ir.gainDb", "IR Gain", K::linear, -24.0f, 12.0f, 0.0f, 0.0f, "dB", nullptr, 0, false },
    { "ir.normalise", "IR Normalise", K::toggle, 0.0f, 1.0f, 0.0f, 0.0f, "", nullptr, 0, false },
    { "ir.reverse", "IR Reverse", K::toggle, 0.0f, 1.0f, 0.0f, 0.0f, "", nullptr, 0, false },
} };

// Row indices read by the conversions below.
enum Row : std::size_t
{
    rt60, size, bloomShape, bloomTimeMs, diffusion, predelayMs, distance, brightness, wetPct,
    earlyLevelDb, lateLevelDb, lowDecayRatio, highDecayRatio, qualityMode, bypass, engineMode,
    trimStartMs, trimEndPct, fadeSeconds, gainDb, normalise, reverse,
};

static_assert(reverse + 1 == kParameterCount, "every row has an index");

bool isSwitch(ParameterKind kind) noexcept
{
    return kind == K::choice || kind == K::toggle;
}

// 1 / step of each row, worked out once at compile time: the audio thread rounds all 22
// values every block, and the search below costs a few divisions per row.
// Step = 10^-6 x the largest power of ten not above the span: bring the span into [1, 10)
// and move the scale (1 / step) by the same powers of ten.
constexpr double roundingScale(const ParameterSpec& spec) noexcept
{
    double span = static_cast<double>(spec.maximum) - static_cast<double>(spec.minimum);
    double scale = 1000000.0;
    while (span >= 10.0)
    {
        span /= 10.0;
        scale /= 10.0;
    }
    while (span < 1.0)
    {
        span *= 10.0;
        scale *= 10.0;
    }
    return scale;
}

constexpr std::array<double, kParameterCount> kRoundingScales = [] {
    std::array<double, kParameterCount> scales {};
    for (std::size_t i = 0; i < kParameterCount; ++i)
        scales[i] = roundingScale(kSpecs[i]);
    return scales;
}();

bool isOn(float value) noexcept
{
    return value >= 0.5f;
}

// The room quality as the engine stores it (8 bits). Values that cannot be an 8-bit quality
// (non-finite or far out of range) would be undefined to convert; they take the table default.
dsp::QualityMode qualityFrom(float value) noexcept
{
    const double rounded = std::round(static_cast<double>(value));
    if (! (rounded >= 0.0 && rounded <= 255.0))
        return static_cast<dsp::QualityMode>(static_cast<std::uint8_t>(kSpecs[qualityMode].defaultValue));
    return static_cast<dsp::QualityMode>(static_cast<std::uint8_t>(rounded));
}

// Exponential mapping for ranges that span decades: equal travel multiplies the value by the
// same factor, v = s (e / s)^p, and its inverse p = ln(v / s) / ln(e / s). Single precision.
float logFrom0To1(float start, float end, float proportion)
{
    if (proportion <= 0.0f)
        return start;
    if (proportion >= 1.0f)
        return end;
    return start * std::pow(end / start, proportion);
}

float logTo0To1(float start, float end, float value)
{
    const float proportion = std::log(value / start) / std::log(end / start);
    if (proportion >= 1.0f)
        return 1.0f;
    // Below the start (and a NaN from a non-positive value) maps to the bottom of the range.
    return proportion >= 0.0f ? proportion : 0.0f;
}
} // namespace

const std::array<ParameterSpec, kParameterCount>& parameterSpecs() noexcept
{
    return kSpecs;
}

std::optional<std::size_t> parameterIndex(std::string_view id) noexcept
{
    for (std::size_t i = 0; i < kSpecs.size(); ++i)
        if (id == kSpecs[i].id)
            return i;
    return std::nullopt;
}

ParameterValues defaultValues() noexcept
{
    ParameterValues values {};
    for (std::size_t i = 0; i < kSpecs.size(); ++i)
        values[i] = kSpecs[i].defaultValue;
    return values;
}

float clampValue(std::size_t index, double value) noexcept
{
    const ParameterSpec& spec = kSpecs[index];
    if (! std::isfinite(value))
        return spec.defaultValue;

    const double clamped = std::min(std::max(value, static_cast<double>(spec.minimum)),
                                    static_cast<double>(spec.maximum));
    if (spec.kind == K::toggle)
        return clamped >= 0.5 ? 1.0f : 0.0f;
    if (spec.kind == K::choice)
        return static_cast<float>(std::round(clamped));
    return static_cast<float>(clamped);
}

double physicalValue(std::size_t index, float value) noexcept
{
    const ParameterSpec& spec = kSpecs[index];
    const auto v = static_cast<double>(value);
    if (! std::isfinite(v) || isSwitch(spec.kind))
        return v;
    const double scale = kRoundingScales[index];
    return std::round(v * scale) / scale;
}

juce::NormalisableRange<float> rangeFor(const ParameterSpec& spec)
{
    switch (spec.kind)
    {
        case K::skewed:
        {
            // Skew s puts `centre` at half travel: ((centre - min) / (max - min))^s = 0.5.
            const float skew = std::log(0.5f) / std::log((spec.centre - spec.minimum)
                                                         / (spec.maximum - spec.minimum));
            return { spec.minimum, spec.maximum, 0.0f, skew };
        }
        case K::logarithmic:
            return { spec.minimum, spec.maximum, logFrom0To1, logTo0To1 };
        case K::choice:
            return { spec.minimum, spec.maximum, 1.0f, 1.0f };
        case K::linear:
        case K::toggle:
            break;
    }
    return { spec.minimum, spec.maximum, 0.0f, 1.0f };
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const ParameterSpec& spec : kSpecs)
    {
        const juce::ParameterID id { spec.id, 1 };
        switch (spec.kind)
        {
            case K::toggle:
                layout.add(std::make_unique<juce::AudioParameterBool>(
                    id, spec.name, spec.defaultValue >= 0.5f,
                    juce::AudioParameterBoolAttributes().withAutomatable(spec.automatable)));
                break;
            case K::choice:
            {
                juce::StringArray choices;
                for (std::uint64_t c = 0; c < spec.choiceCount; ++c)
                    choices.add(spec.choices[c]);
                layout.add(std::make_unique<juce::AudioParameterChoice>(
                    id, spec.name, choices, static_cast<int>(spec.defaultValue),
                    juce::AudioParameterChoiceAttributes().withAutomatable(spec.automatable)));
                break;
            }
            case K::linear:
            case K::logarithmic:
            case K::skewed:
                layout.add(std::make_unique<juce::AudioParameterFloat>(
                    id, spec.name, rangeFor(spec), spec.defaultValue,
                    juce::AudioParameterFloatAttributes()
                        .withLabel(spec.unit)
                        .withAutomatable(spec.automatable)));
                break;
        }
    }
    return layout;
}

dsp::ReverbParameters toEngine(const ParameterValues& values, std::uint32_t seed) noexcept
{
    const auto at = [&values](Row row) { return physicalValue(row, values[row]); };

    dsp::ReverbParameters p;
    p.rt60Seconds = at(rt60);
    p.size = at(size) / 100.0;
    p.bloomShape = at(bloomShape) / 100.0;
    p.bloomTimeMs = at(bloomTimeMs);
    p.diffusion = at(diffusion) / 100.0;
    p.predelayMs = at(predelayMs);
    p.distance = at(distance) / 100.0;
    p.motion = 0.12; // fixed: no host parameter moves it
    p.brightness = at(brightness) / 100.0;
    p.wet = at(wetPct) / 100.0;
    p.earlyLevelDb = at(earlyLevelDb);
    p.lateLevelDb = at(lateLevelDb);
    p.lowDecayRatio = at(lowDecayRatio);
    p.highDecayRatio = at(highDecayRatio);
    p.seed = seed;
    p.quality = qualityFrom(values[qualityMode]);
    p.engineMode = isOn(values[engineMode]) ? 1 : 0;
    return p;
}

dsp::ImpulseSettings impulseSettings(const ParameterValues& values) noexcept
{
    dsp::ImpulseSettings s;
    s.trimStartMs = physicalValue(trimStartMs, values[trimStartMs]);
    s.trimEndPct = physicalValue(trimEndPct, values[trimEndPct]);
    s.fadeSeconds = physicalValue(fadeSeconds, values[fadeSeconds]);
    s.gainDb = physicalValue(gainDb, values[gainDb]);
    s.normalise = isOn(values[normalise]);
    s.reverse = isOn(values[reverse]);
    return s;
}

} // namespace cvl::plugin
