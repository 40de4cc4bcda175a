// corvale-render: renders the algorithmic engine offline, with no host and no window.
//
// Feeds a unit impulse (or a short noise burst) through the engine at the given settings,
// prints the level, the tail-length estimate and the decay time measured from the render,
// and optionally writes the stereo result as a 32-bit float WAV file for listening.
//
//   corvale-render [--seed N] [--quality eco|studio|ultra] [--rt60 S] [--size X]
//                  [--rate HZ] [--block N] [--seconds S] [--burst] [--out FILE.wav]

#include "dsp/AudioEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace cvl::dsp;

// Emits the low `bytes` bytes of v least significant first, as the RIFF header expects; for
// example 16 with bytes=4 becomes 10 00 00 00.
void writeLE(std::ofstream& f, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        f.put(char((v >> (8 * i)) & 0xFF));
}

// Builds a 44-byte header followed by interleaved float frames; the frame count comes from left
// alone, so right must be at least as long.
bool writeWav(const std::string& path, const std::vector<float>& left, const std::vector<float>& right, double rate)
{
    std::ofstream f(path, std::ios::binary);
    if (! f)
        return false;
    const std::uint32_t frames = std::uint32_t(left.size());
    const std::uint32_t dataBytes = frames * 2 * 4;
    f.write("RIFF", 4);
    // The RIFF chunk size counts everything after this field: the remaining 36 header bytes plus
    // the sample data.
    writeLE(f, 36 + dataBytes, 4);
    f.write("WAVEfmt ", 8);
    writeLE(f, 16, 4);
    writeLE(f, 3, 2); // IEEE float
    // Two channels, and the byte rate below is rate × 2 channels × 4 bytes.
    writeLE(f, 2, 2);
    writeLE(f, std::uint32_t(rate), 4);
    writeLE(f, std::uint32_t(rate) * 8, 4);
    // Block align is one stereo frame of two 4-byte floats.
    writeLE(f, 8, 2);
    writeLE(f, 32, 2);
    f.write("data", 4);
    writeLE(f, dataBytes, 4);
    // Each frame writes the left sample and then the right one.
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        f.write(reinterpret_cast<const char*>(&left[i]), 4);
        f.write(reinterpret_cast<const char*>(&right[i]), 4);
    }
    // The stream's state reports whether any write or the open failed.
    return bool(f);
}

/** Broadband decay time from Schroeder backward integration, fitted between -5 and -35 dB. */
double measuredRt60(const std::vector<float>& l, const std::vector<float>& r, double rate)
{
    // energy[i] ends up as the summed stereo energy from sample i to the end, so energy[0] is the
    // total and the curve never rises.
    std::vector<double> energy(l.size());
    double sum = 0.0;
    for (std::size_t i = l.size(); i-- > 0;)
    {
        sum += double(l[i]) * l[i] + double(r[i]) * r[i];
        energy[i] = sum;
    }
    // A silent render has no decay to fit and reports 0.
    if (sum <= 0.0)
        return 0.0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < energy.size(); ++i)
    {
        // Levels are relative to the total energy; trailing zeros give minus infinity and fall
        // outside the window, and because the curve is monotonic the kept samples form one
        // contiguous run.
        const double db = 10.0 * std::log10(energy[i] / energy[0]);
        if (db > -5.0 || db < -35.0)
            continue;
        const double t = double(i) / rate;
        sx += t;
        sy += db;
        sxx += t * t;
        sxy += t * db;
        ++n;
    }
    if (n < 2)
        return 0.0;
    // Least-squares slope in dB per second; for example -30 dB/s extrapolates to 60 / 30 = 2 s.
    const double slope = (double(n) * sxy - sx * sy) / (double(n) * sxx - sx * sx);
    return slope < 0.0 ? -60.0 / slope : 0.0;
}
} // namespace

int main(int argc, char** argv)
{
    ReverbParameters p;
    p.wet = 1.0;
    double rate = 48000.0, seconds = 0.0;
    std::uint32_t block = 512;
    bool burst = false;
    std::string outPath;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Consumes the following argument as this option's value, exiting with status 2 when none
        // is left.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seed")
            p.seed = std::uint32_t(std::strtoul(next(), nullptr, 10));
        else if (a == "--quality")
        {
            const std::string q = next();
            // Any word other than eco or ultra falls back to studio.
            p.quality = q == "eco" ? QualityMode::eco : q == "ultra" ? QualityMode::ultra : QualityMode::studio;
        }
        else if (a == "--rt60")
            p.rt60Seconds = std::atof(next());
        else if (a == "--size")
            p.size = std::atof(next());
        else if (a == "--rate")
            rate = std::atof(next());
        else if (a == "--block")
            block = std::uint32_t(std::strtoul(next(), nullptr, 10));
        else if (a == "--seconds")
            seconds = std::atof(next());
        else if (a == "--burst")
            burst = true;
        else if (a == "--out")
            outPath = next();
        else
        {
            // An unrecognised option prints usage and exits with status 2.
            std::fprintf(stderr, "usage: corvale-render [--seed N] [--quality eco|studio|ultra] [--rt60 S] "
                                 "[--size X] [--rate HZ] [--block N] [--seconds S] [--burst] [--out FILE.wav]\n");
            return 2;
        }
    }

    AudioEngine engine;
    // Parameters are handed over before prepare so the prepared engine sees them.
    engine.setTargetParameters(p);
    try
    {
        engine.prepare(ReverbProcessSpec { rate, block, 2, 2 });
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "cannot prepare the engine: %s\n", e.what());
        return 1;
    }

    const double tail = AudioEngine::tailSeconds(p);
    // With no --seconds, the render runs half a second past the engine's tail estimate.
    if (seconds <= 0.0)
        seconds = tail + 0.5;
    // Truncates toward zero; 2.5 s at 48000 Hz gives 120000 frames.
    const std::size_t frames = std::size_t(seconds * rate);
    std::vector<float> inL(frames, 0.0f), inR(frames, 0.0f), outL(frames), outR(frames);
    if (burst)
    {
        std::uint32_t x = 1;
        // The burst lasts at most 50 ms, which is 2400 frames at 48 kHz, and is capped by the
        // render length.
        for (std::size_t i = 0; i < std::min<std::size_t>(frames, std::size_t(0.05 * rate)); ++i)
        {
            // A 32-bit linear congruential generator with a fixed start, so every burst is
            // identical.
            x = x * 1664525u + 1013904223u;
            // The top 24 bits, recentred to [-2^23, 2^23), scale to [-1, 1) and are then halved.
            inL[i] = inR[i] = float(int(x >> 8) - (1 << 23)) / float(1 << 23) * 0.5f;
        }
    }
    else
    {
        inL[0] = inR[0] = 1.0f;
    }

    for (std::size_t pos = 0; pos < frames; pos += block)
    {
        // The last block may be shorter; 120000 frames in blocks of 512 leave 192 frames at the
        // end.
        const std::size_t n = std::min<std::size_t>(block, frames - pos);
        const float* in[2] = { inL.data() + pos, inR.data() + pos };
        float* out[2] = { outL.data() + pos, outR.data() + pos };
        engine.process(in, 2, out, 2, n);
    }

    float peak = 0.0f;
    for (std::size_t i = 0; i < frames; ++i)
        peak = std::max({ peak, std::fabs(outL[i]), std::fabs(outR[i]) });

    std::printf("seed %u, quality %d, %.0f Hz, blocks of %u, %.2f s rendered\n", p.seed, int(p.quality), rate, block,
                seconds);
    std::printf("peak %.2f dBFS, tail estimate %.3f s, measured decay (T30 x2) %.3f s for a designed %.3f s\n",
                20.0 * std::log10(std::max(peak, 1e-12f)), tail, measuredRt60(outL, outR, rate), p.rt60Seconds);

    // The WAV file is written only with --out, and a failed write exits with status 1.
    if (! outPath.empty())
    {
        if (! writeWav(outPath, outL, outR, rate))
        {
            std::fprintf(stderr, "cannot write %s\n", outPath.c_str());
            return 1;
        }
        std::printf("wrote %s\n", outPath.c_str());
    }
    return 0;
}
