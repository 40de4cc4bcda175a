#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvl::dsp
{

/** Kind of mixing matrix. 0 is Householder; every other value counts as Hadamard. */
enum class MatrixKind : std::uint32_t
{
    householder = 0,
    hadamard = 1,
};

/** "householder" for 0, else "hadamard" (for diagnostics). */
const char* toString(MatrixKind kind) noexcept;

/** An orthogonal mixing matrix of order 1 to 16, so mixing keeps the energy of the lines.

    Householder I - (2/n) 11^T is applied in O(n); Hadamard of a power-of-two order by a fast
    Walsh-Hadamard transform, and the order-12 Paley matrix densely. `applyBlock` mixes many
    samples at once with the arithmetic of `apply`, which lets it run across samples.
    Threading: `configure` runs where the owner is prepared; `apply`, `applyBlock` and
    `coefficient` are const, allocation-free and run on the audio thread.
*/
class FeedbackMatrix
{
public:
    /** True for orders 1 to 16 with Householder; for Hadamard only powers of two and 12. */
    static bool supports(MatrixKind kind, std::size_t n) noexcept;

    /** Fills the n x n matrix; returns false and leaves everything unchanged when unsupported. */
    bool configure(MatrixKind kind, std::size_t n) noexcept;

    /** Entry (row, column); no range check, both must stay below 16. */
    double coefficient(std::size_t row, std::size_t column) const noexcept { return coefficients[row][column]; }

    /** out[0..n-1] = matrix x in[0..n-1]; `out` may be `in`. */
    void apply(const double* in, double* out) const noexcept;

    /** Mixes `count` samples of the first n signals in place: for every sample i the vector
        (signals[0][i], ..., signals[n-1][i]) becomes the matrix times itself, bit for bit as
        `apply` gives it. Runs several samples side by side; nothing allocates. */
    void applyBlock(double* const* signals, std::size_t count) const noexcept;

    MatrixKind kind = MatrixKind::householder;                         ///< kind in force
    std::uint64_t size = 0;                                            ///< order n, 0 until configured
    std::array<std::array<double, 16>, 16> coefficients {};            ///< row-major, zero outside n x n

private:
    std::array<double, 256> columns {}; // the n x n matrix column by column (entry (i, k) at k n + i)
};

} // namespace cvl::dsp
