/*
 * Loads the built plug-in bundle through HostSession and checks it as a host sees it: factory
 * entries and class ids, the parameter table, bus layouts, precision, offline determinism,
 * non-finite input, bypass, saved state with and without an impulse response, repeated prepare and
 * release, and parameter changes between blocks. Each test opens fresh sessions through options()
 * and open() and feeds them seeded noise from bursts(). Renders that must be deterministic are
 * compared bit for bit with identical(), and renders where precision or convolution partitioning
 * differ are compared within a tolerance. Host state is an XML wrapper whose IComponent child
 * holds the processor's own state in base64, which the tests build and unpack to reach readState.
 */
#include "plugin/Parameters.h"
#include "plugin/StateSchema.h"
#include "plugin/PluginProcessor.h"
#include "tools/HostSession.h"

#include <pluginterfaces/vst/vsttypes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace cvl;
using cvl::host::HostSession;

namespace
{
constexpr double kRate = 48000.0;

juce::File bundle() { return juce::File(CVL_BUNDLE_PATH); }

// Every session renders offline at 48 kHz. The default is stereo in and out, single precision,
// with 512-sample blocks.
HostSession::Options options(int ins = 2, int outs = 2, std::vector<int> blocks = { 512 }, bool doublePrecision = false)
{
    HostSession::Options o;
    o.bundle = bundle();
    o.sampleRate = kRate;
    o.blockSizes = std::move(blocks);
    o.doublePrecision = doublePrecision;
    o.offline = true;
    o.inputChannels = ins;
    o.outputChannels = outs;
    return o;
}

// Uses EXPECT rather than ASSERT so that a failure is reported with the host's error text and a
// null session is returned; each caller asserts on the result itself.
std::unique_ptr<HostSession> open(const HostSession::Options& o)
{
    juce::String error;
    auto session = HostSession::open(o, error);
    EXPECT_NE(session, nullptr) << error;
    return session;
}

/** Plucks of noise with silences: `channels` channels of `samples` samples. */
juce::AudioBuffer<float> bursts(int channels, int samples, std::uint32_t seed = 1)
{
    juce::AudioBuffer<float> x(channels, samples);
    x.clear();
    std::uint32_t state = seed;
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < channels; ++c)
        {
            state = state * 1664525u + 1013904223u;
            if ((i / 2400) % 4 == 0)
                x.setSample(c, i, static_cast<float>(static_cast<std::int32_t>(state) >> 8) / 8388608.0f * 0.4f);
        }
    return x;
}

// A failed ASSERT here returns only from this helper, so the calling test carries on with whatever
// settings were applied before the failure.
void setCommon(HostSession& s)
{
    juce::String error;
    ASSERT_TRUE(s.setPlain("mix.wetPct", "50", error)) << error;
    ASSERT_TRUE(s.setPlain("room.rt60", "2.5", error)) << error;
    ASSERT_TRUE(s.setPlain("quality.mode", "Ultra", error)) << error;
}

// Compares raw bytes rather than values, so two NaNs with the same bit pattern match, while +0 and
// -0 do not.
bool identical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * static_cast<std::size_t>(a.getNumSamples())) != 0)
            return false;
    return true;
}

// Peak magnitude from `begin` to the end of the channel, so the sound of the input itself can be
// skipped and only what follows is measured.
float channelPeak(const juce::AudioBuffer<float>& x, int channel, int begin = 0)
{
    return x.getMagnitude(channel, begin, x.getNumSamples() - begin);
}
} // namespace

TEST(Bundle, holdsOneCorvaleEffectByVantrelWithTheDerivedClassIds)
{
    const auto found = HostSession::scan(bundle());
    ASSERT_EQ(found.size(), 1);
    const auto& d = *found[0];
    EXPECT_EQ(d.name, "Corvale");
    EXPECT_EQ(d.manufacturerName, "Vantrel");
    EXPECT_EQ(d.version, "0.0.3");
    EXPECT_EQ(d.category, "Fx|Reverb");
    EXPECT_FALSE(d.isInstrument);

    juce::String error;
    const auto factory = HostSession::readFactory(bundle(), error);
    ASSERT_TRUE(factory.has_value()) << error;
    EXPECT_EQ(factory->vendor, "Vantrel");
    EXPECT_EQ(factory->url, "");
    EXPECT_EQ(factory->email, "");
    ASSERT_EQ(factory->classes.size(), 2u);

    // The wrapper's ids for a plug-in that replaces no VST2 plug-in: a fixed prefix, then the
    // manufacturer and plug-in codes.
    const std::array<std::uint8_t, 16> component { 0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB,
                                                   'V', 'n', 't', 'r', 'C', 'r', 'v', 'l' };
    // The two ids differ only in bytes 4 to 7, which are copied from the existing comment's scheme
    // and not derived here.
    const std::array<std::uint8_t, 16> controller { 0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD,
                                                    'V', 'n', 't', 'r', 'C', 'r', 'v', 'l' };
    const struct
    {
        const char* category;
        std::array<std::uint8_t, 16> cid;
    } expected[] = { { "Audio Module Class", component }, { "Component Controller Class", controller } };
    // Looks each class up by category, so the test does not depend on the order in which the
    // factory lists them.
    for (const auto& e : expected)
    {
        const auto it = std::find_if(factory->classes.begin(), factory->classes.end(),
                                     [&](const auto& c) { return c.category == e.category; });
        ASSERT_NE(it, factory->classes.end()) << e.category;
        EXPECT_EQ(it->name, "Corvale");
        EXPECT_EQ(it->version, "0.0.3");
        EXPECT_EQ(it->subCategories, "Fx|Reverb");
        EXPECT_EQ(it->sdkVersion, kVstVersionString); // the SDK that ships with the framework
        EXPECT_EQ(it->classFlags, 0u);
        EXPECT_EQ(it->cid, e.cid) << e.category;
    }
}

TEST(Bundle, showsTheTwentyTwoParametersInTableOrderWithRangesDefaultsAndTexts)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    const auto& parameters = s->plugin().getParameters();
    const auto& specs = plugin::parameterSpecs();
    // Exactly the table: no program-change parameter and no wrapper-made bypass.
    ASSERT_EQ(parameters.size(), static_cast<int>(specs.size()));
    auto* bypass = s->plugin().getBypassParameter();

    for (std::size_t i = 0; i < specs.size(); ++i)
    {
        const auto& spec = specs[i];
        auto* q = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameters[static_cast<int>(i)]);
        ASSERT_NE(q, nullptr);
        SCOPED_TRACE(spec.id);
        EXPECT_EQ(q->getName(1024), spec.name);
        // The host sees the VST3 parameter number written as text, not the string id from the
        // table.
        EXPECT_EQ(q->getParameterID(), juce::String(HostSession::vst3ParameterNumber(spec.id)));
        EXPECT_EQ(q->getLabel(), spec.unit);
        EXPECT_EQ(q->isAutomatable(), spec.automatable);
        // Only the fifteenth table entry may be the parameter that the host treats as bypass.
        EXPECT_EQ(q == bypass, i == 14);

        const auto range = plugin::rangeFor(spec);
        // Defaults are compared on the normalised 0 to 1 scale that the host uses.
        EXPECT_NEAR(q->getDefaultValue(), range.convertTo0to1(spec.defaultValue), 1e-6);
        if (spec.kind == plugin::ParameterKind::choice)
        {
            ASSERT_EQ(q->getNumSteps(), static_cast<int>(spec.choiceCount));
            for (std::size_t k = 0; k < spec.choiceCount; ++k)
                EXPECT_EQ(q->getText(static_cast<float>(k) / static_cast<float>(spec.choiceCount - 1), 1024),
                          spec.choices[k]);
        }
        else if (spec.kind == plugin::ParameterKind::toggle)
        {
            EXPECT_EQ(q->getNumSteps(), 2);
            EXPECT_EQ(q->getText(0.0f, 1024), "Off");
            EXPECT_EQ(q->getText(1.0f, 1024), "On");
        }
        else
        {
            EXPECT_FALSE(q->isDiscrete());
            EXPECT_NEAR(q->getText(0.0f, 1024).getDoubleValue(), spec.minimum, 1e-4);
            EXPECT_NEAR(q->getText(1.0f, 1024).getDoubleValue(), spec.maximum, 1e-4);
            // The tolerance grows with the size of the default, so a large default such as 2000 is
            // allowed 0.2, while anything of size 1 or less keeps 1e-4.
            EXPECT_NEAR(q->getText(q->getDefaultValue(), 1024).getDoubleValue(), spec.defaultValue,
                        1e-4 * std::max(1.0f, std::abs(spec.defaultValue)));
        }
    }
}

TEST(Bundle, hasNoMidiNoLatencyAndATailMatchingTheProcessor)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    auto& p = s->plugin();
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_TRUE(p.supportsDoublePrecisionProcessing());
    EXPECT_EQ(p.getLatencySamples(), 0);

    plugin::PluginProcessor reference;
    // A tolerance of one sample period at 48 kHz.
    EXPECT_NEAR(p.getTailLengthSeconds(), reference.getTailLengthSeconds(), 1.0 / kRate);

    juce::String error;
    ASSERT_TRUE(s->setPlain("room.rt60", "6", error)) << error;
    auto* rt60 = reference.getParameters().getParameter("room.rt60");
    // The local processor is given the same rt60 so that both tails are computed for the same
    // setting. The check that follows shows the tail actually grew with the setting.
    rt60->setValueNotifyingHost(rt60->convertTo0to1(6.0f));
    ASSERT_GT(reference.getTailLengthSeconds(), 6.0);
    EXPECT_NEAR(p.getTailLengthSeconds(), reference.getTailLengthSeconds(), 1.0 / kRate);
}

TEST(Bundle, acceptsMonoAndStereoLayoutsAndEachRendersSoundInEveryOutput)
{
    const struct
    {
        int ins, outs;
    } accepted[] = { { 1, 1 }, { 1, 2 }, { 2, 2 } };
    for (const auto& layout : accepted)
    {
        SCOPED_TRACE(juce::String(layout.ins) + " in, " + juce::String(layout.outs) + " out");
        auto s = open(options(layout.ins, layout.outs));
        ASSERT_NE(s, nullptr);
        juce::String error;
        ASSERT_TRUE(s->setPlain("mix.wetPct", "100", error));
        auto input = bursts(layout.ins, 24000);
        // Sound only after the input has stopped can only be the reverb's tail.
        input.clear(0, 2400, 24000 - 2400);
        const auto out = s->render(input);
        ASSERT_EQ(out.getNumChannels(), layout.outs);
        for (int c = 0; c < layout.outs; ++c)
            EXPECT_GT(channelPeak(out, c, 4800), 1e-3f) << "channel " << c;
    }

    juce::String error;
    // One input and two outputs are accepted above, but two inputs with one output must make the
    // session fail to open.
    EXPECT_EQ(HostSession::open(options(2, 1), error), nullptr);
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    using Set = juce::AudioChannelSet;
    // Layouts with more than two channels on either side are rejected, whatever the other side is.
    for (const auto& [in, out] : { std::pair { Set::stereo(), Set::quadraphonic() },
                                   std::pair { Set::create5point1(), Set::create5point1() },
                                   std::pair { Set::quadraphonic(), Set::stereo() } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(in);
        layout.outputBuses.add(out);
        EXPECT_FALSE(s->plugin().setBusesLayout(layout)) << in.getDescription() << " -> " << out.getDescription();
    }
}

TEST(Bundle, singleAndDoublePrecisionSoundTheSameWithinFloatPrecision)
{
    auto single = open(options(2, 2, { 512 }, false));
    auto wide = open(options(2, 2, { 512 }, true));
    ASSERT_NE(single, nullptr);
    ASSERT_NE(wide, nullptr);
    setCommon(*single);
    setCommon(*wide);
    const auto input = bursts(2, 48000);
    const auto a = single->render(input);
    const auto b = wide->render(input);
    float worst = 0.0f, level = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
        {
            worst = std::max(worst, std::abs(a.getSample(c, i) - b.getSample(c, i)));
            level = std::max(level, std::abs(b.getSample(c, i)));
        }
    // A floor on the level, so the relative bound below cannot pass on near-silence.
    ASSERT_GT(level, 0.05f);
    // The bound is relative: at a peak of 0.5, the two precisions may differ by at most 5e-5
    // anywhere.
    EXPECT_LT(worst, 1e-4f * level);
}

TEST(Bundle, offlineRendersAreBitIdenticalAcrossInstancesAndBlockSizes)
{
    const auto input = bursts(2, 36000);
    auto renderWith = [&](std::vector<int> blocks) {
        auto s = open(options(2, 2, std::move(blocks)));
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return juce::AudioBuffer<float>();
        setCommon(*s);
        return s->render(input);
    };
    const auto reference = renderWith({ 512 });
    // The reference must be loud enough for the bitwise comparisons below to mean something.
    ASSERT_GT(reference.getMagnitude(0, reference.getNumSamples()), 0.05f);
    EXPECT_TRUE(identical(renderWith({ 512 }), reference)) << "a second instance";
    EXPECT_TRUE(identical(renderWith({ 1 }), reference)) << "blocks of 1";
    EXPECT_TRUE(identical(renderWith({ 64 }), reference)) << "blocks of 64";
    EXPECT_TRUE(identical(renderWith({ 4096 }), reference)) << "blocks of 4096";
    // A mixed list of sizes, including 1 and sizes on both sides of 512, with none dividing 36000
    // evenly.
    EXPECT_TRUE(identical(renderWith({ 3, 700, 1, 4096, 64, 511, 2 }), reference)) << "varying blocks";
}

TEST(Bundle, nonFiniteInputLeavesTheProcessedSignalFinite)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    juce::String error;
    ASSERT_TRUE(s->setPlain("mix.wetPct", "100", error));
    auto input = bursts(2, 24000);
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity() };
    // Over the first 1200 samples, sample i of channel i % 2 is replaced by NaN, +inf or -inf in
    // turn: i = 0 puts NaN on channel 0, i = 1 puts +inf on channel 1, i = 2 puts -inf on channel
    // 0.
    for (int i = 0; i < 1200; ++i)
        input.setSample(i % 2, i, bad[i % 3]);
    const auto out = s->render(input);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_TRUE(std::isfinite(out.getSample(c, i))) << "channel " << c << " sample " << i;
    // Finite output alone could be silence. Sound on channel 0 after sample 2400 shows that the
    // processing kept working after the bad stretch.
    EXPECT_GT(channelPeak(out, 0, 2400), 1e-3f);
}

TEST(Bundle, aBypassedBlockReturnsItsInputUnchanged)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    juce::String error;
    ASSERT_TRUE(s->setPlain("mix.bypass", "On", error)) << error;
    const auto input = bursts(2, 9600);
    // The comparison is bitwise: with bypass on, even a rounding change counts as failure.
    EXPECT_TRUE(identical(s->render(input), input));
}

TEST(Bundle, stateSavedFromOneInstanceRestoresIntoAnotherAndBothRenderTheSame)
{
    auto a = open(options());
    ASSERT_NE(a, nullptr);
    setCommon(*a);
    juce::String error;
    ASSERT_TRUE(a->setPlain("room.size", "80", error));
    ASSERT_TRUE(a->setPlain("engine.mode", "Algorithm", error));
    const auto state = a->getState();

    auto b = open(options());
    ASSERT_NE(b, nullptr);
    b->setState(state);
    const auto& pa = a->plugin().getParameters();
    const auto& pb = b->plugin().getParameters();
    // Every normalised parameter value must carry over, not only the ones that were changed.
    for (int i = 0; i < pa.size(); ++i)
        EXPECT_FLOAT_EQ(pb[i]->getValue(), pa[i]->getValue()) << pa[i]->getName(64);

    // Both start from silence and render the same input to the same bits.
    a->resetPlugin();
    b->resetPlugin();
    const auto input = bursts(2, 24000);
    EXPECT_TRUE(identical(a->render(input), b->render(input)));

    // Component bytes that are not one of our states, handed over the way this host hands any
    // component state, change nothing.
    const auto wrap = [](const juce::MemoryBlock& bytes) {
        juce::XmlElement wrapped("VST3PluginState");
        wrapped.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
        juce::MemoryBlock hostState;
        juce::AudioProcessor::copyXmlToBinary(wrapped, hostState);
        return hostState;
    };
    const auto before = b->getState();
    // Reset and render at once, giving a baseline to compare against once the junk states have
    // been applied.
    const auto renderedBefore = [&] { b->resetPlugin(); return b->render(input); }();
    // Cases are a short plain string, a state-like root element whose version is not a number, and
    // 300 repeated bytes. The saved state must still equal `before` after each one.
    for (const juce::String& junk : { juce::String("8 bytes!"), juce::String("<CorvaleState version=\"x\"/>"),
                                      juce::String::repeatedString("\xff", 300) })
    {
        b->setState(wrap(juce::MemoryBlock(junk.toRawUTF8(), junk.getNumBytesAsUTF8())));
        EXPECT_EQ(b->getState(), before) << junk;
    }
    b->resetPlugin();
    EXPECT_TRUE(identical(b->render(input), renderedBefore));

    // The same route does reach the plug-in: a real state sets the size.
    plugin::PluginProcessor other;
    auto* size = other.getParameters().getParameter("room.size");
    // 10 on the size parameter's range corresponds to the 0.1 normalised value checked below,
    // which differs from the value that `b` held.
    size->setValueNotifyingHost(size->convertTo0to1(10.0f));
    juce::MemoryBlock real;
    other.getStateInformation(real);
    b->setState(wrap(real));
    auto* hostedSize = b->find("room.size");
    ASSERT_NE(hostedSize, nullptr);
    EXPECT_NEAR(hostedSize->getValue(), 0.1f, 1e-6f);
}

TEST(Bundle, anImpulseResponseInAStatePlaysInTheHostAndFromItsSessionCopyOnceTheFileIsGone)
{
    // A state carrying a response, made by the processor itself (a host cannot load files).
    const auto dir = juce::File::createTempFile("cvl-bundle-ir");
    dir.createDirectory();
    const auto file = dir.getChildFile("Chamber.wav");
    {
        juce::AudioBuffer<float> ir(2, 24000);
        std::uint32_t x = 3;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < ir.getNumSamples(); ++i)
            {
                x = x * 1664525u + 1013904223u;
                // Noise of amplitude 0.5 under an envelope that falls to e^-6, about 0.0025, by
                // the last of 24000 samples (half a second at 48 kHz).
                ir.setSample(c, i, static_cast<float>(static_cast<std::int32_t>(x) >> 8) / 8388608.0f * 0.5f
                                       * std::exp(-6.0f * static_cast<float>(i) / 24000.0f));
            }
        juce::String error;
        ASSERT_TRUE(HostSession::writeWav(file, ir, kRate, error)) << error;
    }
    juce::MemoryBlock processorState;
    {
        plugin::PluginProcessor maker;
        // The processor is prepared before the response is loaded. The state is read only once the
        // loader reports idle, within 10 seconds, so that it includes the response.
        maker.prepareToPlay(kRate, 512);
        for (const auto& [id, value] : { std::pair { "engine.mode", 1.0f }, std::pair { "mix.wetPct", 100.0f } })
        {
            auto* q = maker.getParameters().getParameter(id);
            q->setValueNotifyingHost(q->convertTo0to1(value));
        }
        maker.loadImpulseFile(file);
        ASSERT_TRUE(maker.getLoader().waitUntilIdle(10000));
        maker.getStateInformation(processorState);
    }
    juce::XmlElement wrapped("VST3PluginState");
    wrapped.createNewChildElement("IComponent")->addTextElement(processorState.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(wrapped, hostState);

    // A single 0.5 sample at the start of both channels, so the render is essentially the response
    // itself followed by silence.
    juce::AudioBuffer<float> click(2, 36000);
    click.clear();
    click.setSample(0, 0, 0.5f);
    click.setSample(1, 0, 0.5f);

    // Offline, the first block waits for the loader: the render hears the response from its start.
    auto a = open(options());
    ASSERT_NE(a, nullptr);
    a->setState(hostState);
    const auto fromFile = a->render(click);
    // Measuring from sample 100 skips the click, so any level found there comes from the
    // convolution, and it must be present in the very first render.
    EXPECT_GT(channelPeak(fromFile, 0, 100), 1e-3f);
    EXPECT_GT(channelPeak(fromFile, 1, 100), 1e-3f);

    // Another instance restored from the first one's saved state renders the same bits.
    auto b = open(options());
    ASSERT_NE(b, nullptr);
    b->setState(a->getState());
    EXPECT_TRUE(identical(b->render(click), fromFile));
    // Across block sizes the convolution's partitions fall differently: the same sound to
    // within float rounding, not to the bit as the algorithm engine renders.
    for (const auto& blocks : { std::vector<int> { 64 }, std::vector<int> { 4096 },
                                std::vector<int> { 3, 512, 7, 100, 1 } })
    {
        auto d = open(options(2, 2, blocks));
        ASSERT_NE(d, nullptr);
        d->setState(hostState);
        const auto out = d->render(click);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < click.getNumSamples(); ++i)
                worst = std::max(worst, std::abs(out.getSample(ch, i) - fromFile.getSample(ch, i)));
        // The message names only the first block size of each list.
        EXPECT_LT(worst, 1e-6f) << "blocks of " << blocks[0];
    }

    // With the file gone, the session copy plays, and saving again keeps the reference.
    ASSERT_TRUE(file.deleteFile());
    auto c = open(options());
    ASSERT_NE(c, nullptr);
    c->setState(hostState);
    const auto fromCopy = c->render(click);
    float copyError = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < click.getNumSamples(); ++i)
            copyError = std::max(copyError, std::abs(fromCopy.getSample(ch, i) - fromFile.getSample(ch, i)));
    EXPECT_GT(channelPeak(fromCopy, 0, 100), 1e-3f);
    EXPECT_LT(copyError, 1e-4f); // the copy keeps 24 bits

    const auto resaved = juce::AudioProcessor::getXmlFromBinary(c->getState().getData(),
                                                               static_cast<int>(c->getState().getSize()));
    ASSERT_NE(resaved, nullptr);
    juce::MemoryBlock component;
    // The component state is unwrapped from the host XML the same way as the wrapper is built
    // above.
    ASSERT_TRUE(component.fromBase64Encoding(resaved->getChildByName("IComponent")->getAllSubText()));
    const auto original = plugin::readState(processorState.getData(), static_cast<int>(processorState.getSize()));
    const auto again = plugin::readState(component.getData(), static_cast<int>(component.getSize()));
    ASSERT_TRUE(original.has_value());
    ASSERT_TRUE(again.has_value());
    // After loading from the copy and saving again, the impulse reference must be unchanged, so a
    // later session can still find the original file.
    EXPECT_EQ(again->impulse, original->impulse);
    dir.deleteRecursively();
}

TEST(Bundle, repeatedPrepareAndReleaseAtChangingRatesAndBlockSizesKeepsRendering)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    auto& p = s->plugin();
    juce::MidiBuffer midi;
    const struct
    {
        double rate;
        int block;
    } setups[] = { { 44100.0, 256 }, { 96000.0, 1024 }, { 48000.0, 32 }, { 192000.0, 4096 }, { 48000.0, 512 } };
    for (int round = 0; round < 3; ++round)
        for (const auto& setup : setups)
        {
            p.releaseResources();
            p.prepareToPlay(setup.rate, setup.block);
            auto input = bursts(2, setup.block);
            // The plug-in is called directly, bypassing the session's render, and it processes the
            // buffer in place.
            p.processBlock(input, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < setup.block; ++i)
                    ASSERT_TRUE(std::isfinite(input.getSample(c, i))) << setup.rate << " Hz";
            // The tail may differ from a freshly built processor's by at most one sample period at
            // the current rate.
            EXPECT_NEAR(p.getTailLengthSeconds(), plugin::PluginProcessor().getTailLengthSeconds(), 1.0 / setup.rate);
        }
}

TEST(Bundle, parametersChangedBetweenEveryBlockReachTheProcessingAndTheSavedState)
{
    auto s = open(options());
    ASSERT_NE(s, nullptr);
    auto* size = s->find("room.size");
    auto* mix = s->find("mix.wetPct");
    ASSERT_NE(size, nullptr);
    ASSERT_NE(mix, nullptr);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block(2, 512);
    for (int b = 0; b < 200; ++b)
    {
        // Size moves through 50 normalised steps from 0 to 1. Mix advances by 7 steps per block
        // modulo 50, so the two never move together.
        size->setValueNotifyingHost(static_cast<float>(b % 50) / 49.0f);
        mix->setValueNotifyingHost(static_cast<float>((b * 7) % 50) / 49.0f);
        block = bursts(2, 512, static_cast<std::uint32_t>(b + 1));
        s->plugin().processBlock(block, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE(std::isfinite(block.getSample(c, i)));
    }
    // The last values are what the plug-in saves.
    const auto xml = juce::AudioProcessor::getXmlFromBinary(s->getState().getData(), static_cast<int>(s->getState().getSize()));
    ASSERT_NE(xml, nullptr);
    juce::MemoryBlock component;
    ASSERT_TRUE(component.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText()));
    const auto state = plugin::readState(component.getData(), static_cast<int>(component.getSize()));
    ASSERT_TRUE(state.has_value());
    // The check takes values[1] as the size and values[8] as the mix, each on a 0 to 100 scale.
    // For the last block, b = 199, 199 % 50 = 49 gives 100, and 1393 % 50 = 43 gives about 87.76.
    EXPECT_NEAR(state->values[1], 100.0f * static_cast<float>(199 % 50) / 49.0f, 1e-3f);
    EXPECT_NEAR(state->values[8], 100.0f * static_cast<float>((199 * 7) % 50) / 49.0f, 1e-3f);
}
