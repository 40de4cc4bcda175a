#pragma once

#include "dsp/ImpulsePreparation.h"
#include "plugin/PlatformFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <optional>

namespace cvl::plugin
{

/** Why an impulse file or session copy could not be used; `none` when it could. */
enum class ImpulseFileError : std::uint32_t
{
    none = 0,              ///< decoded and valid
    missing = 1,           ///< the path is not an existing file
    unreadable = 2,        ///< cannot be opened or read, the decoder threw, or a copy's scale is invalid
    unsupportedFormat = 3, ///< no reader accepts the data
    tooLarge = 4,          ///< larger than 268435456 bytes
    notDownloaded = 5,     ///< a cloud placeholder whose data is not on the machine
    invalidAudio = 6,      ///< the audio was rejected; the detail says why
};

/** The outcome of one decode. Movable: the loader moves it out of a reader's record. */
struct ImpulseFileResult
{
    ImpulseFileError error = ImpulseFileError::none;
    dsp::ImpulseError detail = dsp::ImpulseError::none; ///< set only with `invalidAudio`
    dsp::ImpulseAudio audio;                            ///< filled only when `error` is none
    juce::String sha256;                                ///< `impulseHash(audio)` when `error` is none
};

/** Decoded audio the loader keeps so that it can prepare it again. */
struct DecodedImpulse
{
    dsp::ImpulseAudio audio;
    juce::String sha256; ///< 64 lower-case hexadecimal digits
};

/** The session copy: a complete 24-bit FLAC stream of the samples divided by `scale`. */
struct EmbeddedImpulse
{
    juce::MemoryBlock flac;
    double scale = 1.0; ///< at least 1: multiply the decoded copy by this to restore the response
};

/** Reads a WAV or AIFF impulse response, validates it and hashes it. Never throws for a bad
    file; allocation failures propagate. Headers that would mislead the framework's readers
    (see `inspectChunks`) are refused before the readers act on them. Lets the calling thread's
    reads download a cloud placeholder while it runs. Runs on reader threads. */
ImpulseFileResult decodeImpulseFile(const juce::File& file);

/** `decodeImpulseFile` with the operating system's file services given explicitly (tests
    stand in for a platform with cloud placeholders). */
ImpulseFileResult decodeImpulseFile(const juce::File& file, const PlatformFiles& platform);

/** SHA-256 of the decoded audio (rate, channel count, frames, then every float sample, all
    little-endian), as 64 lower-case hexadecimal digits. */
juce::String impulseHash(const dsp::ImpulseAudio& audio);

/** The session copy of `audio`, or none when the audio is invalid, holds more than 2^23
    samples in all, or cannot be encoded. */
std::optional<EmbeddedImpulse> encodeEmbedded(const dsp::ImpulseAudio& audio);

/** Decodes a session copy back into validated, hashed audio multiplied by its scale. */
ImpulseFileResult decodeEmbedded(const EmbeddedImpulse& copy);

/** The user text for a decoding outcome ("" for none). */
juce::String describe(ImpulseFileError error, dsp::ImpulseError detail);

} // namespace cvl::plugin
