#include "dsp/FDNReverb.h"

#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"

#include <algorithm>
#include <cmath>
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

    bool anyShaped = false;
    for (std::size_t j = 0; j < lineCount; ++j)
    {
        // Each line gets its own filter: the attenuation per pass scales with its length, so
        // every line loses the same dB per second in every band.
        filters[j] = DampingDesigner::designLineFilter(static_cast<double>(delays[j]), sampleRate, bands);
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

template <std::size_t N>
void FDNReverb::step(std::array<double, 16>& feedback, double& outL, double& outR) noexcept
{
    const std::size_t n = N != 0 ? N : static_cast<std::size_t>(lineCount);
    const double a = motionAmount;
    const std::uint64_t w = writeIndex;

    // Read from the delay lines.
    double y[16];
    if (candidate.motion == MotionKind::delay && a > 0.0)
    {
        double lfo[16];
        motion.next(lfo);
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
            y[j] = eta * (line[(w - d) & mask] - lastRead[j]) + line[(w - d - 1) & mask];
        }
    }
    else
    {
        for (std::size_t j = 0; j < n; ++j)
            y[j] = lines[j][(w - delays[j]) & masks[j]];
    }

    // Tap the outputs before any loss, then apply the broadband gain.
    double left = 0.0;
    double right = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        left += outputL[j] * y[j];
    for (std::size_t j = 0; j < n; ++j)
        right += outputR[j] * y[j];
    outL = left;
    outR = right;

    double fb[16];
    for (std::size_t j = 0; j < n; ++j)
    {
        lastRead[j] = y[j];
        fb[j] = lineGain[j] * y[j];
    }

    // Loop filters: low shelf then high section, transposed direct form II, all lines at once.
    if (filtersActive)
    {
        auto& z1 = filterState[0];
        auto& z2 = filterState[1];
        for (std::size_t j = 0; j < n; ++j)
        {
            const double x = fb[j];
            const double out = lowBank.b0[j] * x + z1[j];
            z1[j] = lowBank.b1[j] * x - lowBank.a1[j] * out + z2[j];
            z2[j] = lowBank.b2[j] * x - lowBank.a2[j] * out;
            fb[j] = out;
        }
        auto& z3 = filterState[2];
        auto& z4 = filterState[3];
        for (std::size_t j = 0; j < n; ++j)
        {
            const double x = fb[j];
            const double out = highBank.b0[j] * x + z3[j];
            z3[j] = highBank.b1[j] * x - highBank.a1[j] * out + z4[j];
            z4[j] = highBank.b2[j] * x - highBank.a2[j] * out;
            fb[j] = out;
        }
    }

    // Rotate line p against line p + n/2 by a slowly varying angle: an orthogonal step, so the
    // loop keeps its energy while its mixing drifts.
    if (candidate.motion == MotionKind::matrix && a > 0.0)
    {
        double lfo[16];
        motion.next(lfo);
        const std::size_t half = n / 2;
        for (std::size_t p = 0; p < half; ++p)
        {
            const double s = lfo[p] * 0.5 * a;
            const double c = std::sqrt(1.0 - s * s);
            const double x = fb[p];
            const double yy = fb[p + half];
            fb[p] = c * x - s * yy;
            fb[p + half] = s * x + c * yy;
        }
    }

    // Mix.
    matrix.apply(fb, feedback.data());
}

void FDNReverb::readLoop(std::array<double, 16>& feedback, double& outL, double& outR) noexcept
{
    switch (lineCount)
    {
        case 8: step<8>(feedback, outL, outR); break;
        case 12: step<12>(feedback, outL, outR); break;
        case 16: step<16>(feedback, outL, outR); break;
        default: step<0>(feedback, outL, outR); break;
    }
}

template <std::size_t N>
void FDNReverb::runLines(const double* const* lineInputs, double* const* out, std::size_t n) noexcept
{
    const std::size_t count = N != 0 ? N : static_cast<std::size_t>(lineCount);
    std::array<double, 16> feedback {};
    for (std::size_t i = 0; i < n; ++i)
    {
        double outL = 0.0;
        double outR = 0.0;
        step<N>(feedback, outL, outR);

        // Write back: the read came first and the counter advances afterwards, so a line of
        // length D returns a sample D samples after it was written.
        for (std::size_t j = 0; j < count; ++j)
            lines[j][writeIndex & masks[j]] = finiteOrZero(lineInputs[j][i]) + feedback[j];
        ++writeIndex;
        out[0][i] = outL;
        out[1][i] = outR;
    }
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
    switch (lineCount)
    {
        case 8: runLines<8>(lineInputs, out, n); break;
        case 12: runLines<12>(lineInputs, out, n); break;
        case 16: runLines<16>(lineInputs, out, n); break;
        default: runLines<0>(lineInputs, out, n); break;
    }
}

template <std::size_t N, typename Sample>
void FDNReverb::runStereo(const Sample* const* in, Sample* const* out, std::size_t n) noexcept
{
    const std::size_t count = N != 0 ? N : static_cast<std::size_t>(lineCount);
    std::array<double, 16> feedback {};
    for (std::size_t i = 0; i < n; ++i)
    {
        const double left = finiteOrZero(static_cast<double>(in[0][i]));
        const double right = finiteOrZero(static_cast<double>(in[1][i]));
        double outL = 0.0;
        double outR = 0.0;
        step<N>(feedback, outL, outR);
        for (std::size_t j = 0; j < count; ++j)
            lines[j][writeIndex & masks[j]] = inputL[j] * left + feedback[j] + inputR[j] * right;
        ++writeIndex;
        out[0][i] = static_cast<Sample>(outL);
        out[1][i] = static_cast<Sample>(outR);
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
    switch (lineCount)
    {
        case 8: runStereo<8>(in, out, n); break;
        case 12: runStereo<12>(in, out, n); break;
        case 16: runStereo<16>(in, out, n); break;
        default: runStereo<0>(in, out, n); break;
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
