#include "plugin/ConvolutionWetSource.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace cvl;
using cvl::plugin::ConvolutionPair;
using cvl::plugin::ConvolutionWetSource;

namespace
{
// JUCE convolves in float through FFTs: a one-frame response scales a constant input to within
// a few float roundings of the gain. Far below the smallest step of the crossfade curve
// (about 4e-7 at its start, up to 6.5e-4 in its middle at 48 kHz), but far above rounding.
constexpr double kGainTolerance = 2e-6;
constexpr double kPi = 3.14159265358979323846;

/** A response whose early part scales its input by `earlyGain` (left) and half of it (right)
    after `earlyDelay` frames, and whose late part does the same with `lateGain` after
    `lateDelay` frames. */
dsp::PreparedImpulse gainResponse(double rate, float earlyGain, float lateGain, std::size_t lateDelay = 0,
                                  std::size_t earlyDelay = 0)
{
    dsp::PreparedImpulse p;
    p.sampleRate = rate;
    p.length = std::max(lateDelay, earlyDelay) + 1;
    p.early = { std::vector<float>(earlyDelay + 1, 0.0f), std::vector<float>(earlyDelay + 1, 0.0f) };
    p.early[0].back() = earlyGain;
    p.early[1].back() = 0.5f * earlyGain;
    p.late = { std::vector<float>(p.length, 0.0f), std::vector<float>(p.length, 0.0f) };
    p.late[0][lateDelay] = lateGain;
    p.late[1][lateDelay] = 0.5f * lateGain;
    return p;
}

/** The early and late gains of a `gainResponse` pair, for the expected outputs. */
struct Gains
{
    double early = 0.0;
    double late = 0.0;
};

constexpr Gains kSilence {};

/** Raised-cosine gain of the new pair at crossfade sample k (from 1) of `length`. */
double fadeIn(std::uint64_t k, std::uint64_t length)
{
    return k < length ? 0.5 - 0.5 * std::cos(kPi * double(k) / double(length)) : 1.0;
}

/** Runs a wet source on a constant (or given) stereo input and keeps every output sample,
    indexed from the first call. Outputs are pre-filled so that unwritten samples show. */
class Recorder
{
public:
    explicit Recorder(ConvolutionWetSource& s) : source(s) {}

    /** Processes `total` samples in calls of at most `call` samples of the constant `level`. */
    void run(std::size_t total, std::size_t call = 256, double level = 1.0)
    {
        for (std::size_t done = 0; done < total;)
        {
            const std::size_t n = std::min(call, total - done);
            std::array<std::vector<double>, 2> in { std::vector<double>(n, level), std::vector<double>(n, level) };
            runOnce(in, n);
            done += n;
        }
    }

    void runOnce(const std::array<std::vector<double>, 2>& in, std::size_t n)
    {
        std::array<std::vector<double>, 2> e { std::vector<double>(n, 99.0), std::vector<double>(n, 99.0) };
        std::array<std::vector<double>, 2> l = e;
        const double* inputs[2] = { in[0].data(), in[1].data() };
        double* earlyOut[2] = { e[0].data(), e[1].data() };
        double* lateOut[2] = { l[0].data(), l[1].data() };
        source.process(inputs, earlyOut, lateOut, n);
        for (int c = 0; c < 2; ++c)
        {
            early[c].insert(early[c].end(), e[c].begin(), e[c].end());
            late[c].insert(late[c].end(), l[c].begin(), l[c].end());
        }
    }

    std::size_t size() const { return early[0].size(); }

    /** Checks samples [from, to) against `expected(t)` for all four outputs (right = half). */
    template <typename Expected>
    void expectGains(std::size_t from, std::size_t to, Expected&& expected) const
    {
        ASSERT_LE(to, size());
        int reported = 0;
        for (std::size_t t = from; t < to && reported < 5; ++t)
        {
            const Gains g = expected(t);
            const double want[4] = { g.early, 0.5 * g.early, g.late, 0.5 * g.late };
            const double got[4] = { early[0][t], early[1][t], late[0][t], late[1][t] };
            for (int i = 0; i < 4; ++i)
                if (!(std::abs(got[i] - want[i]) <= kGainTolerance))
                {
                    ADD_FAILURE() << "sample " << t << " output " << i << ": got " << got[i] << ", want " << want[i];
                    ++reported;
                }
        }
    }

    void expectGains(std::size_t from, std::size_t to, Gains g) const
    {
        expectGains(from, to, [g](std::size_t) { return g; });
    }

    /** Expects a crossfade from `from` to `to` whose sample k = 1 is at `start`. */
    void expectFade(std::size_t start, std::uint64_t length, Gains from, Gains to, std::size_t end) const
    {
        expectGains(start, end, [&](std::size_t t) {
            const double w = fadeIn(t - start + 1, length);
            return Gains { from.early * (1.0 - w) + to.early * w, from.late * (1.0 - w) + to.late * w };
        });
    }

    std::array<std::vector<double>, 2> early, late;

private:
    ConvolutionWetSource& source;
};

std::unique_ptr<ConvolutionPair> gainPair(double rate, Gains g, std::size_t maxBlock = 256, std::size_t lateDelay = 0,
                                          std::size_t earlyDelay = 0)
{
    return ConvolutionWetSource::build(gainResponse(rate, float(g.early), float(g.late), lateDelay, earlyDelay),
                                       rate, maxBlock);
}

void offerOrFail(ConvolutionWetSource& source, std::unique_ptr<ConvolutionPair> pair)
{
    ASSERT_TRUE(source.offer(pair));
    ASSERT_EQ(pair, nullptr);
}

/** Deallocations made by `collect`: none when both retired slots were empty. */
std::uint64_t collectFrees(ConvolutionWetSource& source)
{
    cvl::test::AllocationCounter counter;
    source.collect();
    return counter.deallocations();
}

std::size_t threadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

/** Every pair runs one background thread of its own: the process's thread count shows how many
    pairs are alive. Threads leave shortly after being stopped, hence the wait. */
bool threadCountReturnsTo(std::size_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadCount() != expected)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/** The thread count once threads of pairs freed earlier have left (threads only leave here).
    A pair is made and freed first: a sanitizer runtime may start a helper thread of its own
    with the process's first threads, which must not count as a leaked pair. */
std::size_t settledThreadCount()
{
    ConvolutionWetSource::silence().reset();
    std::size_t last = threadCount();
    for (int steady = 0; steady < 5;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = threadCount();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

constexpr Gains kA { 0.3, -0.2 };
constexpr Gains kB { 1.1, 0.6 };
constexpr Gains kC { -0.7, 0.25 };
constexpr Gains kD { 0.45, -0.9 };
constexpr Gains kE { 0.8, 0.4 };
} // namespace

//==============================================================================
TEST(ConvolutionWetSource, outputsZerosAndLeavesThePairPendingBeforePrepareAndWhileMuted)
{
    for (const bool prepared : { false, true })
    {
        SCOPED_TRACE(prepared ? "muted" : "not prepared");
        ConvolutionWetSource source;
        Recorder rec(source);
        if (prepared)
        {
            source.prepare(48000.0, 256);
            rec.run(256); // disarms the swap at once that prepare armed
            source.setMuted(true);
        }
        auto pair = gainPair(48000.0, kA);
        auto* offered = pair.get();
        ASSERT_TRUE(source.offer(pair));

        const std::size_t before = rec.size();
        rec.run(1000, 1000);
        rec.expectGains(before, rec.size(), kSilence);
        EXPECT_EQ(source.activeSeconds.load(), 0.0);

        auto back = source.replace(nullptr);
        EXPECT_EQ(back.get(), offered);
        if (prepared)
        {
            // Leaving the mute takes a waiting pair at once: the mute reset the source.
            ASSERT_TRUE(source.offer(back));
            source.setMuted(false);
            const std::size_t after = rec.size();
            rec.run(256);
            rec.expectGains(after, rec.size(), kA);
        }
    }
}

TEST(ConvolutionWetSource, aPairPendingAtTheFirstChunkAfterPrepareSwapsInAtOnceAndConvolvesAtOnce)
{
    ConvolutionWetSource source;
    source.prepare(48000.0, 256);
    offerOrFail(source, gainPair(48000.0, kB, 256, 10));

    Recorder rec(source);
    rec.run(256);
    rec.expectGains(0, 10, Gains { kB.early, 0.0 });
    rec.expectGains(10, 256, kB);
    EXPECT_DOUBLE_EQ(source.activeSeconds.load(), 11.0 / 48000.0);
}

struct FadeCase
{
    double rate;
    std::uint64_t length; // llround(0.05 x rate)
    bool fromSilence;
};

class ConvolutionWetSourceFade : public ::testing::TestWithParam<FadeCase>
{
};

TEST_P(ConvolutionWetSourceFade, aLaterPairCrossfadesWithARaisedCosineOverFiftyMilliseconds)
{
    const auto [rate, length, fromSilence] = GetParam();
    ConvolutionWetSource source;
    source.prepare(rate, 256);
    if (!fromSilence)
        offerOrFail(source, gainPair(rate, kA));
    Recorder rec(source);
    rec.run(256);

    offerOrFail(source, gainPair(rate, kB));
    rec.run(length + 512);
    const Gains old = fromSilence ? kSilence : kA;
    rec.expectGains(0, 256, old);
    rec.expectFade(256, length, old, kB, rec.size());
}

INSTANTIATE_TEST_SUITE_P(Rates, ConvolutionWetSourceFade,
                         ::testing::Values(FadeCase { 48000.0, 2400, false }, FadeCase { 44100.0, 2205, false },
                                           FadeCase { 48000.0, 2400, true }));

TEST(ConvolutionWetSource, theOldPairGoesBackInTheChunkWhereTheCrossfadeReachesItsLastSample)
{
    ConvolutionWetSource source;
    source.prepare(48000.0, 256);
    offerOrFail(source, gainPair(48000.0, kA));
    Recorder rec(source);
    rec.run(256);
    offerOrFail(source, gainPair(48000.0, kB));

    // The fade starts at sample 256; its sample k = 2400 is sample 2655, in the chunk 2560-2815.
    rec.run(2560 - 256);
    EXPECT_EQ(collectFrees(source), 0u);
    rec.run(256);
    EXPECT_GT(collectFrees(source), 0u);
    rec.expectGains(2655, 2816, kB);
}

TEST(ConvolutionWetSource, aPairArrivingDuringACrossfadeWaitsAndThenFadesInFromTheFadedInPair)
{
    // 8 kHz: 400-sample crossfades.
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    offerOrFail(source, gainPair(8000.0, kA));
    Recorder rec(source);
    rec.run(256);
    offerOrFail(source, gainPair(8000.0, kB));
    rec.run(256); // B starts fading in at 256
    offerOrFail(source, gainPair(8000.0, kC));
    rec.run(1280);

    rec.expectFade(256, 400, kA, kB, 655);
    rec.expectGains(655, 768, kB); // the fade ended at 655, inside the chunk 512-767
    rec.expectFade(768, 400, kB, kC, rec.size());
}

TEST(ConvolutionWetSource, withBothRetiredSlotsFullTheOldPairIsHeldAndNoFurtherPairIsTaken)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    Recorder rec(source);
    offerOrFail(source, gainPair(8000.0, kA));
    rec.run(256); // A at once
    offerOrFail(source, gainPair(8000.0, kB));
    rec.run(512); // A -> B from 256, A back into the first slot at 655
    offerOrFail(source, gainPair(8000.0, kC));
    rec.run(512); // B -> C from 768, B back into the second slot at 1167
    offerOrFail(source, gainPair(8000.0, kD));
    rec.run(512); // C -> D from 1280; at 1679 C finds no free slot
    auto e = gainPair(8000.0, kE);
    auto* eAddress = e.get();
    offerOrFail(source, std::move(e));
    rec.run(1536); // up to 3328: E must wait

    rec.expectFade(1280, 400, kC, kD, 1679);
    rec.expectGains(1679, 3328, kD);

    // Collecting frees A and B; the next chunk hands C back and takes E in the same chunk.
    EXPECT_GT(collectFrees(source), 0u);
    rec.run(768);
    rec.expectFade(3328, 400, kD, kE, rec.size());
    EXPECT_NE(source.replace(nullptr).get(), eAddress);
}

TEST(ConvolutionWetSource, resetInACrossfadeStopsTheOldPairClearsTheNewOnesHistoryAndArmsASwapAtOnce)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    Recorder rec(source);
    offerOrFail(source, gainPair(8000.0, kA));
    rec.run(256);
    // B's parts answer 40 and 100 samples after their input: their history shows after a reset.
    offerOrFail(source, gainPair(8000.0, kB, 256, 100, 40));
    rec.run(256);
    source.reset();
    EXPECT_GT(collectFrees(source), 0u) << "A is handed back at once";

    rec.run(256);
    rec.expectGains(512, 552, kSilence);
    rec.expectGains(552, 612, Gains { kB.early, 0.0 });
    rec.expectGains(612, 768, kB);

    source.reset();
    offerOrFail(source, gainPair(8000.0, kC));
    rec.run(256);
    rec.expectGains(768, 1024, kC);
}

TEST(ConvolutionWetSource, aSilentPairFadesTheResponseOutAndReportsNoLength)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    Recorder rec(source);
    offerOrFail(source, gainPair(8000.0, kA, 256, 7));
    rec.run(256);
    EXPECT_DOUBLE_EQ(source.activeSeconds.load(), 8.0 / 8000.0);

    offerOrFail(source, ConvolutionWetSource::silence());
    rec.run(768);
    rec.expectFade(256, 400, kA, kSilence, rec.size());
    EXPECT_EQ(source.activeSeconds.load(), 0.0);
}

TEST(ConvolutionWetSource, aLongBlockRunsInChunksOfTheLargestBlockAndSwapsOnlyAtChunkStarts)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    Recorder rec(source);
    offerOrFail(source, gainPair(8000.0, kA));
    rec.run(100, 100);
    offerOrFail(source, gainPair(8000.0, kB));
    rec.run(100, 100); // A -> B from 100
    offerOrFail(source, gainPair(8000.0, kC));

    // One call of 1000 from 200: chunks start at 200, 456, 712 and 968 (232 long). The fade
    // ends at 499, so C is taken at the next chunk start, 712.
    rec.run(1000, 1000);
    ASSERT_EQ(rec.size(), 1200u);
    rec.expectFade(100, 400, kA, kB, 499);
    rec.expectGains(499, 712, kB);
    rec.expectFade(712, 400, kB, kC, 1200);
}

TEST(ConvolutionWetSource, replaceReturnsThePairTheAudioThreadNeverTookAndOnlyTheNewestPlays)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    auto a = gainPair(8000.0, kA);
    auto* aAddress = a.get();
    EXPECT_EQ(source.replace(std::move(a)), nullptr);
    auto back = source.replace(gainPair(8000.0, kB));
    EXPECT_EQ(back.get(), aAddress);

    auto c = gainPair(8000.0, kC);
    EXPECT_FALSE(source.offer(c)) << "the slot is taken";
    EXPECT_NE(c, nullptr);

    Recorder rec(source);
    rec.run(256);
    rec.expectGains(0, 256, kB);
    EXPECT_TRUE(source.offer(c));
    EXPECT_EQ(c, nullptr);
}

TEST(ConvolutionWetSource, withNoFadeLengthAtItsRateANewPairReplacesTheOldOneAtOnce)
{
    // A source prepared at a rate that gives no crossfade must not strand the old pair.
    ConvolutionWetSource source;
    source.prepare(0.0, 256);
    Recorder rec(source);
    offerOrFail(source, gainPair(8000.0, kA));
    rec.run(256);
    offerOrFail(source, gainPair(8000.0, kB));
    rec.run(256);
    rec.expectGains(256, 512, kB);
    EXPECT_GT(collectFrees(source), 0u) << "A is handed back at once";
}

TEST(ConvolutionWetSource, buildRefusesRatesAndBlockSizesTheConvolutionCannotUse)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double responseRate, processRate;
        std::size_t maxBlock;
    };
    for (const Case c : { Case { 0.0, 48000.0, 256 }, Case { nan, 48000.0, 256 }, Case { 48000.0, 0.0, 256 },
                          Case { 48000.0, -1.0, 256 }, Case { 48000.0, nan, 256 }, Case { 48000.0, 48000.0, 0 } })
    {
        auto response = gainResponse(c.responseRate, 1.0f, 1.0f);
        EXPECT_THROW(ConvolutionWetSource::build(response, c.processRate, c.maxBlock), std::invalid_argument);
    }
}

TEST(ConvolutionWetSource, anEmptyPartConvolvesToSilenceAndAShortRightChannelIsPaddedWithZeros)
{
    // JUCE would turn an empty response into a unit impulse.
    auto response = gainResponse(8000.0, 1.0f, 0.5f, 3);
    response.early = { std::vector<float> {}, std::vector<float> {} };
    response.late[1].resize(2); // the right channel's tap (at frame 3) is cut off

    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    offerOrFail(source, ConvolutionWetSource::build(response, 8000.0, 256));
    Recorder rec(source);
    rec.run(256);
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(rec.early[c].begin(), rec.early[c].end(), [](double v) { return v == 0.0; }));
    EXPECT_NEAR(rec.late[0][100], 0.5, kGainTolerance);
    EXPECT_EQ(rec.late[1][100], 0.0);
}

TEST(ConvolutionWetSource, prepareAndDestructionFreeThePairsInEverySlot)
{
    const std::size_t baseline = settledThreadCount();
    {
        ConvolutionWetSource source;
        source.prepare(8000.0, 256);
        Recorder rec(source);
        offerOrFail(source, gainPair(8000.0, kA));
        rec.run(256);
        offerOrFail(source, gainPair(8000.0, kB));
        rec.run(256); // A fading out, B fading in
        offerOrFail(source, gainPair(8000.0, kC)); // pending
        ASSERT_EQ(threadCount(), baseline + 3);

        source.prepare(8000.0, 256);
        EXPECT_TRUE(threadCountReturnsTo(baseline)) << threadCount() - baseline << " pairs left after prepare";

        offerOrFail(source, gainPair(8000.0, kA));
        rec.run(256);
        offerOrFail(source, gainPair(8000.0, kB));
        rec.run(512); // A back in a retired slot
        offerOrFail(source, ConvolutionWetSource::silence());
    }
    EXPECT_TRUE(threadCountReturnsTo(baseline)) << threadCount() - baseline << " pairs left after destruction";
}

//==============================================================================
namespace
{
std::vector<float> decayingNoise(std::size_t n, std::uint32_t seed, double decayPerSample)
{
    std::vector<float> v(n);
    std::uint32_t x = seed;
    double gain = 1.0;
    for (auto& s : v)
    {
        x = x * 1664525u + 1013904223u;
        s = float(double(int(x >> 8) - (1 << 23)) / double(1 << 23) * gain);
        gain *= decayPerSample;
    }
    return v;
}

std::vector<double> directConvolution(const std::vector<double>& x, const std::vector<float>& h)
{
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t)
    {
        double sum = 0.0;
        const std::size_t taps = std::min(h.size(), t + 1);
        for (std::size_t i = 0; i < taps; ++i)
            sum += double(h[i]) * x[t - i];
        y[t] = sum;
    }
    return y;
}
} // namespace

TEST(ConvolutionWetSource, theOutputsAreTheDirectConvolutionOfThePreparedEarlyAndLateParts)
{
    // 9000 frames at 48 kHz: the early part ends at 3960, and the late part reaches past JUCE's
    // 4096-sample head into its larger tail partitions.
    dsp::ImpulseAudio audio;
    audio.sampleRate = 48000.0;
    audio.channels = { decayingNoise(9000, 1u, 0.9995), decayingNoise(9000, 2u, 0.9993) };
    const auto prepared = dsp::prepareImpulse(audio, dsp::ImpulseSettings {});
    ASSERT_EQ(prepared.early[0].size(), 3960u);

    std::array<std::vector<double>, 2> input;
    for (int c = 0; c < 2; ++c)
    {
        const auto noise = decayingNoise(14000, 10u + unsigned(c), 1.0);
        input[c].assign(noise.begin(), noise.end());
    }

    ConvolutionWetSource source;
    source.prepare(48000.0, 512);
    offerOrFail(source, ConvolutionWetSource::build(prepared, 48000.0, 512));
    Recorder rec(source);
    // Uneven calls, some longer than the largest block.
    const std::size_t calls[] = { 512, 100, 1300, 7, 512, 333 };
    for (std::size_t done = 0, i = 0; done < input[0].size(); ++i)
    {
        const std::size_t n = std::min(calls[i % 6], input[0].size() - done);
        std::array<std::vector<double>, 2> chunk;
        for (int c = 0; c < 2; ++c)
            chunk[c].assign(input[c].begin() + long(done), input[c].begin() + long(done + n));
        rec.runOnce(chunk, n);
        done += n;
    }

    for (int c = 0; c < 2; ++c)
    {
        for (const bool earlyPart : { true, false })
        {
            SCOPED_TRACE(std::string(earlyPart ? "early" : "late") + " channel " + std::to_string(c));
            const auto& h = earlyPart ? prepared.early[std::size_t(c)] : prepared.late[std::size_t(c)];
            const auto want = directConvolution(input[c], h);
            const auto& got = earlyPart ? rec.early[c] : rec.late[c];
            double peak = 0.0, worst = 0.0;
            for (std::size_t t = 0; t < want.size(); ++t)
            {
                peak = std::max(peak, std::abs(want[t]));
                worst = std::max(worst, std::abs(got[t] - want[t]));
            }
            ASSERT_GT(peak, 1.0);
            // Float FFT convolution: the error stays near float resolution relative to the
            // signal (about 3e-7 of the peak here); a misplaced or missing partition costs the
            // order of the signal itself.
            EXPECT_LE(worst, 2e-6 * peak) << "worst error " << worst << " against peak " << peak;
        }
    }
}

//==============================================================================
TEST(ConvolutionWetSourceRealtime, processResetAndMuteNeverAllocateOrFreeThroughSwapsFadesAndRetirement)
{
    ConvolutionWetSource source;
    source.prepare(8000.0, 256);
    std::vector<std::unique_ptr<ConvolutionPair>> pairs;
    for (const Gains g : { kA, kB, kC, kD, kE, kA, kB })
        pairs.push_back(gainPair(8000.0, g, 256, 300));
    pairs.insert(pairs.begin() + 3, ConvolutionWetSource::silence());
    std::size_t next = 0;
    const auto offerNext = [&] {
        ASSERT_LT(next, pairs.size());
        ASSERT_TRUE(source.offer(pairs[next]));
        ++next;
    };

    std::array<std::vector<double>, 2> in { std::vector<double>(1000, 0.5), std::vector<double>(1000, -0.25) };
    std::array<std::vector<double>, 2> early = in, late = in;
    const double* inputs[2] = { in[0].data(), in[1].data() };
    double* earlyOut[2] = { early[0].data(), early[1].data() };
    double* lateOut[2] = { late[0].data(), late[1].data() };

    std::uint64_t allocations = 0, deallocations = 0;
    ASSERT_EQ(cvl::test::AllocationCounter::missedKinds(), ""); // the zeros below come from a working counter
    const auto audio = [&](auto&& call) {
        cvl::test::AllocationCounter counter;
        call();
        allocations += counter.allocations();
        deallocations += counter.deallocations();
    };
    const auto block = [&](std::uint64_t n) { audio([&] { source.process(inputs, earlyOut, lateOut, n); }); };

    offerNext();
    block(256); // taken at once
    offerNext();
    block(1000); // crossfade, retired into the first slot
    offerNext();
    block(37);
    offerNext(); // waits during the fade (a silent pair)
    block(1000); // fade ends, the silent pair fades in, both slots now full
    block(1000);
    offerNext();
    block(1000); // the silent pair's predecessor is held in `outgoing`; the next waits
    source.collect();
    block(300); // handed back, next pair taken
    audio([&] { source.reset(); }); // mid-crossfade: the faded-out pair goes back at once
    source.collect();
    offerNext();
    block(64); // taken at once
    offerNext();
    block(128); // crossfade starts
    audio([&] { source.setMuted(true); });
    block(512);
    audio([&] { source.setMuted(false); });
    offerNext();
    block(999); // taken at once
    EXPECT_EQ(next, pairs.size());

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(deallocations, 0u);
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(early[c].begin(), early[c].end(), [](double v) { return std::isfinite(v); }));
}

//==============================================================================
TEST(ConvolutionWetSourceThreaded, pairsCrossBetweenALoaderAndAnAudioThreadWithoutLeaksOrBadOutput)
{
    const std::size_t baseline = settledThreadCount();
    std::uint64_t built = 0;
    {
        ConvolutionWetSource source;
        source.prepare(8000.0, 64);
        std::atomic<bool> stop { false };
        std::atomic<bool> bad { false };
        std::atomic<std::uint64_t> blocks { 0 };

        std::thread audio([&] {
            std::array<std::vector<double>, 2> in { std::vector<double>(100), std::vector<double>(100) };
            std::array<std::vector<double>, 2> early = in, late = in;
            const double* inputs[2] = { in[0].data(), in[1].data() };
            double* earlyOut[2] = { early[0].data(), early[1].data() };
            double* lateOut[2] = { late[0].data(), late[1].data() };
            std::uint32_t x = 7u;
            for (std::uint64_t b = 0; !stop.load(); ++b)
            {
                for (int c = 0; c < 2; ++c)
                    for (auto& s : in[c])
                    {
                        x = x * 1664525u + 1013904223u;
                        s = double(int(x >> 8) - (1 << 23)) / double(1 << 23);
                    }
                if (b % 97 == 50)
                    source.reset();
                if (b % 131 == 60)
                    source.setMuted(true);
                if (b % 131 == 64)
                    source.setMuted(false);
                const std::uint64_t n = 1 + (x >> 8) % 100;
                source.process(inputs, earlyOut, lateOut, n);
                for (int c = 0; c < 2; ++c)
                    for (std::uint64_t i = 0; i < n; ++i)
                        // Gains of at most 1 on two taps: the output stays within 2 of the input.
                        if (!(std::abs(early[c][i]) <= 2.0) || !(std::abs(late[c][i]) <= 2.0))
                            bad.store(true);
                blocks.fetch_add(1);
            }
        });

        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (std::uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i)
        {
            auto pair = i % 5 == 4 ? ConvolutionWetSource::silence()
                                   : gainPair(8000.0, Gains { 0.1 * (i % 10), -0.05 * (i % 7) }, 64, i % 200);
            ++built;
            if (i % 2 == 0)
                source.replace(std::move(pair)); // frees a pair that was never taken
            else
                source.offer(pair); // frees the pair when the slot is taken
            source.collect();
            (void) source.activeSeconds.load(std::memory_order_relaxed);
        }
        stop.store(true);
        audio.join();
        EXPECT_FALSE(bad.load());
        EXPECT_GT(blocks.load(), 100u);
    }
    EXPECT_GT(built, 20u);
    EXPECT_TRUE(threadCountReturnsTo(baseline)) << threadCount() - baseline << " of " << built << " pairs leaked";
}
