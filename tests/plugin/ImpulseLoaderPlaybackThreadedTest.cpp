/*
 * Writes a small stereo WAV to a temporary folder, loads it through an ImpulseLoader into a
 * ConvolutionWetSource, and plays that source as a host would, one 256-frame block at a time. The
 * Player feeds a click and sums the left early and late outputs, so the heard energy can be
 * compared with the response's own left-channel energy. The same source then hears a rejected load
 * and a clear. Each process call is wrapped in an allocation counter, and the whole run must
 * allocate nothing on the playing path.
 */
#include "plugin/ImpulseLoader.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{

using namespace cvl;
using namespace cvl::plugin;
using namespace std::chrono_literals;
using Kind = ImpulseStatus::Kind;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 256;

/** A stereo response: a click at frame 0 and a short decaying tail, different per channel. */
juce::AudioBuffer<float> makeResponse(int frames)
{
    juce::AudioBuffer<float> buffer(2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, static_cast<float>(0.5 * std::exp(-8.0 * i / frames)
                                                      * std::sin(0.37 * (i + 1) * (c + 1))));
    // Frame 0 is overwritten after the loop, so the first left output of a unit click is a known
    // 0.6, which the test checks.
    buffer.setSample(0, 0, 0.6f);
    buffer.setSample(1, 0, 0.4f);
    return buffer;
}

void writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio)
{
    // Removes any earlier file so the new stream starts from an empty file.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    ASSERT_NE(stream, nullptr);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), kRate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
    ASSERT_NE(writer, nullptr);
    // The writer owns the stream once it exists, so ownership is given up only after that check;
    // if an assertion fails first, the unique_ptr still frees it.
    stream.release();
    // The writer is destroyed on return, which finishes the file before the loader reads it.
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples()));
}

/** The host's side of the wet source: blocks of a click followed by silence. */
class Player
{
public:
    explicit Player(ConvolutionWetSource& source) : wet(source) {}

    /** Plays `blocks` blocks, the first starting with a unit click; returns the left early+late
        output of all of them. */
    std::vector<double> clickResponse(int blocks)
    {
        std::vector<double> out;
        for (int b = 0; b < blocks; ++b)
        {
            std::fill(input.begin(), input.end(), 0.0);
            if (b == 0)
            {
                // input[0] and input[kBlock] are frame 0 of the left and right channels, so both
                // hear one click at the very start.
                input[0] = 1.0;
                input[kBlock] = 1.0;
            }
            process();
            // Left early plus left late is the whole left wet signal; 12 blocks are 3072 frames,
            // enough to hold the 2400-frame response.
            for (std::size_t i = 0; i < kBlock; ++i)
                out.push_back(output[i] + output[2 * kBlock + i]);
        }
        return out;
    }

    /** Plays silent blocks, e.g. to let a crossfade finish. */
    void idle(int blocks)
    {
        std::fill(input.begin(), input.end(), 0.0);
        for (int b = 0; b < blocks; ++b)
            process();
    }

    std::uint64_t allocations = 0;

private:
    void process()
    {
        // input holds left then right; output holds early left, early right, late left and late
        // right, each kBlock frames long.
        const double* in[2] = { input.data(), input.data() + kBlock };
        double* early[2] = { output.data(), output.data() + kBlock };
        double* late[2] = { output.data() + 2 * kBlock, output.data() + 3 * kBlock };
        // The counter spans only the process call, so allocations made by the test itself are not
        // counted.
        const test::AllocationCounter counter;
        wet.process(in, early, late, kBlock);
        allocations += counter.allocations() + counter.deallocations();
    }

    // Held by reference: the wet source must outlive the player.
    ConvolutionWetSource& wet;
    std::vector<double> input = std::vector<double>(2 * kBlock, 0.0);
    std::vector<double> output = std::vector<double>(4 * kBlock, 0.0);
};

double energy(const std::vector<double>& x)
{
    double sum = 0.0;
    for (const auto v : x)
        sum += v * v;
    return sum;
}

class ImpulseLoaderPlaybackThreaded : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    // A fresh name in the temp folder; SetUp turns it into a directory and TearDown removes it
    // with its contents.
    juce::File folder = juce::File::createTempFile("corvale-loader-test");
};

TEST_F(ImpulseLoaderPlaybackThreaded, ALoadedWavPlaysAFailedLoadKeepsItPlayingAndAClearSilencesIt)
{
    const auto response = makeResponse(2400);
    const auto wav = folder.getChildFile("Tiny Room.wav");
    writeWav(wav, response);
    const auto notAudio = folder.getChildFile("Notes.wav");
    ASSERT_TRUE(notAudio.replaceWithText("these are not samples"));

    ConvolutionWetSource wet;
    ImpulseLoader loader(wet, [](const juce::File& file) { return decodeImpulseFile(file); }, {});
    loader.setFormat(kRate, kBlock);
    loader.loadFile(wav);
    // The timeout only bounds how long a failing run hangs.
    ASSERT_TRUE(loader.waitUntilIdle(20000));
    ASSERT_EQ(loader.status().kind, Kind::loaded) << loader.status().message;
    EXPECT_EQ(loader.status().name, "Tiny Room");

    // The first block after preparing takes the pair at once: a click returns the response.
    ASSERT_EQ(test::AllocationCounter::missedKinds(), ""); // the player's zero comes from a working counter
    Player player(wet);
    const auto heard = player.clickResponse(12);
    double expected = 0.0;
    for (int i = 0; i < response.getNumSamples(); ++i)
        expected += static_cast<double>(response.getSample(0, i)) * response.getSample(0, i);
    // The whole left response fits in the 12 blocks, so the heard energy should match the
    // response's left energy within 2%.
    EXPECT_NEAR(energy(heard), expected, expected * 0.02);
    EXPECT_NEAR(heard[0], 0.6, 0.01);

    loader.loadFile(notAudio);
    ASSERT_TRUE(loader.waitUntilIdle(20000));
    EXPECT_EQ(loader.status().kind, Kind::rejected);
    EXPECT_EQ(loader.status().message, "Unsupported format: load a WAV or AIFF file");
    EXPECT_EQ(loader.status().subject, "Notes");
    // Twenty silent blocks (5120 frames, about 107 ms at 48 kHz) let anything the rejection
    // started run out before the click is played again.
    player.idle(20);
    EXPECT_NEAR(energy(player.clickResponse(12)), expected, expected * 0.02);

    loader.clear();
    ASSERT_TRUE(loader.waitUntilIdle(20000));
    player.idle(20); // the 50 ms fade to silence
    // Exact zero: after the fade, not even a rounding residue may remain.
    EXPECT_EQ(energy(player.clickResponse(12)), 0.0);
    // Covers every process call made above, including the rejection and the fade.
    EXPECT_EQ(player.allocations, 0u);
}

} // namespace
