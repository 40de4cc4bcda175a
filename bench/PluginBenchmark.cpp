// The plug-in as a host sees it, against the engine alone measured in the same run.
//
// Reports, for 48 kHz stereo in 512-sample blocks: the real-time factor (seconds of audio per
// CPU second, one thread) of the processor's processBlock and of the bare engine's process,
// at default settings and with an impulse response loaded and playing, and the processor's
// own overhead (parameter service, change test, bypass check) as a share of the engine's
// cost. Each case runs both block by block in turn and keeps each side's fastest of five
// runs, so that a busy machine slows both alike.

#include "plugin/ConvolutionWetSource.h"
#include "plugin/ImpulseFile.h"
#include "plugin/ImpulseLoader.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

namespace
{
using namespace cvl;

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<float> makeInput(std::size_t n, unsigned seed)
{
    std::vector<float> v(n);
    unsigned x = seed;
    for (auto& s : v)
    {
        x = x * 1664525u + 1013904223u;
        s = float(int(x >> 8) - (1 << 23)) / float(1 << 23) * 0.25f;
    }
    return v;
}

/** A 1.5 s stereo decaying-noise response, written once for both sides to load. */
juce::File writeImpulse()
{
    const auto file = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("cvl-bench-ir.wav");
    const int frames = int(kRate * 1.5);
    juce::AudioBuffer<float> ir(2, frames);
    unsigned x = 7;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
        {
            x = x * 1664525u + 1013904223u;
            ir.setSample(c, i, float(int(x >> 8) - (1 << 23)) / float(1 << 23) * 0.5f * std::exp(-5.0f * float(i) / float(frames)));
        }
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), kRate, 2, 24, {}, 0));
    writer->writeFromAudioSampleBuffer(ir, 0, frames);
    return file;
}

/** The engine alone, with its own wet source and loader for the impulse case. */
struct BareEngine
{
    dsp::AudioEngine engine;
    plugin::ConvolutionWetSource wetSource;
    plugin::ImpulseLoader loader { wetSource, [](const juce::File& file) { return plugin::decodeImpulseFile(file); }, {} };
    std::vector<float> left, right;

    BareEngine(bool impulse, const juce::File& ir)
    {
        engine.setImpulseSource(&wetSource);
        auto p = plugin::toEngine(plugin::defaultValues(), 0x4352564Cu);
        p.engineMode = impulse ? 1 : 0;
        engine.setTargetParameters(p);
        engine.prepare(dsp::ReverbProcessSpec { kRate, std::uint32_t(kBlock), 2, 2 });
        loader.setFormat(kRate, kBlock);
        loader.setSettings(plugin::impulseSettings(plugin::defaultValues()));
        if (impulse)
            loader.loadFile(ir);
        loader.waitUntilIdle(20000);
        left.resize(kBlock);
        right.resize(kBlock);
    }

    void process(const float* inL, const float* inR)
    {
        std::copy_n(inL, kBlock, left.data());
        std::copy_n(inR, kBlock, right.data());
        float* io[2] = { left.data(), right.data() };
        engine.process(io, 2, io, 2, kBlock);
    }
};

struct Processor
{
    plugin::PluginProcessor processor;
    juce::AudioBuffer<float> buffer { 2, kBlock };
    juce::MidiBuffer midi;

    Processor(bool impulse, const juce::File& ir)
    {
        processor.setRateAndBufferSizeDetails(kRate, kBlock);
        processor.prepareToPlay(kRate, kBlock);
        if (impulse)
        {
            auto* mode = processor.getParameters().getParameter("engine.mode");
            mode->setValueNotifyingHost(1.0f);
            processor.loadImpulseFile(ir);
        }
        processor.getLoader().waitUntilIdle(20000);
    }

    void process(const float* inL, const float* inR)
    {
        buffer.copyFrom(0, 0, inL, kBlock);
        buffer.copyFrom(1, 0, inR, kBlock);
        processor.processBlock(buffer, midi);
    }
};

struct Result
{
    double engineFactor = 0.0;
    double processorFactor = 0.0;
};

Result measure(bool impulse, const juce::File& ir, double seconds)
{
    BareEngine bare(impulse, ir);
    Processor host(impulse, ir);
    // Let the processor's first blocks hand the engine its target and settle both sides.
    const auto inL = makeInput(kBlock * 64, 1), inR = makeInput(kBlock * 64, 2);
    const std::size_t blocksPerRun = std::size_t(seconds / 5.0 * kRate / kBlock);
    std::size_t cursor = 0;
    // Block by block in turn, so that both sides see the same machine load and cache pressure.
    auto run = [&](double& engineTime, double& processorTime) {
        engineTime = processorTime = 0.0;
        for (std::size_t b = 0; b < blocksPerRun; ++b)
        {
            const double t0 = cpuSeconds();
            bare.process(inL.data() + cursor, inR.data() + cursor);
            const double t1 = cpuSeconds();
            host.process(inL.data() + cursor, inR.data() + cursor);
            const double t2 = cpuSeconds();
            engineTime += t1 - t0;
            processorTime += t2 - t1;
            cursor = (cursor + kBlock) % inL.size();
        }
    };
    double bestEngine = 1e9, bestProcessor = 1e9, e = 0.0, h = 0.0;
    run(e, h);
    for (int round = 0; round < 5; ++round)
    {
        run(e, h);
        bestEngine = std::min(bestEngine, e);
        bestProcessor = std::min(bestProcessor, h);
    }
    const double audio = double(blocksPerRun * kBlock) / kRate;
    return { audio / bestEngine, audio / bestProcessor };
}
} // namespace

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto ir = writeImpulse();

    std::printf("48 kHz stereo, %d-sample blocks, %.0f s of audio per side and case (best of 5 runs)\n\n", kBlock,
                seconds);
    std::printf("%-28s %14s %14s %12s\n", "case", "engine x rt", "plug-in x rt", "overhead");
    bool ok = true;
    for (const bool impulse : { false, true })
    {
        const auto r = measure(impulse, ir, seconds);
        // Overhead: the processor's extra CPU time per second of audio over the engine's.
        const double overhead = (1.0 / r.processorFactor - 1.0 / r.engineFactor) / (1.0 / r.engineFactor);
        std::printf("%-28s %14.1f %14.1f %11.2f%%\n",
                    impulse ? "impulse response (1.5 s)" : "default settings (Studio)", r.engineFactor,
                    r.processorFactor, 100.0 * overhead);
        ok = ok && overhead < 0.05;
    }
    std::printf("\nsummary: the processor's own cost %s under 5%% of the engine's\n", ok ? "stays" : "is NOT");
    ir.deleteFile();
    return 0;
}
