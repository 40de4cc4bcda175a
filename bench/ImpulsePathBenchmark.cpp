// Throughput of the impulse path against one bare JUCE convolution measured in the same run.
//
// The path under test is the convolution wet source playing one pair (the early part and the
// late part of a prepared response, each in its own stereo engine), fed and read in double as
// the engine does. The reference is a single juce::dsp::Convolution with the same non-uniform
// partitioning (4096-sample head) convolving the whole response, in float. Responses are
// deterministic decaying noise (-60 dB at their end) of 2, 5 and 20 s, stereo, at 48 kHz.
//
// Reports the real-time factor (seconds of audio per CPU second, one thread) of both in
// 512-sample blocks, each the best of many short rounds taken in turn so that other load on
// the machine counts least, and their ratio (target: the path costs at most 1.15 times the
// reference). For scale it adds the real-time factor of one more engine convolving only the
// early part, which is what splitting the response into two engines costs. Then the worst
// block time as a share of the block's duration at 64- and 512-sample blocks with the 20 s
// response: JUCE computes the tail partitions inside the audio call once every 4096 samples,
// so for both paths the worst block is that spike.

#include "plugin/ConvolutionWetSource.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace
{
using cvl::dsp::ImpulseAudio;
using cvl::dsp::PreparedImpulse;
using cvl::plugin::ConvolutionWetSource;

constexpr double kRate = 48000.0;
constexpr int kHeadSamples = 4096;
constexpr std::size_t kInputBlocks = 64; // input cycled through, so it stays in cache the same way for both

double cpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<float> noise(std::size_t n, unsigned seed, double endGain)
{
    std::vector<float> v(n);
    unsigned x = seed;
    // Exponential decay reaching endGain at the last sample.
    const double step = std::pow(endGain, 1.0 / double(n > 1 ? n - 1 : 1));
    double gain = 1.0;
    for (auto& s : v)
    {
        x = x * 1664525u + 1013904223u;
        s = float(double(int(x >> 8) - (1 << 23)) / double(1 << 23) * gain);
        gain *= step;
    }
    return v;
}

ImpulseAudio makeResponse(double seconds)
{
    const auto frames = std::size_t(std::llround(seconds * kRate));
    ImpulseAudio audio;
    audio.sampleRate = kRate;
    audio.channels = { noise(frames, 11u, 0.001), noise(frames, 23u, 0.001) };
    return audio;
}

/** One of the two paths, processing the next block of the cycled input. */
struct Path
{
    virtual ~Path() = default;
    virtual void processBlock() = 0;
    /** Left output of the last block (early + late for the wet source). */
    virtual double leftOut(std::size_t i) const = 0;
};

class WetPath final : public Path
{
public:
    WetPath(const PreparedImpulse& prepared, std::size_t blockSize)
        : block(blockSize), inL(noiseDouble(blockSize * kInputBlocks, 1u)), inR(noiseDouble(blockSize * kInputBlocks, 2u)),
          earlyL(blockSize), earlyR(blockSize), lateL(blockSize), lateR(blockSize)
    {
        source.prepare(kRate, blockSize);
        auto pair = ConvolutionWetSource::build(prepared, kRate, blockSize);
        if (! source.offer(pair))
            std::abort();
    }

    void processBlock() override
    {
        const double* in[2] = { inL.data() + cursor, inR.data() + cursor };
        double* early[2] = { earlyL.data(), earlyR.data() };
        double* late[2] = { lateL.data(), lateR.data() };
        source.process(in, early, late, block);
        cursor = (cursor + block) % inL.size();
    }

    double leftOut(std::size_t i) const override { return earlyL[i] + lateL[i]; }

    static std::vector<double> noiseDouble(std::size_t n, unsigned seed)
    {
        const auto f = noise(n, seed, 1.0);
        return { f.begin(), f.end() };
    }

private:
    ConvolutionWetSource source;
    std::size_t block;
    std::vector<double> inL, inR, earlyL, earlyR, lateL, lateR;
    std::size_t cursor = 0;
};

class ReferencePath final : public Path
{
public:
    ReferencePath(const std::vector<float>& left, const std::vector<float>& right, std::size_t blockSize)
        : block(blockSize), convolution(juce::dsp::Convolution::NonUniform { kHeadSamples }),
          input(2, int(blockSize * kInputBlocks)), output(2, int(blockSize))
    {
        const auto frames = int(left.size());
        juce::AudioBuffer<float> response(2, frames);
        std::copy_n(left.data(), frames, response.getWritePointer(0));
        std::copy_n(right.data(), frames, response.getWritePointer(1));
        convolution.loadImpulseResponse(std::move(response), kRate, juce::dsp::Convolution::Stereo::yes,
                                        juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        convolution.prepare({ kRate, juce::uint32(blockSize), 2 });

        // The same input as the wet path, in float.
        for (int c = 0; c < 2; ++c)
        {
            const auto n = noise(blockSize * kInputBlocks, unsigned(c + 1), 1.0);
            std::copy(n.begin(), n.end(), input.getWritePointer(c));
        }
    }

    void processBlock() override
    {
        const auto in = juce::dsp::AudioBlock<const float>(juce::dsp::AudioBlock<float>(input).getSubBlock(cursor, block));
        auto out = juce::dsp::AudioBlock<float>(output);
        convolution.process(juce::dsp::ProcessContextNonReplacing<float>(in, out));
        cursor = (cursor + block) % std::size_t(input.getNumSamples());
    }

    double leftOut(std::size_t i) const override { return output.getSample(0, int(i)); }

private:
    std::size_t block;
    juce::dsp::Convolution convolution;
    juce::AudioBuffer<float> input, output;
    std::size_t cursor = 0;
};

/** CPU seconds for `blocks` blocks. */
double timeBlocks(Path& path, std::size_t blocks)
{
    const double start = cpuSeconds();
    for (std::size_t b = 0; b < blocks; ++b)
        path.processBlock();
    return cpuSeconds() - start;
}

/** Worst single block in CPU seconds over `blocks` blocks. */
double worstBlock(Path& path, std::size_t blocks)
{
    double worst = 0.0;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        const double t0 = cpuSeconds();
        path.processBlock();
        worst = std::max(worst, cpuSeconds() - t0);
    }
    return worst;
}

/** Runs both paths block by block from the start on the same input and returns the largest
    difference of the left outputs relative to the reference's peak: a check that both compute
    the same convolution. */
double deviation(Path& wet, Path& reference, std::size_t blockSize, std::size_t blocks)
{
    double worst = 0.0, peak = 0.0;
    for (std::size_t b = 0; b < blocks; ++b)
    {
        wet.processBlock();
        reference.processBlock();
        for (std::size_t i = 0; i < blockSize; ++i)
        {
            peak = std::max(peak, std::abs(reference.leftOut(i)));
            worst = std::max(worst, std::abs(wet.leftOut(i) - reference.leftOut(i)));
        }
    }
    return peak > 0.0 ? worst / peak : worst;
}
} // namespace

int main(int argc, char** argv)
{
    const double audioSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    constexpr int kRounds = 15;

    std::printf("impulse path (wet source, early + late engines) against one juce::dsp::Convolution of the whole\n"
                "response (NonUniform head %d), 48 kHz stereo, %.0f s of audio per round, best of %d rounds\n\n",
                kHeadSamples, audioSeconds, kRounds);
    std::printf("%-10s %8s %14s %14s %10s %12s %14s\n", "response", "block", "path x rt", "reference x rt", "ratio",
                "deviation", "early alone x rt");

    bool ok = true;
    for (const double responseSeconds : { 2.0, 5.0, 20.0 })
    {
        constexpr std::size_t kBlock = 512;
        const auto audio = makeResponse(responseSeconds);
        const auto prepared = cvl::dsp::prepareImpulse(audio, cvl::dsp::ImpulseSettings {});
        WetPath wet(prepared, kBlock);
        ReferencePath reference(audio.channels[0], audio.channels[1], kBlock);
        // What the split adds: one more engine, convolving the early part alone.
        ReferencePath earlyAlone(prepared.early[0], prepared.early[1], kBlock);

        // Both start from the same input, so the outputs must agree; this also warms up.
        const double dev = deviation(wet, reference, kBlock, std::size_t(2.0 * kRate / double(kBlock)) + 100);

        const auto blocks = std::size_t(audioSeconds * kRate / double(kBlock));
        double wetBest = 1e30, refBest = 1e30, earlyBest = 1e30;
        for (int round = 0; round < kRounds; ++round)
        {
            wetBest = std::min(wetBest, timeBlocks(wet, blocks));
            refBest = std::min(refBest, timeBlocks(reference, blocks));
            earlyBest = std::min(earlyBest, timeBlocks(earlyAlone, blocks));
        }
        const double seconds = double(blocks * kBlock) / kRate;
        const double ratio = wetBest / refBest;
        ok = ok && ratio <= 1.15;
        std::printf("%7.0f s %8zu %14.1f %14.1f %9.3fx %12.2e %14.1f\n", responseSeconds, kBlock, seconds / wetBest,
                    seconds / refBest, ratio, dev, seconds / earlyBest);
    }

    std::printf("\nworst block with the 20 s response (share of the block's duration; mean in brackets)\n");
    std::printf("%8s %22s %22s\n", "block", "path", "reference");
    const auto audio = makeResponse(20.0);
    const auto prepared = cvl::dsp::prepareImpulse(audio, cvl::dsp::ImpulseSettings {});
    for (const std::size_t blockSize : { std::size_t(64), std::size_t(512) })
    {
        WetPath wet(prepared, blockSize);
        ReferencePath reference(audio.channels[0], audio.channels[1], blockSize);
        const auto blocks = std::size_t(audioSeconds * kRate / double(blockSize));
        const double blockSeconds = double(blockSize) / kRate;
        timeBlocks(wet, 4096 / blockSize * 4);
        timeBlocks(reference, 4096 / blockSize * 4);
        double wetWorst = 0.0, refWorst = 0.0, wetTotal = 0.0, refTotal = 0.0;
        for (int round = 0; round < kRounds; ++round)
        {
            const double t0 = cpuSeconds();
            wetWorst = std::max(wetWorst, worstBlock(wet, blocks / kRounds));
            const double t1 = cpuSeconds();
            refWorst = std::max(refWorst, worstBlock(reference, blocks / kRounds));
            wetTotal += t1 - t0;
            refTotal += cpuSeconds() - t1;
        }
        const double measured = double(blocks / kRounds * kRounds);
        std::printf("%8zu %12.1f%% (%5.1f%%) %12.1f%% (%5.1f%%)\n", blockSize, 100.0 * wetWorst / blockSeconds,
                    100.0 * wetTotal / measured / blockSeconds, 100.0 * refWorst / blockSeconds,
                    100.0 * refTotal / measured / blockSeconds);
    }

    std::printf("\nsummary: %s (path within 1.15x of the reference for every response)\n",
                ok ? "target met" : "target NOT met");
    return 0;
}
