// Engine throughput against a plain reference measured in the same run.
//
// Reports, for 48 kHz stereo in 512-sample blocks at default settings: the real-time factor
// (seconds of audio per CPU second, one thread) of each quality, the worst block time as a
// share of the block's duration while the decay time is automated continuously, and the same
// figures for juce::Reverb as a ratio.

#include "dsp/AudioEngine.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{
using cvl::dsp::AudioEngine;
using cvl::dsp::QualityMode;
using cvl::dsp::ReverbParameters;
using cvl::dsp::ReverbProcessSpec;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 512;
constexpr double kBlockSeconds = double(kBlock) / kRate;

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Figures
{
    double realtimeFactor = 0.0; ///< seconds of audio per CPU second
    double worstBlockShare = 0.0; ///< worst block time / block duration, while automating
};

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

template <typename ProcessBlock, typename Automate>
Figures measure(double seconds, ProcessBlock&& processBlock, Automate&& automate)
{
    const std::size_t blocks = std::size_t(seconds / kBlockSeconds);
    Figures f;

    // Warm up (caches, first tail build-up).
    for (std::size_t b = 0; b < 200; ++b)
        processBlock();

    const double start = cpuSeconds();
    for (std::size_t b = 0; b < blocks; ++b)
        processBlock();
    const double cpu = cpuSeconds() - start;
    f.realtimeFactor = double(blocks) * kBlockSeconds / cpu;

    // Worst block while the decay time moves at every block. Each block is timed in this
    // thread's CPU time, so that the scheduler handing the core to another process does not
    // count as the engine's cost.
    double worst = 0.0;
    for (std::size_t b = 0; b < blocks / 4; ++b)
    {
        automate(b);
        const double t0 = cpuSeconds();
        processBlock();
        worst = std::max(worst, cpuSeconds() - t0);
    }
    f.worstBlockShare = worst / kBlockSeconds;
    return f;
}

Figures measureEngine(QualityMode quality, double seconds)
{
    AudioEngine engine;
    ReverbParameters p;
    p.quality = quality;
    engine.setTargetParameters(p);
    engine.prepare(ReverbProcessSpec { kRate, std::uint32_t(kBlock), 2, 2 });

    auto left = makeInput(kBlock * 64, 1), right = makeInput(kBlock * 64, 2);
    std::vector<float> outL(kBlock), outR(kBlock);
    std::size_t cursor = 0;
    auto processBlock = [&] {
        const float* in[2] = { left.data() + cursor, right.data() + cursor };
        float* out[2] = { outL.data(), outR.data() };
        engine.process(in, 2, out, 2, kBlock);
        cursor = (cursor + kBlock) % left.size();
    };
    auto automate = [&](std::size_t b) {
        // A slow sweep between 0.5 s and 8 s: every block retargets the decay ramp.
        p.rt60Seconds = 0.5 * std::pow(16.0, 0.5 + 0.5 * std::sin(double(b) * 0.01));
        engine.setTargetParameters(p);
    };
    return measure(seconds, processBlock, automate);
}

Figures measureJuceReverb(double seconds)
{
    juce::Reverb reverb;
    reverb.setSampleRate(kRate);
    juce::Reverb::Parameters params;
    params.wetLevel = 0.12f;
    params.dryLevel = 1.0f;
    reverb.setParameters(params);

    auto left = makeInput(kBlock * 64, 1), right = makeInput(kBlock * 64, 2);
    std::vector<float> l(kBlock), r(kBlock);
    std::size_t cursor = 0;
    auto processBlock = [&] {
        std::copy_n(left.data() + cursor, kBlock, l.data());
        std::copy_n(right.data() + cursor, kBlock, r.data());
        reverb.processStereo(l.data(), r.data(), int(kBlock));
        cursor = (cursor + kBlock) % left.size();
    };
    auto automate = [&](std::size_t b) {
        params.roomSize = float(0.5 + 0.5 * std::sin(double(b) * 0.01));
        reverb.setParameters(params);
    };
    return measure(seconds, processBlock, automate);
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const Figures reference = measureJuceReverb(seconds);
    struct Row
    {
        const char* name;
        QualityMode quality;
        double target;
    };
    const Row rows[] = { { "Eco", QualityMode::eco, 150.0 }, { "Studio", QualityMode::studio, 100.0 },
                         { "Ultra", QualityMode::ultra, 60.0 } };

    std::printf("48 kHz stereo, %zu-sample blocks, default settings, %.0f s of audio per run\n\n", kBlock, seconds);
    std::printf("%-14s %14s %14s %18s %10s\n", "engine", "x real time", "vs juce::Reverb", "worst block share", "target");
    std::printf("%-14s %14.1f %14.3f %17.2f%% %10s\n", "juce::Reverb", reference.realtimeFactor, 1.0,
                100.0 * reference.worstBlockShare, "-");

    bool ok = true;
    double studioRatio = 0.0, worstShare = 0.0;
    for (const auto& row : rows)
    {
        const Figures f = measureEngine(row.quality, seconds);
        const double ratio = f.realtimeFactor / reference.realtimeFactor;
        std::printf("%-14s %14.1f %14.3f %17.2f%% %9.0fx\n", row.name, f.realtimeFactor, ratio,
                    100.0 * f.worstBlockShare, row.target);
        ok = ok && f.realtimeFactor >= row.target && f.worstBlockShare <= 0.25;
        if (row.quality == QualityMode::studio)
        {
            studioRatio = ratio;
            ok = ok && ratio >= 0.3;
        }
        worstShare = std::max(worstShare, f.worstBlockShare);
    }
    std::printf("\nsummary: Studio at %.3f of juce::Reverb's real-time factor, worst automated block %.2f%% "
                "of its duration: %s\n",
                studioRatio, 100.0 * worstShare, ok ? "targets met" : "targets NOT met");
    return 0;
}
