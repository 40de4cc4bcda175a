#include "dsp/FDNReverb.h"

#include "dsp/DoubleLanes.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"
#include "dsp/Vectorise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
std::uint64_t powerOfTwoAtLeast(std::uint64_t n) noexcept
{
    std::uint64_t size = 1;
    while (size < n)
        size <<= 1;
    return size;
}

double finiteOrZero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }

using lanes::Double4;

// The outputs tap every line: out[i] = 0 + w[0] y[0][i] + w[1] y[1][i] + ..., four samples side
// by side. With Scale, each line is then scaled by its broadband gain in place. Weights and
// gains come four copies per line (entry 4 j to 4 j + 3), ready to multiply whole groups.
template <bool Scale>
CVL_VECTORISED void tapLines(double* const* rows, std::size_t n, std::size_t count, const double* weightsL,
                             const double* weightsR, const double* gain, double* outL, double* outR) noexcept
{
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
    {
        Double4 left {};
        Double4 right {};
        for (std::size_t j = 0; j < n; ++j)
        {
            const Double4 y = lanes::load(rows[j] + i);
            left = left + lanes::load(weightsL + 4 * j) * y;
            right = right + lanes::load(weightsR + 4 * j) * y;
            if constexpr (Scale)
                lanes::store(rows[j] + i, lanes::load(gain + 4 * j) * y);
        }
        lanes::store(outL + i, left);
        lanes::store(outR + i, right);
    }
    for (; i < count; ++i)
    {
        double left = 0.0;
        double right = 0.0;
        for (std::size_t j = 0; j < n; ++j)
        {
            const double y = rows[j][i];
            left += weightsL[4 * j] * y;
            right += weightsR[4 * j] * y;
            if constexpr (Scale)
                rows[j][i] = gain[4 * j] * y;
        }
        outL[i] = left;
        outR[i] = right;
    }
}

/** One biquad coefficient per lane. */
struct SectionLanes
{
    Double4 b0, b1, b2, a1, a2;
};

// Transposed direct form II: y = b0 x + z1; z1 = b1 x - a1 y + z2; z2 = b2 x - a2 y.
CVL_LANES_INLINE Double4 runSection(Double4 x, const SectionLanes& c, Double4& z1, Double4& z2) noexcept
{
    const Double4 y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
}

// Each filter is a recursion in time, so lines run side by side, four to a group of lanes:
// four samples of four lines are loaded, transposed so that each group of lanes holds one
// sample of the four lines, scaled by the lines' gains, filtered in time order and transposed
// back.
CVL_VECTORISED void scaleAndFilterLines(double* const* rows, std::size_t n, std::size_t count, const double* gain,
                                        const double* const* low, const double* const* high,
                                        double* const* state) noexcept
{
    for (std::size_t g = 0; g < n; g += 4)
    {
        const Double4 k = lanes::load(gain + g);
        const SectionLanes lo { lanes::load(low[0] + g), lanes::load(low[1] + g), lanes::load(low[2] + g),
                                lanes::load(low[3] + g), lanes::load(low[4] + g) };
        const SectionLanes hi { lanes::load(high[0] + g), lanes::load(high[1] + g), lanes::load(high[2] + g),
                                lanes::load(high[3] + g), lanes::load(high[4] + g) };
        Double4 z1 = lanes::load(state[0] + g);
        Double4 z2 = lanes::load(state[1] + g);
        Double4 z3 = lanes::load(state[2] + g);
        Double4 z4 = lanes::load(state[3] + g);
        double* const r0 = rows[g];
        double* const r1 = rows[g + 1];
        double* const r2 = rows[g + 2];
        double* const r3 = rows[g + 3];

        std::size_t i = 0;
        for (; i + 4 <= count; i += 4)
        {
            Double4 t0 = lanes::load(r0 + i);
            Double4 t1 = lanes::load(r1 + i);
            Double4 t2 = lanes::load(r2 + i);
            Double4 t3 = lanes::load(r3 + i);
            lanes::transpose(t0, t1, t2, t3);
            t0 = runSection(runSection(k * t0, lo, z1, z2), hi, z3, z4);
            t1 = runSection(runSection(k * t1, lo, z1, z2), hi, z3, z4);
            t2 = runSection(runSection(k * t2, lo, z1, z2), hi, z3, z4);
            t3 = runSection(runSection(k * t3, lo, z1, z2), hi, z3, z4);
            lanes::transpose(t0, t1, t2, t3);
            lanes::store(r0 + i, t0);
            lanes::store(r1 + i, t1);
            lanes::store(r2 + i, t2);
            lanes::store(r3 + i, t3);
        }
        for (; i < count; ++i)
        {
            Double4 x { r0[i], r1[i], r2[i], r3[i] };
            x = runSection(runSection(k * x, lo, z1, z2), hi, z3, z4);
            r0[i] = x[0];
            r1[i] = x[1];
            r2[i] = x[2];
            r3[i] = x[3];
        }
        lanes::store(state[0] + g, z1);
        lanes::store(state[1] + g, z2);
        lanes::store(state[2] + g, z3);
        lanes::store(state[3] + g, z4);
    }
}

// line[i] = input[i] (0 when not finite) + feedback[i].
CVL_VECTORISED void addLineInput(double* __restrict line, const double* __restrict input,
                                 const double* __restrict feedback, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const double x = input[i];
        line[i] = (std::isfinite(x) ? x : 0.0) + feedback[i];
    }
}

// line[i] = wl left[i] + feedback[i] + wr right[i], summed in this order.
CVL_VECTORISED void addStereoInput(double* __restrict line, double wl, const double* __restrict left,
                                   const double* __restrict feedback, double wr, const double* __restrict right,
                                   std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i)
        line[i] = wl * left[i] + feedback[i] + wr * right[i];
}

std::size_t motionVoices(MotionKind kind, std::size_t lines) noexcept
{
    switch (kind)
    {
        case MotionKind::delay: return lines;
        case MotionKind::matrix: return lines / 2;
        default: return 0;
    }
}
} // namespace

FDNReverb::FDNReverb() noexcept
{
    updateFilters();
}

bool FDNReverb::supports(const FdnCandidate& c) noexcept
{
    const auto n = static_cast<std::size_t>(c.lineCount);
    return (n == 8 || n == 12 || n == 16) && FeedbackMatrix::supports(c.matrix, n)
        && FeedbackMatrix::supports(MatrixKind::hadamard, n);
}

std::array<std::uint64_t, 16> FDNReverb::designDelays(std::size_t lineCount, std::uint32_t seed,
                                                      double sampleRate) noexcept
{
    std::array<std::uint64_t, 16> result {};
    if (lineCount < 1 || lineCount > 16 || ! (sampleRate > 0.0) || ! std::isfinite(sampleRate))
        return result;

    const SeededRandom random { (static_cast<std::uint64_t>(seed) << 8) | lineCount };
    const double count = static_cast<double>(lineCount);
    for (std::size_t i = 0; i < lineCount; ++i)
    {
        // Geometric spread over 21 .. 59 ms: line i sits in the i-th of lineCount equal bands of
        // the logarithmic range, jittered by up to 0.4 of a band.
        const double r = random.jitter(i + 1);
        const double position = (static_cast<double>(i) + 0.5 + 0.4 * r) / count;
        const long long base = std::llround(std::pow(59.0 / 21.0, position) * 0.021 * sampleRate);

        // Nearest length (0, +1, -1, +2, ...) that is at least 2, longer than the previous line
        // and coprime to every earlier line, so no two lines share a resonance.
        for (long long step = 0;; ++step)
        {
            const long long offset = (step % 2 == 1) ? (step + 1) / 2 : -(step / 2);
            const long long d = base + offset;
            if (d < 2)
                continue;
            const auto candidate = static_cast<std::uint64_t>(d);
            bool accepted = i == 0 || candidate > result[i - 1];
            for (std::size_t k = 0; accepted && k < i; ++k)
                accepted = std::gcd(candidate, result[k]) == 1;
            if (accepted)
            {
                result[i] = candidate;
                break;
            }
        }
    }
    return result;
}

void FDNReverb::prepare(double newSampleRate, const FdnCandidate& newCandidate, std::uint32_t seed)
{
    if (! supports(newCandidate))
        throw std::invalid_argument("unsupported FDN candidate");
    // An infinite rate would size infinite buffers; it is no more usable than a negative one.
    if (! (newSampleRate > 0.0) || ! std::isfinite(newSampleRate))
        throw std::invalid_argument("FDN sample rate must be positive");

    const auto n = static_cast<std::size_t>(newCandidate.lineCount);
    sampleRate = newSampleRate;
    candidate = newCandidate;
    lineCount = n;

    matrix.configure(candidate.matrix, n);
    delays = designDelays(n, seed, sampleRate);
    motion.prepare(sampleRate, motionVoices(candidate.motion, n), seed);

    modDepth.fill(0.0);
    const bool delayMotion = candidate.motion == MotionKind::delay;
    for (std::size_t j = 0; j < 16; ++j)
    {
        if (j >= n)
        {
            std::vector<double>().swap(lines[j]);
            masks[j] = 0;
            continue;
        }
        std::uint64_t needed = delays[j] + 1;
        if (delayMotion)
        {
            // The allpass read reaches floor(D - 0.5) + 1 samples back with D up to the length
            // plus the depth; the extra samples keep the oldest tap clear of the write position.
            modDepth[j] = MotionModel::delayDepthSamples(sampleRate);
            needed = delays[j] + static_cast<std::uint64_t>(std::ceil(modDepth[j])) + 3;
        }
        const std::uint64_t size = powerOfTwoAtLeast(needed);
        lines[j].assign(size, 0.0);
        masks[j] = size - 1;
    }

    // Hadamard rows 1 to 4 are mutually orthogonal, so the two inputs and two outputs see
    // decorrelated mixtures of the lines, each entry +-1/sqrt(n).
    FeedbackMatrix h;
    h.configure(MatrixKind::hadamard, n);
    inputL.fill(0.0);
    inputR.fill(0.0);
    outputL.fill(0.0);
    outputR.fill(0.0);
    for (std::size_t k = 0; k < n; ++k)
    {
        inputL[k] = h.coefficient(1, k);
        inputR[k] = h.coefficient(2, k);
        outputL[k] = h.coefficient(3, k);
        outputR[k] = h.coefficient(4, k);
    }
    for (std::size_t k = 0; k < 16; ++k)
        for (std::size_t c = 0; c < 4; ++c)
        {
            tapL[4 * k + c] = outputL[k];
            tapR[4 * k + c] = outputR[k];
        }

    // The loop runs in stretches no longer than the shortest distance any read reaches back
    // (with delay motion, floor(D - 0.5) >= length - ceil(depth) - 1), so a stretch never
    // reads what it writes; and no longer than the work rows.
    std::uint64_t reach = workBlock;
    for (std::size_t j = 0; j < n; ++j)
    {
        std::uint64_t back = delays[j];
        if (delayMotion)
        {
            const auto slack = static_cast<std::uint64_t>(std::ceil(modDepth[j])) + 1;
            back = back > slack ? back - slack : 1;
        }
        reach = std::min(reach, back);
    }
    blockLimit = std::max<std::uint64_t>(1, reach);
    work.assign(20 * workStride, 0.0);

    writeIndex = 0;
    for (auto& words : filterState)
        words.fill(0.0);
    lastRead.fill(0.0);
    updateFilters();
}

void FDNReverb::setDecaySeconds(double seconds) noexcept
{
    decaySeconds = DampingDesigner::clampDecaySeconds(seconds);
    updateFilters();
}

void FDNReverb::setDecayRatios(double low, double high) noexcept
{
    lowRatio = DampingDesigner::clampDecayRatio(low);
    highRatio = DampingDesigner::clampDecayRatio(high);
    updateFilters();
}

void FDNReverb::setDecay(double seconds, double low, double high) noexcept
{
    decaySeconds = DampingDesigner::clampDecaySeconds(seconds);
    lowRatio = DampingDesigner::clampDecayRatio(low);
    highRatio = DampingDesigner::clampDecayRatio(high);
    updateFilters();
}

void FDNReverb::setMotion(double amount) noexcept
{
    motionAmount = std::isfinite(amount) ? std::clamp(amount, 0.0, 1.0) : 0.0;
}

void FDNReverb::updateFilters() noexcept
{
    filters.fill(DampingDesigner::LineFilter {});
    const auto bands = DampingDesigner::bandDecay(decaySeconds, lowRatio, highRatio);

    // The rate-dependent trigonometry is shared by every line's design.
    const auto frame = sampleRate > 0.0 ? DampingDesigner::frameFor(sampleRate) : DampingDesigner::DesignFrame {};
    bool anyShaped = false;
    for (std::size_t j = 0; j < lineCount; ++j)
    {
        // Each line gets its own filter: the attenuation per pass scales with its length, so
        // every line loses the same dB per second in every band.
        filters[j] = DampingDesigner::designLineFilter(static_cast<double>(delays[j]), frame, bands);
        anyShaped = anyShaped || filters[j].shaped;
    }

    if (anyShaped)
    {
        if (! filtersActive)
            for (auto& words : filterState)
                words.fill(0.0);
        filtersActive = true;
    }
    else
    {
        filtersActive = false;
    }

    for (std::size_t j = 0; j < 16; ++j)
    {
        const auto& f = filters[j];
        lineGain[j] = f.gain;
        for (std::size_t c = 0; c < 4; ++c)
            gains4[4 * j + c] = f.gain;
        lowBank.b0[j] = f.lowShelf.b0;
        lowBank.b1[j] = f.lowShelf.b1;
        lowBank.b2[j] = f.lowShelf.b2;
        lowBank.a1[j] = f.lowShelf.a1;
        lowBank.a2[j] = f.lowShelf.a2;
        highBank.b0[j] = f.high.b0;
        highBank.b1[j] = f.high.b1;
        highBank.b2[j] = f.high.b2;
        highBank.a1[j] = f.high.a1;
        highBank.a2[j] = f.high.a2;
    }
}

void FDNReverb::reset() noexcept
{
    for (std::size_t j = 0; j < 16; ++j)
        std::fill(lines[j].begin(), lines[j].end(), 0.0);
    for (auto& words : filterState)
        words.fill(0.0);
    lastRead.fill(0.0);
    writeIndex = 0;
    motion.reset();
}

void FDNReverb::readLoop(std::array<double, 16>& feedback, double& outL, double& outR) noexcept
{
    outL = 0.0;
    outR = 0.0;
    if (lineCount == 0)
        return;

    // One sample is a block of one: the block loop is the per-sample loop run across samples.
    const Rows rows = workRows();
    runLoop(rows, 1);
    for (std::size_t j = 0; j < lineCount; ++j)
        feedback[j] = rows.line[j][0];
    outL = rows.outL[0];
    outR = rows.outR[0];
}

FDNReverb::Rows FDNReverb::workRows() noexcept
{
    Rows rows;
    double* base = work.data();
    for (std::size_t j = 0; j < 16; ++j)
        rows.line[j] = base + j * workStride;
    rows.outL = base + 16 * workStride;
    rows.outR = base + 17 * workStride;
    rows.left = base + 18 * workStride;
    rows.right = base + 19 * workStride;
    return rows;
}

void FDNReverb::runLoop(const Rows& rows, std::size_t count) noexcept
{
    const std::size_t n = static_cast<std::size_t>(lineCount);
    const double a = motionAmount;
    const std::uint64_t w = writeIndex;

    // Read from the delay lines. No read of this stretch reaches a sample written within it
    // (it is no longer than the shortest read distance), so every read sees what the
    // per-sample loop would.
    if (candidate.motion == MotionKind::delay && a > 0.0)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            double lfo[16];
            motion.next(lfo);
            const std::uint64_t now = w + i;
            for (std::size_t j = 0; j < n; ++j)
            {
                // First-order allpass interpolation of a delay of D samples: the integer part
                // d = floor(D - 0.5) keeps the fraction f in [0.5, 1.5), where the allpass
                // coefficient (1 - f) / (1 + f) stays well inside the unit circle.
                const double D = a * modDepth[j] * lfo[j] + static_cast<double>(delays[j]);
                const double whole = std::floor(D - 0.5);
                const double f = D - whole;
                const double eta = (1.0 - f) / (1.0 + f);
                const auto d = static_cast<std::uint64_t>(whole);
                const double* line = lines[j].data();
                const std::uint64_t mask = masks[j];
                const double y = eta * (line[(now - d) & mask] - lastRead[j]) + line[(now - d - 1) & mask];
                lastRead[j] = y;
                rows.line[j][i] = y;
            }
        }
    }
    else
    {
        for (std::size_t j = 0; j < n; ++j)
        {
            const double* line = lines[j].data();
            const std::size_t size = lines[j].size();
            const std::size_t start = static_cast<std::size_t>((w - delays[j]) & masks[j]);
            const std::size_t first = std::min(count, size - start);
            std::memcpy(rows.line[j], line + start, first * sizeof(double));
            std::memcpy(rows.line[j] + first, line, (count - first) * sizeof(double));
            lastRead[j] = rows.line[j][count - 1];
        }
    }

    // Tap the outputs before any loss; then the broadband gain and the loop filters (low shelf
    // then high section, transposed direct form II).
    if (filtersActive)
    {
        tapLines<false>(rows.line, n, count, tapL.data(), tapR.data(), gains4.data(), rows.outL, rows.outR);
        const double* low[5] = { lowBank.b0.data(), lowBank.b1.data(), lowBank.b2.data(), lowBank.a1.data(),
                                 lowBank.a2.data() };
        const double* high[5] = { highBank.b0.data(), highBank.b1.data(), highBank.b2.data(), highBank.a1.data(),
                                  highBank.a2.data() };
        double* state[4] = { filterState[0].data(), filterState[1].data(), filterState[2].data(),
                             filterState[3].data() };
        scaleAndFilterLines(rows.line, n, count, lineGain.data(), low, high, state);
    }
    else
    {
        tapLines<true>(rows.line, n, count, tapL.data(), tapR.data(), gains4.data(), rows.outL, rows.outR);
    }

    // Rotate line p against line p + n/2 by a slowly varying angle: an orthogonal step, so the
    // loop keeps its energy while its mixing drifts.
    if (candidate.motion == MotionKind::matrix && a > 0.0)
    {
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i < count; ++i)
        {
            double lfo[16];
            motion.next(lfo);
            for (std::size_t p = 0; p < half; ++p)
            {
                const double s = lfo[p] * 0.5 * a;
                const double c = std::sqrt(1.0 - s * s);
                const double x = rows.line[p][i];
                const double yy = rows.line[p + half][i];
                rows.line[p][i] = c * x - s * yy;
                rows.line[p + half][i] = s * x + c * yy;
            }
        }
    }

    // Mix.
    matrix.applyBlock(rows.line, count);
}

void FDNReverb::processLines(const double* const* lineInputs, double* const* out, std::size_t n) noexcept
{
    if (lineCount == 0)
    {
        if (n > 0)
        {
            std::fill(out[0], out[0] + n, 0.0);
            std::fill(out[1], out[1] + n, 0.0);
        }
        return;
    }

    const ScopedFlushDenormals noDenormals;
    const Rows rows = workRows();
    for (std::size_t done = 0; done < n;)
    {
        const std::size_t count = std::min<std::size_t>(n - done, blockLimit);
        runLoop(rows, count);

        // Write back: the reads came first and the counter advances afterwards, so a line of
        // length D returns a sample D samples after it was written.
        for (std::size_t j = 0; j < lineCount; ++j)
        {
            double* line = lines[j].data();
            const std::size_t start = static_cast<std::size_t>(writeIndex & masks[j]);
            const std::size_t first = std::min(count, lines[j].size() - start);
            const double* input = lineInputs[j] + done;
            addLineInput(line + start, input, rows.line[j], first);
            addLineInput(line, input + first, rows.line[j] + first, count - first);
        }
        writeIndex += count;
        std::memcpy(out[0] + done, rows.outL, count * sizeof(double));
        std::memcpy(out[1] + done, rows.outR, count * sizeof(double));
        done += count;
    }
}

template <typename Sample>
void FDNReverb::processStereo(const Sample* const* in, Sample* const* out, std::size_t n) noexcept
{
    if (lineCount == 0)
    {
        if (n > 0)
        {
            std::fill(out[0], out[0] + n, Sample {});
            std::fill(out[1], out[1] + n, Sample {});
        }
        return;
    }

    const ScopedFlushDenormals noDenormals;
    const Rows rows = workRows();
    for (std::size_t done = 0; done < n;)
    {
        const std::size_t count = std::min<std::size_t>(n - done, blockLimit);
        // The inputs are taken before any output is written, so `out` may be `in`.
        for (std::size_t i = 0; i < count; ++i)
        {
            rows.left[i] = finiteOrZero(static_cast<double>(in[0][done + i]));
            rows.right[i] = finiteOrZero(static_cast<double>(in[1][done + i]));
        }
        runLoop(rows, count);

        for (std::size_t j = 0; j < lineCount; ++j)
        {
            double* line = lines[j].data();
            const std::size_t start = static_cast<std::size_t>(writeIndex & masks[j]);
            const std::size_t first = std::min(count, lines[j].size() - start);
            addStereoInput(line + start, inputL[j], rows.left, rows.line[j], inputR[j], rows.right, first);
            addStereoInput(line, inputL[j], rows.left + first, rows.line[j] + first, inputR[j], rows.right + first,
                           count - first);
        }
        writeIndex += count;
        for (std::size_t i = 0; i < count; ++i)
        {
            out[0][done + i] = static_cast<Sample>(rows.outL[i]);
            out[1][done + i] = static_cast<Sample>(rows.outR[i]);
        }
        done += count;
    }
}

void FDNReverb::process(const double* const* in, double* const* out, std::size_t n) noexcept
{
    processStereo(in, out, n);
}

void FDNReverb::process(const float* const* in, float* const* out, std::size_t n) noexcept
{
    processStereo(in, out, n);
}

double FDNReverb::maxLoopGain() const noexcept
{
    double largest = 0.0;
    for (std::size_t j = 0; j < lineCount; ++j)
        largest = std::max(largest, filters[j].peakGain);
    return largest;
}

std::size_t FDNReverb::delayMemoryBytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto& line : lines)
        bytes += line.size() * sizeof(double);
    return bytes;
}

} // namespace cvl::dsp
