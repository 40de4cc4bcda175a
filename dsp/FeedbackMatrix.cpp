#include "dsp/FeedbackMatrix.h"

#include "dsp/DoubleLanes.h"
#include "dsp/Vectorise.h"

#include <cmath>
#include <utility>

namespace cvl::dsp
{

namespace
{
bool isPowerOfTwo(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

bool isHouseholder(MatrixKind kind) noexcept { return static_cast<std::uint32_t>(kind) == 0; }

int bitCount(std::size_t v) noexcept
{
    int count = 0;
    for (; v != 0; v &= v - 1)
        ++count;
    return count;
}

// Quadratic character modulo 11 for residues 0..9 (residue 10 is a non-residue): +1 for the
// squares 1, 3, 4, 5, 9, -1 for the rest, 0 for 0.
constexpr int quadraticCharacter[10] = { 0, 1, -1, 1, 1, 1, -1, -1, -1, 1 };

constexpr int chi11(int residue) noexcept { return residue == 10 ? -1 : quadraticCharacter[residue]; }

// Entry (r, c) of the order-12 Paley matrix before scaling, always +1 or -1: a row of ones,
// then rows -1 | Q + I with the Jacobsthal matrix Q[r][c] = chi(c - r), which is skew since
// 11 = 3 mod 4.
constexpr int paleySign(int r, int c) noexcept
{
    if (r == 0)
        return 1;
    if (c == 0)
        return -1;
    return chi11(((c - r) % 11 + 11) % 11) + (c == r ? 1 : 0);
}
} // namespace

const char* toString(MatrixKind kind) noexcept
{
    return isHouseholder(kind) ? "householder" : "hadamard";
}

bool FeedbackMatrix::supports(MatrixKind kind, std::size_t n) noexcept
{
    if (n < 1 || n > 16)
        return false;
    if (isHouseholder(kind))
        return true;
    return isPowerOfTwo(n) || n == 12;
}

bool FeedbackMatrix::configure(MatrixKind newKind, std::size_t n) noexcept
{
    if (! supports(newKind, n))
        return false;

    kind = newKind;
    size = n;
    for (auto& row : coefficients)
        row.fill(0.0);

    if (isHouseholder(kind))
    {
        // Reflection about the all-ones direction: I - (2/n) 11^T.
        const double twoOverN = 2.0 / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                coefficients[i][j] = (i == j ? 1.0 : 0.0) - twoOverN;
        return true;
    }

    const double scale = 1.0 / std::sqrt(static_cast<double>(n));
    if (n == 12)
    {
        // Paley construction over GF(11).
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 12; ++c)
                coefficients[r][c] = paleySign(r, c) * scale;
        columns.fill(0.0);
        for (std::size_t k = 0; k < 12; ++k)
            for (std::size_t i = 0; i < 12; ++i)
                columns[k * 12 + i] = coefficients[i][k];
        return true;
    }

    // Sylvester order: the sign of entry (i, j) is the parity of the bits i and j share.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            coefficients[i][j] = (bitCount(i & j) % 2 == 0) ? scale : -scale;
    return true;
}

namespace
{
using lanes::Double4;

// Fixed orders let the compiler unroll each pass and keep the vector in registers; the
// arithmetic, and so every result bit, is that of the general loops in `apply`.
template <std::size_t N>
void householderFixed(const double* in, double* out) noexcept
{
    double sum = 0.0;
    for (std::size_t k = 0; k < N; ++k)
        sum += in[k];
    const double m = 2.0 * sum / static_cast<double>(N);
    for (std::size_t k = 0; k < N; ++k)
        out[k] = in[k] - m;
}

// One layer of butterflies (a, b) -> (a + b, a - b) at distance H, then the next layer. T is a
// double, or four lanes that carry four independent samples through the same transform.
template <std::size_t N, std::size_t H, typename T>
CVL_LANES_INLINE void butterflyLayers(T* x) noexcept
{
    if constexpr (H < N)
    {
        for (std::size_t i = 0; i < N; i += 2 * H)
            for (std::size_t j = i; j < i + H; ++j)
            {
                const T a = x[j];
                const T b = x[j + H];
                x[j] = a + b;
                x[j + H] = a - b;
            }
        butterflyLayers<N, 2 * H>(x);
    }
}

// Walsh-Hadamard transform of one vector of a fixed order, in scalars: the butterflies of one
// vector are too short a dependency chain to gain from lanes, whose shuffles only lengthen it.
// Every input is read before the first output is written, so `out` may be `in`.
template <std::size_t N>
void walshHadamardFixed(const double* in, double* out) noexcept
{
    double x[N];
    for (std::size_t k = 0; k < N; ++k)
        x[k] = in[k];
    butterflyLayers<N, 1>(x);
    const double scale = 1.0 / std::sqrt(static_cast<double>(N));
    for (std::size_t k = 0; k < N; ++k)
        out[k] = x[k] * scale;
}

// Every row of the Paley matrix sums its products from column 0 upwards; advancing the twelve
// sums together, a stored column at a time, keeps that order for each of them.
// Every input is read before the first output is written, so `out` may be `in`.
CVL_VECTORISED void paleyVector(const double* columns, const double* in, double* out) noexcept
{
    Double4 acc[3] = { Double4 {}, Double4 {}, Double4 {} };
#pragma GCC unroll 12
    for (std::size_t k = 0; k < 12; ++k)
    {
        const Double4 xk = lanes::broadcast(in[k]);
        for (std::size_t v = 0; v < 3; ++v)
            acc[v] = acc[v] + lanes::load(columns + 12 * k + 4 * v) * xk;
    }
    for (std::size_t v = 0; v < 3; ++v)
        lanes::store(out + 4 * v, acc[v]);
}

// Four samples of the Paley mix, one sample per lane. Every entry is +-s, and (-s) x = -(s x)
// exactly (rounding is symmetric), so each product is the shared p[c] = s x[c] with the entry's
// sign, and adding -p is subtracting p: each row keeps its order of operations from 0 + the
// first product on, while the twelve multiplications per sample are done once, not per row.
// The signs are constants here, and rows that begin with the same signs share their partial
// sums (the compiler merges the identical expressions).
template <int R>
CVL_LANES_INLINE Double4 paleyRow(const Double4* p) noexcept
{
    Double4 sum = Double4 {};
#pragma GCC unroll 12
    for (int c = 0; c < 12; ++c)
        sum = paleySign(R, c) > 0 ? sum + p[c] : sum - p[c];
    return sum;
}

template <int... R>
CVL_LANES_INLINE void paleyRows(const Double4* p, Double4* out, std::integer_sequence<int, R...>) noexcept
{
    ((out[R] = paleyRow<R>(p)), ...);
}

CVL_VECTORISED void paleyBlock(double scale, double* const* signals, std::size_t count) noexcept
{
    const Double4 s = lanes::broadcast(scale);
    for (std::size_t i = 0; i + 4 <= count; i += 4)
    {
        Double4 p[12];
        for (std::size_t c = 0; c < 12; ++c)
            p[c] = s * lanes::load(signals[c] + i);
        Double4 out[12];
        paleyRows(p, out, std::make_integer_sequence<int, 12> {});
        for (std::size_t r = 0; r < 12; ++r)
            lanes::store(signals[r] + i, out[r]);
    }
}

template <std::size_t N>
CVL_VECTORISED void walshHadamardBlock(double* const* signals, std::size_t count) noexcept
{
    const Double4 scale = lanes::broadcast(1.0 / std::sqrt(static_cast<double>(N)));
    for (std::size_t i = 0; i + 4 <= count; i += 4)
    {
        Double4 x[N];
        for (std::size_t k = 0; k < N; ++k)
            x[k] = lanes::load(signals[k] + i);
        butterflyLayers<N, 1>(x);
        for (std::size_t k = 0; k < N; ++k)
            lanes::store(signals[k] + i, x[k] * scale);
    }
}

CVL_VECTORISED void householderBlock(std::size_t n, double* const* signals, std::size_t count) noexcept
{
    const Double4 two = lanes::broadcast(2.0);
    const Double4 order = lanes::broadcast(static_cast<double>(n));
    for (std::size_t i = 0; i + 4 <= count; i += 4)
    {
        Double4 sum = Double4 {};
        for (std::size_t k = 0; k < n; ++k)
            sum = sum + lanes::load(signals[k] + i);
        const Double4 m = two * sum / order;
        for (std::size_t k = 0; k < n; ++k)
            lanes::store(signals[k] + i, lanes::load(signals[k] + i) - m);
    }
}
} // namespace

namespace
{
// The orders without a fixed path, kept out of line so that the fixed ones stay light.
__attribute__((noinline)) void householderAnyOrder(std::size_t n, const double* in, double* out) noexcept
{
    // (I - (2/n) 11^T) x = x - (2/n) sum(x): the sum is complete before any output is written.
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += in[k];
    const double m = 2.0 * sum / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = in[k] - m;
}

__attribute__((noinline)) void walshHadamardAnyOrder(std::size_t n, const double* in, double* out) noexcept
{
    // A local copy makes in-place use safe.
    double x[16] {};
    for (std::size_t k = 0; k < n; ++k)
        x[k] = in[k];

    if (n == 1)
    {
        out[0] = x[0];
        return;
    }

    // Fast Walsh-Hadamard transform: log2(n) layers of butterflies (a, b) -> (a + b, a - b)
    // give the unnormalised Sylvester product, scaled by 1/sqrt(n) at the end.
    for (std::size_t h = 1; h < n; h <<= 1)
        for (std::size_t i = 0; i < n; i += 2 * h)
            for (std::size_t j = i; j < i + h; ++j)
            {
                const double a = x[j];
                const double b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
    const double scale = 1.0 / std::sqrt(static_cast<double>(n));
    for (std::size_t k = 0; k < n; ++k)
        out[k] = x[k] * scale;
}
} // namespace

void FeedbackMatrix::apply(const double* in, double* out) const noexcept
{
    const std::size_t n = size;
    if (isHouseholder(kind))
    {
        switch (n)
        {
            case 0: return;
            case 8: return householderFixed<8>(in, out);
            case 12: return householderFixed<12>(in, out);
            case 16: return householderFixed<16>(in, out);
            default: return householderAnyOrder(n, in, out);
        }
    }
    switch (n)
    {
        case 0: return;
        case 8: return walshHadamardFixed<8>(in, out);
        case 12: return paleyVector(columns.data(), in, out);
        case 16: return walshHadamardFixed<16>(in, out);
        default: return walshHadamardAnyOrder(n, in, out);
    }
}

void FeedbackMatrix::applyBlock(double* const* signals, std::size_t count) const noexcept
{
    const std::size_t n = size;
    if (n == 0 || count == 0)
        return;

    // Whole groups of four samples run four samples side by side; the rest one at a time.
    if (isHouseholder(kind))
        householderBlock(n, signals, count);
    else if (n == 12)
        paleyBlock(coefficients[0][0], signals, count);
    else if (n == 16)
        walshHadamardBlock<16>(signals, count);
    else if (n == 8)
        walshHadamardBlock<8>(signals, count);
    else if (n == 4)
        walshHadamardBlock<4>(signals, count);
    else if (n == 2)
        walshHadamardBlock<2>(signals, count);
    else if (n == 1)
        return; // the identity

    double x[16];
    for (std::size_t i = count - count % 4; i < count; ++i)
    {
        for (std::size_t k = 0; k < n; ++k)
            x[k] = signals[k][i];
        apply(x, x);
        for (std::size_t k = 0; k < n; ++k)
            signals[k][i] = x[k];
    }
}

} // namespace cvl::dsp
