// The largest session copies the writer makes survive the saved state: made from the audio,
// written into a state, read back and decoded, they give back the same bytes, scale and hash.
// These handle tens of MiB, so they run once, in the test command, not under the sanitizers.

#include "plugin/ImpulseFile.h"
#include "plugin/StateSchema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace cvl::plugin;
using cvl::dsp::ImpulseAudio;

constexpr std::size_t kMiB = 1024 * 1024;

/** Stereo noise of `frames` frames whose level falls by 60 dB every `rt60` seconds (no decay
    when `rt60` is zero): a long reverb tail is noise, and noise is what FLAC cannot shrink. */
ImpulseAudio decayingNoise(double sampleRate, std::size_t frames, double rt60, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    ImpulseAudio audio;
    audio.sampleRate = sampleRate;
    audio.channels.assign(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
    {
        const double gain = rt60 > 0.0 ? std::pow(10.0, -3.0 * static_cast<double>(i) / sampleRate / rt60) : 1.0;
        for (auto& channel : audio.channels)
            channel[i] = static_cast<float>(gain * static_cast<double>(uniform(random)));
    }
    return audio;
}

TEST(SessionCopyRoundTrip, everyCopyTheWriterMakesIsReadBackWithItsBytesScaleAndHash)
{
    const struct
    {
        const char* name;
        ImpulseAudio audio;
    } cases[] = {
        // The copy's own limit at its worst: 2^23 samples of full-scale white noise (384 kHz
        // keeps 4194304 frames within 20 s).
        { "white noise, 4194304 stereo frames at 384 kHz", decayingNoise(384000.0, 4194304, 0.0, 11) },
        // The longest response at 192 kHz whose tail decays slowly.
        { "20 s at 192 kHz, RT 30 s", decayingNoise(192000.0, 3840000, 30.0, 12) },
    };

    // Each case in a function of its own, so that a failed assertion ends only that case.
    const auto roundTrip = [](const char* name, const ImpulseAudio& audio) {
        SCOPED_TRACE(name);
        const auto copy = encodeEmbedded(audio);
        ASSERT_TRUE(copy.has_value());
        // The loader keeps a copy only with the hash of its decoded audio.
        const auto made = decodeEmbedded(*copy);
        ASSERT_EQ(made.error, ImpulseFileError::none);
        // Beyond the old 16 MiB bound, so the case tells something.
        EXPECT_GT(copy->flac.getSize(), 16 * kMiB);

        PluginState state;
        ImpulseReference reference;
        reference.path = "/audio/Long Hall.wav";
        reference.name = "Long Hall";
        reference.sha256 = impulseHash(audio);
        reference.sampleRate = audio.sampleRate;
        reference.channels = 2;
        reference.frames = static_cast<std::int64_t>(audio.channels[0].size());
        reference.embedded = copy->flac;
        reference.embeddedSha256 = made.sha256;
        reference.embeddedScale = copy->scale;
        state.impulse = reference;

        juce::MemoryBlock block;
        writeState(state, block);
        std::printf("[ figures  ] %s: copy %.1f MiB, state %.1f MiB\n", name,
                    static_cast<double>(copy->flac.getSize()) / kMiB, static_cast<double>(block.getSize()) / kMiB);

        const auto read = readState(block.getData(), static_cast<int>(block.getSize()));
        ASSERT_TRUE(read.has_value() && read->impulse.has_value());
        ASSERT_TRUE(read->impulse->embedded.has_value()) << "the copy was dropped on reading";
        EXPECT_TRUE(*read->impulse == reference);
        EXPECT_TRUE(*read->impulse->embedded == copy->flac);
        EXPECT_EQ(read->impulse->embeddedScale, copy->scale);
        EXPECT_EQ(read->impulse->embeddedSha256, made.sha256);

        const auto restored = decodeEmbedded(EmbeddedImpulse { *read->impulse->embedded, read->impulse->embeddedScale });
        ASSERT_EQ(restored.error, ImpulseFileError::none);
        EXPECT_EQ(restored.sha256, made.sha256);
        EXPECT_EQ(restored.audio.channels, made.audio.channels);
    };
    for (const auto& c : cases)
        roundTrip(c.name, c.audio);
}

} // namespace
