#include "dsp/WetTone.h"

#include "dsp/ScopedFlushDenormals.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
constexpr double twoPi = 6.283185307179586;

#if defined(__GNUC__)
/** Two doubles operated on lane by lane (one SSE2 register); each lane rounds as scalar code would. */
typedef double Pair __attribute__((vector_size(16)));
#else
struct Pair
{
    double v[2];
    double& operator[](std::size_t i) noexcept { return v[i]; }
    double operator[](std::size_t i) const noexcept { return v[i]; }
};
inline Pair operator+(Pair a, Pair b) noexcept { return { { a.v[0] + b.v[0], a.v[1] + b.v[1] } }; }
inline Pair operator-(Pair a, Pair b) noexcept { return { { a.v[0] - b.v[0], a.v[1] - b.v[1] } }; }
inline Pair operator*(Pair a, Pair b) noexcept { return { { a.v[0] * b.v[0], a.v[1] * b.v[1] } }; }
#endif

/** One section of the colour: a peak or a high shelf at `cornerHz`, with the cookbook's
    bandwidth divisor `q` (alpha = sin(w0) / q) and amplitude A = 10^(dB / 40). */
struct SectionDesign
{
    double cornerHz;
    double q;
    double amplitude;
    bool highShelf;
};

constexpr SectionDesign kDesigns[WetTone::numSections] = {
    { 240.0, 3.5, 1.3645831365889245, false }, // 10^(5.4 / 40): +5.4 dB
    { 370.0, 2.1, 1.318256738556407, false },  // 10^(4.8 / 40): +4.8 dB
    { 8600.0, 0.9, 0.6025595860743577, true }, // 10^(-8.8 / 40): -8.8 dB
};

// 2 sqrt(A) of the shelf, the factor of alpha in its shelf-slope term.
constexpr double kShelfRootTerm = 1.5524942332573834;

WetTone::Biquad design(const SectionDesign& d, double rate) noexcept
{
    // Corners stay below Nyquist at low rates.
    const double f0 = std::min(0.45 * rate, d.cornerHz);
    const double w0 = twoPi * f0 / rate;
    const double cosW = std::cos(w0);
    const double alpha = std::sin(w0) / d.q;
    const double a = d.amplitude;

    double b0, b1, b2, a0, a1, a2;
    if (d.highShelf)
    {
        // Cookbook high shelf (slope set by q): unity at DC, A^2 at Nyquist.
        const double k = kShelfRootTerm * alpha;
        b0 = a * ((a + 1.0) + (a - 1.0) * cosW + k);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cosW);
        b2 = a * ((a + 1.0) + (a - 1.0) * cosW - k);
        a0 = (a + 1.0) - (a - 1.0) * cosW + k;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cosW);
        a2 = (a + 1.0) - (a - 1.0) * cosW - k;
    }
    else
    {
        // Cookbook peak: gain A^2 at the corner, unity at DC and Nyquist.
        b0 = 1.0 + alpha * a;
        b1 = -2.0 * cosW;
        b2 = 1.0 - alpha * a;
        a0 = 1.0 + alpha / a;
        a1 = -2.0 * cosW;
        a2 = 1.0 - alpha / a;
    }
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

} // namespace

void WetTone::prepare(double rate)
{
    if (! (rate > 0.0))
        throw std::invalid_argument("wet tone sample rate must be positive");

    sampleRate = rate;
    for (std::size_t i = 0; i < numSections; ++i)
        sections[i] = design(kDesigns[i], rate);
    reset();
}

void WetTone::reset() noexcept
{
    for (auto& channel : state)
        for (auto& section : channel)
            section = { 0.0, 0.0 };
}

void WetTone::setEnabled(bool on) noexcept
{
    if (on && ! enabled)
        reset();
    enabled = on;
}

void WetTone::process(const double* const* in, double* const* out, std::size_t samples) noexcept
{
    processSamples(in, out, samples);
}

void WetTone::process(const float* const* in, float* const* out, std::size_t samples) noexcept
{
    processSamples(in, out, samples);
}

template <typename Sample>
void WetTone::processSamples(const Sample* const* in, Sample* const* out, std::size_t samples) noexcept
{
    if (! enabled)
    {
        for (std::size_t c = 0; c < 2; ++c)
            if (in[c] != out[c])
                std::copy(in[c], in[c] + samples, out[c]);
        return;
    }

    ScopedFlushDenormals flushDenormals;

    // Both channels advance together, left in lane 0 and right in lane 1: each chain is a serial
    // recurrence, so one two-lane operation serves both at once and rounds each lane as before.
    Pair s1[numSections], s2[numSections];
    for (std::size_t i = 0; i < numSections; ++i)
    {
        s1[i] = Pair { state[0][i][0], state[1][i][0] };
        s2[i] = Pair { state[0][i][1], state[1][i][1] };
    }
    Pair b0[numSections], b1[numSections], b2[numSections], a1[numSections], a2[numSections];
    for (std::size_t i = 0; i < numSections; ++i)
    {
        const Biquad& f = sections[i];
        b0[i] = Pair { f.b0, f.b0 };
        b1[i] = Pair { f.b1, f.b1 };
        b2[i] = Pair { f.b2, f.b2 };
        a1[i] = Pair { f.a1, f.a1 };
        a2[i] = Pair { f.a2, f.a2 };
    }

    const Sample* const inL = in[0];
    const Sample* const inR = in[1];
    Sample* const outL = out[0];
    Sample* const outR = out[1];
    for (std::size_t k = 0; k < samples; ++k)
    {
        const auto left = static_cast<double>(inL[k]);
        const auto right = static_cast<double>(inR[k]);
        Pair x { std::isfinite(left) ? left : 0.0, std::isfinite(right) ? right : 0.0 };

        // Transposed direct form II, section after section.
        for (std::size_t i = 0; i < numSections; ++i)
        {
            const Pair y = b0[i] * x + s1[i];
            s1[i] = b1[i] * x - a1[i] * y + s2[i];
            s2[i] = b2[i] * x - a2[i] * y;
            x = y;
        }
        outL[k] = static_cast<Sample>(x[0]);
        outR[k] = static_cast<Sample>(x[1]);
    }

    for (std::size_t i = 0; i < numSections; ++i)
        for (std::size_t c = 0; c < 2; ++c)
        {
            state[c][i][0] = s1[i][c];
            state[c][i][1] = s2[i][c];
        }
}

double WetTone::magnitudeDb(double frequencyHz) const noexcept
{
    const double w = twoPi * frequencyHz / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w); // e^(-jw)
    const std::complex<double> z2 = z1 * z1;

    double db = 0.0;
    for (const Biquad& f : sections)
    {
        const std::complex<double> numerator = f.b0 + f.b1 * z1 + f.b2 * z2;
        const std::complex<double> denominator = 1.0 + f.a1 * z1 + f.a2 * z2;
        db += 20.0 * std::log10(std::abs(numerator / denominator));
    }
    return db;
}

} // namespace cvl::dsp
