#include "dsp/AudioEngine.h"
#include "dsp/Room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace cvl::dsp;

namespace
{
/** Deterministic white noise in [-0.5, 0.5), different per seed. */
std::vector<double> noise(std::size_t n, std::uint64_t seed)
{
    std::vector<double> v(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& s : v)
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        s = static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0) - 0.5;
    }
    return v;
}

/** FNV-1a over the bytes of every output double, left channel then right. */
std::uint64_t hashOf(const std::vector<double>& left, const std::vector<double>& right)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const auto* channel : { &left, &right })
        for (const double sample : *channel)
        {
            unsigned char bytes[sizeof(double)];
            std::memcpy(bytes, &sample, sizeof(double));
            for (const unsigned char b : bytes)
                h = (h ^ b) * 0x100000001B3ull;
        }
    return h;
}

/** Two seconds of noise at 48 kHz through a freshly prepared engine, in blocks taken in turn
    from `blocks`; returns the hash of the rendered doubles. */
std::uint64_t render(const ReverbParameters& parameters, std::initializer_list<std::size_t> blocks)
{
    constexpr std::size_t length = 96000;
    AudioEngine engine;
    engine.setTargetParameters(parameters);
    engine.prepare(ReverbProcessSpec { 48000.0, 512, 2, 2 });
    EXPECT_EQ(engine.room().getNetwork().lineCount, AudioEngine::lineCount(parameters.quality));

    const auto left = noise(length, 1);
    const auto right = noise(length, 2);
    std::vector<double> outL(length), outR(length);
    const std::vector<std::size_t> sizes(blocks);
    std::size_t next = 0;
    for (std::size_t p = 0; p < length;)
    {
        const std::size_t n = std::min(sizes[next++ % sizes.size()], length - p);
        const double* in[2] = { left.data() + p, right.data() + p };
        double* out[2] = { outL.data() + p, outR.data() + p };
        engine.process(in, 2, out, 2, n);
        p += n;
    }
    return hashOf(outL, outR);
}
} // namespace

// The pinned hashes are the output of the straightforward per-sample implementation of every
// stage (one sample of the whole feedback loop at a time), rendered with this toolchain. The
// processing has since been restructured for speed (blocks, loops across lines, vector code);
// each of those changes must leave every output bit as it was, so these values must never move
// unless the sound is meant to change.
TEST(EngineGolden, defaultSettingsRenderTheReferenceBitsForStudioAndUltra)
{
    struct Case
    {
        QualityMode quality;
        double wet;
        std::uint64_t expected;
    };
    const Case cases[] = {
        { QualityMode::studio, 0.12, 0xC2DB47B0094BD8A6ull },
        { QualityMode::ultra, 0.12, 0x06677C1352601E64ull },
        { QualityMode::eco, 1.0, 0xE5B34BD65E3BB704ull },
        { QualityMode::studio, 1.0, 0xB36312BA57897813ull },
        { QualityMode::ultra, 1.0, 0xD7D20E795772930Aull },
    };
    for (const auto& c : cases)
    {
        ReverbParameters p;
        p.quality = c.quality;
        p.wet = c.wet; // 1 leaves the wet signal alone at the output, where no bit can hide
        const auto regular = render(p, { 512 });
        const auto ragged = render(p, { 512, 1, 77, 300, 7 });
        EXPECT_EQ(regular, c.expected) << "quality " << static_cast<int>(c.quality) << " wet " << c.wet;
        EXPECT_EQ(ragged, c.expected) << "the block sizes must not change the output";
    }
}
