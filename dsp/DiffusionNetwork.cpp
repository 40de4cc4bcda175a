#include "dsp/DiffusionNetwork.h"

#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
bool isPrime(std::uint64_t value) noexcept
{
    if (value < 2)
        return false;
    for (std::uint64_t d = 2; d * d <= value; ++d)
        if (value % d == 0)
            return false;
    return true;
}

/** Whether `value` is any entry of the table; entries not chosen yet are 0. */
bool alreadyUsed(const DiffusionNetwork::DelayTable& table, std::uint64_t value) noexcept
{
    for (const auto& line : table)
        for (const std::uint64_t delay : line)
            if (delay == value)
                return true;
    return false;
}

/** The least power of two that holds `delay` + 1 samples. */
std::uint64_t bufferSizeFor(std::uint64_t delay) noexcept
{
    std::uint64_t size = 1;
    while (size < delay + 1)
        size <<= 1;
    return size;
}

/** Whether the rate can be designed for. A non-finite rate has no delays in samples. */
bool usableRate(double sampleRate) noexcept
{
    return sampleRate > 0.0 && std::isfinite(sampleRate);
}

} // namespace

DiffusionNetwork::DelayTable DiffusionNetwork::designDelays(std::uint64_t lines, std::uint32_t seed,
                                                            double sampleRate)
{
    DelayTable table {};
    if (lines == 0 || lines > maxLines || ! usableRate(sampleRate))
        return table;

    // The acceptable span is 1 ms to 10 ms, and a stage never delays by less than 2 samples.
    const auto lo = static_cast<std::uint64_t>(std::ceil(0.001 * sampleRate));
    const auto hi = static_cast<std::uint64_t>(std::floor(0.01 * sampleRate));
    const std::uint64_t lowest = std::max<std::uint64_t>(2, lo);

    const SeededRandom random { lines + (static_cast<std::uint64_t>(seed) << 16) + 0xD100u };
    const std::uint64_t slots = stages * lines;

    for (std::uint64_t i = 0; i < stages; ++i)
    {
        for (std::uint64_t j = 0; j < lines; ++j)
        {
            const double u = random.jitter(i * lines + j + 1);

            // Slots 0 .. 4n-1 run in bands over the stages (stage 0 lowest), and odd stages walk
            // the lines backwards, so each line takes one delay from every band. The slot's
            // target sits on a logarithmic scale from 1 ms to 10 ms, jittered within its slot.
            const std::uint64_t slot = (i % 2 == 0) ? i * lines + j : i * lines + (lines - 1 - j);
            const double exponent = (static_cast<double>(slot) + 0.5 + 0.4 * u) / static_cast<double>(slots);
            const double target = std::round(std::pow(10.0, exponent) * 0.001 * sampleRate);

            // Nearest free prime to the target within the span, trying 0, +1, -1, +2, -2, ...
            const auto accepts = [&](std::int64_t candidate) {
                return candidate >= static_cast<std::int64_t>(lowest)
                    && candidate <= static_cast<std::int64_t>(hi)
                    && isPrime(static_cast<std::uint64_t>(candidate))
                    && ! alreadyUsed(table, static_cast<std::uint64_t>(candidate));
            };
            std::uint64_t chosen = 0;
            if (hi >= lo)
            {
                const auto start = static_cast<std::int64_t>(
                    std::min(std::max(target, static_cast<double>(lo)), static_cast<double>(hi)));
                const auto span = static_cast<std::int64_t>(hi - lo);
                for (std::int64_t offset = 0; offset <= span; ++offset)
                {
                    if (accepts(start + offset))
                    {
                        chosen = static_cast<std::uint64_t>(start + offset);
                        break;
                    }
                    if (offset > 0 && accepts(start - offset))
                    {
                        chosen = static_cast<std::uint64_t>(start - offset);
                        break;
                    }
                }
            }

            // The span has no free prime left: take the next free prime beyond it.
            if (chosen == 0)
            {
                chosen = std::max<std::uint64_t>(1, hi) + 1;
                while (! isPrime(chosen) || alreadyUsed(table, chosen))
                    ++chosen;
            }

            table[j][i] = chosen;
        }
    }
    return table;
}

void DiffusionNetwork::prepare(double sampleRate, std::uint64_t lines, std::uint32_t seed)
{
    if (lines == 0 || lines > maxLines)
        throw std::invalid_argument("diffusion line count must be 1 to 16");
    if (! usableRate(sampleRate))
        throw std::invalid_argument("diffusion sample rate must be positive");

    const DelayTable designed = designDelays(lines, seed, sampleRate);

    // Allocate every new buffer before touching the network, so a failed allocation leaves
    // it as it was.
    std::array<std::array<std::vector<double>, stages>, maxLines> sized {};
    for (std::uint64_t l = 0; l < lines; ++l)
        for (std::uint64_t s = 0; s < stages; ++s)
            sized[l][s].assign(bufferSizeFor(designed[l][s]), 0.0);

    lineCount = lines;
    delays = designed;
    for (std::uint64_t l = 0; l < maxLines; ++l)
    {
        for (std::uint64_t s = 0; s < stages; ++s)
        {
            buffers[l][s].swap(sized[l][s]);
            masks[l][s] = buffers[l][s].empty() ? 0 : buffers[l][s].size() - 1;
        }
    }
    writeIndex = 0;
}

void DiffusionNetwork::setDiffusion(double amount, std::uint64_t rampSamples) noexcept
{
    const double a = std::isfinite(amount) ? std::clamp(amount, 0.0, 1.0) : 0.0;
    diffusion = a;
    const double g = 0.65 * a;

    if (g == targetGain && rampRemaining > 0)
        return;

    targetGain = g;
    if (rampSamples == 0 || g == gain)
    {
        gain = g;
        rampRemaining = 0;
        return;
    }

    // Restart from the coefficient in use, also when another ramp is interrupted.
    gainStep = (g - gain) / static_cast<double>(rampSamples);
    rampRemaining = rampSamples;
}

void DiffusionNetwork::process(double* const* lines, std::uint64_t samples) noexcept
{
    if (lineCount == 0)
    {
        writeIndex += samples;
        return;
    }

    ScopedFlushDenormals flushDenormals;

    // Every line runs the same coefficient ramp from the same starting state, so all lines
    // see the same coefficient at the same sample; the state after the block is kept once.
    const std::uint64_t rampSamples = std::min(rampRemaining, samples);
    const std::uint64_t rampStart = rampRemaining;
    const double gainStart = gain;
    const double step = gainStep;
    const double target = targetGain;
    const std::uint64_t base = writeIndex;
    double gainAfter = gainStart;

    for (std::uint64_t l = 0; l < lineCount; ++l)
    {
        double* const signal = lines[l];
        double* const memory[stages] = { buffers[l][0].data(), buffers[l][1].data(),
                                         buffers[l][2].data(), buffers[l][3].data() };
        const std::uint64_t mask[stages] = { masks[l][0], masks[l][1], masks[l][2], masks[l][3] };
        const std::uint64_t delay[stages] = { delays[l][0], delays[l][1], delays[l][2], delays[l][3] };

        // Each stage is the allpass H(z) = (z^-D - g) / (1 - g z^-D), kept as one memory v:
        // v[n] = x[n] + g v[n-D], y[n] = v[n-D] - g v[n].

        // While the coefficient glides, all four stages run sample by sample.
        double g = gainStart;
        std::uint64_t remaining = rampStart;
        for (std::uint64_t k = 0; k < rampSamples; ++k)
        {
            --remaining;
            g = remaining > 0 ? g + step : target;
            double x = signal[k];
            if (! std::isfinite(x))
                x = 0.0;
            const std::uint64_t now = base + k;
            for (std::uint64_t s = 0; s < stages; ++s)
            {
                const double d = memory[s][(now - delay[s]) & mask[s]];
                const double v = x + g * d;
                memory[s][now & mask[s]] = v;
                x = d - g * v;
            }
            signal[k] = x;
        }
        gainAfter = g;

        // With a steady coefficient each stage runs over the rest of the block in turn: the
        // same arithmetic per sample, but without a dependency chain through all four stages.
        for (std::uint64_t k = rampSamples; k < samples; ++k)
            if (! std::isfinite(signal[k]))
                signal[k] = 0.0;
        for (std::uint64_t s = 0; s < stages; ++s)
        {
            double* const b = memory[s];
            const std::uint64_t m = mask[s];
            const std::uint64_t d = delay[s];
            for (std::uint64_t k = rampSamples; k < samples; ++k)
            {
                const std::uint64_t now = base + k;
                const double delayed = b[(now - d) & m];
                const double v = signal[k] + g * delayed;
                b[now & m] = v;
                signal[k] = delayed - g * v;
            }
        }
    }

    gain = gainAfter;
    rampRemaining -= rampSamples;
    writeIndex += samples;
}

void DiffusionNetwork::reset() noexcept
{
    gain = targetGain;
    rampRemaining = 0;
    for (auto& line : buffers)
        for (auto& buffer : line)
            std::fill(buffer.begin(), buffer.end(), 0.0);
    writeIndex = 0;
}

std::uint64_t DiffusionNetwork::delayMemoryBytes() const noexcept
{
    std::uint64_t bytes = 0;
    for (const auto& line : buffers)
        for (const auto& buffer : line)
            bytes += sizeof(double) * buffer.size();
    return bytes;
}

} // namespace cvl::dsp
