// Predelay::process writes a stretch of input into its lines before reading the outputs of the
// whole stretch while no crossfade runs. This test holds it to a pre-delay rendered one sample at
// a time from its definition, bit for bit, through delay changes, crossfades, waiting changes
// and resets at several rates and block sizes.

#include "dsp/Crossfade.h"
#include "dsp/Predelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kPi = 3.14159265358979323846;

/** A pre-delay rendered one sample at a time: push, then read the current tap, or during a
    crossfade mix the previous and current taps by the raised cosine and start a waiting change
    when it ends. Read positions come from FractionalDelay::makeTap. */
class SampleBySamplePredelay
{
public:
    void prepare(double rate)
    {
        sampleRate = rate;
        for (auto& line : lines)
            line.prepare(static_cast<std::uint64_t>(std::ceil(rate * 500.0 / 1000.0)));
        jump();
    }

    void reset()
    {
        for (auto& line : lines)
            line.reset();
        jump();
    }

    void setDelayMs(double ms, std::uint64_t length)
    {
        delayMs = std::isnan(ms) || ms < 0.0 ? 0.0 : std::min(ms, 500.0);
        target = delayMs * sampleRate / 1000.0;
        if (length == 0)
        {
            fadeLength = 0;
            pending = false;
            current = target;
            currentTap = lines[0].makeTap(target);
        }
        else if (fadeLength != 0)
        {
            pending = true;
            pendingLength = length;
        }
        else if (target != current)
            startFade(length);
    }

    void process(const double* const* in, double* const* out, std::uint64_t channels, std::uint64_t samples)
    {
        const std::uint64_t k = std::min<std::uint64_t>(channels, 2);
        for (std::uint64_t i = 0; i < samples; ++i)
        {
            for (std::uint64_t c = 0; c < k; ++c)
                lines[c].push(in[c][i]);
            if (fadeLength == 0)
            {
                for (std::uint64_t c = 0; c < k; ++c)
                    out[c][i] = read(lines[c], currentTap);
                continue;
            }
            ++samplesFaded;
            ++position;
            double w = 1.0;
            const bool ended = position >= fadeLength;
            if (ended)
                fadeLength = 0;
            else
                w = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(position) / static_cast<double>(fadeLength));
            for (std::uint64_t c = 0; c < k; ++c)
                out[c][i] = (1.0 - w) * read(lines[c], previousTap) + w * read(lines[c], currentTap);
            if (ended && pending)
            {
                pending = false;
                if (target != current)
                    startFade(pendingLength);
            }
        }
    }

    double current = 0.0;          ///< delay of the current tap in samples
    std::uint64_t fadeLength = 0;  ///< running crossfade, 0 when none
    bool pending = false;          ///< a change waits
    std::uint64_t samplesFaded = 0; ///< samples rendered during crossfades

private:
    static double read(const FractionalDelay& line, const FractionalDelay::Tap& t)
    {
        const auto& c = t.coefficients;
        return c[0] * line.sampleAt(t.base) + c[1] * line.sampleAt(t.base + 1) + c[2] * line.sampleAt(t.base + 2)
               + c[3] * line.sampleAt(t.base + 3);
    }

    void jump()
    {
        delayMs = std::isnan(delayMs) || delayMs < 0.0 ? 0.0 : std::min(delayMs, 500.0);
        target = delayMs * sampleRate / 1000.0;
        fadeLength = 0;
        position = 0;
        pending = false;
        pendingLength = 0;
        current = target;
        currentTap = lines[0].makeTap(target);
    }

    void startFade(std::uint64_t length)
    {
        previousTap = currentTap;
        current = target;
        currentTap = lines[0].makeTap(target);
        fadeLength = length;
        position = 0;
    }

    std::array<FractionalDelay, 2> lines;
    double sampleRate = 48000.0;
    double delayMs = 0.0;
    double target = 0.0;
    FractionalDelay::Tap currentTap, previousTap;
    std::uint64_t position = 0;
    std::uint64_t pendingLength = 0;
};

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

TEST(PredelayBlockRendering, matchesSampleBySampleRenderingBitForBitThroughChangesRatesAndBlockSizes)
{
    const std::size_t blockSizes[] = { 1, 2, 7, 48, 257, 512, 2048 };
    const std::uint64_t fades[] = { 0, 1, 2, 7, 100, 2400 };
    // 16378 Hz sizes the lines to exactly 500 ms + 3 samples: at 500 ms only one sample at a
    // time may be written ahead of the reads.
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0, 16378.0 })
    {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        std::mt19937_64 random(static_cast<std::uint64_t>(rate));
        std::uniform_real_distribution<double> signal(-1.0, 1.0), ms(0.0, 520.0);
        Predelay fast;
        SampleBySamplePredelay reference;
        fast.prepare(rate);
        reference.prepare(rate);
        std::uint64_t samples = 0;

        for (int step = 0; step < 400; ++step)
        {
            const auto op = random() % 10;
            if (op < 3)
            {
                // Whole, fractional, below one sample, the longest and beyond it.
                const auto kind = random() % 5;
                const double delay = kind == 0 ? double(random() % 40) : kind == 1 ? 0.01 * double(random() % 100)
                                     : kind == 2                     ? 500.0
                                                                     : ms(random);
                const std::uint64_t length = fades[random() % 6];
                fast.setDelayMs(delay, length);
                reference.setDelayMs(delay, length);
            }
            else if (op == 3 && random() % 4 == 0)
            {
                fast.reset();
                reference.reset();
            }
            else
            {
                const std::size_t n = blockSizes[random() % 7];
                const std::uint64_t channels = random() % 8 == 0 ? 1 : 2;
                std::array<std::vector<double>, 2> input, a, b;
                for (std::size_t c = 0; c < 2; ++c)
                {
                    input[c].resize(n);
                    for (auto& v : input[c])
                        v = signal(random);
                    a[c].assign(n, 7.0);
                    b[c].assign(n, 7.0);
                }
                const double* in[2] = { input[0].data(), input[1].data() };
                double* outA[2] = { a[0].data(), a[1].data() };
                double* outB[2] = { b[0].data(), b[1].data() };
                fast.process(in, outA, channels, n);
                reference.process(in, outB, channels, n);
                for (std::size_t c = 0; c < 2; ++c)
                    for (std::size_t i = 0; i < n; ++i)
                        ASSERT_TRUE(sameBits(a[c][i], b[c][i]))
                            << "channel " << c << " sample " << i << " of a " << n << "-sample block: " << a[c][i]
                            << " instead of " << b[c][i];
                samples += n;
            }
            ASSERT_EQ(fast.isCrossfading(), reference.fadeLength != 0);
            ASSERT_EQ(fast.hasPendingChange(), reference.pending);
            ASSERT_TRUE(sameBits(fast.getCurrentSamples(), reference.current));
        }
        EXPECT_GT(reference.samplesFaded, samples / 10);
        EXPECT_LT(reference.samplesFaded, samples / 2);
    }
}
