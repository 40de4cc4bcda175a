#pragma once

#include "dsp/EngineTypes.h"
#include "dsp/ImpulsePreparation.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cvl::plugin
{

/** How a parameter row is presented to the host and converted. */
enum class ParameterKind : std::uint32_t
{
    linear = 0,      ///< float, linear from minimum to maximum
    logarithmic = 1, ///< float, exponential mapping from minimum to maximum
    skewed = 2,      ///< float, skewed so that `centre` sits at half travel
    choice = 3,      ///< whole steps over the row's choice texts
    toggle = 4,      ///< on/off: 0 or 1
};

/** One row of the parameter table: a plain constant record. */
struct ParameterSpec
{
    const char* id;             ///< dotted parameter id: framework id and saved-state key (never rename)
    const char* name;           ///< the name the host shows
    ParameterKind kind;         ///< presentation and conversion
    float minimum;              ///< lowest plain value
    float maximum;              ///< highest plain value
    float defaultValue;         ///< plain default value
    float centre;               ///< value at half travel of a skewed row; 0 elsewhere
    const char* unit;           ///< label after the value; "" when none (never null)
    const char* const* choices; ///< texts of a choice row; null elsewhere
    std::uint64_t choiceCount;  ///< number of `choices`; 0 except in choice rows
    bool automatable;           ///< whether the host may automate it
};

/** Number of rows; the row index is the parameter index in every value array. */
inline constexpr std::size_t kParameterCount = 22;

/** The plain (not normalised) values of all parameters, indexed by table row. */
using ParameterValues = std::array<float, kParameterCount>;

/** Room quality names; the index is the `dsp::QualityMode` value. */
inline constexpr const char* kQualityNames[] = { "Eco", "Studio", "Ultra" };

/** Engine names; the index is `dsp::ReverbParameters::engineMode`. */
inline constexpr const char* kEngineModeNames[] = { "Algorithm", "Impulse" };

/** The 22-row parameter table, in host order. */
const std::array<ParameterSpec, kParameterCount>& parameterSpecs() noexcept;

/** The row whose id equals `id` exactly (case-sensitive), or none. */
std::optional<std::size_t> parameterIndex(std::string_view id) noexcept;

/** The table's default values. */
ParameterValues defaultValues() noexcept;

/** The value row `index` (below 22) holds for `value`: non-finite gives the default, the rest is
    clamped to the range; toggles become 0 or 1, choices whole numbers. */
float clampValue(std::size_t index, double value) noexcept;

/** `value` rounded to row `index`'s step (10^-6 times the largest power of ten not above its
    span). Choice and toggle rows and non-finite values pass unchanged. Real-time safe. */
double physicalValue(std::size_t index, float value) noexcept;

/** The framework range of a row: linear, skewed (centre at half travel), logarithmic or whole
    steps for choices. Allocates. */
juce::NormalisableRange<float> rangeFor(const ParameterSpec& spec);

/** The 22 host parameters in table order, for the processor's parameter state. Allocates. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** The engine's target from the values (rows 0 to 15) and the room seed. Real-time safe. */
dsp::ReverbParameters toEngine(const ParameterValues& values, std::uint32_t seed) noexcept;

/** The impulse preparation settings from the six `ir.` rows. Real-time safe. */
dsp::ImpulseSettings impulseSettings(const ParameterValues& values) noexcept;

} // namespace cvl::plugin
