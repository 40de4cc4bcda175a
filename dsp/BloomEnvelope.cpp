#include "dsp/BloomEnvelope.h"

#include "dsp/Crossfade.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"
#include "dsp/Vectorise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

/** Longest run of samples processed at once; the scratch holds one run per line. */
constexpr std::size_t kBlock = 128;

/** Scratch runs: fade weight, its complement, the faded-out taps, then one per line. */
constexpr std::size_t kScratchRuns = 3;

/** Inputs above 2^997 (about 1.3e300) could overflow the stages, which grow a sample by at
    most a few thousand times; such runs, and everything they can still reach, take the
    per-sample path, which reproduces overflow exactly as well. Compared by bit pattern. */
constexpr std::int64_t kHugeBits = std::int64_t { 1023 + 997 } << 52;
constexpr std::int64_t kInfinityBits = std::int64_t { 0x7FF } << 52;

// Quadratic character modulo 11: the sign pattern of the order-12 Paley matrix.
constexpr int kCharacter11[11] = { 0, 1, -1, 1, 1, 1, -1, -1, -1, 1, -1 };

/** Sign of entry (row, column) of the order-12 Hadamard matrix: a row of ones, then rows of
    -1 followed by the Jacobsthal matrix plus the identity. */
constexpr bool paleyNegative(std::size_t row, std::size_t column) noexcept
{
    if (row == 0)
        return false;
    if (column == 0)
        return true;
    return kCharacter11[(column + 11 - row) % 11] < 0;
}

/** 1/sqrt(12) rounded to double: the magnitude of every entry of the order-12 matrix. */
constexpr double kPaleyScale = 0x1.279a74590331dp-2;

constexpr double paleyEntry(std::size_t row, std::size_t column) noexcept
{
    return paleyNegative(row, column) ? -kPaleyScale : kPaleyScale;
}

struct Mix12
{
    double entry[12][12];
};

/** The 12-line output mix (C C)^T, rounded exactly as prepare computes it. Its entries take
    only a few magnitudes, so a block kernel with them built in shares most products. */
constexpr Mix12 designOutputMix12() noexcept
{
    Mix12 m {};
    for (std::size_t k = 0; k < 12; ++k)
        for (std::size_t l = 0; l < 12; ++l)
        {
            double sum = 0.0;
            for (std::size_t i = 0; i < 12; ++i)
                sum += paleyEntry(l, i) * paleyEntry(i, k);
            m.entry[k][l] = sum;
        }
    return m;
}

constexpr Mix12 kOutputMix12 = designOutputMix12();

template <std::size_t Row, std::size_t Column>
constexpr bool kPaleyNegative = paleyNegative(Row, Column);

template <std::size_t Row, std::size_t Column>
constexpr double kMix12 = kOutputMix12.entry[Row][Column];

// The kernels below run over time: each loop iteration is one sample of every line, written
// with exactly the operations, in exactly the order, of processing that sample alone, and
// the compiler turns the iterations into vector lanes. Runs of different lines never
// overlap, which the ivdep hints state.

/** x, or +0 when x is not finite, selected by its bits so that the loop vectorises; sets
    `huge` when |x| exceeds kHugeBits. */
[[gnu::always_inline]] inline double finiteOrZeroMarking(double x, std::int64_t& huge) noexcept
{
    std::int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::int64_t magnitude = bits & std::numeric_limits<std::int64_t>::max();
    const bool finite = magnitude < kInfinityBits;
    huge |= (finite && magnitude > kHugeBits) ? 1 : 0;
    const std::int64_t kept = finite ? bits : 0;
    double v;
    std::memcpy(&v, &kept, sizeof v);
    return v;
}

/** x[j][t] = weightsL[j] left[t] + weightsR[j] right[t], non-finite inputs taken as 0; true
    when an input is huge. */
template <std::size_t N>
CVL_VECTORISED bool inject(const double* left, const double* right, const double* weightsL, const double* weightsR,
                           double* const* x, std::size_t count) noexcept
{
    double* out[N];
    double wl[N], wr[N];
    for (std::size_t j = 0; j < N; ++j)
    {
        out[j] = x[j];
        wl[j] = weightsL[j];
        wr[j] = weightsR[j];
    }
    std::int64_t huge = 0;
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
    {
        const double l = finiteOrZeroMarking(left[t], huge);
        const double r = finiteOrZeroMarking(right[t], huge);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j)
            out[j][t] = wl[j] * l + wr[j] * r;
    }
    return huge != 0;
}

/** Raised-cosine mix of a line's new and old taps: fade[t] now[t] + keep[t] before[t], where
    keep = 1 - fade. `out` may be `now`. */
CVL_VECTORISED void fadeTaps(const double* now, const double* before, const double* fade, const double* keep,
                             double* out, std::size_t count) noexcept
{
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
        out[t] = fade[t] * now[t] + keep[t] * before[t];
}

template <std::size_t N, std::size_t H>
[[gnu::always_inline]] inline void butterflies(double* v) noexcept
{
    if constexpr (H < N)
    {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < N; i += 2 * H)
#pragma GCC unroll 16
            for (std::size_t j = i; j < i + H; ++j)
            {
                const double a = v[j];
                const double b = v[j + H];
                v[j] = a + b;
                v[j + H] = a - b;
            }
        butterflies<N, 2 * H>(v);
    }
}

/** Sylvester Hadamard mix of a power-of-two order: the fast Walsh-Hadamard transform
    (butterfly layers at distance 1, 2, 4, ...) scaled by 1/sqrt(N). */
template <std::size_t N>
CVL_VECTORISED void walshHadamard(const double* const* y, double* const* x, std::size_t count) noexcept
{
    const double* in[N];
    double* out[N];
    for (std::size_t j = 0; j < N; ++j)
    {
        in[j] = y[j];
        out[j] = x[j];
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(N));
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
    {
        double v[N];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j)
            v[j] = in[j][t];
        butterflies<N, 1>(v);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < N; ++j)
            out[j][t] = v[j] * scale;
    }
}

/** Row K of the order-12 mix, summed from 0 in column order. Every entry is +-scale, and
    (-scale) y = -(scale y), so adding the entry's product is adding or subtracting p = scale y:
    one product per column instead of one per entry. */
template <std::size_t K, std::size_t... L>
[[gnu::always_inline]] inline double paleyRow(const double* p, std::index_sequence<L...>) noexcept
{
    double sum = 0.0;
    ((sum = kPaleyNegative<K, L> ? sum - p[L] : sum + p[L]), ...);
    return sum;
}

template <std::size_t... K>
[[gnu::always_inline]] inline void paleyRows(const double* p, double* const* out, std::size_t t,
                                             std::index_sequence<K...>) noexcept
{
    ((out[K][t] = paleyRow<K>(p, std::make_index_sequence<12>())), ...);
}

/** The order-12 Hadamard mix. */
CVL_VECTORISED_WIDE void paley12(const double* const* y, double* const* x, std::size_t count) noexcept
{
    const double* in[12];
    double* out[12];
    for (std::size_t j = 0; j < 12; ++j)
    {
        in[j] = y[j];
        out[j] = x[j];
    }
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
    {
        double p[12];
#pragma GCC unroll 12
        for (std::size_t j = 0; j < 12; ++j)
            p[j] = kPaleyScale * in[j][t];
        paleyRows(p, out, t, std::make_index_sequence<12>());
    }
}

/** Row K of the 12-line output mix, summed from 0 in column order: a negative entry m adds
    -(|m| y), the same number as m y, so rows share the products of equal magnitudes. */
template <std::size_t K, std::size_t... L>
[[gnu::always_inline]] inline double outputRow12(const double* v, std::index_sequence<L...>) noexcept
{
    double sum = 0.0;
    ((sum = kMix12<K, L> < 0.0 ? sum - (-kMix12<K, L>) * v[L] : sum + kMix12<K, L> * v[L]), ...);
    return sum;
}

template <std::size_t... K>
[[gnu::always_inline]] inline void outputRows12(const double* v, double* const* out, std::size_t t,
                                                std::index_sequence<K...>) noexcept
{
    ((out[K][t] = outputRow12<K>(v, std::make_index_sequence<12>())), ...);
}

/** The 12-line output mix. */
CVL_VECTORISED_WIDE void mixOutput12(const double* const* y, double* const* x, std::size_t count) noexcept
{
    const double* in[12];
    double* out[12];
    for (std::size_t j = 0; j < 12; ++j)
    {
        in[j] = y[j];
        out[j] = x[j];
    }
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
    {
        double v[12];
#pragma GCC unroll 12
        for (std::size_t l = 0; l < 12; ++l)
            v[l] = in[l][t];
        outputRows12(v, out, t, std::make_index_sequence<12>());
    }
}

/** One row of a mix given by its non-zero entries (lines ascending): the sum from 0 without
    the zero terms. Exact while every tap is finite: a zero term adds a zero to a sum that
    started at +0 and so can never be -0, which leaves it unchanged; and 1 y is y. */
CVL_VECTORISED void mixRow(const double* const* y, std::size_t terms, const std::size_t* lines, const double* weights,
                           double* out, std::size_t count) noexcept
{
    if (terms == 0)
    {
        for (std::size_t t = 0; t < count; ++t)
            out[t] = 0.0;
        return;
    }
    const double* a = y[lines[0]];
    const double wa = weights[0];
    if (terms == 1)
    {
        if (wa == 1.0)
        {
#pragma GCC ivdep
            for (std::size_t t = 0; t < count; ++t)
                out[t] = 0.0 + a[t];
        }
        else
        {
#pragma GCC ivdep
            for (std::size_t t = 0; t < count; ++t)
                out[t] = 0.0 + wa * a[t];
        }
        return;
    }
    const double* b = y[lines[1]];
    const double wb = weights[1];
#pragma GCC ivdep
    for (std::size_t t = 0; t < count; ++t)
        out[t] = (0.0 + wa * a[t]) + wb * b[t];
    for (std::size_t k = 2; k < terms; ++k)
    {
        const double* c = y[lines[k]];
        const double wc = weights[k];
#pragma GCC ivdep
        for (std::size_t t = 0; t < count; ++t)
            out[t] = out[t] + wc * c[t];
    }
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
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l)
        {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                sum += matrix.coefficient(l, i) * matrix.coefficient(i, k);
            outputMix[k * n + l] = sum;
        }
    // For 8 and 16 lines C C is the identity up to rounding: most entries are exactly 0.
    mixRows = {};
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = 0; l < n; ++l)
            if (outputMix[k * n + l] != 0.0)
            {
                auto& row = mixRows[k];
                row.lines[row.count] = l;
                row.weights[row.count] = outputMix[k * n + l];
                ++row.count;
            }
    // The 12-line block kernels have the matrix and the output mix built in; they run only if
    // both are exactly what was configured (they always are), else every sample takes the
    // per-sample path.
    blockwise = true;
    if (n == 12)
        for (std::size_t i = 0; i < 12; ++i)
            for (std::size_t k = 0; k < 12; ++k)
                blockwise = blockwise && matrix.coefficient(i, k) == paleyEntry(i, k)
                            && outputMix[i * 12 + k] == kOutputMix12.entry[i][k];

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
    work.assign((kScratchRuns + n) * kBlock, 0.0);
    exactSamples = 0;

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
    exactSamples = 0;
}

std::uint64_t BloomEnvelope::longestTap() const noexcept
{
    std::uint64_t longest = 0;
    for (std::size_t stage = 0; stage < 3; ++stage)
        for (std::size_t j = 0; j < lineCount; ++j)
        {
            longest = std::max(longest, delays[stage][j]);
            if (crossfadeLength > 0)
                longest = std::max(longest, previousDelays[stage][j]);
        }
    return longest;
}

void BloomEnvelope::runSampleBySample(const double* const* in, double* const* lineOut, std::size_t offset,
                                      std::size_t count) noexcept
{
    const std::size_t n = lineCount;
    for (std::size_t i = offset; i < offset + count; ++i)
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
        ++writeIndex;

        // With every delay at 0 the stages only add rounding; pass the bare injection instead.
        const bool bypass = allZero && ! crossfading;
        for (std::size_t k = 0; k < n; ++k)
        {
            double sum = 0.0;
            for (std::size_t l = 0; l < n; ++l)
                sum += outputMix[k * n + l] * y[l];
            lineOut[k][i] = bypass ? injection[k] : sum;
        }
    }
}

template <std::size_t N>
void BloomEnvelope::runBlock(double* const* lineOut, std::size_t offset, std::size_t count,
                             bool crossfading) noexcept
{
    const std::uint64_t size = mask + 1;
    const std::uint64_t w = writeIndex & mask;
    const double* fade = work.data();
    const double* keep = fade + kBlock;
    double* oldTaps = work.data() + 2 * kBlock;
    double* lineScratch = work.data() + kScratchRuns * kBlock;

    // Every stage's run is written at w ... w + count - 1 (the caller keeps it from wrapping;
    // stage 0 already holds the injection) before the stage reads its taps, so a delay shorter
    // than the run reads samples of the run itself, as when each sample is written and read.
    double* stageIn[3][N];
    for (std::size_t stage = 0; stage < 3; ++stage)
        for (std::size_t j = 0; j < N; ++j)
            stageIn[stage][j] = buffers[stage][j].data() + w;

    // The run of a line's taps at delay d, in place in the ring unless it wraps.
    const auto taps = [&](const double* buffer, std::uint64_t d, double* spill) -> const double* {
        const std::uint64_t start = (writeIndex - d) & mask;
        if (start + count <= size)
            return buffer + start;
        const auto head = static_cast<std::size_t>(size - start);
        std::copy(buffer + start, buffer + size, spill);
        std::copy(buffer, buffer + (count - head), spill + head);
        return spill;
    };

    const bool bypass = allZero && ! crossfading;
    const double* y[N];
    for (std::size_t stage = 0; stage < 3; ++stage)
    {
        for (std::size_t j = 0; j < N; ++j)
        {
            const double* buffer = buffers[stage][j].data();
            double* spill = lineScratch + j * kBlock;
            const std::uint64_t d = delays[stage][j];
            y[j] = taps(buffer, d, spill);
            const std::uint64_t previous = previousDelays[stage][j];
            if (crossfading && previous != d)
            {
                fadeTaps(y[j], taps(buffer, previous, oldTaps), fade, keep, spill, count);
                y[j] = spill;
            }
        }
        if (stage < 2)
        {
            if constexpr (N == 12)
                paley12(y, stageIn[stage + 1], count);
            else
                walshHadamard<N>(y, stageIn[stage + 1], count);
        }
    }
    writeIndex += count;

    double* out[N];
    for (std::size_t k = 0; k < N; ++k)
        out[k] = lineOut[k] + offset;
    if (bypass)
    {
        // With every delay at 0 the stages only add rounding; pass the bare injection instead.
        for (std::size_t k = 0; k < N; ++k)
            std::copy(stageIn[0][k], stageIn[0][k] + count, out[k]);
    }
    else if constexpr (N == 12)
    {
        mixOutput12(y, out, count);
    }
    else
    {
        for (std::size_t k = 0; k < N; ++k)
            mixRow(y, mixRows[k].count, mixRows[k].lines.data(), mixRows[k].weights.data(), out[k], count);
    }
}

template <std::size_t N>
void BloomEnvelope::run(const double* const* in, double* const* lineOut, std::size_t count) noexcept
{
    const std::uint64_t size = mask + 1;
    double* fade = work.data();
    double* keep = fade + kBlock;
    std::uint64_t reach = longestTap();
    for (std::size_t i = 0; i < count;)
    {
        if (pending && crossfadeLength == 0)
        {
            startCrossfade();
            reach = longestTap();
        }
        const bool crossfading = crossfadeLength > 0;

        // A run ends where a crossfade ends (a waiting change starts on the next sample), where
        // its writes would wrap, and before its writes could overwrite an old sample that one of
        // its taps still has to read.
        std::uint64_t length = std::min<std::uint64_t>(count - i, kBlock);
        if (crossfading)
            length = std::min(length, crossfadeLength - crossfadePosition);
        length = std::min(length, size - (writeIndex & mask));
        length = std::min(length, size - reach);
        const auto run = static_cast<std::size_t>(length);

        // Inject first; a huge input sends this run, and the stages' whole memory after it,
        // the per-sample way, which writes the same injection again.
        bool exact = ! blockwise || exactSamples > 0;
        bool huge = false;
        if (! exact)
        {
            double* stageIn[N];
            for (std::size_t j = 0; j < N; ++j)
                stageIn[j] = buffers[0][j].data() + (writeIndex & mask);
            huge = inject<N>(in[0] + i, in[1] + i, weightsL.data(), weightsR.data(), stageIn, run);
        }
        else
        {
            std::int64_t marks = 0;
            for (std::size_t t = i; t < i + run; ++t)
            {
                finiteOrZeroMarking(in[0][t], marks);
                finiteOrZeroMarking(in[1][t], marks);
            }
            huge = marks != 0;
        }
        if (huge)
        {
            exact = true;
            exactSamples = std::max<std::uint64_t>(exactSamples, 3 * size + length);
        }

        if (exact)
        {
            runSampleBySample(in, lineOut, i, run);
            exactSamples -= std::min(exactSamples, length);
        }
        else
        {
            if (crossfading)
            {
                for (std::size_t t = 0; t < run; ++t)
                {
                    ++crossfadePosition;
                    fade[t] = raisedCosineWeight(crossfadePosition, crossfadeLength);
                    keep[t] = 1.0 - fade[t];
                }
                if (crossfadePosition >= crossfadeLength)
                    crossfadeLength = 0;
            }
            runBlock<N>(lineOut, i, run, crossfading);
        }
        i += run;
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
        default: runSampleBySample(in, lineOut, 0, count); break;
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
