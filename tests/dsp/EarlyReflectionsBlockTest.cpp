// EarlyReflections::process renders its taps a sub-block at a time. These tests hold it to the
// sample-by-sample rendering it replaces, bit for bit: same output samples, same filter states,
// same delay lines, same crossfade position, whatever the rate, block size, buffer aliasing and
// timing of setting changes.

#include "dsp/EarlyReflections.h"
#include "dsp/ScopedFlushDenormals.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kPi = 3.14159265358979323846;

/** The early reflections rendered one sample at a time from their definition, on a copy of an
    object's state: push one sample into each line, add every tap's four weighted samples times
    its gain into its ear's and order's sum in tap order, run each ear's three tone filters, and
    while a crossfade runs mix the previous set's output in by the raised cosine. Setting changes
    themselves (design, queueing, the start of a crossfade, reset) are the object's own. */
class SampleBySample
{
public:
    explicit SampleBySample(const EarlyReflections& start) : er(start) {}

    void process(const double* const* in, double* const* out, std::size_t samples)
    {
        if (!(er.sampleRate > 0.0))
        {
            for (std::size_t n = 0; n < samples; ++n)
                out[0][n] = out[1][n] = 0.0;
            return;
        }
        const ScopedFlushDenormals flushDenormals;
        for (std::size_t n = 0; n < samples; ++n)
        {
            if (er.pending && er.crossfadeLength == 0)
            {
                er.startCrossfade();
                if (n > 0)
                    ++changesStartedInsideABlock;
            }
            er.lines[0].push(in[0][n]);
            er.lines[1].push(in[1][n]);
            const auto now = readSet(er.currentSet, er.currentTaps, er.currentTone);
            if (er.crossfadeLength == 0)
            {
                out[0][n] = now[0];
                out[1][n] = now[1];
                continue;
            }
            const auto old = readSet(er.previousSet, er.previousTaps, er.previousTone);
            ++samplesCrossfaded;
            ++er.crossfadePosition;
            double g = 1.0;
            if (er.crossfadePosition >= er.crossfadeLength)
                er.crossfadeLength = 0;
            else
                g = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(er.crossfadePosition)
                                         / static_cast<double>(er.crossfadeLength));
            out[0][n] = old[0] * (1.0 - g) + now[0] * g;
            out[1][n] = old[1] * (1.0 - g) + now[1] * g;
        }
    }

    EarlyReflections er;                       ///< the state this rendering advances
    std::size_t changesStartedInsideABlock = 0; ///< waiting changes that began after a block's first sample
    std::size_t samplesCrossfaded = 0;          ///< samples rendered with both sets

private:
    std::array<double, 2> readSet(const EarlyReflections::TapSet& set, const EarlyReflections::TapPositions& taps,
                                  EarlyReflections::ToneBank& tone) const
    {
        double acc[2][3] = {};
        for (std::size_t i = 0; i < set.count; ++i)
        {
            const auto& t = set.taps[i];
            const auto& line = er.lines[t.source == 0 ? 0 : 1];
            const auto b = taps[i].base;
            const auto& c = taps[i].coefficients;
            const double x = c[0] * line.sampleAt(b) + c[1] * line.sampleAt(b + 1) + c[2] * line.sampleAt(b + 2)
                             + c[3] * line.sampleAt(b + 3);
            acc[t.receiver][t.order - 1] += x * t.gain;
        }
        std::array<double, 2> out {};
        for (std::size_t r = 0; r < 2; ++r)
            out[r] = 0.0 + filter(tone[r][0], acc[r][0]) + filter(tone[r][1], acc[r][1]) + filter(tone[r][2], acc[r][2]);
        return out;
    }

    static double filter(EarlyReflections::ToneFilter& f, double x)
    {
        const double y = f.b0 * x + f.b1 * f.x1 - f.a1 * f.y1;
        f.x1 = x;
        f.y1 = y;
        return y;
    }
};

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/** Index of the first sample whose bits differ, or -1. */
long firstDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameBits(a[i], b[i]))
            return static_cast<long>(i);
    return -1;
}

void expectSameState(const EarlyReflections& a, const EarlyReflections& b)
{
    EXPECT_EQ(a.crossfadeLength, b.crossfadeLength);
    EXPECT_EQ(a.crossfadePosition, b.crossfadePosition);
    EXPECT_EQ(a.pending, b.pending);
    EXPECT_TRUE(sameBits(a.settings.size, b.settings.size) && a.settings.seed == b.settings.seed);
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t o = 0; o < 3; ++o)
        {
            EXPECT_TRUE(sameBits(a.currentTone[r][o].x1, b.currentTone[r][o].x1)) << "ear " << r << " order " << o + 1;
            EXPECT_TRUE(sameBits(a.currentTone[r][o].y1, b.currentTone[r][o].y1)) << "ear " << r << " order " << o + 1;
            EXPECT_TRUE(sameBits(a.previousTone[r][o].y1, b.previousTone[r][o].y1)) << "ear " << r << " order " << o + 1;
        }
    for (std::size_t c = 0; c < 2; ++c)
    {
        ASSERT_EQ(a.lines[c].getBufferSize(), b.lines[c].getBufferSize());
        bool same = true;
        for (std::uint64_t d = 0; d < a.lines[c].getBufferSize(); ++d)
            same = same && sameBits(a.lines[c].sampleAt(d), b.lines[c].sampleAt(d));
        EXPECT_TRUE(same) << "line " << c;
    }
}

/** How a block's channels share memory. */
enum class Buffers
{
    separate, ///< two inputs, two outputs
    inPlace,  ///< each output overwrites its input
    crossed,  ///< the left output overwrites the right input and the other way round
    mono      ///< both inputs and both outputs are one buffer
};

/** An object under test and its sample-by-sample twin, driven through the same calls. */
struct Pair
{
    explicit Pair(const EarlyReflections& prepared) : fast(prepared), reference(prepared) {}

    /** Renders `input` through both in the given buffer layout and expects identical bits. */
    void process(const std::array<std::vector<double>, 2>& input, Buffers layout)
    {
        const std::size_t n = input[0].size();
        auto render = [&](auto&& processBlock) {
            std::array<std::vector<double>, 4> mem { input[0], input[1], std::vector<double>(n), std::vector<double>(n) };
            const double* in[2] = { mem[0].data(), mem[1].data() };
            double* out[2] = { mem[2].data(), mem[3].data() };
            if (layout == Buffers::inPlace)
                out[0] = mem[0].data(), out[1] = mem[1].data();
            else if (layout == Buffers::crossed)
                out[0] = mem[1].data(), out[1] = mem[0].data();
            else if (layout == Buffers::mono)
                in[1] = out[0] = out[1] = mem[0].data();
            processBlock(in, out, n);
            return mem;
        };
        const auto a = render([&](auto in, auto out, std::size_t k) { fast.process(in, out, k); });
        const auto b = render([&](auto in, auto out, std::size_t k) { reference.process(in, out, k); });
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            const long at = firstDifference(a[i], b[i]);
            ASSERT_EQ(at, -1) << "buffer " << i << " of a " << n << "-sample block differs at sample " << at << ": "
                              << a[i][std::size_t(at)] << " instead of " << b[i][std::size_t(at)];
        }
        // The filters' states too, to the sign of a zero: they carry into every later sample.
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t o = 0; o < 3; ++o)
                for (const auto* tone : { &fast.currentTone, &fast.previousTone })
                {
                    const auto& other = tone == &fast.currentTone ? reference.er.currentTone : reference.er.previousTone;
                    ASSERT_TRUE(sameBits((*tone)[r][o].x1, other[r][o].x1) && sameBits((*tone)[r][o].y1, other[r][o].y1))
                        << "tone filter of ear " << r << ", order " << o + 1 << " after a " << n << "-sample block";
                }
        samples += n;
    }

    void setSettings(const EarlyReflectionSettings& s, std::optional<double> separation, std::size_t length)
    {
        fast.setSettings(s, separation, length);
        reference.er.setSettings(s, separation, length);
    }

    void reset()
    {
        fast.reset();
        reference.er.reset();
    }

    EarlyReflections fast;
    SampleBySample reference;
    std::size_t samples = 0;
};

EarlyReflections prepared(double rate, const EarlyReflectionSettings& settings, std::optional<double> separation)
{
    EarlyReflections er;
    er.setSettings(settings, separation, 0);
    er.prepare(rate);
    return er;
}

/** A block of test input: noise, silence of either sign, subnormals, or sparse clicks. */
std::array<std::vector<double>, 2> signal(std::mt19937_64& random, std::size_t n)
{
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::array<std::vector<double>, 2> x { std::vector<double>(n), std::vector<double>(n) };
    const auto kind = random() % 6;
    for (auto& channel : x)
        for (auto& v : channel)
        {
            switch (kind)
            {
            case 0: v = 0.0; break;
            case 1: v = -0.0; break;
            case 2: v = uniform(random) * 1e-310; break; // subnormal: read as zero under DAZ
            case 3: v = random() % 97 == 0 ? uniform(random) : 0.0; break;
            default: v = uniform(random); break;
            }
        }
    return x;
}

EarlyReflectionSettings randomSettings(std::mt19937_64& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return { unit(random), unit(random), static_cast<std::uint32_t>(random()) };
}

std::optional<double> randomSeparation(std::mt19937_64& random)
{
    if (random() % 4 == 0)
        return std::nullopt;
    return std::uniform_real_distribution<double>(0.0, 20.0)(random);
}
} // namespace

TEST(EarlyReflectionsBlockRendering, matchesSampleBySampleRenderingBitForBitAtEveryRateBlockSizeAndChange)
{
    // At 16 kHz the tone filters pass their input straight through.
    const double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0, 16000.0 };
    const std::size_t blockSizes[] = { 1, 2, 3, 7, 64, 512, 2048 };
    const std::size_t crossfades[] = { 0, 1, 2, 3, 7, 64, 100, 511, 3000 };
    const Buffers layouts[] = { Buffers::separate, Buffers::inPlace, Buffers::crossed, Buffers::mono };

    for (const double rate : rates)
    {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        std::mt19937_64 random(static_cast<std::uint64_t>(rate));
        Pair pair(prepared(rate, randomSettings(random), randomSeparation(random)));
        std::size_t resets = 0;

        for (int step = 0; step < 400; ++step)
        {
            const auto op = random() % 100;
            if (op < 60)
            {
                const std::size_t n = random() % 3 == 0 ? 1 + random() % 1000 : blockSizes[random() % 7];
                pair.process(signal(random, n), layouts[random() % 4]);
                if (testing::Test::HasFatalFailure())
                    return;
            }
            else if (op < 96)
            {
                const std::size_t length = random() % 3 == 0 ? 1 + random() % 5000 : crossfades[random() % 9];
                pair.setSettings(randomSettings(random), randomSeparation(random), length);
            }
            else
            {
                pair.reset();
                ++resets;
            }
        }
        expectSameState(pair.fast, pair.reference.er);

        // The run must have met what it is meant to cover.
        EXPECT_GT(pair.reference.samplesCrossfaded, pair.samples / 5);
        EXPECT_GE(pair.reference.changesStartedInsideABlock, 3u);
        EXPECT_GT(resets, 0u);
    }
}

TEST(EarlyReflectionsBlockRendering, aChangeWaitingBehindACrossfadeStartsOnItsExactSampleInsideABlock)
{
    for (const Buffers layout : { Buffers::separate, Buffers::inPlace, Buffers::mono })
    {
        std::mt19937_64 random(7);
        Pair pair(prepared(48000.0, { 0.45, 0.3, 0x4352564Cu }, 5.4));
        pair.process(signal(random, 3000), layout);

        pair.setSettings({ 0.8, 0.2, 11u }, 5.6, 300);
        pair.process(signal(random, 100), layout); // the crossfade starts at once and runs 100 samples
        pair.setSettings({ 0.2, 0.9, 12u }, 4.2, 50);
        ASSERT_TRUE(pair.fast.pending);
        ASSERT_EQ(pair.fast.crossfadePosition, 100u);

        // The first crossfade ends on sample 199 of the next block, the waiting one starts on 200.
        pair.process(signal(random, 512), layout);
        EXPECT_EQ(pair.reference.changesStartedInsideABlock, 1u);
        EXPECT_FALSE(pair.fast.pending);
        EXPECT_EQ(pair.fast.settings.seed, 12u);
        EXPECT_EQ(pair.fast.crossfadeLength, 0u) << "the 50-sample crossfade from sample 200 has ended";
        expectSameState(pair.fast, pair.reference.er);
    }
}

TEST(EarlyReflectionsBlockRendering, matchesSampleBySampleRenderingForTapsReachingAcrossTheWholeRing)
{
    // Taps made by hand: bases anywhere in the ring (also where the four points wrap past its
    // end or reach back to its newest samples) and arbitrary weights, on both sets during a
    // crossfade. Writing a block first is only allowed as far as no tap of either set has its
    // oldest point overwritten, and reads crossing the ring's end must take the wrapped samples.
    std::mt19937_64 random(2024);
    Pair pair(prepared(48000.0, { 0.6, 0.5, 99u }, 3.0));
    pair.setSettings({ 0.3, 0.1, 98u }, 5.0, 1u << 20);
    pair.process(signal(random, 1), Buffers::separate);
    ASSERT_NE(pair.fast.crossfadeLength, 0u);

    const std::uint64_t size = pair.fast.lines[0].getBufferSize();
    // Bases stay below `limit`: past the ring's end, or leaving 1, 2, 9 or 300 samples of ring
    // beyond the oldest point read, or half the ring; one set at a time may reach far back.
    // With weights of one sign, a row of taps reading -0.0 sums to -0.0 only if it starts from
    // -0.0: the sum must start from +0.0, as the filters' states show.
    const struct { std::uint64_t current, previous; double lowestWeight; } rounds[] = {
        { size + 5, size + 5, -1.0 }, { size - 3, size - 3, -1.0 }, { size - 4, 100, -1.0 },
        { 100, size - 11, -1.0 },     { size - 302, size - 302, -1.0 }, { size / 2, size / 2, 0.0 },
    };
    for (const auto& round : rounds)
    {
        SCOPED_TRACE(testing::Message() << "bases below " << round.current << " and " << round.previous
                                        << " in a ring of " << size);
        std::uniform_real_distribution<double> weight(round.lowestWeight, 1.0);
        for (auto* taps : { &pair.fast.currentTaps, &pair.fast.previousTaps })
        {
            const std::uint64_t limit = taps == &pair.fast.currentTaps ? round.current : round.previous;
            for (auto& tap : *taps)
            {
                const std::uint64_t pick = random() % 8;
                tap.base = pick == 0 ? limit - 1 - random() % 4 : pick == 1 ? random() % 4 : random() % limit;
                for (auto& c : tap.coefficients)
                    c = weight(random);
            }
        }
        pair.reference.er.currentTaps = pair.fast.currentTaps;
        pair.reference.er.previousTaps = pair.fast.previousTaps;

        for (const std::size_t n : { 2048u, 700u, 3u, 512u, 9000u })
        {
            pair.process(signal(random, n), Buffers::separate);
            if (testing::Test::HasFatalFailure())
                return;
        }
        const std::vector<double> negativeZeros(size + 100, -0.0);
        pair.process({ negativeZeros, negativeZeros }, Buffers::separate);
        if (testing::Test::HasFatalFailure())
            return;
    }
    expectSameState(pair.fast, pair.reference.er);
}
