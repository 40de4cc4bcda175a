#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** A ring-buffer delay line read at fractional delays through 4-point Lagrange interpolation.

    `prepare` allocates; `reset`, `push` and the reads never do. Delay 0 is the newest sample.
*/
class FractionalDelay
{
public:
    /** A precomputed read position: weights of the samples delayed by base .. base + 3. */
    struct Tap
    {
        std::uint64_t base = 0;
        std::array<double, 4> coefficients { 1.0, 0.0, 0.0, 0.0 };
    };

    /** Sizes the ring for delays up to `maxDelay` samples and clears it. */
    void prepare(std::uint64_t maxDelay);

    /** Clears the ring without reallocating. */
    void reset() noexcept;

    /** Writes the next (newest) sample. */
    void push(double x) noexcept
    {
        writeIndex = (writeIndex + 1) & mask;
        buffer[writeIndex] = x;
    }

    /** Writes `count` samples as `count` single pushes would, copying up to two contiguous runs. */
    void push(const double* x, std::uint64_t count) noexcept;

    /** The sample written `delay` pushes ago. */
    double sampleAt(std::uint64_t delay) const noexcept { return buffer[(writeIndex - delay) & mask]; }

    /** Lagrange weights for the points -1, 0, 1, 2 at fraction f. */
    static std::array<double, 4> lagrangeCoefficients(double f) noexcept;

    /** The read position for a delay in samples (NaN and negative read the newest sample). */
    Tap makeTap(double delay) const noexcept;

    /** Weighted sum of the four samples a tap names. */
    double read(const Tap& tap) const noexcept
    {
        const auto b = tap.base;
        const auto& c = tap.coefficients;
        return c[0] * sampleAt(b) + c[1] * sampleAt(b + 1) + c[2] * sampleAt(b + 2) + c[3] * sampleAt(b + 3);
    }

    /** `read(makeTap(delay))` in one step. */
    double read(double delay) const noexcept { return read(makeTap(delay)); }

    std::uint64_t getMaxDelay() const noexcept { return maxDelay; }
    std::uint64_t getBufferSize() const noexcept { return buffer.size(); }
    /** The ring itself, for block readers that walk it directly: the sample `delay` pushes ago
        sits at index (`getWriteIndex()` - delay) & (`getBufferSize()` - 1). */
    const double* data() const noexcept { return buffer.data(); }
    /** Index of the newest sample in the ring. */
    std::uint64_t getWriteIndex() const noexcept { return writeIndex; }

private:
    std::vector<double> buffer;
    std::uint64_t mask = 0;
    std::uint64_t writeIndex = 0;
    std::uint64_t maxDelay = 0;
};

} // namespace cvl::dsp
