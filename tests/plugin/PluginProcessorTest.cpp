/*
 * Drives the plug-in processor as a host would and checks what it reports and renders: its fixed
 * identity, the bus layouts it accepts, silence until a valid preparation, the bypass crossfade,
 * agreement between float and double precision, robustness to non-finite input, state save and
 * restore, the impulse loader service, and rendering without allocation. Most tests build
 * processors with makeProcessor, set parameters with setPlain and run bursts through render or
 * renderWith. A reference processor that is never bypassed supplies the wet signal, and Mix
 * measures how far the output strays from a blend of dry and wet with a known dry share. A fuzz
 * suite, run once per sample rate, sets extreme or random parameter values every block and checks
 * that the output stays finite and bounded.
 */
#include "plugin/PluginProcessor.h"

#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace cvl;
using namespace cvl::test;
using plugin::PluginProcessor;

namespace
{
constexpr double kRate = 48000.0;
// The bypass crossfade length the tests expect, so the dry share moves by 1/960 per sample.
constexpr std::size_t kRamp = 960; // 20 ms at 48 kHz

/** The dry share g that explains `out` as g x dry + (1 - g) x wet, from the samples where the
    two sources differ enough to tell. */
struct Mix
{
    // May have fewer channels than out; worstError reuses its last channel for every extra output
    // channel.
    const Channels& dry;
    const Channels& wet;
    const Channels& out;

    /** Largest distance of `out` from g(i) x dry + (1 - g(i)) x wet over [begin, end). */
    template <typename G>
    double worstError(std::size_t begin, std::size_t end, G&& g) const
    {
        double worst = 0.0;
        for (std::size_t c = 0; c < out.size(); ++c)
            for (std::size_t i = begin; i < end; ++i)
            {
                // Clamping the channel lets a mono dry signal serve every output channel: with c =
                // 1 and dry.size() = 1, it reads dry[0].
                const double d = dry[std::min(c, dry.size() - 1)][i];
                // g(i) = 1 expects pure input and g(i) = 0 expects pure wet.
                const double expected = g(i) * d + (1.0 - g(i)) * wet[c][i];
                worst = std::max(worst, std::abs(out[c][i] - expected));
            }
        return worst;
    }
};
} // namespace

TEST(PluginProcessor, answersTheHostWithItsFixedIdentity)
{
    PluginProcessor p;
    EXPECT_EQ(p.getName(), "Corvale");
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_TRUE(p.supportsDoublePrecisionProcessing());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getNumPrograms(), 1);
    // Only one program exists, so the request for program 3 is ignored and every index, even 5, is
    // named "Default".
    p.setCurrentProgram(3);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_EQ(p.getProgramName(5), "Default");
    ASSERT_NE(p.getBypassParameter(), nullptr);
    // The host's bypass and the tree's "mix.bypass" must be the same object, or toggling one would
    // not move the other.
    EXPECT_EQ(p.getBypassParameter(), p.getParameters().getParameter("mix.bypass"));
    EXPECT_EQ(p.getLatencySamples(), 0);
    EXPECT_EQ(p.getSeed(), 0x4352564Cu);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
}

TEST(PluginProcessor, acceptsMonoOrStereoWithNoMoreInputsThanOutputs)
{
    PluginProcessor p;
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set in, out;
        bool inputBus, outputBus, accepted;
    };
    // Mono or stereo on each side with no more inputs than outputs is accepted; stereo into mono,
    // a disabled bus, other channel sets and a missing bus are all rejected.
    const Case cases[] = {
        { Set::mono(), Set::mono(), true, true, true },
        { Set::mono(), Set::stereo(), true, true, true },
        { Set::stereo(), Set::stereo(), true, true, true },
        { Set::stereo(), Set::mono(), true, true, false },
        { Set::disabled(), Set::stereo(), true, true, false },
        { Set::stereo(), Set::disabled(), true, true, false },
        { Set::stereo(), Set::quadraphonic(), true, true, false },
        { Set::create5point1(), Set::create5point1(), true, true, false },
        { Set::mono(), Set::mono(), false, true, false },
        { Set::mono(), Set::mono(), true, false, false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        if (c.inputBus)
            layout.inputBuses.add(c.in);
        if (c.outputBus)
            layout.outputBuses.add(c.out);
        // The streamed layout descriptions name the case that failed.
        EXPECT_EQ(p.checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST(PluginProcessor, outputsSilenceUntilPreparedWithAFinitePositiveRate)
{
    PluginProcessor p;
    const auto input = burstInput(2, 4096);
    // A peak of exactly zero means not one sample leaked through.
    auto silentUntilPrepared = [&] {
        const auto out = render(p, input, 512);
        return peak(out) == 0.0;
    };
    EXPECT_TRUE(silentUntilPrepared());
    // Zero, negative, NaN and infinite rates must each leave the processor unprepared, so every
    // render stays silent; only the valid rate afterwards brings the bursts through above 0.01.
    for (const double rate : { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity() })
    {
        p.prepareToPlay(rate, 512);
        EXPECT_TRUE(silentUntilPrepared()) << rate;
    }
    p.prepareToPlay(kRate, 512);
    EXPECT_GT(peak(render(p, input, 512)), 0.01);
}

TEST(PluginProcessor, aZeroBlockSizePreparesForSingleSamplesAndLongerHostBlocksStillRenderFully)
{
    // A block size of 0 at preparation.
    auto p = makeProcessor(2, 2, kRate, 0);
    setPlain(*p, "mix.bypass", 1.0f); // the chunked path: the dry copies hold one sample
    const auto input = burstInput(2, 2048);
    const auto out = render<double>(*p, input, 512); // far longer than the prepared block
    // Bypassed from the first block on (no ramp): the whole block is the input.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 2048; ++i)
            ASSERT_EQ(out[c][i], input[c][i]) << i;
}

TEST(PluginProcessor, bypassOnAtPreparationReturnsTheInputUnchangedThenCrossfadesLinearlyOver20ms)
{
    const int block = 480;
    const auto input = burstInput(2, 48000);
    // Never bypassed, so its output is the wet signal that the bypassed processor must blend
    // toward.
    auto reference = makeProcessor(2, 2, kRate, block);
    setPlain(*reference, "mix.wetPct", 60.0f);
    const auto wet = render<double>(*reference, input, block);

    auto p = makeProcessor(2, 2, kRate, block);
    setPlain(*p, "mix.wetPct", 60.0f);
    setPlain(*p, "mix.bypass", 1.0f);
    // Prepared again after bypass is switched on, so bypass is already in force at preparation and
    // the first block needs no ramp.
    p->prepareToPlay(kRate, block);
    const std::size_t release = 4800;
    // position is the first sample of the next block; 4800 is ten blocks of 480, so the release
    // lands exactly on a block boundary.
    const auto out = renderWith<double>(*p, input, block, [&](std::size_t, std::size_t position) {
        if (position == release)
            setPlain(*p, "mix.bypass", 0.0f);
    });

    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < release; ++i)
            ASSERT_EQ(out[c][i], input[c][i]) << "bypassed sample " << i;

    const Mix mix { input, wet, out };
    const auto g = [&](std::size_t i) {
        // k starts at 1, so the first ramp sample has already moved one step: at i = release, g =
        // 1 - 1/960, and at i = release + 959, k = 960 gives g = 0.
        const auto k = static_cast<double>(i - release + 1);
        return k >= static_cast<double>(kRamp) ? 0.0 : 1.0 - k / static_cast<double>(kRamp);
    };
    // Works in double precision, so the blend must hold to 1e-12.
    EXPECT_LT(mix.worstError(release, release + kRamp, g), 1e-12);
    // From the end of the ramp on, exactly the processed sound.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = release + kRamp; i < out[c].size(); ++i)
            ASSERT_EQ(out[c][i], wet[c][i]) << i;
}

TEST(PluginProcessor, aBypassReversedHalfwayTurnsAtTheCurrentShareAndTakesAFullRampBack)
{
    const int block = 480;
    const auto input = burstInput(2, 24000);
    auto reference = makeProcessor(2, 2, kRate, block);
    setPlain(*reference, "mix.wetPct", 70.0f);
    const auto wet = render<double>(*reference, input, block);

    auto p = makeProcessor(2, 2, kRate, block);
    setPlain(*p, "mix.wetPct", 70.0f);
    // Bypass turns on at 4800 and off 480 samples later. That is halfway through the 960-sample
    // ramp, where the dry share has reached 480/960 = 0.5.
    const std::size_t start = 4800;
    const auto out = renderWith<double>(*p, input, block, [&](std::size_t, std::size_t position) {
        if (position == start)
            setPlain(*p, "mix.bypass", 1.0f);
        if (position == start + 480)
            setPlain(*p, "mix.bypass", 0.0f);
    });
    const Mix mix { input, wet, out };
    const auto g = [&](std::size_t i) {
        if (i < start)
            return 0.0;
        if (i < start + 480)
            return static_cast<double>(i - start + 1) / static_cast<double>(kRamp);
        const auto k = static_cast<double>(i - start - 480 + 1);
        // The return starts from 0.5 and falls at 0.5/960 per sample, so it takes a full 960
        // samples rather than 480. k = 1 gives 0.5 - 0.5/960 and k = 960 gives 0.
        return k >= static_cast<double>(kRamp) ? 0.0 : 0.5 - 0.5 * k / static_cast<double>(kRamp);
    };
    // Covers the unbypassed prefix, both ramps and 2000 samples of settled wet afterwards.
    EXPECT_LT(mix.worstError(0, start + 480 + kRamp + 2000, g), 1e-12);
}

TEST(PluginProcessor, monoInputFeedsBothDryChannelsOfAStereoOutput)
{
    const int block = 480;
    const auto input = burstInput(1, 24000);
    auto reference = makeProcessor(1, 2, kRate, block);
    const auto wet = render<double>(*reference, input, block);
    // One input channel feeding a stereo output. Mix's channel clamp expects that single channel
    // as the dry part of both outputs.
    auto p = makeProcessor(1, 2, kRate, block);
    setPlain(*p, "mix.bypass", 1.0f);
    p->prepareToPlay(kRate, block);
    // 9600 is twenty blocks of 480, so the switch falls on a block boundary.
    const std::size_t release = 9600;
    const auto out = renderWith<double>(*p, input, block, [&](std::size_t, std::size_t position) {
        if (position == release)
            setPlain(*p, "mix.bypass", 0.0f);
    });
    ASSERT_EQ(out.size(), 2u);
    const Mix mix { input, wet, out };
    const auto g = [&](std::size_t i) {
        // Fully bypassed until the release, in both channels.
        if (i < release)
            return 1.0;
        const auto k = static_cast<double>(i - release + 1);
        return k >= static_cast<double>(kRamp) ? 0.0 : 1.0 - k / static_cast<double>(kRamp);
    };
    EXPECT_LT(mix.worstError(0, out[0].size(), g), 1e-12);
    // Without wet signal in the ramp window, a crossfade would look identical to none.
    EXPECT_GT(peak(wet, release, release + kRamp), 0.01); // the crossfade mixes something in
}

TEST(PluginProcessor, bypassToggledEveryBlockNeverStepsFasterThanTheCrossfadeAllows)
{
    // 256-sample blocks are shorter than the 960-sample ramp, so each toggle reverses a ramp
    // before it finishes.
    const int block = 256;
    const auto input = burstInput(2, 48000);
    auto reference = makeProcessor(2, 2, kRate, block);
    setPlain(*reference, "mix.wetPct", 100.0f);
    const auto wet = render<double>(*reference, input, block);

    auto p = makeProcessor(2, 2, kRate, block);
    setPlain(*p, "mix.wetPct", 100.0f);
    const auto out = renderWith<double>(*p, input, block, [&](std::size_t index, std::size_t) {
        // Bypass is on for even blocks and off for odd ones.
        setPlain(*p, "mix.bypass", index % 2 == 0 ? 1.0f : 0.0f);
    });
    // out = g dry + (1 - g) wet with |g' - g| <= 1/960 per sample, so its step can exceed the
    // larger of the sources' own steps by at most |dry - wet| / 960.
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 1; i < out[c].size(); ++i)
        {
            const double own = std::max(std::abs(input[c][i] - input[c][i - 1]), std::abs(wet[c][i] - wet[c][i - 1]));
            // For example, a gap of 0.8 between dry and wet at both samples allows an extra step
            // of 1.6/960, about 0.00167.
            const double allowance = std::abs(input[c][i] - wet[c][i]) / static_cast<double>(kRamp)
                                     + std::abs(input[c][i - 1] - wet[c][i - 1]) / static_cast<double>(kRamp);
            ASSERT_LE(std::abs(out[c][i] - out[c][i - 1]), own + allowance + 1e-12) << "sample " << i;
        }
}

TEST(PluginProcessor, resetSettlesTheBypassSoTheNextBlockSwitchesWithoutARamp)
{
    const int block = 480;
    const auto input = burstInput(2, 4800);
    auto p = makeProcessor(2, 2, kRate, block);
    // Leaves the processor running unbypassed before bypass is switched on.
    render<double>(*p, input, block);
    setPlain(*p, "mix.bypass", 1.0f);
    // reset must settle the bypass at its new target, so the following render equals the input
    // from its first sample.
    p->reset();
    const auto out = render<double>(*p, input, block);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < out[c].size(); ++i)
            ASSERT_EQ(out[c][i], input[c][i]) << i;
}

TEST(PluginProcessor, singleAndDoublePrecisionGiveTheSameSoundWithinFloatPrecision)
{
    const auto input = burstInput(2, 48000);
    auto single = makeProcessor(2, 2, kRate, 512);
    auto wide = makeProcessor(2, 2, kRate, 512);
    for (auto* p : { single.get(), wide.get() })
        setPlain(*p, "mix.wetPct", 50.0f);
    const auto a = render<float>(*single, input, 512);
    const auto b = render<double>(*wide, input, 512);
    const double level = peak(b);
    ASSERT_GT(level, 0.05);
    double worst = 0.0;
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < a[c].size(); ++i)
            worst = std::max(worst, std::abs(a[c][i] - b[c][i]));
    // Allows 1e-4 of the signal level: with a peak of 0.4, the two precisions may differ by up to
    // 4e-5.
    EXPECT_LT(worst, 1e-5 * level * 10.0);
}

TEST(PluginProcessor, nonFiniteInputNeverPoisonsTheWetSignal)
{
    auto p = makeProcessor(2, 2, kRate, 256);
    setPlain(*p, "mix.wetPct", 100.0f);
    auto input = burstInput(2, 48000);
    const double bad[] = { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300 };
    for (std::size_t i = 0; i < 2400; ++i)
        input[i % 2][i] = bad[i % 4];
    const auto out = render<double>(*p, input, 256);
    // The dry share passes its input on, but at 100 % wet none is mixed in: every sample of the
    // processed signal stays finite, during the bad input and after it.
    EXPECT_TRUE(allFinite(out));
    // The output after the bad stretch must still carry sound, so the finiteness check is not met
    // by muting.
    EXPECT_GT(peak(out, 4800), 1e-3);
}

TEST(PluginProcessor, tailFollowsTheDecayInTheAlgorithmEngine)
{
    PluginProcessor p;
    const double before = p.getTailLengthSeconds();
    // A decay of 8 s must lengthen the reported tail by more than 6 s over the default, which is
    // above 1.2 s.
    setPlain(p, "room.rt60", 8.0f);
    const double after = p.getTailLengthSeconds();
    EXPECT_GT(before, 1.2);
    EXPECT_GT(after, before + 6.0);
    // The tail equals the engine's own figure, computed from the current values and seed.
    EXPECT_DOUBLE_EQ(after, dsp::AudioEngine::tailSeconds(plugin::toEngine(p.readValues(), p.getSeed())));
}

TEST(PluginProcessor, savedStateRestoresParametersAndSeedIntoAnotherProcessor)
{
    PluginProcessor a;
    setPlain(a, "room.rt60", 3.5f);
    setPlain(a, "quality.mode", 2.0f);
    setPlain(a, "mix.wetPct", 33.0f);
    setPlain(a, "ir.gainDb", -6.0f);
    // The seed travels in the saved state together with the parameters.
    a.setSeed(777);
    juce::MemoryBlock state;
    a.getStateInformation(state);

    PluginProcessor b;
    // A second processor restored from those bytes must report the same values and seed.
    b.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_EQ(b.readValues(), a.readValues());
    EXPECT_EQ(b.getSeed(), 777u);

    // A fresh processor's state holds the defaults, the default seed and no impulse response.
    PluginProcessor fresh;
    const auto s = fresh.currentState();
    EXPECT_EQ(s.values, plugin::defaultValues());
    EXPECT_EQ(s.seed, 0x4352564Cu);
    EXPECT_FALSE(s.impulse.has_value());
}

TEST(PluginProcessor, bytesThatAreNotAStateChangeNothing)
{
    PluginProcessor p;
    setPlain(p, "room.size", 80.0f);
    p.setSeed(12345);
    const auto before = p.currentState();
    // Empty bytes, digits, plain text and 64 bytes of 0xff, followed by a null pointer with size
    // 0. Each must leave the parameters and seed as they were.
    const std::string junk[] = { "", "12345678", "not a state at all, just text", std::string(64, '\xff') };
    for (const auto& bytes : junk)
        p.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
    p.setStateInformation(nullptr, 0);
    const auto after = p.currentState();
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(after.seed, before.seed);
}

TEST(PluginProcessor, aThousandSaveRestoreCyclesNeitherGrowMemoryNorChangeTheSound)
{
    const auto input = burstInput(2, 24000);
    // The final true prepares both processors for offline rendering.
    auto untouched = makeProcessor(2, 2, kRate, 512, true);
    auto cycled = makeProcessor(2, 2, kRate, 512, true);
    for (auto* p : { untouched.get(), cycled.get() })
    {
        setPlain(*p, "room.rt60", 2.5f);
        setPlain(*p, "mix.wetPct", 40.0f);
        p->setSeed(99);
    }

    auto cycle = [&] {
        juce::MemoryBlock state;
        cycled->getStateInformation(state);
        cycled->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    };
    // Twenty warm-up cycles let one-time caches allocate before counting starts.
    for (int i = 0; i < 20; ++i)
        cycle(); // settle caches
    // Lets loader work started by the warm-up cycles finish before the counted batches.
    ASSERT_TRUE(cycled->getLoader().waitUntilIdle(5000));
    // Blocks this thread keeps allocated (allocations minus frees of the global allocation
    // functions) over a batch of cycles: a leak of any object per cycle shows as about 500.
    auto outstandingOver = [&](int cycles) {
        AllocationCounter counter;
        for (int i = 0; i < cycles; ++i)
            cycle();
        return static_cast<std::int64_t>(counter.allocations()) - static_cast<std::int64_t>(counter.deallocations());
    };
    const auto first = outstandingOver(500);
    const auto second = outstandingOver(500);
    ASSERT_TRUE(cycled->getLoader().waitUntilIdle(5000));
    // The first batch may still keep a few blocks. The second must keep none, so even one leaked
    // object per cycle (about 500) fails.
    EXPECT_LT(first, 50);
    EXPECT_LE(second, 0);
    // A thousand restores of the same state must leave the sound identical to the processor that
    // was never cycled.
    EXPECT_EQ(render(*cycled, input, 512), render(*untouched, input, 512));
}

TEST(PluginProcessor, aChangedImpulseSettingReachesTheLoaderAtTheNextService)
{
    auto p = makeProcessor(2, 2, kRate, 512);
    ASSERT_TRUE(p->getLoader().waitUntilIdle(5000));
    setPlain(*p, "ir.gainDb", -9.0f);
    // Changing ir.gainDb alone starts no loader work, so the loader is idle without waiting.
    EXPECT_TRUE(p->getLoader().waitUntilIdle(0)); // nothing told the loader yet
    p->serviceImpulse();
    // The loader has had the change once, and must become idle within 5 s.
    p->serviceImpulse(); // the same settings again change nothing further
    EXPECT_TRUE(p->getLoader().waitUntilIdle(5000));
}

TEST(PluginProcessorRealtime, blocksNeverAllocateWhileParametersBypassSeedQualityAndResponsesChange)
{
    const int block = 256;
    auto p = makeProcessor(2, 2, kRate, block);
    const auto dir = juce::File::createTempFile("cvl-alloc");
    dir.createDirectory();
    const auto irA = writeImpulseFile(dir.getChildFile("A.wav"), kRate, 0.4, 2, 7);
    const auto irB = writeImpulseFile(dir.getChildFile("B.wav"), kRate, 0.7, 1, 9);
    const auto input = burstInput(2, 48000 * 8);

    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto& specs = plugin::parameterSpecs();
    std::uint64_t allocations = 0, deallocations = 0;

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    // 48000 × 8 / 256 gives 1500 blocks.
    const std::size_t blocks = input[0].size() / block;
    ASSERT_EQ(AllocationCounter::missedKinds(), ""); // the zeros below come from a working counter
    for (std::size_t b = 0; b < blocks; ++b)
    {
        // Host and message-thread work between blocks, outside the counted region.
        for (std::size_t i = 0; i < 13; ++i) // the engine's rows: new targets every block
            p->getParameters().getParameter(specs[i].id)->setValueNotifyingHost(unit(random));
        // Bypass flips every 40 blocks: on at 0, off at 40, on at 80, and so on.
        if (b % 40 == 0)
            setPlain(*p, "mix.bypass", (b / 40) % 2 == 0 ? 1.0f : 0.0f);
        // The seed changes at blocks 75, 225, 375 and so on, between the quality changes.
        if (b % 150 == 75)
            p->setSeed(static_cast<std::uint32_t>(random()));
        // quality.mode steps through 0, 1 and 2 every 150 blocks.
        if (b % 150 == 0)
            setPlain(*p, "quality.mode", static_cast<float>((b / 150) % 3));
        // Response A is loaded at block 100, B at 400 and the gain changes at 700. engine.mode
        // goes back to 0 at 1000.
        if (b == 100)
        {
            setPlain(*p, "engine.mode", 1.0f);
            p->loadImpulseFile(irA);
        }
        if (b == 400)
            p->loadImpulseFile(irB);
        if (b == 700)
            setPlain(*p, "ir.gainDb", -6.0f);
        if (b == 1000)
            setPlain(*p, "engine.mode", 0.0f);
        // The topology and impulse services run every ten blocks, between blocks, as a timer on
        // the message thread would.
        if (b % 10 == 0)
        {
            p->serviceTopology();
            p->serviceImpulse();
        }
        // Blocks 100, 400 and 700 are service blocks, so the loader hears of each change in that
        // same pass. Waiting in the next pass lets the new response finish loading, and the later
        // counted blocks must take it up without allocating.
        if (b == 101 || b == 401 || b == 701)
        {
            ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
        }

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, static_cast<float>(input[c][b * block + i]));
        {
            // Only processBlock falls inside the counted scope.
            AllocationCounter counter;
            p->processBlock(buffer, midi);
            allocations += counter.allocations();
            deallocations += counter.deallocations();
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(c, i)));
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(deallocations, 0u);
    // B was loaded last and stays loaded after engine.mode returns to 0.
    EXPECT_EQ(p->getLoader().status().kind, plugin::ImpulseStatus::Kind::loaded);
    EXPECT_EQ(p->getLoader().status().name, "B");
    dir.deleteRecursively();
}

// A minute of audio per rate; under the sanitizers, which look for memory and threading
// faults rather than numeric ones, ten seconds keep the run within reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFuzzSeconds = 10.0;
#else
constexpr double kFuzzSeconds = 60.0;
#endif

// Takes the sample rate as its parameter.
class PluginProcessorFuzz : public ::testing::TestWithParam<double>
{
};

TEST_P(PluginProcessorFuzz, randomParametersEveryBlockStayFiniteAndBounded)
{
    const auto& specs = plugin::parameterSpecs();
    {
        const double rate = GetParam();
        // About 43 blocks a second at every rate: each block gets a new target.
        const int block = static_cast<int>(1024.0 * rate / 44100.0);
        auto p = makeProcessor(2, 2, rate, block);
        // Seeding from the rate makes each rate's run repeatable.
        std::mt19937 random(static_cast<std::uint32_t>(rate));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        std::uint32_t noise = 3;
        const auto blocks = static_cast<std::size_t>(kFuzzSeconds * rate / block);
        // About 50 ms of blocks between services: at 48 kHz, 2400 / 1114 gives 2. The max keeps
        // the period at least 1 if a block grows longer than rate / 20.
        const auto servicePeriod = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 20.0 / block));
        float worst = 0.0f;
        for (std::size_t b = 0; b < blocks; ++b)
        {
            // Blocks 0–49 set every value to 0, 50–99 to 1 and 100–199 to random values; then the
            // cycle repeats.
            const int pattern = static_cast<int>(b / 50) % 4; // runs of extremes, then random values
            for (std::size_t i = 0; i < specs.size(); ++i)
            {
                if (i == 14 || i >= 16)
                    continue; // bypass and the impulse rows have their own tests
                const float v = pattern == 0 ? 0.0f : pattern == 1 ? 1.0f : unit(random);
                p->getParameters().getParameter(specs[i].id)->setValueNotifyingHost(v);
            }
            if (b % servicePeriod == 0)
                p->serviceTopology();
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    // A linear congruential step, as in burstInput.
                    noise = noise * 1664525u + 1013904223u;
                    // The top 24 bits as a signed value, divided by 2^23 and halved, give noise in
                    // [-0.5, 0.5).
                    buffer.setSample(c, i, static_cast<float>(static_cast<std::int32_t>(noise) >> 8) / 8388608.0f * 0.5f);
                }
            p->processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                {
                    const float v = buffer.getSample(c, i);
                    ASSERT_TRUE(std::isfinite(v)) << rate << " Hz, block " << b;
                    worst = std::max(worst, std::abs(v));
                }
        }
        // With input no larger than 0.5, no output sample may reach 16.
        EXPECT_LT(worst, 16.0f) << rate << " Hz";
    }
}

// Names each instance by its integer rate, such as 48000Hz.
INSTANTIATE_TEST_SUITE_P(Rates, PluginProcessorFuzz, ::testing::Values(44100.0, 48000.0, 96000.0, 192000.0),
                         [](const auto& rate) { return std::to_string(static_cast<int>(rate.param)) + "Hz"; });
