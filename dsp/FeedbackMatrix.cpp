#include "dsp/FeedbackMatrix.h"

#include <cmath>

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

int chi11(int residue) noexcept { return residue == 10 ? -1 : quadraticCharacter[residue]; }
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
        // Paley construction over GF(11): a row of ones, then rows -1 | Q + I with the
        // Jacobsthal matrix Q[r][c] = chi(c - r), which is skew since 11 = 3 mod 4.
        for (std::size_t c = 0; c < 12; ++c)
            coefficients[0][c] = scale;
        for (int r = 1; r <= 11; ++r)
        {
            coefficients[r][0] = -scale;
            for (int c = 1; c <= 11; ++c)
            {
                const int value = chi11(((c - r) % 11 + 11) % 11) + (c == r ? 1 : 0);
                coefficients[r][c] = value * scale;
            }
        }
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
// Fixed orders let the compiler unroll each pass and keep the vector in registers; the
// arithmetic, and so every result bit, is that of the general loops below.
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

// One layer of butterflies at distance H, then the next layer; every trip count is a constant.
template <std::size_t N, std::size_t H>
void butterflyLayers(double* x) noexcept
{
    if constexpr (H < N)
    {
        for (std::size_t i = 0; i < N; i += 2 * H)
            for (std::size_t j = i; j < i + H; ++j)
            {
                const double a = x[j];
                const double b = x[j + H];
                x[j] = a + b;
                x[j + H] = a - b;
            }
        butterflyLayers<N, 2 * H>(x);
    }
}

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
} // namespace

void FeedbackMatrix::apply(const double* in, double* out) const noexcept
{
    const std::size_t n = size;
    if (n == 0)
        return;

    if (isHouseholder(kind))
    {
        switch (n)
        {
            case 8: householderFixed<8>(in, out); return;
            case 12: householderFixed<12>(in, out); return;
            case 16: householderFixed<16>(in, out); return;
            default: break;
        }
        // (I - (2/n) 11^T) x = x - (2/n) sum(x): the sum is complete before any output is written.
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            sum += in[k];
        const double m = 2.0 * sum / static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k)
            out[k] = in[k] - m;
        return;
    }

    if (n == 8)
        return walshHadamardFixed<8>(in, out);
    if (n == 16)
        return walshHadamardFixed<16>(in, out);

    // A local copy makes in-place use safe.
    double x[16] {};
    for (std::size_t k = 0; k < n; ++k)
        x[k] = in[k];

    if (n == 12)
    {
        // Every row sums its products from k = 0 upwards; advancing the twelve sums together,
        // a stored column at a time, keeps that order and lets them run side by side (the hints
        // stop the compiler unrolling the columns and vectorising across them instead).
        double acc[12] {};
#pragma GCC unroll 1
        for (std::size_t k = 0; k < 12; ++k)
        {
            const double xk = x[k];
            const double* column = columns.data() + k * 12;
#pragma GCC unroll 4
            for (std::size_t i = 0; i < 12; ++i)
                acc[i] += column[i] * xk;
        }
        for (std::size_t i = 0; i < 12; ++i)
            out[i] = acc[i];
        return;
    }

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

} // namespace cvl::dsp
