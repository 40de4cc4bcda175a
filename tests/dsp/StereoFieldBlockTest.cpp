// StereoField::processWet holds its levels and tone coefficients once every ramp has come to
// rest instead of stepping them per sample. This test holds it to the per-sample rendering, bit
// for bit, across ramps that end inside blocks, block sizes and shared buffers.

#include "dsp/ScopedFlushDenormals.h"
#include "dsp/StereoField.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

using namespace cvl::dsp;

namespace
{
/** processWet one sample at a time from its definition, on a copy of a field's state: each
    sample steps the five ramps, loads the stepped coefficients into both tone filters and forms
    early x early level + tone(late x late level) per channel. */
void wetSampleBySample(StereoField& f, const double* const* early, const double* const* late, double* const* out,
                       std::size_t samples)
{
    // Bit-for-bit agreement needs the same floating-point mode on both sides, so denormals are
    // flushed for the whole loop here too.
    const ScopedFlushDenormals flushDenormals;
    for (std::size_t i = 0; i < samples; ++i)
    {
        // Each ramp steps before its value is used, so the first sample of a block already carries
        // one step.
        const double e = f.earlyLevel.step();
        const double l = f.lateLevel.step();
        const double b0 = f.toneB0.step();
        const double b1 = f.toneB1.step();
        const double a1 = f.toneA1.step();
        // Inputs are read before any output is written, so an output that shares memory with an
        // input still sees that input sample.
        const double x[2][2] = { { early[0][i], late[0][i] }, { early[1][i], late[1][i] } };
        EarlyReflections::ToneFilter* tones[2] = { &f.toneLeft, &f.toneRight };
        for (std::size_t c = 0; c < 2; ++c)
        {
            auto& t = *tones[c];
            // Coefficients are loaded into both filters on every sample, overwriting any that were
            // written from outside the field.
            t.b0 = b0;
            t.b1 = b1;
            t.a1 = a1;
            const double in = x[c][1] * l;
            // First-order section y = b0·x + b1·x1 − a1·y1 on the late signal after its level,
            // with x1 and y1 kept in the filter between calls.
            const double y = t.b0 * in + t.b1 * t.x1 - t.a1 * t.y1;
            t.x1 = in;
            t.y1 = y;
            // The early signal gets its level but no tone.
            out[c][i] = x[c][0] * e + y;
        }
    }
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameRamp(const Smoothed& a, const Smoothed& b)
{
    // A ramp matches only when current and target agree bitwise and the same number of steps
    // remain.
    return sameBits(a.current, b.current) && sameBits(a.target, b.target) && a.remaining == b.remaining;
}
} // namespace

TEST(StereoFieldBlockRendering, wetMixMatchesPerSampleRenderingBitForBitAcrossRampsBlocksAndSharedBuffers)
{
    // A constant seed, so a failure repeats with the same settings, resets and blocks.
    std::mt19937_64 random(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0), signal(-1.0, 1.0);
    const std::size_t blockSizes[] = { 1, 2, 7, 48, 64, 512, 2048 };
    const std::uint64_t ramps[] = { 0, 1, 2, 7, 48, 300, 5000 };

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        StereoField fast;
        fast.prepare(rate);
        // The reference is a copy made after prepare, so both fields start from the same bits.
        StereoField reference = fast;
        std::size_t rampedSamples = 0, restingSamples = 0;

        for (int step = 0; step < 300; ++step)
        {
            if (random() % 3 == 0)
            {
                StereoFieldSettings s;
                s.size = unit(random);
                s.distance = unit(random);
                s.seed = static_cast<std::uint32_t>(random());
                s.earlyLevelDb = -60.0 + 66.0 * unit(random);
                s.lateLevelDb = -60.0 + 66.0 * unit(random);
                const std::uint64_t levelCount = ramps[random() % 7];
                // Level ramps take lengths from the table, where 0 means an immediate jump; the
                // mix count stays 0.
                fast.setSettings(s, levelCount, 0);
                reference.setSettings(s, levelCount, 0);
            }
            if (random() % 40 == 0)
            {
                fast.reset();
                reference.reset();
            }
            if (random() % 20 == 0)
            {
                // Coefficients written from outside: every sample loads the ramps' values again.
                fast.toneLeft.b0 = reference.toneLeft.b0 = 0.25;
                fast.toneRight.a1 = reference.toneRight.a1 = -0.5;
            }

            // Blocks are counted as ramped or resting by the state before they run; both totals
            // must pass 10000 at the end.
            const std::size_t n = blockSizes[random() % 7];
            (fast.isRamping() ? rampedSamples : restingSamples) += n;
            // Buffers 0, 1: early; 2, 3: late; 4, 5: output. The output may overwrite either input.
            std::array<std::vector<double>, 6> mem;
            for (auto& b : mem)
            {
                b.resize(n);
                for (auto& v : b)
                    v = signal(random);
            }
            // Layout 1 writes over the early buffers and layout 2 over the late ones.
            const auto layout = random() % 3;
            auto render = [&](StereoField& f, bool perSample) {
                // Each render works on its own copy of the six buffers, so both fields see the
                // same inputs and may overwrite them independently.
                auto m = mem;
                const double* early[2] = { m[0].data(), m[1].data() };
                const double* late[2] = { m[2].data(), m[3].data() };
                double* out[2] = { m[4].data(), m[5].data() };
                if (layout == 1)
                    out[0] = m[0].data(), out[1] = m[1].data();
                else if (layout == 2)
                    out[0] = m[2].data(), out[1] = m[3].data();
                if (perSample)
                    wetSampleBySample(f, early, late, out, n);
                else
                    f.processWet(early, late, out, n);
                return m;
            };
            const auto a = render(fast, false);
            const auto b = render(reference, true);
            // All six buffers are compared, so an input buffer that should stay as it was also
            // catches stray writes.
            for (std::size_t k = 0; k < a.size(); ++k)
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_TRUE(sameBits(a[k][i], b[k][i]))
                        << "buffer " << k << " sample " << i << " of a " << n << "-sample block: " << a[k][i]
                        << " instead of " << b[k][i];

            // Filter memories and coefficients must match after every block, so a divergence shows
            // at the block where it starts instead of later in the output.
            for (const auto* t : { &fast.toneLeft, &fast.toneRight })
            {
                const auto& r = t == &fast.toneLeft ? reference.toneLeft : reference.toneRight;
                ASSERT_TRUE(sameBits(t->x1, r.x1) && sameBits(t->y1, r.y1) && sameBits(t->b0, r.b0)
                            && sameBits(t->b1, r.b1) && sameBits(t->a1, r.a1));
            }
            ASSERT_TRUE(sameRamp(fast.earlyLevel, reference.earlyLevel) && sameRamp(fast.lateLevel, reference.lateLevel)
                        && sameRamp(fast.toneB0, reference.toneB0) && sameRamp(fast.toneB1, reference.toneB1)
                        && sameRamp(fast.toneA1, reference.toneA1));
        }
        // Both totals must be large, so the resting path and the per-sample ramp path are each
        // exercised at every rate.
        EXPECT_GT(rampedSamples, 10000u);
        EXPECT_GT(restingSamples, 10000u);
    }
}
