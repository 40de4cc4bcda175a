/*
 * Tests for BloomEnvelope, a three-stage network of per-line delays and orthogonal mixes whose
 * outputs are one signal per line of a prepared FDNReverb. They check its contour quantile maths,
 * the seeded design of stage positions, how shape and time settings become delays, buffer sizing,
 * and how settings changes wait, crossfade with a raised cosine, cancel and meet reset. Plain
 * per-sample references, ReferenceBloom for the stages and ReferenceEnvelope for settings handling
 * around it, must match the block-based process bit for bit. The runs cover many block sizes and
 * non-finite, overflowing, denormal and signed-zero input, and a pinned hash fixes a long
 * scenario.
 */
#include "dsp/BloomEnvelope.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double pi = 3.14159265358979323846;

using Delays = std::array<std::array<std::uint64_t, 16>, 3>;

// Only lineCount is set on the candidate; every other field keeps its default, and the prepared
// network is returned by value.
FDNReverb network(std::uint64_t lines, double rate = 48000.0, std::uint32_t seed = 0u)
{
    FDNReverb fdn;
    FdnCandidate c;
    c.lineCount = lines;
    fdn.prepare(rate, c, seed);
    return fdn;
}

// Returns the text of an invalid_argument thrown by prepare with seed 1, or "no exception"; any
// other exception type passes through to the test.
std::string prepareMessage(BloomEnvelope& bloom, double rate, const FDNReverb& fdn)
{
    try
    {
        bloom.prepare(rate, fdn, 1u);
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "no exception";
}

std::vector<double> noise(std::size_t n, std::uint32_t seed)
{
    std::vector<double> x(n);
    // The seed is spread into the start state, and the +7 keeps it non-zero, so seed 0 starts at
    // 7.
    std::uint64_t s = seed * 2654435761ull + 7;
    for (double& v : x)
    {
        // Each sample advances a 64-bit linear congruential state and turns its high bits into a
        // double, so a given seed always yields the same vector, which the bit-exact comparisons
        // depend on.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(s >> 11) * (1.0 / 4503599627370496.0) - 1.0;
    }
    return x;
}

/** Line outputs of a block, one vector per line. */
struct Lines
{
    // pointers has room for 16 lines, so n must not exceed 16; slots past n stay null.
    explicit Lines(std::size_t n, std::size_t samples) : data(n, std::vector<double>(samples, 0.0))
    {
        for (std::size_t j = 0; j < n; ++j)
            pointers[j] = data[j].data();
    }
    std::vector<std::vector<double>> data;
    double* pointers[16] {};
};

// Processes the whole input as a single block; right must hold at least left.size() samples.
Lines run(BloomEnvelope& bloom, const std::vector<double>& left, const std::vector<double>& right)
{
    Lines out(bloom.lineCount, left.size());
    const double* in[2] = { left.data(), right.data() };
    bloom.process(in, out.pointers, left.size());
    return out;
}

// Compares bytes rather than values, so NaNs with the same bits count as equal while +0 and -0
// count as different.
bool sameBits(const Lines& a, const Lines& b)
{
    if (a.data.size() != b.data.size())
        return false;
    for (std::size_t j = 0; j < a.data.size(); ++j)
        if (std::memcmp(a.data[j].data(), b.data[j].data(), a.data[j].size() * sizeof(double)) != 0)
            return false;
    return true;
}

/** The cost the later stages minimise, written out from its definition. */
double stageCost(const std::vector<double>& weights, const std::vector<double>& slots)
{
    // For each of the contours 4, 0 and -4, B is the weighted sum of the slots' quantiles and A
    // the weighted sum of their squares; the term is A^2 + B^2, and the three terms are summed
    // with the last two added first.
    double terms[3];
    const double contours[3] = { 4.0, 0.0, -4.0 };
    for (int e = 0; e < 3; ++e)
    {
        double A = 0.0, B = 0.0;
        for (std::size_t k = 0; k < slots.size(); ++k)
        {
            const double q = BloomEnvelope::contourQuantile(slots[k], contours[e]);
            B += weights[k] * q;
            A += weights[k] * q * q;
        }
        terms[e] = A * A + B * B;
    }
    return terms[0] + (terms[1] + terms[2]);
}

/** Balance weights for a list of (a, b, sign) reference pairs. */
std::vector<double> balance(const BloomEnvelope& b, const std::vector<std::array<double, 3>>& references)
{
    // For each reference (a, c, sign), the lines are split by the sign of coefficient(j, a) x
    // coefficient(j, c). The positive group shares +sign and the other group -sign, so a reference
    // adds nothing in total when both groups are non-empty; e.g. a 4/4 split with sign 1 gives
    // +0.25 to four lines and -0.25 to the other four.
    const std::size_t n = b.lineCount;
    std::vector<double> beta(n, 0.0);
    for (const auto& r : references)
    {
        const auto a = static_cast<std::size_t>(r[0]), c = static_cast<std::size_t>(r[1]);
        std::vector<std::size_t> plus, minus;
        for (std::size_t j = 0; j < n; ++j)
        {
            const double p = b.matrix.coefficient(j, a) * b.matrix.coefficient(j, c);
            (p > 0.0 ? plus : minus).push_back(j);
        }
        for (auto j : plus)
            beta[j] += r[2] / static_cast<double>(plus.size());
        for (auto j : minus)
            beta[j] -= r[2] / static_cast<double>(minus.size());
    }
    return beta;
}

/** The three stages written out plainly from the envelope's design. The caller says, per
    sample, which delays are in force, which fade out, with what weight, and whether the
    envelope bypasses. */
class ReferenceBloom
{
public:
    // Each used line of each stage gets mask + 1 zeros; lines past lineCount keep empty vectors
    // and are never touched.
    explicit ReferenceBloom(const BloomEnvelope& design) : d(design)
    {
        for (auto& stage : buffers)
            for (std::size_t j = 0; j < d.lineCount; ++j)
                stage[j].assign(d.mask + 1, 0.0);
    }

    // Per sample, the stereo input is turned into line injections, then each stage writes its
    // input at w before reading at w - delay, so a delay of 0 returns this very sample. The
    // unsigned subtraction wraps and the mask keeps the low bits: with mask 8191, w 3 and delay 5
    // read slot 8190.
    void step(double left, double right, const Delays& now, const Delays& before, double g, bool crossfading,
              bool bypass, double* out)
    {
        const std::size_t n = d.lineCount;
        double x[16], y[16], injection[16];
        for (std::size_t j = 0; j < n; ++j)
            injection[j] = x[j] = d.weightsL[j] * left + d.weightsR[j] * right;
        for (std::size_t s = 0; s < 3; ++s)
        {
            for (std::size_t j = 0; j < n; ++j)
            {
                auto& buffer = buffers[s][j];
                buffer[w & d.mask] = x[j];
                y[j] = buffer[(w - now[s][j]) & d.mask];
                // Only taps whose delay changed are blended: g weights the new tap and 1 - g the
                // old one, while unchanged taps read a single value.
                if (crossfading && before[s][j] != now[s][j])
                    y[j] = g * y[j] + (1.0 - g) * buffer[(w - before[s][j]) & d.mask];
            }
            // Stages 0 and 1 are each followed by the matrix mix; the output of stage 2 goes to
            // the output mix instead.
            if (s < 2)
                d.matrix.apply(y, x);
        }
        // A single write position serves all three stages and advances once per sample.
        ++w;
        for (std::size_t k = 0; k < n; ++k)
        {
            // Each output line is row k of outputMix times the stage-2 outputs; the sum starts at
            // +0.0, so a sum of -0 terms comes out as +0.
            double sum = 0.0;
            for (std::size_t l = 0; l < n; ++l)
                sum += d.outputMix[k * n + l] * y[l];
            // In bypass the injection itself is returned, but the stages have already run, so
            // their buffers hold the same history as without bypass.
            out[k] = bypass ? injection[k] : sum;
        }
    }

    void clear()
    {
        for (auto& stage : buffers)
            for (auto& buffer : stage)
                std::fill(buffer.begin(), buffer.end(), 0.0);
        w = 0;
    }

private:
    // Held by reference: the design must outlive this object, which ReferenceEnvelope ensures by
    // declaring its design copy before its stages.
    const BloomEnvelope& d;
    std::vector<double> buffers[3][16];
    std::uint64_t w = 0;
};

/** FNV-1a over the bytes of every output sample. */
struct OutputHash
{
    // Feeds the bytes of each double in memory order, so both the values and their order change
    // the hash.
    void add(const double* samples, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            unsigned char bytes[sizeof(double)];
            std::memcpy(bytes, samples + i, sizeof(double));
            for (unsigned char b : bytes)
                value = (value ^ b) * 0x100000001B3ull;
        }
    }
    std::uint64_t value = 0xCBF29CE484222325ull;
};

/** A long rendering through every kind of settings change (crossfades, a change waiting on a
    running crossfade, immediate changes, a fade to all-zero delays and back, a cancelled
    change, reset with a waiting change, the longest delays, a one-sample fade) in blocks of
    many sizes, on noise with non-finite, denormal, signed-zero and silent stretches and,
    when asked, a burst of values so large that the stages overflow, hidden by the bypass of
    all-zero delays until a fade to real delays reads it back. Returns the hash of all line outputs. */
std::uint64_t renderScenario(std::uint64_t lines, double rate, std::uint32_t seed, bool burst)
{
    BloomEnvelope bloom;
    bloom.prepare(rate, network(lines, rate, seed), seed);
    // The 44 blocks run through these sizes four times plus the first four again: 4 x 9042 + 1031
    // = 37199 samples in all.
    const std::size_t sizes[] = { 512, 1, 7, 511, 1500, 4096, 64, 3, 300, 2048 };
    constexpr std::size_t blocks = 44;
    std::size_t total = 0;
    for (std::size_t b = 0; b < blocks; ++b)
        total += sizes[b % 10];
    auto left = noise(total, seed + 1), right = noise(total, seed + 2);
    for (std::size_t i = 0; i < total; ++i)
    {
        left[i] *= 0.5;
        // Sample indices where i % 997 == 5 become NaN when odd and -infinity when even.
        if (i % 997 == 5)
            left[i] = i % 2 ? kNaN : -kInf;
        // 1e-310 is below the smallest normal double, so these right-channel samples are
        // subnormal.
        if (i % 1301 == 9)
            right[i] = 1e-310;
        // Samples 20000 to 22999 are silence made of both signed zeros, in different patterns on
        // the two channels.
        if (i >= 20000 && i < 23000)
        {
            left[i] = (i / 7) % 2 ? -0.0 : 0.0;
            right[i] = (i / 5) % 3 ? -0.0 : 0.0;
        }
        // A 100-sample burst near the largest double that is negative where i % 50 == 0; it falls
        // in the all-zero-delay stretch that starts at block 24.
        if (burst && i >= 24000 && i < 24100)
            left[i] = right[i] = (i % 50 ? 1.0 : -1.0) * 1.7e308;
    }

    OutputHash hash;
    std::size_t at = 0;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        switch (b)
        {
            // The blocks at which changes arrive; a length of 0 applies at once, and any other
            // length waits for the next sample and then crossfades.
            case 2: bloom.setSettings({ 0.6, 200.0 }, 2400); break;
            case 3: bloom.setSettings({ 0.2, 40.0 }, 700); break;
            // An immediate change during the crossfade started at block 3.
            case 6: bloom.setSettings({ 0.9, 480.0 }, 0); break;
            // Shape 0 collapses every delay, so the envelope bypasses until block 11 fades back to
            // real delays.
            case 8: bloom.setSettings({ 0.0, 100.0 }, 1000); break;
            case 11: bloom.setSettings({ 0.5, 300.0 }, 333); break;
            case 14:
                // The second call replaces the first while it still waits.
                bloom.setSettings({ 0.8, 150.0 }, 200);
                bloom.setSettings({ 0.5, 300.0 }, 200);
                break;
            case 16:
                bloom.setSettings({ 0.4, 90.0 }, 50);
                // reset adopts the waiting change and clears every stage.
                bloom.reset();
                break;
            case 19: bloom.setSettings({ 1.0, 500.0 }, 4096); break;
            // Time 0 also collapses every delay; the one-sample fade at block 26 then brings real
            // delays back.
            case 24: bloom.setSettings({ 0.7, 0.0 }, 500); break;
            case 26: bloom.setSettings({ 0.35, 55.0 }, 1); break;
            case 29: bloom.setSettings({ 0.95, 350.0 }, 1499); break;
            default: break;
        }
        const std::size_t count = sizes[b % 10];
        // Fresh line buffers each block, hashed line by line before the next block is processed.
        Lines out(lines, count);
        const double* in[2] = { left.data() + at, right.data() + at };
        bloom.process(in, out.pointers, count);
        for (const auto& line : out.data)
            hash.add(line.data(), count);
        at += count;
    }
    return hash.value;
}

// Applies the settings to a copy, so the prepared envelope keeps its own settings, delays and
// history.
Delays delaysFor(const BloomEnvelope& prepared, const BloomSettings& s)
{
    BloomEnvelope copy = prepared;
    copy.apply(s);
    return copy.delays;
}

/** One step of a test scene: at sample `at`, a settings change (with a crossfade length, 0 for
    at once) or a reset. */
struct SceneEvent
{
    // The sample index at which the event applies; events must be listed in rising order, and
    // several events may share an index and apply in list order.
    std::size_t at;
    bool reset;
    BloomSettings settings;
    std::size_t length;
};

/** The envelope's settings handling written out plainly around ReferenceBloom, one sample at a
    time: a change waits for the next sample and crossfades only if a delay moves; a change
    during a crossfade waits for its end, and the latest one wins; the settings in force
    cancel a waiting change; an immediate change ends a crossfade; reset adopts the waiting
    change and clears everything. */
class ReferenceEnvelope
{
public:
    // Starts from the prepared envelope's settings and delays; before stays all zero until a
    // change starts.
    explicit ReferenceEnvelope(const BloomEnvelope& prepared)
        : design(prepared), stages(design), settings { prepared.shape, prepared.timeMs }, now(prepared.delays)
    {
    }

    void apply(const SceneEvent& e)
    {
        // Reset adopts a waiting change, cancels any running fade and clears all stage history.
        if (e.reset)
        {
            if (waiting)
                adopt(waitingSettings);
            waiting = false;
            fadeLength = 0;
            stages.clear();
        }
        else if (e.length == 0)
        {
            waiting = false;
            fadeLength = 0;
            adopt(e.settings);
        }
        else if (e.settings.shape == settings.shape && e.settings.timeMs == settings.timeMs)
        {
            waiting = false;
        }
        else
        {
            // A later request overwrites an earlier waiting one, so only the latest is adopted.
            waiting = true;
            waitingSettings = e.settings;
            waitingLength = e.length;
        }
    }

    void step(double left, double right, double* out)
    {
        // A waiting change starts only once no fade runs; it fades only if some delay moves,
        // otherwise it is adopted at once with no fade.
        if (waiting && fadeLength == 0)
        {
            before = now;
            adopt(waitingSettings);
            waiting = false;
            if (now != before)
            {
                fadeLength = waitingLength;
                fadePosition = 0;
            }
        }
        const bool fading = fadeLength > 0;
        double g = 1.0;
        if (fading)
        {
            // For length L, positions 1 to L - 1 follow the raised cosine, and at position L the
            // fade ends with g 1. For L = 4 the gains are about 0.146, 0.5, 0.854, then 1 on the
            // last faded sample.
            ++fadePosition;
            if (fadePosition < fadeLength)
                g = 0.5 - 0.5 * std::cos(pi * static_cast<double>(fadePosition) / static_cast<double>(fadeLength));
            else
                fadeLength = 0;
        }
        // Bypass needs every delay at zero and no running fade, so a fade into or out of all-zero
        // delays still runs the stages.
        bool allZero = true;
        for (const auto& stage : now)
            for (auto d : stage)
                allZero = allZero && d == 0;
        // Non-finite input samples are replaced by 0 before injection.
        stages.step(std::isfinite(left) ? left : 0.0, std::isfinite(right) ? right : 0.0, now, before, g, fading,
                    allZero && ! fading, out);
    }

private:
    void adopt(const BloomSettings& s)
    {
        settings = s;
        now = delaysFor(design, s);
    }

    // A copy of the prepared design, declared before stages so it exists when stages takes its
    // reference.
    const BloomEnvelope design;
    ReferenceBloom stages;
    BloomSettings settings;
    Delays now {}, before {};
    std::size_t fadeLength = 0, fadePosition = 0;
    bool waiting = false;
    BloomSettings waitingSettings {};
    std::size_t waitingLength = 0;
};

/** The reference's output for a scene, line by line. */
Lines renderReference(const BloomEnvelope& prepared, const std::vector<double>& left, const std::vector<double>& right,
                      const std::vector<SceneEvent>& events)
{
    // The scoped flush stays in force for the whole reference loop and ends when the function
    // returns.
    const cvl::dsp::ScopedFlushDenormals sameMode;
    ReferenceEnvelope reference(prepared);
    const std::size_t n = prepared.lineCount;
    Lines out(n, left.size());
    std::size_t next = 0;
    double sample[16];
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        // Every event at sample i is applied before that sample is stepped.
        for (; next < events.size() && events[next].at == i; ++next)
            reference.apply(events[next]);
        reference.step(left[i], right[i], sample);
        for (std::size_t j = 0; j < n; ++j)
            out.data[j][i] = sample[j];
    }
    return out;
}

/** The envelope's output for a scene, processed in blocks of the given sizes in turn (cut
    where an event falls). `guarded` turns false if a call writes past its block. */
Lines renderInBlocks(BloomEnvelope& bloom, const std::vector<double>& left, const std::vector<double>& right,
                     const std::vector<SceneEvent>& events, const std::vector<std::size_t>& sizes, bool& guarded)
{
    // Each line buffer carries 8 sentinel samples past the end. After every block the 8 samples
    // following it must still hold the sentinel, which catches writes past a block before the next
    // block overwrites that stretch.
    constexpr double sentinel = 1234.5;
    constexpr std::size_t guard = 8;
    const std::size_t n = bloom.lineCount, total = left.size();
    std::vector<std::vector<double>> lines(n, std::vector<double>(total + guard, sentinel));
    guarded = true;
    std::size_t at = 0, next = 0, turn = 0;
    while (at < total)
    {
        for (; next < events.size() && events[next].at == at; ++next)
        {
            if (events[next].reset)
                bloom.reset();
            else
                bloom.setSettings(events[next].settings, events[next].length);
        }
        // The next size in the cycle, cut short at the total and at the next event. A size of 0
        // gives an empty block; the events at that position have already been consumed, so the
        // loop then moves on to the next size.
        std::size_t end = std::min(total, at + sizes[turn++ % sizes.size()]);
        if (next < events.size())
            end = std::min(end, events[next].at);
        const double* in[2] = { left.data() + at, right.data() + at };
        double* out[16];
        for (std::size_t j = 0; j < n; ++j)
            out[j] = lines[j].data() + at;
        bloom.process(in, out, end - at);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = end; k < end + guard; ++k)
                guarded = guarded && lines[j][k] == sentinel;
        at = end;
    }
    // Only the first total samples are returned; the guard tail is dropped.
    Lines result(n, total);
    for (std::size_t j = 0; j < n; ++j)
        std::copy(lines[j].begin(), lines[j].begin() + static_cast<std::ptrdiff_t>(total), result.data[j].begin());
    return result;
}

/** A scene through every kind of change: crossfades, a change waiting on a running crossfade
    (it starts mid-block), a fade to all-zero delays and back, a one-sample fade, an immediate
    change ending a crossfade, a waiting change adopted by reset, a cancelled change and a
    crossfade spanning many blocks. */
std::vector<SceneEvent> changeScene()
{
    // At 1300 a change arrives during the 700-sample fade begun at 1000 and waits for it to end.
    // 3000 collapses to all-zero delays, and 5000 returns with a one-sample fade. 6500 ends the
    // fade begun at 6000 at once. At 8100 a waiting change is adopted by reset. At 9000 the second
    // request equals the settings then in force and cancels the first, and 12000 starts a
    // 5000-sample fade.
    return {
        { 0, false, { 0.3, 120.0 }, 0 },
        { 1000, false, { 0.8, 300.0 }, 700 },
        { 1300, false, { 0.2, 60.0 }, 450 },
        { 3000, false, { 0.0, 60.0 }, 400 },
        { 5000, false, { 0.6, 200.0 }, 1 },
        { 6000, false, { 1.0, 500.0 }, 2000 },
        { 6500, false, { 0.9, 400.0 }, 0 },
        { 8000, false, { 0.5, 0.0 }, 300 },
        { 8100, false, { 0.45, 250.0 }, 900 },
        { 8100, true, {}, 0 },
        { 9000, false, { 0.7, 350.0 }, 600 },
        { 9000, false, { 0.45, 250.0 }, 600 },
        { 12000, false, { 0.25, 100.0 }, 5000 },
        { 18500, false, { 0.6, 180.0 }, 777 },
    };
}

/** Where two renderings first differ in their bits, as "line j, sample i", or "". */
std::string firstDifference(const Lines& a, const Lines& b)
{
    // Scans line by line, then sample by sample; b must have at least as many lines and samples as
    // a.
    for (std::size_t j = 0; j < a.data.size(); ++j)
        for (std::size_t i = 0; i < a.data[j].size(); ++i)
            if (std::memcmp(&a.data[j][i], &b.data[j][i], sizeof(double)) != 0)
                return "line " + std::to_string(j) + ", sample " + std::to_string(i);
    return "";
}
} // namespace

TEST(BloomEnvelope, contourQuantileAndCentroidDescribeTheExponentialDensity)
{
    // Exponent 0 is the uniform case, so the quantile must return q exactly.
    for (double q : { 0.0, 0.1, 0.5, 0.93 })
        EXPECT_EQ(BloomEnvelope::contourQuantile(q, 0.0), q);
    for (double k : { -1e6, -40.0, -4.0, -1e-7, 1e-7, 0.5, 4.0, 60.0 })
    {
        EXPECT_NEAR(BloomEnvelope::contourQuantile(0.0, k), 0.0, 1e-12) << k;
        EXPECT_NEAR(BloomEnvelope::contourQuantile(1.0, k), 1.0, 1e-12) << k;
        // The quantile inverts the distribution (e^(k x) - 1) / (e^k - 1).
        if (std::fabs(k) <= 60.0)
            for (double q : { 0.2, 0.5, 0.8 })
            {
                const double x = BloomEnvelope::contourQuantile(q, k);
                EXPECT_NEAR(std::expm1(k * x) / std::expm1(k), q, 1e-9) << k;
            }
    }
    // The mean of a uniform quantile is exactly one half.
    EXPECT_EQ(BloomEnvelope::contourCentroid(0.0), 0.5);
    // The centroid is the mean of the quantile over uniform q (midpoint rule).
    for (double k : { -8.0, -1.0, 1e-7, 2.0, 12.0 })
    {
        double mean = 0.0;
        // 200000 midpoints put the numeric mean well within the 1e-7 tolerance.
        const int steps = 200000;
        for (int i = 0; i < steps; ++i)
            mean += BloomEnvelope::contourQuantile((i + 0.5) / steps, k);
        EXPECT_NEAR(BloomEnvelope::contourCentroid(k), mean / steps, 1e-7) << k;
    }
}

// The rate is checked before the network: rate 0 with an unprepared network reports the rate.
// Every failing call must leave the earlier 8-line design as it was.
TEST(BloomEnvelope, prepareThrowsItsThreeMessagesInOrderAndChangesNothing)
{
    const FDNReverb unprepared;
    const auto eight = network(8);
    BloomEnvelope bloom;
    bloom.prepare(48000.0, eight, 5u);
    const auto positionsBefore = bloom.positions;

    EXPECT_EQ(prepareMessage(bloom, 0.0, unprepared), "bloom sample rate must be positive");
    EXPECT_EQ(prepareMessage(bloom, kNaN, eight), "bloom sample rate must be positive");
    EXPECT_EQ(prepareMessage(bloom, -48000.0, eight), "bloom sample rate must be positive");
    EXPECT_EQ(prepareMessage(bloom, kInf, eight), "bloom sample rate must be positive");
    EXPECT_EQ(prepareMessage(bloom, 48000.0, unprepared), "bloom needs a prepared network");

    auto lopsided = network(12);
    lopsided.inputR[0] = -lopsided.inputR[0];
    EXPECT_EQ(prepareMessage(bloom, 48000.0, lopsided), "bloom needs injection weights that agree on half of the lines");
    auto silentLine = network(16);
    silentLine.inputL[3] = 0.0;
    EXPECT_EQ(prepareMessage(bloom, 48000.0, silentLine), "bloom needs injection weights that agree on half of the lines");

    EXPECT_EQ(bloom.lineCount, 8u);
    EXPECT_EQ(bloom.positions, positionsBefore);
}

TEST(BloomEnvelope, seedZeroPairsAndPlacesTheFirstStageAsKnown)
{
    const auto fdn = network(8);
    std::vector<std::size_t> agreeing, opposing;
    for (std::size_t j = 0; j < 8; ++j)
        (fdn.inputL[j] * fdn.inputR[j] > 0.0 ? agreeing : opposing).push_back(j);
    EXPECT_EQ(agreeing, (std::vector<std::size_t> { 0, 3, 4, 7 }));
    EXPECT_EQ(opposing, (std::vector<std::size_t> { 1, 2, 5, 6 }));

    BloomEnvelope bloom;
    bloom.prepare(48000.0, fdn, 0u);
    const double expected[8] = { 0.852528, 0.852528, 0.0, 0.0, 0.549041, 0.549041, 0.417999, 0.417999 };
    for (std::size_t j = 0; j < 8; ++j)
        EXPECT_NEAR(bloom.positions[0][j], expected[j], 5e-7) << j;
    // Pairs (3, 2), (7, 6), (4, 5), (0, 1) all pair weights of opposite left sign.
    for (auto [a, b] : { std::pair { 3, 2 }, std::pair { 7, 6 }, std::pair { 4, 5 }, std::pair { 0, 1 } })
        EXPECT_LT(bloom.weightsL[a] * bloom.weightsL[b], 0.0);
}

// For each line count and seed the design is reproducible and changes with the seed. Each stage
// keeps positions in [0, 1), with exactly two lines at 0 and unused lines at 0.
TEST(BloomEnvelope, designsAreSeededWithTwoStartingLinesPerStage)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
        for (std::uint32_t seed : { 0u, 1u, 0x4352564Cu })
        {
            const auto fdn = network(n, 48000.0, seed);
            BloomEnvelope a, b, other;
            a.prepare(48000.0, fdn, seed);
            b.prepare(48000.0, fdn, seed);
            other.prepare(48000.0, fdn, seed + 1);
            EXPECT_EQ(a.positions, b.positions);
            EXPECT_EQ(a.delays, b.delays);
            EXPECT_NE(a.positions, other.positions);
            for (std::size_t s = 0; s < 3; ++s)
            {
                std::size_t atZero = 0;
                for (std::size_t j = 0; j < 16; ++j)
                {
                    if (j >= n)
                    {
                        EXPECT_EQ(a.positions[s][j], 0.0);
                        continue;
                    }
                    EXPECT_GE(a.positions[s][j], 0.0);
                    EXPECT_LT(a.positions[s][j], 1.0);
                    atZero += a.positions[s][j] == 0.0 ? 1 : 0;
                }
                EXPECT_EQ(atZero, 2u) << "stage " << s << ", " << n << " lines";
            }
            // In stage 0 the two lines of a pair share a position: every position occurs twice.
            std::map<double, int> counts;
            for (std::size_t j = 0; j < n; ++j)
                ++counts[a.positions[0][j]];
            for (const auto& [position, count] : counts)
                EXPECT_EQ(count, 2) << position;
        }
}

// For 8 lines stageDraws is 1 + 6 + 256 x 5 = 1287, so stage 1's slot draws begin at 6 + 2 = 8 and
// stage 2's at 6 + 1287 + 2 = 1295. Slot k lies at (k + 2.5 + 0.4 x jitter) / n, e.g. 0.3125 for k
// 0 with no jitter.
TEST(BloomEnvelope, laterStagesTakeTheirSlotValuesFromTheDrawsInOrder)
{
    // Draws: m - 1 shuffle and m - 1 position draws for stage 0; then per later stage one pick,
    // n - 2 slot jitters and 256 (n - 3) shuffle draws. The slot values of both later stages
    // therefore sit at fixed draw numbers, whatever the search does.
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        const std::uint32_t seed = 0x1234u;
        BloomEnvelope bloom;
        bloom.prepare(44100.0, network(n, 44100.0), seed);
        const SeededRandom random { (static_cast<std::uint64_t>(seed) << 16) | n | 0xB100u };
        const std::uint64_t m = n / 2;
        const std::uint64_t stageDraws = 1 + (n - 2) + 256 * (n - 3);
        for (std::size_t s = 1; s <= 2; ++s)
        {
            const std::uint64_t firstSlotDraw = 2 * (m - 1) + (s - 1) * stageDraws + 2;
            std::vector<double> expected, got;
            for (std::uint64_t k = 0; k < n - 2; ++k)
                expected.push_back((static_cast<double>(k) + 2.5 + 0.4 * random.jitter(firstSlotDraw + k)) / static_cast<double>(n));
            for (std::size_t j = 0; j < n; ++j)
                if (bloom.positions[s][j] != 0.0)
                    got.push_back(bloom.positions[s][j]);
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(got[k], expected[k]) << n << " lines, stage " << s << ", slot " << k;
        }
        // Total draws: 6 + 2 x 1287 = 2580 for 8 lines, and likewise 4640 for 12 and 6700 for 16.
        EXPECT_EQ(2 * (m - 1) + 2 * stageDraws, n == 8 ? 2580u : n == 12 ? 4640u : 6700u);
    }
}

TEST(BloomEnvelope, laterStagesStartWithTheBestBalancedPairAndEndOnALocalOptimum)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 99u);
        const auto& p = bloom.positions;

        // Stage-0 pairs are the lines sharing a position; pair 0 sits at 0.
        std::vector<std::array<double, 3>> stageZero;
        std::array<double, 3> keyPair {};
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b)
                if (p[0][a] == p[0][b])
                {
                    const bool aAgrees = bloom.weightsL[a] * bloom.weightsR[a] > 0.0;
                    const std::size_t agree = aAgrees ? a : b, oppose = aAgrees ? b : a;
                    // The reference sign is +1 when the agreeing and opposing lines of a pair have
                    // left weights of the same sign.
                    const double sign = bloom.weightsL[agree] * bloom.weightsL[oppose] > 0.0 ? 1.0 : -1.0;
                    stageZero.push_back({ double(agree), double(oppose), sign });
                    if (p[0][a] == 0.0)
                        keyPair = stageZero.back();
                }
        ASSERT_EQ(stageZero.size(), n / 2);

        // For one stage: its two lines at position 0 must straddle the key pair's split and have
        // the smallest |beta x + beta y| among straddling pairs. Its other lines, ordered by slot,
        // must admit no swap that lowers stageCost. The starting pair is returned as the only
        // reference, with sign +1, for the next stage.
        auto check = [&](std::size_t stage, const std::vector<std::array<double, 3>>& references,
                         const std::array<double, 3>& key) {
            const auto beta = balance(bloom, references);
            std::vector<std::size_t> zero, others;
            for (std::size_t j = 0; j < n; ++j)
                (p[stage][j] == 0.0 ? zero : others).push_back(j);
            EXPECT_EQ(zero.size(), 2u);
            const auto ka = static_cast<std::size_t>(key[0]), kb = static_cast<std::size_t>(key[1]);
            auto side = [&](std::size_t j) { return bloom.matrix.coefficient(j, ka) * bloom.matrix.coefficient(j, kb); };
            EXPECT_LT(side(zero[0]) * side(zero[1]), 0.0) << "the starting pair straddles the key pair's split";
            double best = kInf;
            for (std::size_t x = 0; x < n; ++x)
                for (std::size_t y = 0; y < n; ++y)
                    if (side(x) > 0.0 && side(y) < 0.0)
                        best = std::min(best, std::fabs(beta[x] + beta[y]));
            EXPECT_LE(std::fabs(beta[zero[0]] + beta[zero[1]]), best + 1e-12);

            // No swap of two lines' slots lowers the cost of the order found.
            std::vector<std::pair<double, std::size_t>> bySlot;
            for (auto j : others)
                bySlot.push_back({ p[stage][j], j });
            std::sort(bySlot.begin(), bySlot.end());
            std::vector<double> slots, weights;
            for (const auto& [slot, j] : bySlot)
            {
                slots.push_back(slot);
                weights.push_back(beta[j]);
            }
            const double found = stageCost(weights, slots);
            for (std::size_t i = 0; i < weights.size(); ++i)
                for (std::size_t j = i + 1; j < weights.size(); ++j)
                {
                    std::swap(weights[i], weights[j]);
                    // The relative tolerance of 1e-12 allows for rounding when a swap leaves the
                    // cost unchanged in exact arithmetic.
                    EXPECT_GE(stageCost(weights, slots), found * (1.0 - 1e-12)) << stage << " " << i << " " << j;
                    std::swap(weights[i], weights[j]);
                }
            return std::array<double, 3> { double(zero[0]), double(zero[1]), 1.0 };
        };
        const auto stageOnePair = check(1, stageZero, keyPair);
        check(2, { stageOnePair }, stageOnePair);
    }
}

TEST(BloomEnvelope, outputMixUndoesTheTwoStageMixes)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 3u);
        // outputMix = (C C)^T, so outputMix x C x C is the identity.
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t l = 0; l < n; ++l)
            {
                double cc = 0.0;
                for (std::size_t i = 0; i < n; ++i)
                    cc += bloom.matrix.coefficient(l, i) * bloom.matrix.coefficient(i, k);
                // outputMix[k * n + l] must equal entry (l, k) of C C exactly, with the terms
                // summed in the same order.
                EXPECT_EQ(bloom.outputMix[k * n + l], cc);
                double product = 0.0;
                for (std::size_t i = 0; i < n; ++i)
                {
                    double ccik = 0.0;
                    for (std::size_t t = 0; t < n; ++t)
                        ccik += bloom.matrix.coefficient(i, t) * bloom.matrix.coefficient(t, l);
                    product += bloom.outputMix[k * n + i] * ccik;
                }
                // outputMix times C C is the identity to 1e-12, which holds only because C C is
                // orthogonal.
                EXPECT_NEAR(product, k == l ? 1.0 : 0.0, 1e-12);
            }
    }
}

TEST(BloomEnvelope, buffersHoldFiveHundredMillisecondsOverThreeStages)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(12), 1u);
    // 500 ms at 48 kHz is 24000 samples; split over three stages this gives 8000, rounded up to a
    // buffer of 8192.
    EXPECT_EQ(bloom.maxDelay, 8000u);
    EXPECT_EQ(bloom.mask, 8191u);
    EXPECT_EQ(bloom.delayMemoryBytes(), 3u * 12u * 8192u * sizeof(double));
    for (std::size_t j = 12; j < 16; ++j)
        EXPECT_TRUE(bloom.buffers[0][j].empty());
    // At 44.1 kHz, 22050 / 3 = 7350 still needs a buffer of 8192.
    bloom.prepare(44100.0, network(8, 44100.0), 1u);
    EXPECT_EQ(bloom.maxDelay, 7350u);
    EXPECT_EQ(bloom.delayMemoryBytes(), 3u * 8u * 8192u * sizeof(double));
    EXPECT_EQ(bloom.buffers[2][9].capacity(), 0u);
}

TEST(BloomEnvelope, settingsAreClampedAndNonFiniteBecomesZero)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(8), 2u);
    // NaN shape and infinite time both become 0; out-of-range values clamp to shape 1 and 500 ms;
    // negative values clamp to 0.
    const struct { double shape, time, shapeOut, timeOut; } cases[] = {
        { kNaN, 100.0, 0.0, 100.0 }, { 0.5, kInf, 0.5, 0.0 }, { 2.0, 1000.0, 1.0, 500.0 }, { -1.0, -5.0, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        bloom.setSettings({ c.shape, c.time }, 0);
        EXPECT_EQ(bloom.shape, c.shapeOut);
        EXPECT_EQ(bloom.timeMs, c.timeOut);
    }
}

TEST(BloomEnvelope, zeroShapeOrZeroTimeCollapsesEveryDelay)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(16), 4u);
    bloom.setSettings({ 0.0, 300.0 }, 0);
    // Shape 0 gives the exponent -1e6, and every delay collapses to zero.
    EXPECT_EQ(bloom.exponent, -1e6);
    EXPECT_TRUE(bloom.allZero);
    bloom.setSettings({ 0.9, 0.0 }, 0);
    EXPECT_TRUE(bloom.allZero);
    for (const auto& stage : bloom.delays)
        for (auto d : stage)
            EXPECT_EQ(d, 0u);
    bloom.setSettings({ 0.9, 300.0 }, 0);
    EXPECT_FALSE(bloom.allZero);
}

TEST(BloomEnvelope, largerShapeMovesOnsetsLaterWithinTheBloomTime)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 17u);
        for (double time : { 55.0, 200.0, 500.0 })
        {
            double previousMean = -1.0;
            for (double shape : { 0.05, 0.2, 0.35, 0.5, 0.7, 0.9, 1.0 })
            {
                bloom.setSettings({ shape, time }, 0);
                // The exponent puts the mean onset quantile at 0.7 x shape.
                EXPECT_NEAR(bloom.meanQuantile(bloom.exponent), 0.7 * shape, 1e-9);
                // The time of one stage in samples, e.g. 200 ms gives 200 x 48 / 3 = 3200, so a
                // line's three delays total at most time x 48 = 9600.
                const double T = time * 0.001 * 48000.0 / 3.0;
                double sum = 0.0;
                for (std::size_t j = 0; j < n; ++j)
                {
                    std::uint64_t total = 0;
                    for (std::size_t s = 0; s < 3; ++s)
                    {
                        EXPECT_LE(bloom.delays[s][j], static_cast<std::uint64_t>(std::floor(T)));
                        total += bloom.delays[s][j];
                    }
                    EXPECT_LE(static_cast<double>(total), time * 48.0) << "the onsets stay within the bloom time";
                    sum += static_cast<double>(total);
                }
                const double mean = sum / static_cast<double>(n);
                EXPECT_GT(mean, previousMean) << n << " lines, " << time << " ms, shape " << shape;
                previousMean = mean;
            }
        }
    }
}

// 55 ms at 48 kHz is 2640 samples, so one stage may use at most 880.
TEST(BloomEnvelope, defaultSettingsStayWithinTheirStageTime)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(16), 0x4352564Cu);
    EXPECT_EQ(bloom.shape, 0.35);
    EXPECT_EQ(bloom.timeMs, 55.0);
    for (const auto& stage : bloom.delays)
        for (auto d : stage)
            EXPECT_LE(d, 880u);
}

// With shape 0 every delay is zero, so each line gets exactly its own weighted sum of the input.
TEST(BloomEnvelope, zeroShapePassesTheBareInjection)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(12), 5u);
    bloom.setSettings({ 0.0, 55.0 }, 0);
    const auto left = noise(600, 1u), right = noise(600, 2u);
    const auto out = run(bloom, left, right);
    for (std::size_t j = 0; j < 12; ++j)
        for (std::size_t i = 0; i < left.size(); ++i)
            ASSERT_EQ(out.data[j][i], bloom.weightsL[j] * left[i] + bloom.weightsR[j] * right[i]);
}

TEST(BloomEnvelope, theStagesKeepTheEnergyAndSpreadTheOnsets)
{
    // Delays and orthogonal mixes lose nothing: an impulse leaves with its injection energy,
    // and a larger shape moves the energy's centre of time later, all within the bloom time.
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 21u);
        double previousCentre = -1.0;
        for (double shape : { 0.2, 0.5, 0.9 })
        {
            bloom.setSettings({ shape, 200.0 }, 0);
            bloom.reset();
            // 9700 samples leave 100 past the 9600 samples of the 200 ms bloom time, so a late
            // arrival would show.
            std::vector<double> left(9700, 0.0), right(9700, 0.0);
            left[0] = 0.6;
            right[0] = 0.8;
            const auto out = run(bloom, left, right);
            double energy = 0.0, weighted = 0.0, injected = 0.0;
            std::size_t last = 0;
            for (std::size_t j = 0; j < n; ++j)
            {
                const double inj = bloom.weightsL[j] * 0.6 + bloom.weightsR[j] * 0.8;
                injected += inj * inj;
                for (std::size_t i = 0; i < out.data[j].size(); ++i)
                {
                    const double e = out.data[j][i] * out.data[j][i];
                    energy += e;
                    weighted += e * static_cast<double>(i);
                    if (e > 1e-30)
                        last = std::max(last, i);
                }
            }
            EXPECT_NEAR(energy, injected, 1e-12);
            EXPECT_LE(last, 9600u) << "nothing arrives after the 200 ms bloom time";
            const double centre = weighted / energy;
            EXPECT_GT(centre, previousCentre) << n << " lines, shape " << shape;
            previousCentre = centre;
        }
    }
}

TEST(BloomEnvelope, aChangeWaitsForTheNextSampleAndCrossfadesWithTheRaisedCosine)
{
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 8u);
        bloom.setSettings({ 0.3, 120.0 }, 0);
        ReferenceBloom reference(bloom);
        const Delays before = bloom.delays;
        const BloomSettings next { 0.8, 300.0 };
        const Delays after = delaysFor(bloom, next);
        ASSERT_NE(before, after);

        const std::size_t total = 9000, changeAt = 2000, L = 480;
        const auto left = noise(total, 3u), right = noise(total, 4u);
        Lines out(n, total);
        const double* in[2] = { left.data(), right.data() };
        bloom.process(in, out.pointers, changeAt);
        bloom.setSettings(next, L);
        EXPECT_TRUE(bloom.pending);
        EXPECT_EQ(bloom.delays, before) << "nothing changes before the next sample";
        EXPECT_EQ(bloom.shape, 0.3);
        // Steps sample by sample through the fade: crossfadeLength stays L while k < L and is 0
        // from the L-th sample on, which is the last one faded.
        for (std::size_t k = 1; k <= L + 2; ++k)
        {
            const double* inK[2] = { left.data() + changeAt + k - 1, right.data() + changeAt + k - 1 };
            double* outK[16];
            for (std::size_t j = 0; j < n; ++j)
                outK[j] = out.pointers[j] + changeAt + k - 1;
            bloom.process(inK, outK, 1);
            EXPECT_EQ(bloom.crossfadeLength, k < L ? L : 0u) << k;
            EXPECT_FALSE(bloom.pending);
        }
        const double* rest[2] = { left.data() + changeAt + L + 2, right.data() + changeAt + L + 2 };
        double* restOut[16];
        for (std::size_t j = 0; j < n; ++j)
            restOut[j] = out.pointers[j] + changeAt + L + 2;
        bloom.process(rest, restOut, total - changeAt - L - 2);
        EXPECT_EQ(bloom.shape, 0.8);
        // previousDelays keeps the delays from before the change after the fade has ended.
        EXPECT_EQ(bloom.previousDelays, before);

        const cvl::dsp::ScopedFlushDenormals sameMode;
        double expected[16];
        for (std::size_t i = 0; i < total; ++i)
        {
            const bool fading = i >= changeAt && i < changeAt + L;
            const std::size_t k = i - changeAt + 1;
            // Sample changeAt + k - 1 uses gain position k, and the last faded sample has k = L
            // and gain 1, as in ReferenceEnvelope.
            const double g = fading ? (k < L ? 0.5 - 0.5 * std::cos(pi * static_cast<double>(k) / L) : 1.0) : 1.0;
            reference.step(left[i], right[i], i < changeAt ? before : after, before, g, fading, false, expected);
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(out.data[j][i], expected[j]) << n << " lines, sample " << i << ", line " << j;
        }
    }
}

TEST(BloomEnvelope, settingsAlreadyInForceCancelAWaitingChange)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(8), 2u);
    bloom.setSettings({ 0.5, 100.0 }, 0);
    const auto before = bloom.delays;
    bloom.setSettings({ 0.9, 400.0 }, 256);
    EXPECT_TRUE(bloom.pending);
    bloom.setSettings({ 0.5, 100.0 }, 256);
    EXPECT_FALSE(bloom.pending);
    run(bloom, noise(64, 1u), noise(64, 2u));
    EXPECT_EQ(bloom.crossfadeLength, 0u);
    EXPECT_EQ(bloom.delays, before);
    // startCrossfade returns 0 when nothing waits.
    EXPECT_EQ(bloom.startCrossfade(), 0u) << "nothing waits";
}

// With time 0 both settings give all-zero delays, so no delay moves; the new shape is adopted on
// the next sample without a fade.
TEST(BloomEnvelope, aChangeThatMovesNoDelayIsAdoptedWithoutACrossfade)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(12), 2u);
    bloom.setSettings({ 0.2, 0.0 }, 0);
    bloom.setSettings({ 0.9, 0.0 }, 300);
    EXPECT_EQ(bloom.shape, 0.2);
    run(bloom, noise(1, 1u), noise(1, 2u));
    EXPECT_EQ(bloom.shape, 0.9);
    EXPECT_EQ(bloom.crossfadeLength, 0u);
    EXPECT_FALSE(bloom.pending);
}

// The first change fades over 100 samples. After 10 + 80 samples that fade is still running and
// the later of the two requests waits. After 11 more the fade has ended and 0.8 / 400 starts its
// own 60-sample fade.
TEST(BloomEnvelope, onlyTheLatestOfSeveralWaitingChangesIsApplied)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(8), 6u);
    bloom.setSettings({ 0.3, 100.0 }, 0);
    bloom.setSettings({ 0.6, 200.0 }, 100);
    run(bloom, noise(10, 1u), noise(10, 2u));
    ASSERT_EQ(bloom.crossfadeLength, 100u);
    const auto fading = bloom.delays;
    bloom.setSettings({ 0.7, 300.0 }, 50);
    bloom.setSettings({ 0.8, 400.0 }, 60);
    run(bloom, noise(80, 3u), noise(80, 4u));
    EXPECT_EQ(bloom.shape, 0.6) << "the running crossfade is not disturbed";
    EXPECT_EQ(bloom.delays, fading);
    EXPECT_EQ(bloom.pendingSettings.timeMs, 400.0);
    run(bloom, noise(11, 5u), noise(11, 6u));
    EXPECT_EQ(bloom.shape, 0.8);
    EXPECT_EQ(bloom.timeMs, 400.0);
    EXPECT_EQ(bloom.crossfadeLength, 60u);
    EXPECT_EQ(bloom.previousDelays, fading);
}

TEST(BloomEnvelope, anImmediateChangeEndsARunningCrossfade)
{
    BloomEnvelope bloom;
    bloom.prepare(48000.0, network(8), 6u);
    bloom.setSettings({ 0.3, 100.0 }, 0);
    bloom.setSettings({ 0.6, 200.0 }, 1000);
    run(bloom, noise(10, 1u), noise(10, 2u));
    ASSERT_GT(bloom.crossfadeLength, 0u);
    bloom.setSettings({ 0.9, 50.0 }, 0);
    EXPECT_EQ(bloom.crossfadeLength, 0u);
    EXPECT_EQ(bloom.shape, 0.9);
    EXPECT_EQ(bloom.timeMs, 50.0);
}

// At 60 Hz the sine moves at most about 0.0079 per sample; a 4800-sample fade must stay under
// twice that, while a jump of delays at once must exceed ten times it.
TEST(BloomEnvelope, crossfadesDoNotJumpWhereAnImmediateChangeWould)
{
    // A slow sine through a large change of delays: crossfaded, no output step exceeds what
    // the signal itself does between samples; switched at once, the old and new taps differ.
    const std::size_t n = 12, total = 12000, changeAt = 6000;
    std::vector<double> sine(total);
    for (std::size_t i = 0; i < total; ++i)
        sine[i] = std::sin(2.0 * pi * 60.0 * static_cast<double>(i) / 48000.0);
    auto largestStep = [&](std::size_t length) {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 31u);
        bloom.setSettings({ 0.2, 40.0 }, 0);
        Lines out(n, total);
        const double* in[2] = { sine.data(), sine.data() };
        bloom.process(in, out.pointers, changeAt);
        bloom.setSettings({ 1.0, 500.0 }, length);
        const double* inRest[2] = { sine.data() + changeAt, sine.data() + changeAt };
        double* outRest[16];
        for (std::size_t j = 0; j < n; ++j)
            outRest[j] = out.pointers[j] + changeAt;
        bloom.process(inRest, outRest, total - changeAt);
        double step = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = changeAt; i < total; ++i)
                step = std::max(step, std::fabs(out.data[j][i] - out.data[j][i - 1]));
        return step;
    };
    const double naturalStep = 2.0 * pi * 60.0 / 48000.0; // largest step of the input sine
    EXPECT_LT(largestStep(4800), 2.0 * naturalStep);
    EXPECT_GT(largestStep(0), 10.0 * naturalStep);
}

// reset must allocate nothing, adopt the waiting 0.6 / 250 and clear history so completely that
// the used envelope then renders exactly like a fresh one with those settings, and silence after a
// second reset gives exact zeros.
TEST(BloomEnvelope, resetAdoptsTheWaitingChangeAndClearsAllHistory)
{
    for (std::uint64_t n : { 8u, 16u })
    {
        BloomEnvelope used, fresh;
        used.prepare(48000.0, network(n), 13u);
        fresh.prepare(48000.0, network(n), 13u);
        used.setSettings({ 0.4, 150.0 }, 0);
        run(used, noise(3000, 1u), noise(3000, 2u));
        used.setSettings({ 0.7, 90.0 }, 500);
        run(used, noise(100, 3u), noise(100, 4u));
        used.setSettings({ 0.6, 250.0 }, 500);
        {
            cvl::test::AllocationCounter counter;
            used.reset();
            EXPECT_EQ(counter.allocations(), 0u);
        }
        EXPECT_FALSE(used.pending);
        EXPECT_EQ(used.crossfadeLength, 0u);
        EXPECT_EQ(used.shape, 0.6);
        EXPECT_EQ(used.timeMs, 250.0);

        fresh.setSettings({ 0.6, 250.0 }, 0);
        const auto a = noise(20000, 5u), b = noise(20000, 6u);
        EXPECT_TRUE(sameBits(run(used, a, b), run(fresh, a, b)));

        used.reset();
        const std::vector<double> silence(20000, 0.0);
        const auto quiet = run(used, silence, silence);
        for (const auto& line : quiet.data)
            EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](double v) { return v == 0.0; }));
    }
}

TEST(BloomEnvelope, nonFiniteInputIsProcessedAsZero)
{
    auto clean = noise(4000, 9u);
    auto dirty = clean;
    // Index 3 is odd and becomes NaN; 700 and 2500 are even and become infinity. Only the left
    // channel differs between the two runs.
    for (std::size_t i : { 3u, 700u, 2500u })
    {
        clean[i] = 0.0;
        dirty[i] = i % 2 ? kNaN : kInf;
    }
    BloomEnvelope a, b;
    a.prepare(48000.0, network(12), 4u);
    b.prepare(48000.0, network(12), 4u);
    EXPECT_TRUE(sameBits(run(a, dirty, clean), run(b, clean, clean)));
}

TEST(BloomEnvelope, anUnpreparedEnvelopeLeavesTheLinesAloneAndAppliesSettingsAtOnce)
{
    BloomEnvelope bloom;
    // An unprepared envelope gives a mean quantile of 0 and applies settings at once, without
    // waiting.
    EXPECT_EQ(bloom.meanQuantile(1.0), 0.0);
    bloom.setSettings({ 0.8, 100.0 }, 500);
    EXPECT_FALSE(bloom.pending);
    EXPECT_EQ(bloom.shape, 0.8);
    std::vector<double> in(32, 1.0), line(32, 7.0);
    const double* ins[2] = { in.data(), in.data() };
    // Only the first output pointer is set, and its line must keep the 7s, so nothing is written.
    double* outs[16] = { line.data() };
    bloom.process(ins, outs, 32);
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](double v) { return v == 7.0; }));
    EXPECT_EQ(bloom.delayMemoryBytes(), 0u);

    // Settings made before preparing are kept, clamped, by prepare.
    bloom.prepare(48000.0, network(8), 1u);
    EXPECT_EQ(bloom.shape, 0.8);
    EXPECT_EQ(bloom.timeMs, 100.0);
    EXPECT_FALSE(bloom.allZero);
}

TEST(BloomEnvelope, settingsAndProcessingAllocateNothing)
{
    const auto in = noise(4096, 1u);
    const std::size_t sizes[] = { 512, 1, 7, 1500, 4096 };
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope bloom;
        bloom.prepare(48000.0, network(n), 1u);
        Lines out(n, 4096);
        std::vector<double> huge(4096, 1e305);
        cvl::test::AllocationCounter counter;
        for (int block = 0; block < 40; ++block)
        {
            // Shape rises by 0.02 and time by 10 ms per block; every third change is immediate,
            // the others wait or fade over 300 samples, and block 20 feeds 1e305 on the left.
            bloom.setSettings({ 0.02 * block, 10.0 * block }, block % 3 == 0 ? 0 : 300);
            if (block % 7 == 0)
                bloom.apply({ 0.5, 80.0 });
            const double* ins[2] = { block == 20 ? huge.data() : in.data(), in.data() };
            bloom.process(ins, out.pointers, sizes[block % 5]);
        }
        bloom.startCrossfade();
        bloom.reset();
        EXPECT_EQ(counter.allocations(), 0u) << n;
        EXPECT_EQ(counter.deallocations(), 0u) << n;
    }
}

TEST(BloomEnvelope, aLongSceneRendersExactlyAsPinned)
{
    // Hashes of the line outputs of renderScenario as rendered by the sample-by-sample
    // implementation at commit ebcbe69; any faster processing must reproduce them bit for bit.
    const struct { std::uint64_t lines; double rate; std::uint32_t seed; bool burst; std::uint64_t hash; } cases[] = {
        { 8, 48000.0, 0u, true, 0x75730E5435419247ull },
        { 12, 48000.0, 0x4352564Cu, false, 0xE0232E3F7109D017ull },
        { 16, 48000.0, 7u, true, 0x08FCE4FDD7A7FB5Full },
        { 12, 44100.0, 3u, true, 0x48ACC8565CF7B125ull },
        { 8, 49146.0, 11u, false, 0x8F0E25004DBAEC66ull },
    };
    // Each case varies line count, rate, seed and burst; 49146 Hz is the rate at which the longest
    // settings come closest to filling the buffers.
    for (const auto& c : cases)
        EXPECT_EQ(renderScenario(c.lines, c.rate, c.seed, c.burst), c.hash) << c.lines << " lines at " << c.rate;
}

TEST(BloomEnvelope, everyBlockSizeRendersTheReferenceBitForBit)
{
    // Single fixed sizes and one mixed schedule that includes a block of 0 samples and sizes on
    // both sides of powers of two.
    const std::vector<std::vector<std::size_t>> schedules = {
        { 1 }, { 7 }, { 511 }, { 512 }, { 1500 }, { 4096 }, { 3, 64, 129, 1, 0, 2000, 127, 128, 255 },
    };
    const auto events = changeScene();
    const std::size_t total = 20000;
    auto left = noise(total, 11u), right = noise(total, 12u);
    // An isolated NaN and infinity, then samples 14000 to 14599 of signed-zero silence.
    left[4321] = kNaN;
    right[777] = kInf;
    for (std::size_t i = 14000; i < 14600; ++i)
        left[i] = right[i] = i % 3 ? 0.0 : -0.0; // silence with signed zeros
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope prepared;
        prepared.prepare(48000.0, network(n, 48000.0, 5u), 5u);
        const auto expected = renderReference(prepared, left, right, events);
        for (const auto& sizes : schedules)
        {
            // A copy per schedule, so every rendering starts from the same prepared state.
            BloomEnvelope bloom = prepared;
            bool guarded = false;
            const auto got = renderInBlocks(bloom, left, right, events, sizes, guarded);
            EXPECT_EQ(firstDifference(got, expected), "") << n << " lines, first block of " << sizes[0];
            EXPECT_TRUE(guarded) << "a block wrote past its end: " << n << " lines, first block of " << sizes[0];
        }
    }
}

TEST(BloomEnvelope, delaysReachingTheWholeBufferStillRenderTheReference)
{
    // At 49146 Hz the buffers hold 8192 samples for a longest delay of 8191, and the longest
    // settings reach within 31 samples of the end: a block may not overwrite what its taps
    // still read.
    BloomEnvelope prepared;
    // 49146 x 0.5 / 3 = 8191 samples per stage, so the mask is 8191.
    prepared.prepare(49146.0, network(12, 49146.0, 0u), 0u);
    prepared.setSettings({ 1.0, 500.0 }, 0);
    std::uint64_t longest = 0;
    for (const auto& stage : prepared.delays)
        for (auto d : stage)
            longest = std::max(longest, d);
    // The longest delay must exceed 8192 - 64 = 8128.
    ASSERT_GT(longest, prepared.mask + 1 - 64);
    // One 3000-sample fade at sample 30000 to slightly shorter settings, so reads near both ends
    // of the buffers overlap in time.
    const std::vector<SceneEvent> events = { { 30000, false, { 0.9, 480.0 }, 3000 } };
    const auto left = noise(40000, 21u), right = noise(40000, 22u);
    const auto expected = renderReference(prepared, left, right, events);
    for (std::size_t size : { 512u, 4096u })
    {
        BloomEnvelope bloom = prepared;
        bool guarded = false;
        EXPECT_EQ(firstDifference(renderInBlocks(bloom, left, right, events, { size }, guarded), expected), "") << size;
    }
}

TEST(BloomEnvelope, overflowingInputsRenderTheReferenceBitForBit)
{
    // Inputs near the largest double, met with every delay at 0 so that the lines add up in
    // step, overflow the stages to infinities and NaNs; the fade to real delays that starts
    // during the burst shows them. They, and the return to finite output once they have
    // passed, match the plain processing bit for bit.
    const std::size_t total = 48000;
    auto left = noise(total, 31u), right = noise(total, 32u);
    // The burst's sign is negative where i % 7 == 0; the fade at 2050 starts halfway through it,
    // and a single 1e301 follows at 2500.
    for (std::size_t i = 2000; i < 2100; ++i)
        left[i] = right[i] = (i % 7 ? 1.7e308 : -1.7e308);
    left[2500] = 1e301;
    const std::vector<SceneEvent> events = { { 0, false, { 0.0, 30.0 }, 0 }, { 2050, false, { 0.7, 60.0 }, 600 } };
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope prepared;
        prepared.prepare(48000.0, network(n, 48000.0, 9u), 9u);
        const auto expected = renderReference(prepared, left, right, events);
        std::size_t nonFinite = 0;
        for (const auto& line : expected.data)
            for (std::size_t i = 0; i < total; ++i)
            {
                nonFinite += std::isfinite(line[i]) ? 0 : 1;
                // By sample 6000 the overflowed values must have left every stage.
                if (i > 6000)
                    ASSERT_TRUE(std::isfinite(line[i])) << "the overflow has passed by sample " << i;
            }
        if (n != 12) // the order-12 mix spreads the burst without overflowing; it only comes close
            EXPECT_GT(nonFinite, 100u);
        BloomEnvelope bloom = prepared;
        bool guarded = false;
        EXPECT_EQ(firstDifference(renderInBlocks(bloom, left, right, events, { 512 }, guarded), expected), "") << n;
    }
}

TEST(BloomEnvelope, signedZerosOfSilenceRenderTheReference)
{
    // Sums that start at +0 turn a -0 into +0; silence made of both zeros, long enough to fill
    // every stage, shows whether each mix keeps that first term, with and without a crossfade.
    const std::size_t total = 12000;
    auto left = noise(total, 41u), right = noise(total, 42u);
    for (std::size_t i = 2000; i < total; ++i)
    {
        // The left channel changes zero sign every sample and the right every two, so sums meet
        // both orders of signed zeros.
        left[i] = i % 2 ? -0.0 : 0.0;
        right[i] = (i / 2) % 2 ? -0.0 : 0.0;
    }
    // After a start at shape 0.5, a 500-sample fade at 7000, then a fade at 9000 to shape 0, whose
    // all-zero delays bypass once it ends.
    const std::vector<SceneEvent> events = {
        { 0, false, { 0.5, 30.0 }, 0 }, { 7000, false, { 0.3, 20.0 }, 500 }, { 9000, false, { 0.0, 20.0 }, 400 }
    };
    for (std::uint64_t n : { 8u, 12u, 16u })
    {
        BloomEnvelope prepared;
        prepared.prepare(48000.0, network(n, 48000.0, 3u), 3u);
        const auto expected = renderReference(prepared, left, right, events);
        std::size_t negativeZeros = 0;
        for (const auto& line : expected.data)
            for (double v : line)
                negativeZeros += v == 0.0 && std::signbit(v) ? 1 : 0;
        EXPECT_GT(negativeZeros, 0u) << "the bypass passes -0 injections";
        // A 7-sample block size cuts across both fades at odd places; a 512-sample size keeps long
        // runs.
        for (std::size_t size : { 7u, 512u })
        {
            BloomEnvelope bloom = prepared;
            bool guarded = false;
            EXPECT_EQ(firstDifference(renderInBlocks(bloom, left, right, events, { size }, guarded), expected), "")
                << n << " lines, blocks of " << size;
        }
    }
}
