// Impulse-load latency against the bare decode of the same file, measured in the same run.
//
// For a 5 s stereo 48 kHz WAV: the wall time from `loadFile` until the loader has published
// the new status, and until the audio thread's wet source has swapped the new pair in (its
// `activeSeconds` turns to the new response's length inside a processed block). The audio
// thread is simulated on this thread: 512-sample blocks at 48 kHz, paced in real time, as a
// host would call them. The reference is `decodeImpulseFile` of the same file (read, validate,
// hash), the part of a load that no loader can avoid. Medians over several runs.

#include "plugin/ConvolutionWetSource.h"
#include "plugin/ImpulseFile.h"
#include "plugin/ImpulseLoader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace cvl;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 512;
constexpr int kRuns = 7;

/** Writes a decaying stereo noise response of `seconds` as 24-bit WAV. */
bool writeResponse(const juce::File& file, double seconds)
{
    const auto frames = static_cast<int>(std::llround(seconds * kRate));
    juce::AudioBuffer<float> buffer(2, frames);
    juce::Random random(7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, static_cast<float>((random.nextDouble() * 2.0 - 1.0) * 0.7
                                                      * std::exp(-6.9 * i / frames)));

    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), kRate, 2, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer(buffer, 0, frames);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/** Plays blocks of silence-with-a-click through `wet` in real time. */
class FakeAudioThread
{
public:
    explicit FakeAudioThread(plugin::ConvolutionWetSource& source) : wet(source), buffer(6 * kBlock, 0.0)
    {
        buffer[0] = 1.0;
        next = Clock::now();
    }

    void block()
    {
        const double* in[2] = { buffer.data(), buffer.data() + kBlock };
        double* early[2] = { buffer.data() + 2 * kBlock, buffer.data() + 3 * kBlock };
        double* late[2] = { buffer.data() + 4 * kBlock, buffer.data() + 5 * kBlock };
        wet.process(in, early, late, kBlock);
        next += std::chrono::microseconds(static_cast<long>(1e6 * kBlock / kRate));
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + std::chrono::milliseconds(50))
            next = Clock::now(); // fell behind: do not try to catch up in a burst
    }

private:
    plugin::ConvolutionWetSource& wet;
    std::vector<double> buffer;
    Clock::time_point next;
};

/** Plays blocks until the wet source plays a pair of `seconds`; false after 30 s. */
bool playUntil(FakeAudioThread& audio, plugin::ConvolutionWetSource& wet, double seconds,
               const plugin::ImpulseLoader* loader = nullptr, std::int32_t version = 0,
               double* publishedMs = nullptr, Clock::time_point start = {})
{
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (std::abs(wet.activeSeconds.load() - seconds) > 1e-9)
    {
        if (Clock::now() > limit)
            return false;
        audio.block();
        if (publishedMs != nullptr && *publishedMs < 0.0 && loader->version.load() > version + 1)
            *publishedMs = msSince(start);
    }
    if (publishedMs != nullptr && *publishedMs < 0.0)
        *publishedMs = msSince(start);
    return true;
}

} // namespace

int main()
{
    const auto dir = juce::File::createTempFile("corvale-loader-bench");
    dir.createDirectory();
    const auto big = dir.getChildFile("Five seconds.wav");
    const auto small = dir.getChildFile("One second.wav");
    if (! writeResponse(big, 5.0) || ! writeResponse(small, 1.0))
    {
        std::fprintf(stderr, "could not write the test responses in %s\n", dir.getFullPathName().toRawUTF8());
        return 1;
    }

    // Reference: the bare decode of the same file (after one warm-up read into the page cache).
    (void) plugin::decodeImpulseFile(big);
    std::vector<double> decodeMs;
    for (int run = 0; run < kRuns; ++run)
    {
        const auto start = Clock::now();
        const auto result = plugin::decodeImpulseFile(big);
        decodeMs.push_back(msSince(start));
        if (result.error != plugin::ImpulseFileError::none)
        {
            std::fprintf(stderr, "decode failed: %s\n", plugin::describe(result.error, result.detail).toRawUTF8());
            return 1;
        }
    }

    // Where a load spends its time: each stage the loader runs after the decode, alone.
    const auto decoded = plugin::decodeImpulseFile(big);
    std::vector<double> encodeMs, checkMs, prepareMs, buildMs;
    for (int run = 0; run < kRuns; ++run)
    {
        auto start = Clock::now();
        const auto copy = plugin::encodeEmbedded(decoded.audio);
        encodeMs.push_back(msSince(start));
        if (copy.has_value())
        {
            start = Clock::now();
            (void) plugin::decodeEmbedded(*copy);
            checkMs.push_back(msSince(start));
        }
        start = Clock::now();
        const auto prepared = dsp::prepareImpulse(decoded.audio, {});
        prepareMs.push_back(msSince(start));
        start = Clock::now();
        (void) plugin::ConvolutionWetSource::build(prepared, kRate, kBlock);
        buildMs.push_back(msSince(start));
    }

    plugin::ConvolutionWetSource wet;
    std::vector<double> publishMs, swapMs;
    {
        plugin::ImpulseLoader loader(
            wet, [](const juce::File& file) { return plugin::decodeImpulseFile(file); }, {});
        loader.setFormat(kRate, kBlock);
        FakeAudioThread audio(wet);

        for (int run = 0; run < kRuns; ++run)
        {
            // Start each run from the short response playing, so the swap is visible.
            loader.loadFile(small);
            if (! playUntil(audio, wet, 1.0) || ! loader.waitUntilIdle(30000))
            {
                std::fprintf(stderr, "the 1 s response never played\n");
                return 1;
            }

            const auto version = loader.version.load();
            const auto start = Clock::now();
            loader.loadFile(big);
            double published = -1.0;
            if (! playUntil(audio, wet, 5.0, &loader, version, &published, start))
            {
                std::fprintf(stderr, "the 5 s response never played\n");
                return 1;
            }
            swapMs.push_back(msSince(start));
            publishMs.push_back(published);
        }
    }
    dir.deleteRecursively();

    const double decode = median(decodeMs);
    const double publish = median(publishMs);
    const double swap = median(swapMs);
    std::printf("Impulse load latency, 5 s stereo 48 kHz 24-bit WAV, 512-sample blocks paced in real time,\n"
                "median of %d runs\n\n", kRuns);
    std::printf("%-44s %10s %12s\n", "", "ms", "x decode");
    std::printf("%-44s %10.1f %12.2f\n", "reference: decodeImpulseFile (read+hash)", decode, 1.0);
    std::printf("%-44s %10.1f %12.2f\n", "request -> status published", publish, publish / decode);
    std::printf("%-44s %10.1f %12.2f\n", "request -> new pair swapped in on audio", swap, swap / decode);
    std::printf("\nstages alone (the build includes freeing the pair):\n");
    std::printf("%-44s %10.1f %12.2f\n", "  session copy: encodeEmbedded", median(encodeMs), median(encodeMs) / decode);
    if (! checkMs.empty())
        std::printf("%-44s %10.1f %12.2f\n", "  session copy check: decodeEmbedded", median(checkMs), median(checkMs) / decode);
    std::printf("%-44s %10.1f %12.2f\n", "  dsp::prepareImpulse", median(prepareMs), median(prepareMs) / decode);
    std::printf("%-44s %10.1f %12.2f\n", "  ConvolutionWetSource::build", median(buildMs), median(buildMs) / decode);
    return 0;
}
