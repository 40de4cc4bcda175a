#pragma once

#include "plugin/Parameters.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace cvl::plugin
{

/** What a session remembers of the loaded impulse response. */
struct ImpulseReference
{
    juce::String path;                    ///< full path of the file that was loaded
    juce::String name;                    ///< file name without extension, shown to the user
    juce::String sha256;                  ///< `impulseHash` of the decoded audio
    double sampleRate = 0.0;              ///< the file's rate in Hz
    std::int32_t channels = 0;            ///< 1 or 2
    std::int64_t frames = 0;              ///< length in sample frames
    std::optional<juce::MemoryBlock> embedded; ///< the session copy: a complete FLAC stream
    juce::String embeddedSha256;          ///< hash of the audio decoded back from the copy; "" without one
    double embeddedScale = 1.0;           ///< at least 1: the factor the decoded copy is multiplied by

    bool operator==(const ImpulseReference& other) const;
    bool operator!=(const ImpulseReference& other) const { return ! (*this == other); }
};

/** The whole saved state. */
struct PluginState
{
    ParameterValues values = defaultValues();     ///< plain values in table order
    std::uint32_t seed = 0x4352564Cu;             ///< the room seed
    std::optional<ImpulseReference> impulse;      ///< present while a response is loaded
};

/** The root element "CorvaleState" of `state` (owned by the caller). */
std::unique_ptr<juce::XmlElement> stateToXml(const PluginState& state);

/** Replaces `destination` with the binary-wrapped single-line XML text of `state`. */
void writeState(const PluginState& state, juce::MemoryBlock& destination);

/** The state held by `root`, or none when it is not a state of this system. */
std::optional<PluginState> stateFromXml(const juce::XmlElement& root);

/** The state held by a byte block from the host, or none when the bytes are not a readable
    state. Never throws and never partly applies anything. */
std::optional<PluginState> readState(const void* data, int size);

/** 1 to 10 decimal digits with a value below 2^32 give a seed; anything else none. */
std::optional<std::uint32_t> parseSeed(const juce::String& text);

} // namespace cvl::plugin
