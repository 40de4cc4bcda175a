#include "dsp/DampingDesigner.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace cvl::dsp
{

namespace
{
constexpr double pi = 3.14159265358979323846;

using Biquad = DampingDesigner::Biquad;

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) noexcept
{
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

// The three sections are the low-shelf, high-shelf and peaking forms of the Audio EQ Cookbook,
// built from a gain in dB (A = 10^(g/40)) and a frequency in Hz.
using SectionTrig = DampingDesigner::SectionTrig;
using Phasor = DampingDesigner::Phasor;

SectionTrig shelfTrig(double frequencyHz, double sampleRate) noexcept
{
    const double w = 2.0 * pi * frequencyHz / sampleRate;
    return { std::cos(w), std::sin(w) / std::sqrt(2.0) }; // shelf slope 1
}

// Two octaves wide: alpha = sin w * sinh(ln 2 / 2 * bandwidth * w / sin w) with bandwidth 2.
SectionTrig peakTrig(double frequencyHz, double sampleRate) noexcept
{
    const double w = 2.0 * pi * frequencyHz / sampleRate;
    const double sw = std::sin(w);
    return { std::cos(w), sw * std::sinh(std::log(2.0) * w / sw) };
}

// The three sections are the low-shelf, high-shelf and peaking forms of the Audio EQ Cookbook,
// built from a gain in dB (A = 10^(g/40)) and the section's frequency terms.
Biquad lowShelf(double gainDb, const SectionTrig& t) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double cw = t.cosine;
    const double k = 2.0 * std::sqrt(A) * t.alpha;
    return normalised(A * ((A + 1.0) - (A - 1.0) * cw + k),
                      2.0 * A * ((A - 1.0) - (A + 1.0) * cw),
                      A * ((A + 1.0) - (A - 1.0) * cw - k),
                      (A + 1.0) + (A - 1.0) * cw + k,
                      -2.0 * ((A - 1.0) + (A + 1.0) * cw),
                      (A + 1.0) + (A - 1.0) * cw - k);
}

Biquad highShelf(double gainDb, const SectionTrig& t) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double cw = t.cosine;
    const double k = 2.0 * std::sqrt(A) * t.alpha;
    return normalised(A * ((A + 1.0) + (A - 1.0) * cw + k),
                      -2.0 * A * ((A - 1.0) + (A + 1.0) * cw),
                      A * ((A + 1.0) + (A - 1.0) * cw - k),
                      (A + 1.0) - (A - 1.0) * cw + k,
                      2.0 * ((A - 1.0) - (A + 1.0) * cw),
                      (A + 1.0) - (A - 1.0) * cw - k);
}

Biquad peak(double gainDb, const SectionTrig& t) noexcept
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double alpha = t.alpha;
    const double cw = t.cosine;
    return normalised(1.0 + alpha * A, -2.0 * cw, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * cw, 1.0 - alpha / A);
}

Phasor phasorAt(double frequencyHz, double sampleRate) noexcept
{
    Phasor p;
    const double w = 2.0 * pi * frequencyHz / sampleRate;
    if (! std::isfinite(w))
    {
        p.finite = false;
        return p;
    }
    const std::complex<double> z1(std::cos(w), -std::sin(w));
    const std::complex<double> z2 = z1 * z1;
    p.real1 = z1.real();
    p.imag1 = z1.imag();
    p.real2 = z2.real();
    p.imag2 = z2.imag();
    return p;
}

// |H(e^jw)| in dB, evaluated in complex arithmetic with z^-1 = e^-jw.
double biquadDb(const Biquad& s, const Phasor& p) noexcept
{
    if (! p.finite)
        return std::numeric_limits<double>::quiet_NaN();
    const std::complex<double> z1(p.real1, p.imag1);
    const std::complex<double> z2(p.real2, p.imag2);
    const std::complex<double> numerator = s.b0 + s.b1 * z1 + s.b2 * z2;
    const std::complex<double> denominator = 1.0 + s.a1 * z1 + s.a2 * z2;
    return 20.0 * std::log10(std::abs(numerator / denominator));
}

double biquadDb(const Biquad& s, double frequencyHz, double sampleRate) noexcept
{
    return biquadDb(s, phasorAt(frequencyHz, sampleRate));
}

// 3x3 determinant by cofactor expansion along the first row.
double determinant(const double m[3][3]) noexcept
{
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
         - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
         + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// True when one pass through the sections (plus the broadband gain in dB) stays below 0 dB at
// every frequency. Each section is monotonic between 0 Hz, fMid, fHi and fs/2 (a shelf
// everywhere, the peak on either side of fHi), so on every sub-interval neither can exceed the
// larger of its two end values; 16 sub-intervals per interval keep the bound close.
bool staysBelowUnity(const Biquad& low, const Biquad& high, double gainDb, double fMid, double fHi,
                     double sampleRate) noexcept
{
    constexpr int steps = 16;
    const double edges[4] = { 0.0, fMid, fHi, 0.5 * sampleRate };
    double previousLow = biquadDb(low, 0.0, sampleRate);
    double previousHigh = biquadDb(high, 0.0, sampleRate);
    for (int interval = 0; interval < 3; ++interval)
    {
        for (int k = 1; k <= steps; ++k)
        {
            const double f = edges[interval] + (edges[interval + 1] - edges[interval]) * k / steps;
            const double l = biquadDb(low, f, sampleRate);
            const double h = biquadDb(high, f, sampleRate);
            if (! (std::max(previousLow, l) + std::max(previousHigh, h) + gainDb < 0.0))
                return false;
            previousLow = l;
            previousHigh = h;
        }
    }
    return true;
}

bool isFinite(const Biquad& s) noexcept
{
    return std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) && std::isfinite(s.a1)
        && std::isfinite(s.a2);
}
} // namespace

double DampingDesigner::clampDecaySeconds(double seconds) noexcept
{
    if (std::isnan(seconds))
        return 1.2;
    return std::clamp(seconds, 0.15, 20.0);
}

double DampingDesigner::clampDecayRatio(double ratio) noexcept
{
    if (std::isnan(ratio))
        return 1.0;
    return std::clamp(ratio, 0.25, 4.0);
}

DampingDesigner::BandDecay DampingDesigner::bandDecay(double rt60Seconds, double lowRatio, double highRatio) noexcept
{
    BandDecay bands;
    bands.mid = clampDecaySeconds(rt60Seconds);
    bands.low = clampDecaySeconds(bands.mid * clampDecayRatio(lowRatio));
    bands.high = clampDecaySeconds(bands.mid * clampDecayRatio(highRatio));
    return bands;
}

double DampingDesigner::broadbandGain(double delaySamples, double sampleRate, double decaySeconds) noexcept
{
    if (! (sampleRate > 0.0))
        return 0.0;
    // -60 dB over decaySeconds is -60 D / (fs T) dB per pass, i.e. 10^(-3 D / (fs T)) linear.
    return std::pow(10.0, -3.0 * delaySamples / (sampleRate * clampDecaySeconds(decaySeconds)));
}

DampingDesigner::DesignFrame DampingDesigner::frameFor(double sampleRate) noexcept
{
    // Probe frequencies (125 Hz, 1 kHz, 8 kHz at the usual rates) and the shelf corners
    // halfway between them on a log scale.
    DesignFrame f;
    const double fs = sampleRate;
    f.sampleRate = fs;
    f.fHi = std::min(0.45 * fs, 8000.0);
    f.fMid = std::min(0.5 * f.fHi, 1000.0);
    f.fLo = std::min(0.5 * f.fMid, 125.0);
    f.lowCorner = std::sqrt(f.fLo * f.fMid);
    f.highCorner = std::sqrt(f.fMid * f.fHi);
    f.lowShelf = shelfTrig(f.lowCorner, fs);
    f.highShelf = shelfTrig(f.highCorner, fs);
    f.peak = peakTrig(f.fHi, fs);
    f.probes[0] = phasorAt(f.fLo, fs);
    f.probes[1] = phasorAt(f.fMid, fs);
    f.probes[2] = phasorAt(f.fHi, fs);
    f.zero = phasorAt(0.0, fs);
    f.nyquist = phasorAt(0.5 * fs, fs);
    return f;
}

DampingDesigner::LineFilter DampingDesigner::designLineFilter(double delaySamples, double sampleRate,
                                                              const BandDecay& bands) noexcept
{
    if (! (sampleRate > 0.0))
    {
        LineFilter filter;
        filter.gain = 0.0;
        filter.peakGain = 0.0;
        return filter;
    }
    return designLineFilter(delaySamples, frameFor(sampleRate), bands);
}

DampingDesigner::LineFilter DampingDesigner::designLineFilter(double delaySamples, const DesignFrame& frame,
                                                              const BandDecay& bands) noexcept
{
    LineFilter filter;
    if (! (frame.sampleRate > 0.0))
    {
        filter.gain = 0.0;
        filter.peakGain = 0.0;
        return filter;
    }

    const double D = delaySamples;
    const double fs = frame.sampleRate;
    filter.gain = std::pow(10.0, -3.0 * D / (clampDecaySeconds(bands.mid) * fs));
    filter.peakGain = filter.gain;

    if (bands.low == bands.mid && bands.high == bands.mid)
        return filter;

    const double fMid = frame.fMid;
    const double fHi = frame.fHi;

    // Per-pass attenuation that makes each band fall by 60 dB in its own time.
    const double tLow = -60.0 * D / (clampDecaySeconds(bands.low) * fs);
    const double tMid = -60.0 * D / (clampDecaySeconds(bands.mid) * fs);
    const double tHigh = -60.0 * D / (clampDecaySeconds(bands.high) * fs);
    const double targets[3] = { tLow, tMid, tHigh };

    const bool highIsPeak = bands.high > bands.mid;
    auto makeHigh = [&](double gainDb) {
        return highIsPeak ? peak(gainDb, frame.peak) : highShelf(gainDb, frame.highShelf);
    };

    // Fixed-point fit: the sections' dB responses are close to proportional to their gains, so
    // each iteration linearises them around the current gains (response per dB of gain at
    // each probe) and solves the 3x3 system broadband + low + high = target at the probes.
    double c = tMid;
    double gL = tLow - tMid;
    double gH = tHigh - tMid;
    for (int iteration = 0; iteration < 12; ++iteration)
    {
        const double workL = std::fabs(gL) > 0.001 ? gL : 0.001;
        const double workH = std::fabs(gH) > 0.001 ? gH : 0.001;
        const Biquad low = lowShelf(workL, frame.lowShelf);
        const Biquad high = makeHigh(workH);

        double rows[3][3];
        for (int i = 0; i < 3; ++i)
        {
            rows[i][0] = 1.0;
            rows[i][1] = biquadDb(low, frame.probes[i]) / workL;
            rows[i][2] = biquadDb(high, frame.probes[i]) / workH;
        }

        // Cramer's rule: each unknown is the determinant with its column replaced by the targets.
        const double det = determinant(rows);
        double solution[3];
        for (int column = 0; column < 3; ++column)
        {
            double replaced[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    replaced[i][j] = j == column ? targets[i] : rows[i][j];
            solution[column] = determinant(replaced) / det;
        }

        const bool converged = std::fabs(solution[0] - c) < 1e-9 && std::fabs(solution[1] - gL) < 1e-9
                            && std::fabs(solution[2] - gH) < 1e-9;
        c = solution[0];
        gL = solution[1];
        gH = solution[2];
        if (converged)
            break;
    }

    LineFilter shaped;
    shaped.gain = std::pow(10.0, c / 20.0);
    shaped.lowShelf = lowShelf(gL, frame.lowShelf);
    shaped.high = makeHigh(gH);
    shaped.shaped = true;
    shaped.highIsPeak = highIsPeak;

    // Bound the sum of the two sections' responses: both are monotonic between the points
    // evaluated, so on each interval neither can exceed the larger of its two end values.
    double V = 0.0;
    if (highIsPeak)
    {
        const Phasor* points[4] = { &frame.zero, &frame.probes[1], &frame.probes[2], &frame.nyquist };
        double l[4], h[4];
        for (int i = 0; i < 4; ++i)
        {
            l[i] = biquadDb(shaped.lowShelf, *points[i]);
            h[i] = biquadDb(shaped.high, *points[i]);
        }
        V = std::max(l[0], l[1]) + std::max(h[0], h[1]);
        V = std::max(V, std::max(l[1], l[2]) + std::max(h[1], h[2]));
        V = std::max(V, std::max(l[2], l[3]) + std::max(h[2], h[3]));
    }
    else
    {
        // A low shelf runs from gL at 0 Hz to 0 dB at fs/2, a high shelf from 0 dB to gH.
        const double lM = biquadDb(shaped.lowShelf, frame.probes[1]);
        const double hM = biquadDb(shaped.high, frame.probes[1]);
        V = std::max(std::max(lM, gL) + std::max(hM, 0.0), std::max(lM, 0.0) + std::max(hM, gH));
    }
    shaped.peakGain = std::pow(10.0, (V + c) / 20.0);

    // Below about 19 kHz a two-octave peak covers every probe, the system is nearly singular and
    // the fit can end on non-finite gains, or on finite ones whose response rises above 0 dB
    // between the probes, so the loop would never decay. The broadband filter keeps the mid decay
    // instead. The coarse bound above is loose, so only a finer one may reject a finite design.
    const bool finite = std::isfinite(shaped.gain) && std::isfinite(gL) && std::isfinite(gH)
                     && isFinite(shaped.lowShelf) && isFinite(shaped.high) && std::isfinite(shaped.peakGain);
    if (! finite || (! (shaped.peakGain < 1.0) && ! staysBelowUnity(shaped.lowShelf, shaped.high, c, fMid, fHi, fs)))
        return filter;
    return shaped;
}

double DampingDesigner::magnitudeDb(const LineFilter& filter, double frequencyHz, double sampleRate) noexcept
{
    double db = 20.0 * std::log10(filter.gain);
    if (filter.shaped)
        db += biquadDb(filter.lowShelf, frequencyHz, sampleRate) + biquadDb(filter.high, frequencyHz, sampleRate);
    return db;
}

} // namespace cvl::dsp
