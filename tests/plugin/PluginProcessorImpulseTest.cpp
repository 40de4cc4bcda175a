#include "plugin/PluginProcessor.h"

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

using namespace cvl;
using namespace cvl::test;
using plugin::ImpulseStatus;
using plugin::PluginProcessor;

namespace
{
constexpr double kRate = 48000.0;

/** A temporary folder, removed with everything in it. */
struct TempFolder
{
    juce::File dir = juce::File::createTempFile("cvl-processor-ir");
    TempFolder() { dir.createDirectory(); }
    ~TempFolder() { dir.deleteRecursively(); }
};

/** Offline, impulse engine, all wet: what is heard is the convolution alone. */
std::unique_ptr<PluginProcessor> impulseProcessor()
{
    auto p = makeProcessor(2, 2, kRate, 512, true);
    setPlain(*p, "engine.mode", 1.0f);
    setPlain(*p, "mix.wetPct", 100.0f);
    return p;
}

juce::MemoryBlock stateOf(PluginProcessor& p)
{
    juce::MemoryBlock state;
    p.getStateInformation(state);
    return state;
}

void restore(PluginProcessor& p, const juce::MemoryBlock& state)
{
    p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

/** A click, then silence: the output is the response as the processor plays it. */
Channels click(std::size_t samples)
{
    Channels x(2, std::vector<double>(samples, 0.0));
    x[0][0] = x[1][0] = 0.5;
    return x;
}
} // namespace

TEST(PluginProcessorImpulse, tailInTheImpulseEngineIsTheResponseLengthPlusPreDelay)
{
    TempFolder temp;
    auto p = impulseProcessor();
    p->loadImpulseFile(writeImpulseFile(temp.dir.getChildFile("Three.wav"), kRate, 3.0, 2, 4));
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    render(*p, click(4800), 512); // the audio thread takes the new pair
    EXPECT_NEAR(p->getTailLengthSeconds(), 3.012, 1e-9);
}

TEST(PluginProcessorImpulse, aRestoredStateRendersTheSameResponseAsTheProcessorThatSavedIt)
{
    TempFolder temp;
    auto a = impulseProcessor();
    a->loadImpulseFile(writeImpulseFile(temp.dir.getChildFile("Hall.wav"), kRate, 0.5, 2, 11));
    ASSERT_TRUE(a->getLoader().waitUntilIdle(10000));
    const auto state = stateOf(*a);

    auto b = makeProcessor(2, 2, kRate, 512, true);
    restore(*b, state);
    ASSERT_TRUE(b->getLoader().waitUntilIdle(10000));
    EXPECT_EQ(b->getLoader().status().kind, ImpulseStatus::Kind::loaded);
    EXPECT_EQ(b->currentState().impulse, a->currentState().impulse);
    EXPECT_EQ(b->readValues(), a->readValues());

    a->reset();
    const auto heardA = render(*a, click(36000), 512);
    const auto heardB = render(*b, click(36000), 512);
    EXPECT_GT(peak(heardA, 100), 1e-3);
    EXPECT_EQ(heardA, heardB);
}

TEST(PluginProcessorImpulse, aMovedChangedOrDeletedFilePlaysFromTheSessionCopyAndIsSavedAgainUnchanged)
{
    enum class Fate { moved, changed, deleted };
    for (const auto fate : { Fate::moved, Fate::changed, Fate::deleted })
    {
        TempFolder temp;
        const auto file = writeImpulseFile(temp.dir.getChildFile("Plate.wav"), kRate, 0.4, 2, 21);
        auto a = impulseProcessor();
        a->loadImpulseFile(file);
        ASSERT_TRUE(a->getLoader().waitUntilIdle(10000));
        const auto saved = a->currentState();
        ASSERT_TRUE(saved.impulse.has_value());
        ASSERT_TRUE(saved.impulse->embedded.has_value());
        const auto state = stateOf(*a);
        const auto fromFile = render(*a, click(24000), 512);

        if (fate == Fate::moved)
            ASSERT_TRUE(file.moveFileTo(temp.dir.getChildFile("Elsewhere.wav")));
        else if (fate == Fate::changed)
            writeImpulseFile(file, kRate, 0.4, 2, 99);
        else
            ASSERT_TRUE(file.deleteFile());

        auto b = impulseProcessor();
        restore(*b, state);
        ASSERT_TRUE(b->getLoader().waitUntilIdle(10000));
        const auto status = b->getLoader().status();
        EXPECT_EQ(status.kind, ImpulseStatus::Kind::fromEmbeddedCopy);
        EXPECT_EQ(status.message, juce::String(fate == Fate::changed ? "IR file changed" : "IR file missing")
                                      + ": using the copy saved in the session");
        EXPECT_TRUE(status.usingEmbeddedCopy);

        // The copy holds the response at 24 bits: it sounds like the file, within that precision.
        const auto fromCopy = render(*b, click(24000), 512);
        double worst = 0.0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < fromCopy[c].size(); ++i)
                worst = std::max(worst, std::abs(fromCopy[c][i] - fromFile[c][i]));
        EXPECT_GT(peak(fromCopy, 100), 1e-3);
        EXPECT_LT(worst, 1e-4);

        // Saving again keeps the reference, its path and its copy exactly.
        EXPECT_EQ(b->currentState().impulse, saved.impulse);
    }
}

TEST(PluginProcessorImpulse, aMissingFileWithoutACopySilencesTheImpulsePathSaysWhyAndKeepsTheReference)
{
    plugin::PluginState state;
    state.values = plugin::defaultValues();
    state.values[15] = 1.0f;  // engine.mode: Impulse
    state.values[8] = 100.0f; // all wet
    plugin::ImpulseReference reference;
    reference.path = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("cvl-no-such-ir.wav").getFullPathName();
    reference.name = "cvl-no-such-ir";
    reference.sha256 = juce::String::repeatedString("ab", 32);
    reference.sampleRate = kRate;
    reference.channels = 2;
    reference.frames = 4800;
    state.impulse = reference;
    juce::MemoryBlock bytes;
    plugin::writeState(state, bytes);

    auto p = makeProcessor(2, 2, kRate, 512, true);
    restore(*p, bytes);
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    const auto status = p->getLoader().status();
    EXPECT_EQ(status.kind, ImpulseStatus::Kind::missing);
    EXPECT_EQ(status.message, "IR file missing");
    const auto heard = render(*p, click(24000), 512);
    EXPECT_TRUE(allFinite(heard));
    EXPECT_LT(peak(heard, 4800), 1e-9);
    EXPECT_EQ(p->currentState().impulse, state.impulse);

    // Still a working reverb: switching to the algorithm engine brings the sound back.
    setPlain(*p, "engine.mode", 0.0f);
    EXPECT_GT(peak(render(*p, click(24000), 512), 4800), 1e-4);
}

TEST(PluginProcessorImpulse, aCorruptFileIsRejectedWithItsReasonWhileThePreviousResponsePlaysOn)
{
    TempFolder temp;
    auto p = impulseProcessor();
    p->loadImpulseFile(writeImpulseFile(temp.dir.getChildFile("Good.wav"), kRate, 0.3, 2, 5));
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    const auto before = render(*p, click(12000), 512);
    const auto reference = p->currentState().impulse;

    const auto bad = temp.dir.getChildFile("Broken.wav");
    bad.replaceWithText("RIFF this is not audio at all");
    p->loadImpulseFile(bad);
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    const auto status = p->getLoader().status();
    EXPECT_EQ(status.kind, ImpulseStatus::Kind::rejected);
    EXPECT_EQ(status.message, plugin::describe(plugin::ImpulseFileError::unsupportedFormat, dsp::ImpulseError::none));
    EXPECT_EQ(status.subject, "Broken");
    EXPECT_EQ(p->currentState().impulse, reference);
    p->reset();
    EXPECT_EQ(render(*p, click(12000), 512), before);
}

TEST(PluginProcessorImpulse, restoringAStateWithoutAResponseRemovesTheLoadedOne)
{
    TempFolder temp;
    auto p = impulseProcessor();
    const auto defaults = stateOf(*makeProcessor(2, 2, kRate, 512, true));
    p->loadImpulseFile(writeImpulseFile(temp.dir.getChildFile("Room.wav"), kRate, 0.3, 2, 6));
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    ASSERT_TRUE(p->currentState().impulse.has_value());
    restore(*p, defaults);
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    EXPECT_FALSE(p->currentState().impulse.has_value());
    EXPECT_EQ(p->getLoader().status().kind, ImpulseStatus::Kind::empty);
}
