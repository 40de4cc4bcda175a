/*
 * Checks Room: prepare must test the rate before the block size and build no lines when it throws,
 * the quality mode picks 8, 12 or 16 lines with an unknown mode landing on 12, and the stereo
 * field always takes the topology's seed. renderLeft feeds a two-tone burst through whole
 * 256-sample blocks. The transition test uses it to run fades out, then requires reset to silence
 * the room without allocating. Settings given with zero lengths must leave nothing in motion.
 */
#include "dsp/Room.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/** Renders `n` samples of a decaying two-tone input through a room, in blocks of 256. */
std::vector<double> renderLeft(Room& room, std::size_t n)
{
    std::vector<double> l(256), r(256), ol(256), orr(256), result;
    // Renders whole blocks, so n rounds up to a multiple of 256: 4608 gives 18 blocks, and 9600
    // gives 38 blocks, or 9728 samples.
    for (std::size_t p = 0; p < n; p += 256)
    {
        for (std::size_t i = 0; i < 256; ++i)
        {
            const double t = double(p + i);
            // The tones stop at sample 4800, so later blocks hold only the room's own tail.
            l[i] = p + i < 4800 ? std::sin(t * 0.031) : 0.0;
            r[i] = p + i < 4800 ? std::sin(t * 0.047) : 0.0;
        }
        const double* in[2] = { l.data(), r.data() };
        double* out[2] = { ol.data(), orr.data() };
        room.process(in, out, 256);
        // Only the left output is kept; the right buffer is overwritten on each block.
        result.insert(result.end(), ol.begin(), ol.end());
    }
    return result;
}
} // namespace

TEST(Room, prepareChecksTheRateBeforeTheBlockSize)
{
    // Rate 0 together with block 0 expects the rate message, which settles the order of the two
    // checks.
    const struct { double rate; std::uint64_t block; const char* message; } cases[] = {
        { 0.0, 512, "room sample rate must be positive" },
        { 0.0, 0, "room sample rate must be positive" },
        { kNaN, 512, "room sample rate must be positive" },
        { -48000.0, 512, "room sample rate must be positive" },
        { 48000.0, 0, "room block size must be positive" },
    };
    for (const auto& c : cases)
    {
        Room room;
        try
        {
            room.prepare(c.rate, c.block, RoomTopology {}, MotionKind::fixed);
            ADD_FAILURE() << "no exception for " << c.rate << " / " << c.block;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refused prepare must leave the network with zero lines.
        EXPECT_EQ(room.getNetwork().lineCount, 0u) << "nothing was built";
    }
}

TEST(Room, qualityChoosesTheNumberOfLines)
{
    // Quality 9 is not a known mode and is expected to give 12 lines, the same as mode 1.
    const struct { std::uint8_t quality; std::uint64_t lines; } cases[] = { { 0, 8 }, { 1, 12 }, { 2, 16 }, { 9, 12 } };
    for (const auto& c : cases)
    {
        Room room;
        room.prepare(48000.0, 256, RoomTopology { 7, static_cast<QualityMode>(c.quality) }, MotionKind::fixed);
        EXPECT_EQ(room.getNetwork().lineCount, c.lines) << int(c.quality);
        EXPECT_EQ(room.getTopology().seed, 7u);
    }
}

TEST(Room, theFieldAlwaysUsesTheRoomsOwnSeed)
{
    Room a, b;
    for (Room* r : { &a, &b })
        r->prepare(48000.0, 256, RoomTopology { 1234, QualityMode::studio }, MotionKind::fixed);
    StereoFieldSettings own, foreign;
    own.seed = 1234;
    foreign.seed = 999;
    own.distance = foreign.distance = 0.8;
    a.setField(own, 0, 0);
    // b is given seed 999, yet it must report 1234 and render the same samples as a, so the
    // topology seed replaces the field's own.
    b.setField(foreign, 0, 0);
    EXPECT_EQ(b.getField().settings.seed, 1234u);
    EXPECT_EQ(renderLeft(a, 9600), renderLeft(b, 9600));
}

TEST(Room, transitionsRunOutAndResetGivesSilence)
{
    Room room;
    room.prepare(48000.0, 256, RoomTopology {}, MotionKind::fixed);
    StereoFieldSettings settings;
    settings.distance = 0.9;
    room.setField(settings, 2400, 4800);
    room.setBloom(BloomSettings { 0.7, 120.0 }, 4800);
    room.setDiffusion(0.3, 4800);
    EXPECT_TRUE(room.isTransitioning());
    // 4608 samples is 18 blocks, short of the 4800-sample fades; the next 512 take the total to
    // 5120, past them.
    const auto rendered = renderLeft(room, 4608);
    EXPECT_TRUE(room.isTransitioning()) << "the 4800-sample fades are not over yet";
    renderLeft(room, 512);
    EXPECT_FALSE(room.isTransitioning());
    double energy = 0.0;
    for (double x : rendered)
        energy += x * x;
    // The first render must carry signal, or the silence check after reset would prove nothing.
    EXPECT_GT(energy, 0.0);

    {
        cvl::test::AllocationCounter counter;
        room.reset();
        EXPECT_EQ(counter.allocations(), 0u);
    }
    std::vector<double> zeros(256, 0.0), ol(256, 1.0), orr(256, 1.0);
    const double* in[2] = { zeros.data(), zeros.data() };
    double* out[2] = { ol.data(), orr.data() };
    // Twenty silent blocks after reset must give exact zeros on both sides, so no line or filter
    // keeps energy from before; the outputs start at 1.0, so an unwritten sample fails too.
    for (int block = 0; block < 20; ++block)
    {
        room.process(in, out, 256);
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_TRUE(ol[i] == 0.0 && orr[i] == 0.0) << "block " << block;
    }
}

TEST(Room, immediateSettingsLeaveNothingToTransition)
{
    Room room;
    room.prepare(44100.0, 128, RoomTopology { 5, QualityMode::ultra }, MotionKind::fixed);
    StereoFieldSettings settings;
    settings.distance = 0.1;
    settings.size = 0.9;
    room.setField(settings, 0, 0);
    room.setBloom(BloomSettings { 0.9, 300.0 }, 0);
    room.setDiffusion(1.0, 0);
    // Three decay arguments with no fade length; decaySeconds is expected to take the first at
    // once.
    room.setDecay(5.0, 2.0, 0.5);
    EXPECT_FALSE(room.isTransitioning());
    EXPECT_EQ(room.getNetwork().decaySeconds, 5.0);
}
