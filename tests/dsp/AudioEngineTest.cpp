/*
 * Tests the audio engine through its public calls: checking the spec in prepare, parameter ramps,
 * how blocks are cut into chunks, building rooms through serviceTopology and handing off between
 * them, the crossfade between engine modes, the impulse path's levels and shelf, channel layouts,
 * and bad input. The helpers make repeatable noise, render in fixed blocks through the
 * pointer-array process call, and supply ScalingSource, an impulse path whose outputs are exact
 * multiples of its input, so expected output can be computed sample by sample. Most tests call
 * setTargetParameters, then prepare, then process, and call serviceTopology between blocks to have
 * a pending room built.
 */
#include "dsp/AudioEngine.h"
#include "dsp/Room.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/AudioMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/** A memoryless impulse path: early = 0.5 x input, late = -0.25 x input. It records the
    length of every chunk the engine asks it for. */
struct ScalingSource final : ImpulseWetSource
{
    // Lengths are logged only while recording is set, so only the blocks a test cares about are
    // captured.
    std::vector<std::uint64_t> chunks;
    int resets = 0;
    bool recording = false;

    // Writes both channels for every call, so each output sample is a fixed multiple of the input
    // sample at the same index and the path has no memory.
    void process(const double* const* in, double* const* early, double* const* late, std::uint64_t samples) override
    {
        if (recording)
            chunks.push_back(samples);
        for (int c = 0; c < 2; ++c)
            for (std::uint64_t i = 0; i < samples; ++i)
            {
                early[c][i] = 0.5 * in[c][i];
                late[c][i] = -0.25 * in[c][i];
            }
    }
    // Counts resets so tests can see when the engine resets an attached source.
    void reset() override { ++resets; }
};

/** Two channels of audio with pointer arrays for the engine. */
struct Buffer
{
    // ptrs and cptrs point into the vectors in data, which are never resized afterwards, so those
    // pointers stay valid for the buffer's lifetime.
    Buffer(std::size_t channels, std::size_t n) : data(channels, std::vector<double>(n, 0.0))
    {
        for (auto& c : data)
        {
            ptrs.push_back(c.data());
            cptrs.push_back(c.data());
        }
    }
    std::vector<std::vector<double>> data;
    std::vector<double*> ptrs;
    std::vector<const double*> cptrs;
    std::size_t size() const { return data[0].size(); }
};

ReverbParameters allWet()
{
    ReverbParameters p;
    p.wet = 1.0; // dry gain 0, wet gain 1: the output is the wet signal alone
    return p;
}

/** Deterministic white-ish noise. */
std::vector<double> noise(std::size_t n, std::uint64_t seed)
{
    std::vector<double> v(n);
    std::uint64_t x = seed;
    for (auto& s : v)
    {
        // One step of a 64-bit linear congruential generator; unsigned overflow wraps modulo 2^64,
        // so the sequence depends only on the seed.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // x >> 11 keeps the top 53 bits, in [0, 2^53); subtracting 2^52 and dividing by 2^52 gives
        // [-1, 1), and the factor 0.5 gives samples in [-0.5, 0.5).
        s = static_cast<double>(static_cast<std::int64_t>(x >> 11) - (std::int64_t(1) << 52)) / double(std::int64_t(1) << 52) * 0.5;
    }
    return v;
}

/** Renders `in` through the engine in blocks of `block`, returning both output channels. */
std::vector<std::vector<double>> render(AudioEngine& engine, const std::vector<double>& left,
                                        const std::vector<double>& right, std::size_t block)
{
    std::vector<std::vector<double>> out(2, std::vector<double>(left.size(), 0.0));
    for (std::size_t p = 0; p < left.size(); p += block)
    {
        // The last block may be shorter: 1000 samples in blocks of 512 render as 512 and then 488.
        const std::size_t n = std::min(block, left.size() - p);
        // The right channel must be at least as long as the left, because only the left length is
        // checked.
        const double* in[2] = { left.data() + p, right.data() + p };
        double* o[2] = { out[0].data() + p, out[1].data() + p };
        engine.process(in, 2, o, 2, n);
    }
    return out;
}

double maxStep(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double m = 0.0;
    // Starts at 1 or later so that x[i - 1] exists; an empty range returns 0.
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        m = std::max(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

ReverbProcessSpec spec48k(std::uint32_t block = 512)
{
    return ReverbProcessSpec { 48000.0, block, 2, 2 };
}
/** Prepares `engine` at 48 kHz for blocks of `block` with target `p` and renders one block of
    silence, so that later changes ramp and new rooms hand off as in a running host. */
void startWithOneBlock(AudioEngine& engine, const ReverbParameters& p, std::uint32_t block)
{
    // The target is set before prepare so that the first room is built from it, not from the
    // defaults.
    engine.setTargetParameters(p);
    engine.prepare(spec48k(block));
    std::vector<double> silence(block, 0.0), sink(block, 0.0), sink2(block, 0.0);
    const double* in[2] = { silence.data(), silence.data() };
    double* out[2] = { sink.data(), sink2.data() };
    engine.process(in, 2, out, 2, block);
}
} // namespace

TEST(AudioEngine, aFreshEngineHoldsNoRoomAndPreparingBuildsOne)
{
    AudioEngine engine;
    EXPECT_EQ(engine.roomCount(), 0u);
    // Before prepare, the engine reports a default topology with this fixed seed and studio
    // quality.
    EXPECT_EQ(engine.activeTopology().key(), (RoomTopology { 0x4352564Cu, QualityMode::studio }).key());
    EXPECT_EQ(engine.room().getNetwork().lineCount, 0u) << "the stand-in room is never prepared";

    engine.prepare(spec48k());
    EXPECT_EQ(engine.roomCount(), 1u);
    EXPECT_EQ(engine.liveRooms(), 1u);
    EXPECT_EQ(engine.getSamplesPerMs(), 48u);
    // At the default studio quality, the prepared room's network has 12 lines.
    EXPECT_EQ(engine.room().getNetwork().lineCount, 12u);
    // Each of the 11 work-buffer pairs has two channels sized to the prepared block, and all start
    // silent.
    for (std::size_t pair = 0; pair < 11; ++pair)
        for (std::size_t c = 0; c < 2; ++c)
            EXPECT_EQ(engine.workBufferSize(pair, c), 512u);
    EXPECT_TRUE(engine.workBuffersAreSilent());
}

TEST(AudioEngine, prepareRejectsBadSpecsAndStaysUnprepared)
{
    // The rate is checked before the block size, so NaN with block 0 reports the rate; zero,
    // negative, NaN and infinite rates are all rejected.
    const struct { double rate; std::uint32_t block; const char* message; } cases[] = {
        { 0.0, 512, "audio engine sample rate must be positive" },
        { -1.0, 512, "audio engine sample rate must be positive" },
        { kNaN, 512, "audio engine sample rate must be positive" },
        { kInf, 512, "audio engine sample rate must be positive" },
        { kNaN, 0, "audio engine sample rate must be positive" },
        { 48000.0, 0, "audio engine block size must be positive" },
    };
    for (const auto& c : cases)
    {
        AudioEngine engine;
        try
        {
            engine.prepare(ReverbProcessSpec { c.rate, c.block, 2, 2 });
            ADD_FAILURE() << "no exception for " << c.rate << " / " << c.block;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(engine.roomCount(), 0u);

        // The output is filled with 7 beforehand, so any write by the unprepared engine would show
        // up.
        Buffer in(2, 64), out(2, 64);
        in.data[0].assign(64, 0.5);
        out.data[0].assign(64, 7.0);
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 64);
        EXPECT_EQ(out.data[0], std::vector<double>(64, 7.0)) << "an unprepared engine writes nothing";
    }
}

TEST(AudioEngine, samplesPerMillisecondRoundsAndIsAtLeastOne)
{
    // Samples per millisecond is the rate over 1000, rounded, with a floor of 1: 44100 gives 44.1
    // and so 44, and 400 gives 0.4, which rounds to 0 and is raised to 1.
    const struct { double rate; std::uint64_t perMs; } cases[] = {
        { 48000.0, 48 }, { 44100.0, 44 }, { 96000.0, 96 }, { 1000.0, 1 }, { 400.0, 1 },
    };
    for (const auto& c : cases)
    {
        AudioEngine engine;
        engine.prepare(ReverbProcessSpec { c.rate, 256, 2, 2 });
        EXPECT_EQ(engine.getSamplesPerMs(), c.perMs) << c.rate;
    }
}

TEST(AudioEngine, effectiveHighRatioAndTailLengthFollowTheirLaws)
{
    // The cases fit doubling at brightness +1 and halving at -1, kept within 0.25 to 4: 0.65
    // becomes 1.3, 3.0 would be 6 and gives 4.0, 2.0 becomes 1.0, and 0.25 would be 0.125 and
    // stays 0.25.
    const struct { double brightness; double high; double expected; } ratios[] = {
        { 1.0, 0.65, 1.3 }, { 1.0, 3.0, 4.0 }, { -1.0, 0.25, 0.25 }, { 0.0, 0.65, 0.65 }, { -1.0, 2.0, 1.0 },
    };
    for (const auto& r : ratios)
    {
        ReverbParameters p;
        p.brightness = r.brightness;
        p.highDecayRatio = r.high;
        EXPECT_NEAR(AudioEngine::effectiveHighRatio(p), r.expected, 1e-12) << r.brightness << " " << r.high;
    }
    // With the defaults, 1.32 s is rt60 1.2 s times the low ratio 1.1, 0.067 s is pre-delay plus
    // bloom, and 0.15 + 0.04 are fixed margins, giving 2.237 s in total.
    EXPECT_NEAR(AudioEngine::tailSeconds(ReverbParameters {}), 1.5 * 1.32 + 0.067 + 0.15 + 0.04, 1e-12);

    ReverbParameters longest;
    longest.rt60Seconds = kInf; // sanitised to the default, not to 20 s
    EXPECT_NEAR(AudioEngine::tailSeconds(longest), 2.237, 1e-12);
    longest.rt60Seconds = 20.0;
    longest.lowDecayRatio = 4.0;
    // 20 s times 4.0 would be 80 s but is clamped to 20 s; 0.19 is the two fixed margins, 0.15 +
    // 0.04, added together.
    EXPECT_NEAR(AudioEngine::tailSeconds(longest), 1.5 * 20.0 + 0.067 + 0.19, 1e-12) << "band decays clamp at 20 s";
}

TEST(AudioEngine, theSameSeedAndInputGiveBitIdenticalAudioAndAnotherSeedDiffers)
{
    const auto left = noise(20000, 1), right = noise(20000, 2);
    // Each run uses a fresh engine, so equal output can only come from equal seed and input, not
    // from shared state.
    auto run = [&](std::uint32_t seed, QualityMode quality) {
        AudioEngine engine;
        auto p = allWet();
        p.seed = seed;
        p.quality = quality;
        engine.setTargetParameters(p);
        engine.prepare(spec48k(480));
        return render(engine, left, right, 480);
    };
    for (auto q : { QualityMode::eco, QualityMode::studio, QualityMode::ultra })
    {
        const auto a = run(1234, q), b = run(1234, q), c = run(1235, q);
        EXPECT_EQ(a, b) << "quality " << int(q);
        // Only the left channels are compared for a difference; one differing channel is enough.
        EXPECT_NE(a[0], c[0]) << "quality " << int(q);
    }
}

TEST(AudioEngine, blocksAreCutIntoChunksOfAtMostThePreparedBlock)
{
    AudioEngine engine;
    ScalingSource source;
    engine.setImpulseSource(&source);
    auto p = allWet();
    p.engineMode = 1;
    engine.setTargetParameters(p);
    engine.prepare(spec48k(512));

    source.recording = true;
    Buffer in(2, 1000), out(2, 1000);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 1000);
    // 1000 samples with a prepared block of 512 reach the source as 512 and then 488.
    EXPECT_EQ(source.chunks, (std::vector<std::uint64_t> { 512, 488 }));
}

TEST(AudioEngine, aRunningDecayRampCutsChunksAtMillisecondBoundaries)
{
    AudioEngine engine;
    ScalingSource source;
    engine.setImpulseSource(&source);
    auto p = allWet();
    p.engineMode = 1;
    engine.setTargetParameters(p);
    engine.prepare(spec48k(512));

    Buffer in(2, 100), out(2, 100);
    // After 40 samples the clock is 8 short of the first millisecond boundary at 48.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 40);
    ASSERT_EQ(engine.getSampleClock(), 40u);

    p.rt60Seconds = 3.0;
    engine.setTargetParameters(p);
    source.recording = true;
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 100);
    // The 100-sample block from clock 40 is cut at 48 and 96: 8, then 48, then the remaining 44.
    EXPECT_EQ(source.chunks, (std::vector<std::uint64_t> { 8, 48, 44 }));
    // The ramp stepped at clocks 48 and 96 only: two of its 100 geometric steps.
    const double expected = std::exp(std::log(1.2) + 2.0 / 100.0 * (std::log(3.0) - std::log(1.2)));
    EXPECT_NEAR(engine.room().getNetwork().decaySeconds, expected, 1e-12);
}

TEST(AudioEngine, targetsApplyAtOnceBeforeTheFirstBlockAndRampAfterIt)
{
    AudioEngine engine;
    engine.prepare(spec48k());
    auto p = allWet();
    p.rt60Seconds = 4.0;
    engine.setTargetParameters(p);
    EXPECT_FALSE(engine.isTransitioning()) << "not started: everything applies at once";

    EXPECT_EQ(engine.room().getNetwork().decaySeconds, 4.0);

    Buffer in(2, 48), out(2, 48);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 48);
    p.rt60Seconds = 2.0;
    engine.setTargetParameters(p);
    EXPECT_TRUE(engine.isTransitioning());
    // 50 blocks of 48 samples are 50 one-millisecond ramp steps, half of the 100.
    for (int ms = 0; ms < 50; ++ms)
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 48);
    // Geometric ramp: halfway from 4 s to 2 s in log time is sqrt(8) s.
    EXPECT_NEAR(engine.room().getNetwork().decaySeconds, std::sqrt(8.0), 1e-12);
    for (int ms = 50; ms < 99; ++ms)
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 48);
    // After 99 steps the ramp is still running; the 100th block finishes it.
    EXPECT_TRUE(engine.isTransitioning()) << "100 one-millisecond steps by default";
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 48);
    EXPECT_FALSE(engine.isTransitioning());
}

TEST(AudioEngine, serviceBuildsOneRoomAtATimeForTheNewestTopology)
{
    AudioEngine engine;
    engine.prepare(spec48k());
    auto p = allWet();
    p.seed = 1;
    engine.setTargetParameters(p);
    // A seed change needs a new room; serviceTopology builds it into the pending slot.
    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 2u) << "active plus the pending room";

    p.seed = 2;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 2u) << "the pending slot is full: nothing is built";

    // Not started yet: the waiting room replaces the active one in one step.
    Buffer in(2, 64), out(2, 64);
    // No block has been processed since prepare, so this first block swaps the rooms with no
    // hand-off.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 64);
    EXPECT_EQ(engine.activeTopology().seed, 1u);
    EXPECT_EQ(engine.liveRooms(), 1u);
    EXPECT_EQ(engine.roomCount(), 2u) << "the old room waits in a retired slot";

    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 2u) << "retired room freed, newest seed built";
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 64);
    EXPECT_EQ(engine.activeTopology().seed, 2u);
}

TEST(AudioEngine, serviceOnAnUnpreparedEngineBuildsNothing)
{
    AudioEngine engine;
    auto p = allWet();
    p.seed = 99;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 0u);
    engine.prepare(spec48k());
    EXPECT_EQ(engine.activeTopology().seed, 99u) << "prepare builds the first room from the stored target";
}

TEST(AudioEngine, handoffGainLawsUseTheRaisedCosine)
{
    AudioEngine::Handoff h;
    // With these lengths the input fades in over 960 samples, the old output holds for 48000 and
    // then fades over 12000, ending at 48000 + 12000 = 60000.
    h.inputFade = 960;
    h.outputHold = 48000;
    h.outputFade = 12000;
    // The incoming gain at sample n is 0.5 - 0.5 cos(pi (n + 1) / 960), so sample 479 is at
    // 480/960 (gain 0.5) and sample 959 reaches exactly 1.
    EXPECT_NEAR(h.incomingInputGain(0), 0.5 - 0.5 * std::cos(kPi / 960.0), 1e-15);
    EXPECT_NEAR(h.incomingInputGain(479), 0.5, 1e-12);
    EXPECT_EQ(h.incomingInputGain(959), 1.0);
    EXPECT_EQ(h.outgoingOutputGain(47999), 1.0);
    // Past the hold, the outgoing gain is 1 minus the same raised cosine over the fade: 48000 +
    // 5999 is 6000/12000 of the way, so the gain is 0.5.
    EXPECT_NEAR(h.outgoingOutputGain(48000), 1.0 - (0.5 - 0.5 * std::cos(kPi / 12000.0)), 1e-15);
    EXPECT_NEAR(h.outgoingOutputGain(48000 + 5999), 0.5, 1e-12);
    EXPECT_EQ(h.outgoingOutputGain(59999), 0.0);
    EXPECT_EQ(h.outgoingOutputGain(60000), 0.0);
    EXPECT_EQ(h.end(), 60000u);
}

namespace
{
/** Renders two low sines (faded in, so the onset leaves no broadband tail) through a room,
    asks for another seed after one second and returns the left output and the sample at
    which the new room was requested. */
std::vector<double> renderSeedChange(const TransitionTimes& times, std::size_t& switchAt)
{
    AudioEngine engine;
    // Transition times are set before prepare so the hand-off uses them.
    engine.setTransitionTimes(times);
    auto p = allWet();
    engine.setTargetParameters(p);
    engine.prepare(spec48k(512));

    const std::size_t n = 48000 * 3;
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // A 4800-sample raised-cosine fade-in, 100 ms at 48 kHz, keeps the start of the sines from
        // exciting high frequencies.
        const double fadeIn = i < 4800 ? 0.5 - 0.5 * std::cos(kPi * double(i) / 4800.0) : 1.0;
        left[i] = 0.3 * fadeIn * std::sin(2.0 * kPi * 220.0 * double(i) / 48000.0);
        right[i] = 0.3 * fadeIn * std::sin(2.0 * kPi * 330.0 * double(i) / 48000.0);
    }
    switchAt = 48000;
    std::vector<double> firstL(left.begin(), left.begin() + switchAt), firstR(right.begin(), right.begin() + switchAt);
    auto head = render(engine, firstL, firstR, 512);
    p.seed = 777;
    engine.setTargetParameters(p);
    // The room is built only after a second of audio, so the hand-off happens while the room is
    // ringing with the sines.
    engine.serviceTopology();
    std::vector<double> restL(left.begin() + switchAt, left.end()), restR(right.begin() + switchAt, right.end());
    auto tail = render(engine, restL, restR, 512);
    EXPECT_EQ(engine.activeTopology().seed, 777u);
    head[0].insert(head[0].end(), tail[0].begin(), tail[0].end());
    return head[0];
}

/** Peak of the content above 4 kHz in [from, to), in dB relative to the whole signal's peak.
    The input holds only 220 and 330 Hz and the rooms are linear, so anything up there comes
    from a discontinuity. */
double highBandPeakDb(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    auto high = x;
    // butterworth(true, 4000, 48000, 8) is run section by section over a copy, and only the
    // filtered copy is measured.
    for (const auto& section : cvl::test::butterworth(true, 4000.0, 48000.0, 8))
        section.run(high);
    double hp = 0.0;
    for (std::size_t i = from; i < to; ++i)
        hp = std::max(hp, std::fabs(high[i]));
    // A range with no high content gives log10(0), which is minus infinity and still passes a
    // less-than check.
    return 20.0 * std::log10(hp / cvl::test::peakAbs(x));
}
} // namespace

TEST(AudioEngine, aNewRoomTakesOverWithoutAClick)
{
    std::size_t switchAt = 0;
    const auto smooth = renderSeedChange(TransitionTimes {}, switchAt);
    // before is used only in the failure message, to show the steady-state level.
    const double before = highBandPeakDb(smooth, switchAt - 12000, switchAt);
    const double during = highBandPeakDb(smooth, switchAt, smooth.size());
    EXPECT_LT(during, -60.0) << "steady state before the change: " << before << " dB";

    // The same change with every hand-off duration at 0 swaps rooms in one sample: that is
    // the click this measure exists to catch.
    TransitionTimes hard;
    hard.handoffInputSeconds = hard.handoffHoldSeconds = hard.handoffFadeSeconds = 0.0;
    const auto abrupt = renderSeedChange(hard, switchAt);
    // The one-sample swap must show at least 20 dB more high-band content than the smooth
    // hand-off.
    EXPECT_GT(highBandPeakDb(abrupt, switchAt, abrupt.size()), during + 20.0);
    for (double x : smooth)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(AudioEngine, theHandoffHoldsThenFadesAndEndsExactlyOnTime)
{
    AudioEngine engine;
    auto p = allWet();
    // One block has already been rendered, so the new room hands off instead of replacing the
    // active one at once.
    startWithOneBlock(engine, p, 512);
    Buffer in(2, 512), out(2, 512);

    p.seed = 5;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    // The hand-off begins with the first block after serviceTopology, here at 100 samples.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 100);
    const auto& h = engine.getHandoff();
    EXPECT_EQ(h.inputFade, 960u);
    EXPECT_EQ(h.outputHold, 48000u);
    EXPECT_EQ(h.outputFade, 12000u);
    EXPECT_EQ(engine.liveRooms(), 2u);

    // Blocks of 512 starting at 100 do not land on 60000: the chunk must be cut there.
    std::uint64_t done = 100;
    // The loop stops at done = 100 + 116 × 512 = 59492, leaving 508 samples to 60000, so the next
    // 512-sample block crosses the end and must be cut at exactly 60000.
    while (done + 512 < 60000)
    {
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);
        done += 512;
    }
    EXPECT_EQ(engine.liveRooms(), 2u);
    EXPECT_NE((60000 - done) % 512, 0u);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);
    EXPECT_EQ(engine.getHandoff().elapsed, 60000u) << "a chunk ends exactly at the hand-off's end";
    EXPECT_EQ(engine.liveRooms(), 1u);
    EXPECT_FALSE(engine.isTransitioning()) << "the next chunk handed the old room back";
    EXPECT_EQ(engine.roomCount(), 2u) << "the old room waits in a retired slot";
    // serviceTopology frees the retired room, leaving only the active one.
    engine.serviceTopology();
    EXPECT_EQ(engine.roomCount(), 1u);
}

TEST(AudioEngine, aFurtherRoomShortensTheRunningHandoff)
{
    AudioEngine engine;
    auto p = allWet();
    startWithOneBlock(engine, p, 500);
    Buffer in(2, 500), out(2, 500);

    p.seed = 10;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    for (int i = 0; i < 20; ++i) // 10000 samples into the hand-off
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 500);
    ASSERT_EQ(engine.getHandoff().elapsed, 10000u);

    p.seed = 11;
    engine.setTargetParameters(p);
    // Seed 11 fills the pending slot while seed 10's hand-off runs; seed 12 has to wait.
    engine.serviceTopology();
    p.seed = 12;
    engine.setTargetParameters(p);
    engine.serviceTopology(); // pending slot full: waits

    // Taking the pending room shortens the running hand-off: its hold ends at the 10000 samples
    // already done and the old output fades from gain 1.0 over 2400 samples, ending at 12400.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 500);
    const auto& h = engine.getHandoff();
    EXPECT_TRUE(h.retimed);
    EXPECT_EQ(h.outputHold, 10000u);
    EXPECT_EQ(h.outputFade, 2400u);
    EXPECT_EQ(h.outputStart, 1.0);
    EXPECT_EQ(engine.activeTopology().seed, 10u);

    for (int i = 0; i < 3; ++i) // 12000 rendered; the shortened fade ends at 12400
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 500);
    EXPECT_EQ(engine.activeTopology().seed, 10u);
    // This block covers 12000 to 12500 and is cut at 12400; the last 100 samples start seed 11's
    // hand-off.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 500);
    EXPECT_EQ(engine.activeTopology().seed, 11u) << "the waiting room's hand-off begins once the old one is gone";
    EXPECT_EQ(engine.getHandoff().elapsed, 100u) << "it began at the chunk boundary at 12400";

    // Seed 12 is built now, but it stays pending until seed 11's hand-off ends.
    engine.serviceTopology();
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 500);
    EXPECT_EQ(engine.activeTopology().seed, 11u) << "seed 12 is built but waits behind the running hand-off";
}

TEST(AudioEngine, resetDuringAHandoffEndsItAndSilencesEverything)
{
    AudioEngine engine;
    auto p = allWet();
    engine.setTargetParameters(p);
    engine.prepare(spec48k());
    const auto loud = noise(4096, 3);
    render(engine, loud, loud, 512);
    p.seed = 3;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    render(engine, loud, loud, 512);
    ASSERT_EQ(engine.liveRooms(), 2u);

    {
        // The counter's scope covers only reset, which must neither allocate nor free memory.
        cvl::test::AllocationCounter counter;
        engine.reset();
        EXPECT_EQ(counter.allocations(), 0u);
        EXPECT_EQ(counter.deallocations(), 0u);
    }
    EXPECT_EQ(engine.liveRooms(), 1u);
    const std::vector<double> silence(4096, 0.0);
    const auto out = render(engine, silence, silence, 512);
    // Reset clears both rooms' state, so no old tail leaks into the silent render.
    EXPECT_EQ(out[0], silence) << "after reset, silence in gives exact silence out";
    EXPECT_EQ(out[1], silence);
}

TEST(AudioEngine, anEngineModeSwitchCrossfadesBetweenThePaths)
{
    const auto left = noise(30000, 4), right = noise(30000, 5);
    const std::size_t switchAt = 12000;

    // Each run uses its own engine and source; only the engine mode before and after the split at
    // switchAt differs.
    auto renderWith = [&](std::uint8_t startMode, bool switchMode) {
        AudioEngine engine;
        ScalingSource source;
        engine.setImpulseSource(&source);
        auto p = allWet();
        p.engineMode = startMode;
        engine.setTargetParameters(p);
        engine.prepare(spec48k(512));
        std::vector<double> a(left.begin(), left.begin() + switchAt), b(right.begin(), right.begin() + switchAt);
        auto head = render(engine, a, b, 512);
        if (switchMode)
        {
            p.engineMode = 1;
            engine.setTargetParameters(p);
        }
        std::vector<double> c(left.begin() + switchAt, left.end()), d(right.begin() + switchAt, right.end());
        auto tail = render(engine, c, d, 512);
        head[0].insert(head[0].end(), tail[0].begin(), tail[0].end());
        return head[0];
    };

    const auto algorithm = renderWith(0, false);
    const auto impulse = renderWith(1, false);
    const auto switched = renderWith(0, true);

    for (std::size_t i = 0; i < switchAt; ++i)
        ASSERT_EQ(switched[i], algorithm[i]) << i;
    for (std::size_t k = 1; k <= 2400; ++k)
    {
        const double m = double(k) / 2400.0;
        // The mode crossfade is a 2400-sample raised cosine: k = 1200 gives w = 0.5. The mix is
        // linear, so the output is the weighted sum of the two pure runs.
        const double w = 0.5 - 0.5 * std::cos(kPi * m);
        const std::size_t i = switchAt + k - 1;
        ASSERT_NEAR(switched[i], algorithm[i] * (1.0 - w) + impulse[i] * w, 1e-12) << "fade sample " << k;
    }
    // Once the fade ends, only the impulse path is heard.
    for (std::size_t i = switchAt + 2400; i < switched.size(); ++i)
        ASSERT_NEAR(switched[i], impulse[i], 1e-12) << i;
}

TEST(AudioEngine, theImpulsePathTakesTheEarlyAndLateLevels)
{
    const struct { double earlyDb; double lateDb; } cases[] = { { 0.0, 0.0 }, { -6.0, 3.0 }, { -60.0, 6.0 } };
    for (const auto& c : cases)
    {
        AudioEngine engine;
        ScalingSource source;
        engine.setImpulseSource(&source);
        auto p = allWet();
        p.engineMode = 1;
        // No pre-delay, so each output sample lines up with the input sample at the same index.
        p.predelayMs = 0.0;
        p.earlyLevelDb = c.earlyDb;
        p.lateLevelDb = c.lateDb;
        engine.setTargetParameters(p);
        engine.prepare(spec48k());
        const auto in = noise(1000, 6);
        const auto out = render(engine, in, in, 256);
        // For -6 dB early and +3 dB late: 0.5 × 0.501 - 0.25 × 1.413 ≈ -0.102, applied to every
        // sample.
        const double gain = 0.5 * std::pow(10.0, c.earlyDb / 20.0) - 0.25 * std::pow(10.0, c.lateDb / 20.0);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(out[0][i], gain * in[i], 1e-12) << c.earlyDb << "/" << c.lateDb << " at " << i;
    }
}

TEST(AudioEngine, theBrightnessShelfLiftsOnlyTheHighsOfTheImpulsePath)
{
    auto gainAt = [](double frequency, double brightness) {
        AudioEngine engine;
        ScalingSource source;
        engine.setImpulseSource(&source);
        auto p = allWet();
        p.engineMode = 1;
        p.predelayMs = 0.0;
        // The late path, which is negated, is brought down to -60 dB so the early path dominates
        // the measured gain.
        p.lateLevelDb = -60.0;
        p.brightness = brightness;
        engine.setTargetParameters(p);
        engine.prepare(spec48k());
        const std::size_t n = 48000;
        std::vector<double> in(n);
        for (std::size_t i = 0; i < n; ++i)
            in[i] = std::sin(2.0 * kPi * frequency * double(i) / 48000.0);
        const auto out = render(engine, in, in, 512);
        double eIn = 0.0, eOut = 0.0;
        // Only the second half is measured, leaving out the onset and the time the filters take to
        // settle.
        for (std::size_t i = n / 2; i < n; ++i)
        {
            eIn += in[i] * in[i];
            eOut += out[0][i] * out[0][i];
        }
        return 10.0 * std::log10(eOut / eIn);
    };
    const double flatHigh = gainAt(16000.0, 0.0), flatLow = gainAt(100.0, 0.0);
    // Brightness ±1 must move a 16 kHz tone by about ±6 dB while leaving 100 Hz within 0.05 dB.
    EXPECT_NEAR(gainAt(16000.0, 1.0) - flatHigh, 6.0, 0.3);
    EXPECT_NEAR(gainAt(16000.0, -1.0) - flatHigh, -6.0, 0.3);
    EXPECT_NEAR(gainAt(100.0, 1.0) - flatLow, 0.0, 0.05);
}

TEST(AudioEngine, inPlaceProcessingMatchesSeparateBuffers)
{
    const auto left = noise(5000, 7), right = noise(5000, 8);
    AudioEngine a, b;
    for (auto* e : { &a, &b })
    {
        auto p = ReverbParameters {};
        // A wet value of 0.4 mixes dry and wet signal, so both paths are checked for aliasing.
        p.wet = 0.4;
        e->setTargetParameters(p);
        e->prepare(spec48k(256));
    }
    const auto separate = render(a, left, right, 256);
    std::vector<double> l = left, r = right;
    for (std::size_t p = 0; p < l.size(); p += 256)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(256, l.size() - p));
        double* io[2] = { l.data() + p, r.data() + p };
        // The in-place overload takes one pointer array for both input and output; its result must
        // match the separate-buffer run bit for bit.
        b.process(io, io, 2, n);
    }
    EXPECT_EQ(l, separate[0]);
    EXPECT_EQ(r, separate[1]);
}

TEST(AudioEngine, floatAndDoubleEntryPointsAgree)
{
    const auto left = noise(3000, 9), right = noise(3000, 10);
    AudioEngine a, b;
    for (auto* e : { &a, &b })
    {
        e->setTargetParameters(allWet());
        e->prepare(spec48k(512));
    }
    const auto reference = render(a, left, right, 512);
    std::vector<float> fl(left.begin(), left.end()), fr(right.begin(), right.end());
    std::vector<float> ol(3000), orr(3000);
    for (std::size_t p = 0; p < fl.size(); p += 512)
    {
        const std::size_t n = std::min<std::size_t>(512, fl.size() - p);
        const float* in[2] = { fl.data() + p, fr.data() + p };
        float* out[2] = { ol.data() + p, orr.data() + p };
        b.process(in, 2, out, 2, n);
    }
    for (std::size_t i = 0; i < 3000; ++i)
    {
        // Float input and output round every sample, so the results are compared within 1e-5, not
        // exactly.
        ASSERT_NEAR(ol[i], reference[0][i], 1e-5) << i;
        ASSERT_NEAR(orr[i], reference[1][i], 1e-5) << i;
    }
}

TEST(AudioEngine, outputChannelCountsFollowTheMixLaw)
{
    const auto left = noise(2048, 11), right = noise(2048, 12);
    // One output: mono mix of a stereo input.
    {
        AudioEngine engine;
        auto p = ReverbParameters {};
        // With wet 0 only the dry signal is heard, so a single output receives the mean of the two
        // inputs.
        p.wet = 0.0;
        engine.setTargetParameters(p);
        engine.prepare(spec48k());
        std::vector<double> mono(2048, 0.0);
        const double* in[2] = { left.data(), right.data() };
        double* out[1] = { mono.data() };
        engine.process(in, 2, out, 1, 2048);
        for (std::size_t i = 0; i < 2048; ++i)
            ASSERT_DOUBLE_EQ(mono[i], 0.5 * (left[i] + right[i])) << i;
    }
    // Four outputs: only the first two are written.
    {
        AudioEngine engine;
        engine.prepare(spec48k());
        Buffer out(4, 2048);
        // Channels 2 and 3 are filled beforehand so any write to them would show up.
        out.data[2].assign(2048, 3.0);
        out.data[3].assign(2048, -3.0);
        const double* in[2] = { left.data(), right.data() };
        engine.process(in, 2, out.ptrs.data(), 4, 2048);
        EXPECT_EQ(out.data[2], std::vector<double>(2048, 3.0));
        EXPECT_EQ(out.data[3], std::vector<double>(2048, -3.0));
        EXPECT_NE(out.data[0], std::vector<double>(2048, 0.0));
    }
}

TEST(AudioEngine, withoutASourceTheImpulseEngineIsSilentButTheDryMixStays)
{
    AudioEngine engine;
    auto p = ReverbParameters {};
    p.engineMode = 1;
    p.wet = 0.75; // dry 0.5, wet 1
    engine.setTargetParameters(p);
    engine.prepare(spec48k());
    const auto in = noise(1024, 13);
    const auto out = render(engine, in, in, 512);
    // The output is exactly the dry half of the input, so the wet path added nothing.
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_DOUBLE_EQ(out[0][i], 0.5 * in[i]) << i;
}

TEST(AudioEngine, attachingAnotherSourceResetsItWhenTheImpulsePathFallsSilent)
{
    AudioEngine engine;
    ScalingSource first, second;
    engine.setImpulseSource(&first);
    engine.prepare(spec48k());
    Buffer in(2, 256), out(2, 256);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 256);
    const int firstResets = first.resets;

    // Attaching the source that is already attached must not trigger a reset.
    engine.setImpulseSource(&first);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 256);
    EXPECT_EQ(first.resets, firstResets) << "the same source changes nothing";

    engine.setImpulseSource(&second);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 256);
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 256);
    EXPECT_EQ(second.resets, 1) << "reset once when the silent impulse path meets it";
}

TEST(AudioEngine, badInputAndExtremeTargetsNeverProduceNonFiniteOutput)
{
    const double specials[] = { kNaN, kInf, -kInf, 1e300, -1e300, 0.0 };
    ReverbParameters extremes[4];
    extremes[0].rt60Seconds = 1e9;
    extremes[0].lowDecayRatio = 100.0;
    extremes[0].highDecayRatio = 100.0;
    extremes[0].size = 10.0;
    extremes[0].wet = 1.0;
    extremes[1].rt60Seconds = -5.0;
    extremes[1].predelayMs = 1e9;
    extremes[1].bloomTimeMs = kNaN;
    extremes[1].earlyLevelDb = 100.0;
    extremes[1].lateLevelDb = 100.0;
    extremes[2].diffusion = kInf;
    extremes[2].brightness = 50.0;
    extremes[2].distance = -3.0;
    // The quality is cast from a value outside the listed modes, and engineMode 9 below is outside
    // 0 and 1.
    extremes[2].quality = static_cast<QualityMode>(200);
    extremes[3] = extremes[0];
    extremes[3].engineMode = 9;
    extremes[3].brightness = -50.0;

    for (auto target : extremes)
    {
        // Fully wet, so that the dry path (which passes the input as it is) is not heard.
        target.wet = 1.0;
        AudioEngine engine;
        ScalingSource source;
        engine.setImpulseSource(&source);
        engine.setTargetParameters(target);
        engine.prepare(spec48k());
        Buffer in(2, 512), out(2, 512);
        double peak = 0.0;
        for (int block = 0; block < 300; ++block)
        {
            for (std::size_t i = 0; i < 512; ++i)
            {
                // Every seventh block the left channel carries the special values, and a sine
                // otherwise; the right channel always carries them.
                in.data[0][i] = (block % 7 == 0) ? specials[i % 6] : std::sin(double(i) * 0.1);
                in.data[1][i] = specials[(i + 3) % 6];
            }
            // At blocks 100 and 200 the mode and seed change, with serviceTopology, so a mode fade
            // and a room hand-off both run on bad input.
            if (block == 100 || block == 200)
            {
                auto flipped = target;
                flipped.engineMode = block == 100 ? 1 : 0;
                flipped.seed = static_cast<std::uint32_t>(block);
                engine.setTargetParameters(flipped);
                engine.serviceTopology();
            }
            engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);
            for (int c = 0; c < 2; ++c)
                for (double x : out.data[c])
                {
                    ASSERT_TRUE(std::isfinite(x)) << "block " << block;
                    peak = std::max(peak, std::fabs(x));
                }
        }
        EXPECT_GT(peak, 0.0) << "the test must actually hear something";
        EXPECT_LT(peak, 1e7) << "input is limited to +-1000; the output stays within a sane bound";
    }
}

TEST(AudioEngine, theTailEstimateAgreesWithTheDecayMeasuredFromARender)
{
    // The estimate is 1.5 x the longest band decay (90 dB of fall) plus pre-delay, bloom and
    // fixed margins. Measure the band decays of a rendered response instead of trusting the
    // design: octave-band T30 fits scatter by a few percent with the modal density of a
    // 12-line network, so the prediction from the measurement must agree within 10%.
    struct Case { double rt60; double low; double high; double brightness; };
    const Case cases[] = { { 1.2, 1.1, 0.65, 0.0 }, { 3.0, 1.5, 0.5, 0.5 } };
    for (const auto& c : cases)
    {
        ReverbParameters p = allWet();
        p.rt60Seconds = c.rt60;
        p.lowDecayRatio = c.low;
        p.highDecayRatio = c.high;
        p.brightness = c.brightness;
        AudioEngine engine;
        engine.setTargetParameters(p);
        engine.prepare(spec48k());

        const double estimate = AudioEngine::tailSeconds(p);
        // Renders half a second past the estimate, so the decay fits and the energy check at the
        // estimate both have samples.
        const std::size_t n = std::size_t((estimate + 0.5) * 48000.0);
        std::vector<double> impulse(n, 0.0);
        impulse[0] = 1.0;
        const auto out = render(engine, impulse, impulse, 512);

        double longest = 0.0;
        for (double centre : { 125.0, 1000.0, 8000.0 })
        {
            const auto fit = cvl::test::octaveBandDecay(out[0], centre, 48000.0);
            ASSERT_TRUE(fit.valid) << centre << " Hz";
            longest = std::max(longest, fit.rt60Seconds);
        }
        // Rebuilds the estimate's formula from the measured longest band decay instead of the set
        // parameters.
        const double predicted = 1.5 * longest + (p.predelayMs + p.bloomTimeMs) / 1000.0 + 0.15 + 0.04;
        EXPECT_NEAR(predicted / estimate, 1.0, 0.10) << "rt60 " << c.rt60 << ": measured longest band " << longest;

        // And the tail has really ended by then: less than -80 dB of the energy remains.
        const auto curve = cvl::test::schroederDb(out[0]);
        // The Schroeder curve at the estimated end, in dB, must be below -80.
        EXPECT_LT(curve[std::size_t(estimate * 48000.0)], -80.0) << "rt60 " << c.rt60;
    }
}

TEST(AudioEngine, aRoomTakenAtAHandoffIsBroughtToTheCurrentTarget)
{
    AudioEngine engine;
    auto p = allWet();
    startWithOneBlock(engine, p, 512);
    Buffer in(2, 512), out(2, 512);

    p.distance = 0.9;
    p.rt60Seconds = 3.0;
    p.seed = 4242;
    engine.setTargetParameters(p);
    for (int i = 0; i < 30; ++i) // let the 100 ms decay ramp finish
        engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);
    engine.serviceTopology();
    // Serviced after the decay ramp has finished, the new room must come in with the current
    // distance, seed and 3 s decay, not the values from when the target was first set.
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);

    ASSERT_EQ(engine.activeTopology().seed, 4242u);
    EXPECT_EQ(engine.room().getField().settings.distance, 0.9);
    EXPECT_EQ(engine.room().getField().settings.seed, 4242u);
    EXPECT_EQ(engine.room().getNetwork().decaySeconds, 3.0);
}

TEST(AudioEngine, afterResetAWaitingRoomReplacesTheActiveOneInOneStep)
{
    AudioEngine engine;
    auto p = allWet();
    startWithOneBlock(engine, p, 512);
    Buffer in(2, 512), out(2, 512);

    p.seed = 31;
    engine.setTargetParameters(p);
    engine.serviceTopology();
    // Reset comes before any block of the hand-off, so the pending room replaces the active one at
    // once.
    engine.reset();
    engine.process(in.cptrs.data(), 2, out.ptrs.data(), 2, 512);
    EXPECT_EQ(engine.activeTopology().seed, 31u);
    EXPECT_EQ(engine.liveRooms(), 1u) << "no hand-off: the old room is not heard";
    EXPECT_FALSE(engine.isTransitioning());
}

TEST(AudioEngine, theRoomsFallSilentWhileOnlyTheImpulsePathIsHeard)
{
    // A rings its room with noise, then moves to the impulse engine long enough for the mode
    // fade to end, then comes back. B never heard its room. If A's room was reset when only
    // the impulse path was heard, both render the same afterwards, bit for bit.
    const auto burst = noise(9600, 21);
    const std::vector<double> gap(12000, 0.0);
    const auto after = noise(9600, 22);

    auto run = [&](bool ringFirst) {
        AudioEngine engine;
        ScalingSource source;
        engine.setImpulseSource(&source);
        auto p = allWet();
        p.engineMode = ringFirst ? 0 : 1;
        engine.setTargetParameters(p);
        engine.prepare(spec48k());
        render(engine, burst, burst, 512);
        p.engineMode = 1;
        engine.setTargetParameters(p);
        render(engine, gap, gap, 512);
        p.engineMode = 0;
        engine.setTargetParameters(p);
        return render(engine, after, after, 512);
    };
    const auto rung = run(true);
    const auto fresh = run(false);
    // Equal output bit for bit shows that A's room kept no trace of the noise burst.
    EXPECT_EQ(rung[0], fresh[0]);
    EXPECT_EQ(rung[1], fresh[1]);
    EXPECT_GT(cvl::test::energy(rung[0]), 0.0);
}

TEST(AudioEngine, aBrightnessChangeOnTheImpulsePathStartsWithoutAJump)
{
    // While bypassed the shelf's history follows the signal, so switching it on mid-signal
    // continues smoothly.
    AudioEngine engine;
    ScalingSource source;
    engine.setImpulseSource(&source);
    auto p = allWet();
    p.engineMode = 1;
    p.predelayMs = 0.0;
    engine.setTargetParameters(p);
    engine.prepare(spec48k());
    const std::size_t n = 9600;
    std::vector<double> in(n);
    for (std::size_t i = 0; i < n; ++i)
        in[i] = 0.5 * std::sin(2.0 * kPi * 5000.0 * double(i) / 48000.0);
    std::vector<double> a(in.begin(), in.begin() + 4800), b(in.begin() + 4800, in.end());
    auto head = render(engine, a, a, 512);
    p.brightness = 1.0;
    engine.setTargetParameters(p);
    auto tail = render(engine, b, b, 512);
    head[0].insert(head[0].end(), tail[0].begin(), tail[0].end());
    // A 0.5-amplitude 5 kHz sine moves about 0.32 per sample at 48 kHz; this measures that step in
    // the steady tone before the change.
    const double ownStep = maxStep(head[0], 2400, 4800);
    // Around the brightness change at 4800, no step may exceed the tone's own step by more than
    // 10%.
    EXPECT_LT(maxStep(head[0], 4790, 4900), 1.1 * ownStep);
    // Later, steps at least 30% larger show that the shelf raised the 5 kHz tone.
    EXPECT_GT(maxStep(head[0], 8000, n), 1.3 * ownStep) << "the shelf did lift the 5 kHz tone";
}
