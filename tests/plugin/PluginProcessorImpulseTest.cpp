#include "plugin/PluginProcessor.h"

#include "tests/plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

namespace
{
/** A named pipe posing as a response file that does not answer: a reader opening it blocks
    until `answer` opens the other end and closes it again, after which the read finds no audio
    and the load is rejected. On destruction it answers any reader still waiting. */
struct SilentPipe
{
    explicit SilentPipe(const juce::File& path) : file(path)
    {
        file.deleteFile();
        made = ::mkfifo(file.getFullPathName().toRawUTF8(), 0600) == 0;
    }

    ~SilentPipe()
    {
        answer(std::chrono::milliseconds(50));
        file.deleteFile();
    }

    /** True once a reader that had the pipe open, or was opening it, has been answered. */
    bool answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            // Without a reader a non-blocking open for writing fails at once.
            const int end = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            if (end >= 0)
            {
                ::close(end);
                return true;
            }
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const juce::File file;
    bool made = false;
};
} // namespace

// Offline, a block waits for a busy impulse loader once per busy period and then only polls,
// keeping the response muted until the loader is idle; in real time nothing waits or mutes.
// The loader is held busy by a read that blocks; the wait is shortened through the test seam.
TEST(PluginProcessorImpulseThreaded, anOfflineBlockWaitsOncePerBusyPeriodAndMutesTheResponseUntilTheLoaderIsIdle)
{
    constexpr int kWaitMs = 600;
    constexpr double kNoWaitMs = kWaitMs / 3.0; // far above any block's own work, far below a wait

    TempFolder temp;
    auto p = impulseProcessor();
    setPlain(*p, "room.predelayMs", 0.0f); // every block of input is heard in the same block
    p->loadImpulseFile(writeImpulseFile(temp.dir.getChildFile("Hall.wav"), kRate, 0.3, 2, 8));
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    plugin::PluginProcessorTestAccess::setOfflineWaitMs(*p, kWaitMs);
    const SilentPipe pipe(temp.dir.getChildFile("Network.wav"));
    ASSERT_TRUE(pipe.made);

    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    std::uint32_t noise = 1;
    // Plays `count` blocks of noise. The first takes at least the wait (and not ten seconds)
    // when `firstWaits`, every other one far less; each is silent exactly when `muted`, since
    // the response path is all that is heard.
    const auto play = [&](const char* what, int count, bool firstWaits, bool muted) {
        SCOPED_TRACE(what);
        for (int b = 0; b < count; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                {
                    noise = noise * 1664525u + 1013904223u;
                    buffer.setSample(c, i, 0.3f * static_cast<float>(static_cast<std::int32_t>(noise) >> 8) / 8388608.0f);
                }
            const auto began = std::chrono::steady_clock::now();
            p->processBlock(buffer, midi);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
            const double heard = std::max(buffer.getMagnitude(0, 0, 512), buffer.getMagnitude(1, 0, 512));

            if (b == 0 && firstWaits)
            {
                EXPECT_GE(ms, kWaitMs * 0.95) << "block " << b;
                EXPECT_LT(ms, kWaitMs + 3000.0) << "block " << b;
            }
            else
            {
                EXPECT_LT(ms, kNoWaitMs) << "block " << b;
            }
            if (muted)
            {
                EXPECT_LT(heard, 1e-9) << "block " << b;
            }
            else
            {
                EXPECT_GT(heard, 1e-3) << "block " << b;
            }
        }
    };

    play("offline, loader idle", 4, false, false);

    p->loadImpulseFile(pipe.file);
    play("offline, first busy period", 1, true, true);
    play("offline, still busy", 5, false, true);
    EXPECT_FALSE(p->getLoader().waitUntilIdle(0));

    ASSERT_TRUE(pipe.answer());
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    EXPECT_EQ(p->getLoader().status().kind, ImpulseStatus::Kind::rejected);
    play("offline, idle again", 3, false, false);

    p->loadImpulseFile(pipe.file);
    play("offline, second busy period", 1, true, true);
    play("offline, second period still busy", 3, false, true);
    EXPECT_FALSE(p->getLoader().waitUntilIdle(0));
    ASSERT_TRUE(pipe.answer());
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    play("offline, idle after the second period", 1, false, false);

    p->setNonRealtime(false);
    p->loadImpulseFile(pipe.file);
    play("real time, loader busy", 6, false, false);
    EXPECT_FALSE(p->getLoader().waitUntilIdle(0));
    ASSERT_TRUE(pipe.answer());
    ASSERT_TRUE(p->getLoader().waitUntilIdle(10000));
    play("real time, loader idle", 2, false, false);
}
