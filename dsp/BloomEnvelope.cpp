#include "dsp/BloomEnvelope.h"

#include "dsp/Crossfade.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace cvl::dsp
{

namespace
{
BloomSettings clamped(const BloomSettings& s) noexcept
{
    BloomSettings c;
    c.shape = std::isfinite(s.shape) ? std::clamp(s.shape, 0.0, 1.0) : 0.0;
    c.timeMs = std::isfinite(s.timeMs) ? std::clamp(s.timeMs, 0.0, 500.0) : 0.0;
    return c;
}

double finiteOrZero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

/** out[k] = sum over l of M(k, l) y[l] for a matrix stored column by column, each sum taken
    from 0 in ascending l; the n sums advance together, one column at a time. The unroll hints
    keep the compiler from unrolling the columns completely and then vectorising across them
    (pairs of columns shuffled together), which costs three times the instructions. */
template <std::size_t N>
void mixColumns(const double* columns, const double* y, double* out, std::size_t count) noexcept
{
    const std::size_t n = N != 0 ? N : count;
    double sums[16];
    for (std::size_t k = 0; k < n; ++k)
        sums[k] = 0.0;
#pragma GCC unroll 1
    for (std::size_t l = 0; l < n; ++l)
    {
        const double yl = y[l];
        const double* column = columns + l * n;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < n; ++k)
            sums[k] += column[k] * yl;
    }
    for (std::size_t k = 0; k < n; ++k)
        out[k] = sums[k];
}

/** Numbers the design's draws consecutively, 1, 2, 3, ... */
class DrawSequence
{
public:
    explicit DrawSequence(std::uint64_t state) noexcept : random { state } {}
    std::uint64_t choose(std::uint64_t m) noexcept { return random.choose(++taken, m); }
    double jitter() noexcept { return random.jitter(++taken); }

private:
    SeededRandom random;
    std::uint64_t taken = 0;
};

struct ReferencePair
{
    std::size_t a, b;
    double sign;
};

/** Places the lines of one later stage and returns the pair that starts it.

    Balance weight of a line: for every reference pair, +sign is shared among the lines whose
    matrix rows give the pair's two columns equal signs and -sign among the others. The stage
    starts with the pair (x, y), split by the key pair's columns, whose weights cancel best;
    the other lines are then ordered over the remaining slots so that the zeroth and first
    moments of their weights against the onset quantiles (for contours -4, 0 and +4) cancel
    as nearly as a seeded search finds. */
std::pair<std::size_t, std::size_t> designStage(const FeedbackMatrix& m, std::size_t n,
                                                const ReferencePair* references, std::size_t referenceCount,
                                                std::size_t keyA, std::size_t keyB, DrawSequence& draws,
                                                std::array<double, 16>& positions)
{
    const auto c = [&](std::size_t row, std::size_t column) { return m.coefficient(row, column); };

    double beta[16] {};
    for (std::size_t r = 0; r < referenceCount; ++r)
    {
        const auto& ref = references[r];
        std::size_t plus[16], minus[16];
        std::size_t plusCount = 0, minusCount = 0;
        for (std::size_t j = 0; j < n; ++j)
        {
            const double product = c(j, ref.a) * c(j, ref.b);
            if (product > 0.0)
                plus[plusCount++] = j;
            else if (product < 0.0)
                minus[minusCount++] = j;
        }
        if (plusCount > 0)
            for (std::size_t i = 0; i < plusCount; ++i)
                beta[plus[i]] += ref.sign / static_cast<double>(plusCount);
        if (minusCount > 0)
            for (std::size_t i = 0; i < minusCount; ++i)
                beta[minus[i]] -= ref.sign / static_cast<double>(minusCount);
    }

    // The pair that starts this stage: one line from each side of the key pair's split.
    std::size_t xs[16], ys[16];
    std::size_t xCount = 0, yCount = 0;
    for (std::size_t j = 0; j < n; ++j)
    {
        const double product = c(j, keyA) * c(j, keyB);
        if (product > 0.0)
            xs[xCount++] = j;
        else if (product < 0.0)
            ys[yCount++] = j;
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < xCount; ++i)
        for (std::size_t k = 0; k < yCount; ++k)
            best = std::min(best, std::fabs(beta[xs[i]] + beta[ys[k]]));
    std::pair<std::size_t, std::size_t> candidates[256];
    std::size_t candidateCount = 0;
    for (std::size_t i = 0; i < xCount; ++i)
        for (std::size_t k = 0; k < yCount; ++k)
            if (std::fabs(beta[xs[i]] + beta[ys[k]]) <= best + 1e-12)
                candidates[candidateCount++] = { xs[i], ys[k] };
    if (candidateCount == 0) // only for a matrix that is not Hadamard
        return { 0, 0 };
    const auto chosen = candidates[draws.choose(candidateCount)];
    positions[chosen.first] = 0.0;
    positions[chosen.second] = 0.0;

    // The other lines and the slots they are spread over.
    std::size_t others[16];
    std::size_t slotCount = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (j != chosen.first && j != chosen.second)
            others[slotCount++] = j;
    double slots[16];
    for (std::size_t k = 0; k < slotCount; ++k)
        slots[k] = (static_cast<double>(k) + 2.5 + 0.4 * draws.jitter()) / static_cast<double>(n);
    const double contours[3] = { 4.0, 0.0, -4.0 };
    double q[3][16];
    for (int e = 0; e < 3; ++e)
        for (std::size_t k = 0; k < slotCount; ++k)
            q[e][k] = BloomEnvelope::contourQuantile(slots[k], contours[e]);

    double weight[16];
    for (std::size_t k = 0; k < slotCount; ++k)
        weight[k] = beta[others[k]];

    // Cost of an order: for each contour, the zeroth (B) and first (A) moment of the balance
    // weights over the slots' onset times, squared and summed.
    const auto cost = [&](const std::size_t* order) {
        double terms[3];
        for (int e = 0; e < 3; ++e)
        {
            double A = 0.0, B = 0.0;
            for (std::size_t k = 0; k < slotCount; ++k)
            {
                const double bq = weight[order[k]] * q[e][k];
                B += bq;
                A += bq * q[e][k];
            }
            terms[e] = A * A + B * B;
        }
        return terms[0] + (terms[1] + terms[2]);
    };

    // 256 seeded restarts, each a shuffle improved by pairwise swaps until no swap helps.
    std::size_t bestOrder[16] {};
    double bestCost = 0.0;
    for (int restart = 0; restart < 256; ++restart)
    {
        std::size_t order[16];
        for (std::size_t k = 0; k < slotCount; ++k)
            order[k] = k;
        for (std::size_t i = slotCount - 1; i >= 1; --i)
            std::swap(order[i], order[draws.choose(i + 1)]);

        double current = cost(order);
        for (bool improved = true; improved;)
        {
            improved = false;
            for (std::size_t i = 0; i < slotCount; ++i)
                for (std::size_t j = i + 1; j < slotCount; ++j)
                {
                    std::swap(order[i], order[j]);
                    const double swapped = cost(order);
                    if (swapped < current)
                    {
                        current = swapped;
                        improved = true;
                    }
                    else
                    {
                        std::swap(order[i], order[j]);
                    }
                }
        }
        if (restart == 0 || current < bestCost)
        {
            bestCost = current;
            std::copy(order, order + slotCount, bestOrder);
        }
    }
    for (std::size_t k = 0; k < slotCount; ++k)
        positions[others[bestOrder[k]]] = slots[k];
    return chosen;
}
} // namespace

double BloomEnvelope::contourQuantile(double q, double k) noexcept
{
    // Inverse of the cumulative distribution (e^(k x) - 1) / (e^k - 1) of the density on [0, 1].
    if (std::fabs(k) < 1e-9)
        return q;
    const double x = std::log1p(std::expm1(k) * q) / k;
    // Below about k = -37, e^k - 1 rounds to -1 and q = 1 would give log(0) / k = +inf; the
    // top of the distribution is 1 whatever k is.
    return std::isinf(x) ? 1.0 : x;
}

double BloomEnvelope::contourCentroid(double k) noexcept
{
    // Mean of the density: 1 / (1 - e^-k) - 1 / k, with its series 0.5 + k / 12 near 0.
    if (std::fabs(k) < 1e-6)
        return 0.5 + k / 12.0;
    return -1.0 / std::expm1(-k) - 1.0 / k;
}

double BloomEnvelope::meanQuantile(double k) const noexcept
{
    const std::size_t n = lineCount;
    if (n == 0)
        return 0.0;
    // contourQuantile with e^k - 1 computed once: the same value for every position.
    const bool linear = std::fabs(k) < 1e-9;
    const double scale = linear ? 0.0 : std::expm1(k);
    double sum = 0.0;
    for (std::size_t stage = 0; stage < 3; ++stage)
        for (std::size_t j = 0; j < n; ++j)
        {
            const double q = positions[stage][j];
            const double x = linear ? q : std::log1p(scale * q) / k;
            sum += std::isinf(x) ? 1.0 : x;
        }
    return sum / static_cast<double>(3 * n);
}

void BloomEnvelope::solveExponent() noexcept
{
    // Bisection for the contour whose mean onset over all positions is 0.7 x shape: the mean
    // quantile grows with the exponent, so a larger shape moves the onsets later.
    exponent = -1e6;
    if (shape > 0.0)
    {
        const double target = 0.7 * shape;
        double lo = -1e6;
        double hi = 60.0;
        for (int i = 0; i < 100; ++i)
        {
            const double mid = (lo + hi) * 0.5;
            if (target > meanQuantile(mid))
                lo = mid;
            else
                hi = mid;
        }
        exponent = (lo + hi) * 0.5;
    }
}

void BloomEnvelope::updateDelays() noexcept
{
    // Each of the three stages spreads its lines over a third of the bloom time.
    const double T = timeMs * 0.001 * sampleRate / 3.0;
    const double limit = std::min(std::floor(T), static_cast<double>(maxDelay));
    const std::size_t n = lineCount;
    bool anyDelay = false;
    for (std::size_t stage = 0; stage < 3; ++stage)
        for (std::size_t j = 0; j < 16; ++j)
        {
            std::uint64_t d = 0;
            if (j < n && shape > 0.0)
            {
                const double samples = static_cast<double>(std::llround(contourQuantile(positions[stage][j], exponent) * T));
                d = static_cast<std::uint64_t>(std::max(0.0, std::min(samples, limit)));
            }
            delays[stage][j] = d;
            anyDelay = anyDelay || d != 0;
        }
    allZero = ! anyDelay;
}

void BloomEnvelope::prepare(double newSampleRate, const FDNReverb& network, std::uint32_t seed)
{
    // An infinite rate would size infinite buffers; it is no more usable than a negative one.
    if (! (newSampleRate > 0.0) || ! std::isfinite(newSampleRate))
        throw std::invalid_argument("bloom sample rate must be positive");
    const std::size_t n = network.lineCount;
    // Only 8, 12 or 16 lines come from a prepared network (and only they have a Hadamard mix).
    if (n != 8 && n != 12 && n != 16)
        throw std::invalid_argument("bloom needs a prepared network");

    std::size_t agreeing[16], opposing[16];
    std::size_t agreeCount = 0, opposeCount = 0;
    for (std::size_t j = 0; j < n; ++j)
    {
        const double product = network.inputL[j] * network.inputR[j];
        if (product > 0.0)
            agreeing[agreeCount++] = j;
        else if (product < 0.0)
            opposing[opposeCount++] = j;
    }
    if (agreeCount != n / 2 || opposeCount != n / 2)
        throw std::invalid_argument("bloom needs injection weights that agree on half of the lines");

    lineCount = n;
    sampleRate = newSampleRate;
    weightsL.fill(0.0);
    weightsR.fill(0.0);
    for (std::size_t j = 0; j < n; ++j)
    {
        weightsL[j] = network.inputL[j];
        weightsR[j] = network.inputR[j];
    }

    // Two Hadamard mixes between the stages multiply by C twice; the output mix (C C)^T undoes
    // that product, so the bloom shapes when lines start without changing their balance.
    matrix.configure(MatrixKind::hadamard, n);
    outputMix.fill(0.0);
    mixByColumn.fill(0.0);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l)
        {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                sum += matrix.coefficient(l, i) * matrix.coefficient(i, k);
            outputMix[k * n + l] = sum;
            mixByColumn[l * n + k] = sum;
        }

    for (auto& stage : positions)
        stage.fill(0.0);
    // A constant of its own keeps these draws apart from the other designs of the same seed.
    DrawSequence draws { (static_cast<std::uint64_t>(seed) << 16) | n | 0xB100u };

    // Stage 0: shuffle the pairing of agreeing and opposing lines of equal rank; pair 0 starts
    // at once, the others spread over equal bands of [0, 1), jittered by up to 0.4 of a band.
    const std::size_t pairs = n / 2;
    std::size_t perm[8];
    for (std::size_t i = 0; i < pairs; ++i)
        perm[i] = i;
    for (std::size_t i = pairs - 1; i >= 1; --i)
        std::swap(perm[i], perm[draws.choose(i + 1)]);
    ReferencePair stagePairs[8];
    for (std::size_t k = 0; k < pairs; ++k)
    {
        const std::size_t a = agreeing[perm[k]];
        const std::size_t b = opposing[perm[k]];
        stagePairs[k] = { a, b, weightsL[a] * weightsL[b] > 0.0 ? 1.0 : -1.0 };
    }
    for (std::size_t k = 1; k < pairs; ++k)
    {
        const double position = (static_cast<double>(k) + 0.5 + 0.4 * draws.jitter()) / static_cast<double>(pairs);
        positions[0][stagePairs[k].a] = position;
        positions[0][stagePairs[k].b] = position;
    }

    // Stages 1 and 2: balanced against all stage-0 pairs, then against stage 1's first pair.
    const auto first = designStage(matrix, n, stagePairs, pairs, stagePairs[0].a, stagePairs[0].b, draws, positions[1]);
    const ReferencePair stageOnePair { first.first, first.second, 1.0 };
    designStage(matrix, n, &stageOnePair, 1, first.first, first.second, draws, positions[2]);

    maxDelay = static_cast<std::uint64_t>(std::floor(sampleRate * 0.5 / 3.0));
    std::uint64_t size = 1;
    while (size < maxDelay + 1)
        size <<= 1;
    for (auto& stage : buffers)
        for (std::size_t j = 0; j < 16; ++j)
        {
            if (j < n)
                stage[j].assign(size, 0.0);
            else
                std::vector<double>().swap(stage[j]);
        }
    mask = size - 1;
    writeIndex = 0;
    pending = false;
    crossfadeLength = 0;

    adopt(BloomSettings { shape, timeMs });
}

void BloomEnvelope::adopt(const BloomSettings& settings) noexcept
{
    const auto c = clamped(settings);
    shape = c.shape;
    timeMs = c.timeMs;
    solveExponent();
    updateDelays();
}

void BloomEnvelope::apply(const BloomSettings& settings) noexcept
{
    adopt(settings);
}

void BloomEnvelope::setSettings(const BloomSettings& settings, std::size_t crossfadeSamples) noexcept
{
    if (crossfadeSamples > 0 && lineCount > 0)
    {
        const auto c = clamped(settings);
        if (c.shape == shape && c.timeMs == timeMs)
        {
            pending = false;
            return;
        }
        // At most one change waits; a newer one replaces it and a running crossfade goes on.
        pending = true;
        pendingSettings = c;
        pendingLength = crossfadeSamples;
        return;
    }
    pending = false;
    crossfadeLength = 0;
    adopt(settings);
}

std::size_t BloomEnvelope::startCrossfade() noexcept
{
    if (! pending)
        return 0;
    previousDelays = delays;
    adopt(pendingSettings);
    pending = false;
    if (delays == previousDelays)
        return 0;
    crossfadeLength = pendingLength;
    crossfadePosition = 0;
    return crossfadeLength;
}

void BloomEnvelope::reset() noexcept
{
    if (pending)
        adopt(pendingSettings);
    pending = false;
    crossfadeLength = 0;
    for (auto& stage : buffers)
        for (auto& buffer : stage)
            std::fill(buffer.begin(), buffer.end(), 0.0);
    writeIndex = 0;
}

template <std::size_t N>
void BloomEnvelope::run(const double* const* in, double* const* lineOut, std::size_t count) noexcept
{
    const std::size_t n = N != 0 ? N : static_cast<std::size_t>(lineCount);
    for (std::size_t i = 0; i < count; ++i)
    {
        if (pending && crossfadeLength == 0)
            startCrossfade();

        const double left = finiteOrZero(in[0][i]);
        const double right = finiteOrZero(in[1][i]);
        double injection[16];
        for (std::size_t j = 0; j < n; ++j)
            injection[j] = weightsL[j] * left + weightsR[j] * right;

        // Raised-cosine crossfade from the previous taps to the new ones.
        const bool crossfading = crossfadeLength > 0;
        double g = 1.0;
        if (crossfading)
        {
            ++crossfadePosition;
            g = raisedCosineWeight(crossfadePosition, crossfadeLength);
            if (crossfadePosition >= crossfadeLength)
                crossfadeLength = 0;
        }

        const std::uint64_t w = writeIndex;
        double x[16], y[16];
        std::copy(injection, injection + n, x);
        for (std::size_t stage = 0; stage < 3; ++stage)
        {
            // Write first, then read: a delay of 0 returns the sample just written.
            for (std::size_t j = 0; j < n; ++j)
            {
                double* buffer = buffers[stage][j].data();
                const std::uint64_t d = delays[stage][j];
                buffer[w & mask] = x[j];
                y[j] = buffer[(w - d) & mask];
                const std::uint64_t previous = previousDelays[stage][j];
                if (crossfading && previous != d)
                    y[j] = g * y[j] + (1.0 - g) * buffer[(w - previous) & mask];
            }
            if (stage < 2)
                matrix.apply(y, x);
        }

        double out[16];
        mixColumns<N>(mixByColumn.data(), y, out, n);
        ++writeIndex;

        // With every delay at 0 the stages only add rounding; pass the bare injection instead.
        const bool bypass = allZero && ! crossfading;
        for (std::size_t k = 0; k < n; ++k)
            lineOut[k][i] = bypass ? injection[k] : out[k];
    }
}

void BloomEnvelope::process(const double* const* in, double* const* lineOut, std::size_t count) noexcept
{
    if (lineCount == 0)
        return;
    const ScopedFlushDenormals noDenormals;
    switch (lineCount)
    {
        case 8: run<8>(in, lineOut, count); break;
        case 12: run<12>(in, lineOut, count); break;
        case 16: run<16>(in, lineOut, count); break;
        default: run<0>(in, lineOut, count); break;
    }
}

std::size_t BloomEnvelope::delayMemoryBytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto& stage : buffers)
        for (const auto& buffer : stage)
            bytes += buffer.size() * sizeof(double);
    return bytes;
}

} // namespace cvl::dsp
