#include "dsp/DiffusionNetwork.h"

#include "dsp/DoubleLanes.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"
#include "dsp/Vectorise.h"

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

using lanes::Double4;

CVL_VECTORISED void replaceNonFinite(double* signal, std::uint64_t count) noexcept
{
    for (std::uint64_t k = 0; k < count; ++k)
        signal[k] = std::isfinite(signal[k]) ? signal[k] : 0.0;
}

/** One allpass stage over a run of samples, in place on `signal`: v = x + g d; the memory
    takes v; y = d - g v, with d the sample `delay` behind. `read` and `write` point at the run's
    read and write positions in the stage's buffer. The run is no longer than the delay, so no
    read needs a value written within the run; and each group of four loads before it stores,
    so a write that lands on a position read later in the run (the buffer may be shorter than
    delay + run) cannot reach that read early. The coefficient is gains[k] when `gains` is
    given, else `steady`. */
CVL_LANES_INLINE void allpassRun(double* signal, const double* read, double* write, const double* gains,
                                 double steady, std::uint64_t count) noexcept
{
    std::uint64_t k = 0;
    if (gains == nullptr)
    {
        const Double4 g = lanes::broadcast(steady);
        for (; k + 4 <= count; k += 4)
        {
            const Double4 d = lanes::load(read + k);
            const Double4 v = lanes::load(signal + k) + g * d;
            lanes::store(write + k, v);
            lanes::store(signal + k, d - g * v);
        }
    }
    else
    {
        for (; k + 4 <= count; k += 4)
        {
            const Double4 g = lanes::load(gains + k);
            const Double4 d = lanes::load(read + k);
            const Double4 v = lanes::load(signal + k) + g * d;
            lanes::store(write + k, v);
            lanes::store(signal + k, d - g * v);
        }
    }
    for (; k < count; ++k)
    {
        const double g = gains != nullptr ? gains[k] : steady;
        const double d = read[k];
        const double v = signal[k] + g * d;
        write[k] = v;
        signal[k] = d - g * v;
    }
}

/** One stage over a stretch of `count` samples starting at sample counter `start`, in runs that
    wrap neither the read nor the write position of the buffer (of a power-of-two `size`) and
    are no longer than the delay. Every stage runs over the whole stretch in turn: each sees the
    output of the previous one in time order, as sample-by-sample processing gives it. */
CVL_VECTORISED void allpassStage(double* signal, double* buffer, std::uint64_t size, std::uint64_t delay,
                                 std::uint64_t start, std::uint64_t count, const double* gains, double steady) noexcept
{
    const std::uint64_t mask = size - 1;
    for (std::uint64_t k = 0; k < count;)
    {
        const std::uint64_t now = start + k;
        const std::uint64_t readAt = (now - delay) & mask;
        const std::uint64_t writeAt = now & mask;
        const std::uint64_t run = std::min({ count - k, delay, size - readAt, size - writeAt });
        allpassRun(signal + k, buffer + readAt, buffer + writeAt, gains != nullptr ? gains + k : nullptr, steady, run);
        k += run;
    }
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
    const std::uint64_t base = writeIndex;
    double g = gain;
    std::uint64_t remaining = rampRemaining;

    // While the coefficient glides, its value for each sample is worked out once per stretch
    // of the ramp and shared by every line and stage.
    double gains[rampStretch];
    for (std::uint64_t from = 0; from < rampSamples; from += rampStretch)
    {
        const std::uint64_t count = std::min<std::uint64_t>(rampStretch, rampSamples - from);
        for (std::uint64_t k = 0; k < count; ++k)
        {
            --remaining;
            g = remaining > 0 ? g + gainStep : targetGain;
            gains[k] = g;
        }
        for (std::uint64_t l = 0; l < lineCount; ++l)
            diffuseLine(l, lines[l] + from, base + from, count, gains, 0.0);
    }

    // The rest of the block has a steady coefficient.
    if (rampSamples < samples)
        for (std::uint64_t l = 0; l < lineCount; ++l)
            diffuseLine(l, lines[l] + rampSamples, base + rampSamples, samples - rampSamples, nullptr, g);

    gain = g;
    rampRemaining -= rampSamples;
    writeIndex += samples;
}

void DiffusionNetwork::diffuseLine(std::uint64_t l, double* signal, std::uint64_t start, std::uint64_t count,
                                   const double* gains, double steadyGain) noexcept
{
    replaceNonFinite(signal, count);
    for (std::uint64_t s = 0; s < stages; ++s)
        allpassStage(signal, buffers[l][s].data(), buffers[l][s].size(), delays[l][s], start, count, gains, steadyGain);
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
