/*
 * Checks FeedbackMatrix, an order-n mixing matrix (Householder at orders 1 to 16, Hadamard at 1,
 * 2, 4, 8, 12 and 16), through configure, coefficient, apply and applyBlock. Each test configures
 * a fresh matrix. It then compares what apply or applyBlock writes against the stored coefficients
 * or against definedMix, a plain reference with a fixed order of operations. The bit-level tests
 * compare bytes, so results must match exactly, down to the sign of zero, with denormal flushing
 * on or off. Other tests cover rejected orders, unconfigured matrices, in-place use, outputs past
 * n that must stay untouched, and heap allocation during mixing.
 */
#include "dsp/FeedbackMatrix.h"
#include "dsp/ScopedFlushDenormals.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using cvl::dsp::FeedbackMatrix;
using cvl::dsp::MatrixKind;

namespace
{
// One configuration to test: a matrix kind with its order n.
struct Order
{
    MatrixKind kind;
    std::size_t n;
};

// Lists the 22 configurations the tests sweep: Householder at every order from 1 to 16, and
// Hadamard at the six orders it accepts.
std::vector<Order> everySupportedOrder()
{
    std::vector<Order> orders;
    for (std::size_t n = 1; n <= 16; ++n)
        orders.push_back({ MatrixKind::householder, n });
    for (std::size_t n : { 1, 2, 4, 8, 12, 16 })
        orders.push_back({ MatrixKind::hadamard, n });
    return orders;
}

/** The mix written out as defined, one output at a time: Householder as x - 2 sum(x) / n with
    the sum in ascending order, Paley as row sums of stored entry times input from 0 upwards,
    powers of two as in-order butterfly layers scaled by 1/sqrt(n). */
std::vector<double> definedMix(const FeedbackMatrix& m, const std::vector<double>& in)
{
    // Works on the first n entries only; the result is padded to 16 with zeros so it has the
    // layout apply writes into.
    const std::size_t n = static_cast<std::size_t>(m.size);
    std::vector<double> expected(16, 0.0);
    if (m.kind == MatrixKind::householder)
    {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            sum += in[k];
        // For n = 1 the shift is 2x, so the output is -x, which matches the single entry of -1
        // checked in knownEntriesOfEachConstruction.
        const double shift = 2.0 * sum / static_cast<double>(n);
        for (std::size_t k = 0; k < n; ++k)
            expected[k] = in[k] - shift;
    }
    else if (n == 12)
    {
        // Order 12 has no butterfly, so each output is the row's stored coefficients times the
        // input, summed from k = 0 upwards.
        for (std::size_t i = 0; i < 12; ++i)
        {
            double sum = 0.0;
            for (std::size_t k = 0; k < 12; ++k)
                sum += m.coefficient(i, k) * in[k];
            expected[i] = sum;
        }
    }
    else
    {
        auto x = in;
        // Butterfly layers with span h = 1, 2, 4 and so on. For n = 4 the last output is (x0 - x1)
        // - (x2 - x3), which after scaling by 0.5 gives the row 0.5, -0.5, -0.5, 0.5 checked in
        // knownEntriesOfEachConstruction.
        for (std::size_t h = 1; h < n; h *= 2)
            for (std::size_t i = 0; i < n; i += 2 * h)
                for (std::size_t j = i; j < i + h; ++j)
                {
                    const double a = x[j], b = x[j + h];
                    x[j] = a + b;
                    x[j + h] = a - b;
                }
        // Multiplies by a precomputed reciprocal rather than dividing, since the two can round
        // differently; order 1 is left unscaled, so its Hadamard is the identity.
        for (std::size_t k = 0; k < n; ++k)
            expected[k] = n == 1 ? x[k] : x[k] * (1.0 / std::sqrt(static_cast<double>(n)));
    }
    return expected;
}

/** Inputs that catch a changed order of operations: zeros of both signs (0 + -0 is +0, so the
    first term of a sum matters), sums that cancel, magnitudes from subnormal to huge, and
    plain noise. */
std::vector<std::vector<double>> awkwardInputs(std::uint64_t seed)
{
    std::vector<std::vector<double>> inputs;
    // Vectors of all negative zeros and of all positive zeros, since a sum that starts from a
    // different term changes the sign of a zero result.
    inputs.push_back(std::vector<double>(16, -0.0));
    inputs.push_back(std::vector<double>(16, 0.0));
    std::vector<double> mixedZeros(16);
    // Mixes -0.0, +0.0 and small ramp values in a pattern that shifts with the seed.
    for (std::size_t k = 0; k < 16; ++k)
        mixedZeros[k] = (k * 7 + seed) % 3 == 0 ? -0.0 : ((k + seed) % 2 == 0 ? 0.0 : 1e-3 * static_cast<double>(k));
    inputs.push_back(mixedZeros);
    std::vector<double> cancelling(16);
    // Alternating signs of almost equal magnitude, so the sum nearly cancels and depends on the
    // order of additions.
    for (std::size_t k = 0; k < 16; ++k)
        cancelling[k] = (k % 2 == 0 ? 1.0 : -1.0) * (1.0 + 1e-16 * static_cast<double>(k + seed));
    inputs.push_back(cancelling);
    // A seeded generator makes the 12 noise vectors repeatable for a given seed.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
    for (int v = 0; v < 12; ++v)
    {
        std::vector<double> x(16);
        for (std::size_t k = 0; k < 16; ++k)
        {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double u = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
            // The first four noise vectors stay unscaled. The next four are scaled up by as much
            // as 2 to the 39. The last four are scaled down by multiples of 25 in the exponent, as
            // far as 2 to the -975.
            const int exponent = v < 4 ? 0 : static_cast<int>((state >> 3) % 40) * (v < 8 ? 1 : -25) ;
            x[k] = std::ldexp(u, exponent);
        }
        inputs.push_back(x);
    }
    return inputs;
}

// Compares bytes rather than values, so -0.0 and +0.0 count as different.
bool sameBits(const double* a, const double* b, std::size_t n)
{
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

/** Deterministic test vector with no symmetry a transform could hide behind. */
std::vector<double> probe(std::size_t n, double phase)
{
    // Entries from n to 15 stay zero, matching the 16-wide buffers the tests pass to apply.
    std::vector<double> x(16, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = std::sin(1.7 * static_cast<double>(k) + phase) + 0.1 * static_cast<double>(k);
    return x;
}
} // namespace

TEST(FeedbackMatrix, supportsOrdersOneToSixteenAndHadamardOnlyForPowersOfTwoAndTwelve)
{
    // Orders 0 and 17 fall outside the accepted range.
    EXPECT_FALSE(FeedbackMatrix::supports(MatrixKind::householder, 0));
    EXPECT_FALSE(FeedbackMatrix::supports(MatrixKind::householder, 17));
    for (std::size_t n = 1; n <= 16; ++n)
    {
        EXPECT_TRUE(FeedbackMatrix::supports(MatrixKind::householder, n));
        const bool hadamard = n == 1 || n == 2 || n == 4 || n == 8 || n == 12 || n == 16;
        EXPECT_EQ(FeedbackMatrix::supports(MatrixKind::hadamard, n), hadamard) << n;
        // Any kind other than 0 counts as Hadamard.
        EXPECT_EQ(FeedbackMatrix::supports(static_cast<MatrixKind>(7), n), hadamard) << n;
    }
    EXPECT_FALSE(FeedbackMatrix::supports(MatrixKind::hadamard, 0));
    EXPECT_FALSE(FeedbackMatrix::supports(MatrixKind::hadamard, 32));
}

TEST(FeedbackMatrix, anUnsupportedConfigureLeavesThePreviousMatrixInForce)
{
    FeedbackMatrix m;
    ASSERT_TRUE(m.configure(MatrixKind::householder, 5));
    const auto before = m.coefficients;
    // Order 6 is not a Hadamard order, so configure fails and must leave kind, size and
    // coefficients as they were for Householder order 5.
    EXPECT_FALSE(m.configure(MatrixKind::hadamard, 6));
    EXPECT_EQ(m.kind, MatrixKind::householder);
    EXPECT_EQ(m.size, 5u);
    EXPECT_EQ(m.coefficients, before);
}

TEST(FeedbackMatrix, knownEntriesOfEachConstruction)
{
    FeedbackMatrix m;
    // Householder entries follow I - 2/n. For n = 2 the diagonal is 1 - 1 = 0 and the rest are -1;
    // for n = 8 they are 0.75 and -0.25.
    ASSERT_TRUE(m.configure(MatrixKind::householder, 2));
    EXPECT_EQ(m.coefficient(0, 0), 0.0);
    EXPECT_EQ(m.coefficient(0, 1), -1.0);
    EXPECT_EQ(m.coefficient(1, 0), -1.0);
    EXPECT_EQ(m.coefficient(1, 1), 0.0);

    ASSERT_TRUE(m.configure(MatrixKind::householder, 1));
    EXPECT_EQ(m.coefficient(0, 0), -1.0);

    ASSERT_TRUE(m.configure(MatrixKind::householder, 8));
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            EXPECT_EQ(m.coefficient(i, j), i == j ? 0.75 : -0.25);

    ASSERT_TRUE(m.configure(MatrixKind::hadamard, 4));
    const double row3[] = { 0.5, -0.5, -0.5, 0.5 };
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(m.coefficient(3, j), row3[j]);

    ASSERT_TRUE(m.configure(MatrixKind::hadamard, 12));
    // Sign patterns of rows 1 and 2 of the order-12 matrix, one character per column.
    const std::string rows[] = { "-++-+++---+-", "--++-+++---+" };
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 12; ++c)
            EXPECT_EQ(m.coefficient(r + 1, c) > 0.0 ? '+' : '-', rows[r][c]) << r + 1 << "," << c;
    // Row 0 is compared within a few units in the last place rather than exactly.
    for (std::size_t c = 0; c < 12; ++c)
        EXPECT_DOUBLE_EQ(m.coefficient(0, c), 1.0 / std::sqrt(12.0));
}

TEST(FeedbackMatrix, everyConfiguredMatrixIsOrthogonalAndZeroOutsideItsOrder)
{
    for (const auto& o : everySupportedOrder())
    {
        FeedbackMatrix m;
        ASSERT_TRUE(m.configure(o.kind, o.n));
        for (std::size_t i = 0; i < 16; ++i)
            for (std::size_t j = 0; j < 16; ++j)
            {
                // Entries outside the n by n corner of the 16 by 16 store must read as zero.
                if (i >= o.n || j >= o.n)
                {
                    EXPECT_EQ(m.coefficient(i, j), 0.0);
                    continue;
                }
                double dot = 0.0;
                // Rows i and j must be orthonormal: dot product 1 for i = j and 0 otherwise.
                for (std::size_t k = 0; k < o.n; ++k)
                    dot += m.coefficient(i, k) * m.coefficient(j, k);
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-13) << cvl::dsp::toString(o.kind) << " " << o.n;
            }
    }
}

TEST(FeedbackMatrix, applyMatchesTheStoredMatrixAndKeepsEnergyForEveryOrder)
{
    for (const auto& o : everySupportedOrder())
    {
        FeedbackMatrix m;
        ASSERT_TRUE(m.configure(o.kind, o.n));
        const auto in = probe(o.n, 0.3);
        // Prefilled with 123 so that any write beyond the first n outputs shows.
        std::vector<double> out(16, 123.0);
        m.apply(in.data(), out.data());
        double inEnergy = 0.0, outEnergy = 0.0;
        for (std::size_t i = 0; i < o.n; ++i)
        {
            double expected = 0.0;
            for (std::size_t k = 0; k < o.n; ++k)
                expected += m.coefficient(i, k) * in[k];
            EXPECT_NEAR(out[i], expected, 1e-13) << cvl::dsp::toString(o.kind) << " " << o.n;
            inEnergy += in[i] * in[i];
            outEnergy += out[i] * out[i];
        }
        // An orthogonal matrix keeps the sum of squares, checked to a tolerance relative to the
        // input energy.
        EXPECT_NEAR(outEnergy, inEnergy, 1e-12 * inEnergy);
        for (std::size_t i = o.n; i < 16; ++i)
            EXPECT_EQ(out[i], 123.0) << "apply writes only the first n outputs";
    }
}

TEST(FeedbackMatrix, applyKeepsTheExactArithmeticOfEachKind)
{
    // The fast paths (fixed orders, stored columns, lanes) must give the bits of the plain
    // forms, with and without denormals flushed.
    for (const bool flush : { false, true })
        for (const auto& o : everySupportedOrder())
        {
            FeedbackMatrix m;
            ASSERT_TRUE(m.configure(o.kind, o.n));
            // Seeding with the order gives each order its own noise vectors.
            auto inputs = awkwardInputs(o.n);
            for (double phase : { 0.0, 0.7, 2.9 })
                inputs.push_back(probe(o.n, phase));
            // The flush mode holds only for the rest of this order's iteration and ends when mode
            // is destroyed.
            std::optional<cvl::dsp::ScopedFlushDenormals> mode;
            if (flush)
                mode.emplace();
            for (std::size_t v = 0; v < inputs.size(); ++v)
            {
                std::vector<double> out(16, 0.0);
                m.apply(inputs[v].data(), out.data());
                const auto expected = definedMix(m, inputs[v]);
                EXPECT_TRUE(sameBits(out.data(), expected.data(), o.n))
                    << cvl::dsp::toString(o.kind) << " " << o.n << " input " << v << " flush " << flush;
            }
        }
}

TEST(FeedbackMatrix, blockMixingGivesTheBitsOfTheDefinitionAtEverySampleAndLength)
{
    // Samples are mixed four at a time and the rest one by one; every sample must still be
    // the defined mix of its own vector, and nothing past `count` may be touched.
    for (const auto& o : everySupportedOrder())
    {
        FeedbackMatrix m;
        ASSERT_TRUE(m.configure(o.kind, o.n));
        // Counts below, at and above multiples of four, so the four-at-a-time path and the
        // one-by-one remainder both run, alone and together.
        for (const std::size_t count : { 1u, 3u, 4u, 7u, 511u, 512u, 1500u })
        {
            std::vector<std::vector<double>> vectors;
            // Appends batches of awkward inputs, each seeded from the current size, until there
            // are count vectors.
            while (vectors.size() < count)
                for (const auto& v : awkwardInputs(vectors.size() + o.n))
                    if (vectors.size() < count)
                        vectors.push_back(v);
            // Planar layout: one buffer per channel, where sample i of channel k holds entry k of
            // vector i, plus a sentinel 77 at index count.
            std::vector<std::vector<double>> signals(o.n, std::vector<double>(count + 1, 77.0));
            std::vector<double*> pointers;
            for (std::size_t k = 0; k < o.n; ++k)
            {
                for (std::size_t i = 0; i < count; ++i)
                    signals[k][i] = vectors[i][k];
                pointers.push_back(signals[k].data());
            }
            {
                // The counter covers only the applyBlock call, so the mix itself must not
                // allocate.
                cvl::test::AllocationCounter counter;
                m.applyBlock(pointers.data(), count);
                EXPECT_EQ(counter.allocations(), 0u);
            }
            for (std::size_t i = 0; i < count; ++i)
            {
                const auto expected = definedMix(m, vectors[i]);
                // ASSERT stops at the first differing value instead of reporting thousands.
                for (std::size_t k = 0; k < o.n; ++k)
                    ASSERT_EQ(std::memcmp(&signals[k][i], &expected[k], sizeof(double)), 0)
                        << cvl::dsp::toString(o.kind) << " " << o.n << " count " << count << " sample " << i
                        << " row " << k;
            }
            for (std::size_t k = 0; k < o.n; ++k)
                EXPECT_EQ(signals[k][count], 77.0);
        }
    }
}

TEST(FeedbackMatrix, blockMixingOfAnUnconfiguredMatrixChangesNothing)
{
    FeedbackMatrix m;
    std::vector<double> a(9, 1.5), b(9, -2.0);
    double* signals[2] = { a.data(), b.data() };
    // The matrix was never configured, so both channels must come back unchanged.
    m.applyBlock(signals, 9);
    EXPECT_EQ(a, std::vector<double>(9, 1.5));
    EXPECT_EQ(b, std::vector<double>(9, -2.0));
}

TEST(FeedbackMatrix, inPlaceApplyGivesTheSameResultAsSeparateArrays)
{
    for (const auto& o : everySupportedOrder())
    {
        FeedbackMatrix m;
        ASSERT_TRUE(m.configure(o.kind, o.n));
        auto buffer = probe(o.n, 1.1);
        std::vector<double> separate(16, 0.0);
        m.apply(buffer.data(), separate.data());
        // Passing the same pointer for input and output must give the bits of the out-of-place
        // call.
        m.apply(buffer.data(), buffer.data());
        EXPECT_EQ(std::memcmp(buffer.data(), separate.data(), o.n * sizeof(double)), 0)
            << cvl::dsp::toString(o.kind) << " " << o.n;
    }
}

TEST(FeedbackMatrix, anUnconfiguredMatrixAppliesNothingAndNothingAllocates)
{
    FeedbackMatrix m;
    double x[16] = { 1.0, 2.0 };
    double y[16] = { 5.0, 6.0 };
    // The count spans the first apply, configure to order 12 and an in-place apply, so none of
    // them may allocate.
    cvl::test::AllocationCounter counter;
    m.apply(x, y);
    // An unconfigured matrix writes nothing to the output.
    EXPECT_EQ(y[0], 5.0);
    EXPECT_EQ(y[1], 6.0);
    ASSERT_TRUE(m.configure(MatrixKind::hadamard, 12));
    m.apply(x, x);
    EXPECT_EQ(counter.allocations(), 0u);
}

TEST(FeedbackMatrix, kindTexts)
{
    EXPECT_STREQ(cvl::dsp::toString(MatrixKind::householder), "householder");
    EXPECT_STREQ(cvl::dsp::toString(MatrixKind::hadamard), "hadamard");
    // Any value other than householder reads as hadamard, matching how supports treats it.
    EXPECT_STREQ(cvl::dsp::toString(static_cast<MatrixKind>(42)), "hadamard");
}
