/*
 * Measures audio for the tests: Butterworth filters built from cookbook biquads make band-pass and
 * octave-band filters, and their output feeds a Schroeder backward integration and a least-squares
 * line fit that turn an impulse response's decay into a 60 dB decay time. octaveBandDecay chains
 * these in that order: filter, integrate, fit. energy and peakAbs are separate sums over a vector.
 * Every filter pass starts from zero state, so no call depends on an earlier one.
 */
#include "tests/support/AudioMeasure.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cvl::test
{

namespace
{
constexpr double pi = 3.14159265358979323846;
}

void Biquad::run(std::vector<double>& x) const
{
    // z1 and z2 hold the two delayed partial sums, so each output is the current input times b0
    // plus z1. Both are then updated from that output, with the feedback terms a1 and a2
    // subtracted.
    double z1 = 0.0, z2 = 0.0;
    for (double& v : x)
    {
        const double in = v;
        const double out = b0 * in + z1;
        z1 = b1 * in - a1 * out + z2;
        z2 = b2 * in - a2 * out;
        v = out;
    }
}

std::vector<Biquad> butterworth(bool highPass, double cornerHz, double sampleRate, int order)
{
    // A Butterworth filter of order N factors into N/2 second-order sections whose pole pairs
    // have quality factors 1 / (2 sin((2k - 1) pi / (2N))); each is a cookbook low/high-pass.
    std::vector<Biquad> sections;
    // Corner as an angle per sample: 1000 Hz at 48000 Hz gives w = 2 pi / 48, about 0.131 rad.
    const double w = 2.0 * pi * cornerHz / sampleRate;
    const double cw = std::cos(w), sw = std::sin(w);
    // Runs order / 2 times, so an odd order drops its odd section. Order 8 gives four sections
    // with Q of about 2.56, 0.90, 0.60 and 0.51.
    for (int k = 1; k <= order / 2; ++k)
    {
        const double q = 1.0 / (2.0 * std::sin((2.0 * k - 1.0) * pi / (2.0 * order)));
        // Every coefficient is divided by a0 = 1 + alpha, which is why run() needs no a0.
        const double alpha = sw / (2.0 * q);
        const double a0 = 1.0 + alpha;
        Biquad s;
        if (highPass)
        {
            // At DC cos w = 1, so the numerator is 1 - 2 + 1 = 0 and a high-pass blocks it.
            s.b0 = (1.0 + cw) / 2.0 / a0;
            s.b1 = -(1.0 + cw) / a0;
            s.b2 = s.b0;
        }
        else
        {
            // At Nyquist b0 - b1 + b2 = 0, so a low-pass blocks it.
            s.b0 = (1.0 - cw) / 2.0 / a0;
            s.b1 = (1.0 - cw) / a0;
            s.b2 = s.b0;
        }
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
        sections.push_back(s);
    }
    return sections;
}

std::vector<double> bandPass(const std::vector<double>& x, double lowHz, double highHz, double sampleRate, int order)
{
    // Works on a copy. The high-pass sections run over the whole signal first, then the low-pass
    // sections.
    std::vector<double> y = x;
    for (const auto& s : butterworth(true, lowHz, sampleRate, order))
        s.run(y);
    for (const auto& s : butterworth(false, highHz, sampleRate, order))
        s.run(y);
    return y;
}

std::vector<double> octaveBand(const std::vector<double>& x, double centreHz, double sampleRate, int order)
{
    // A 1000 Hz centre gives edges of about 707 Hz and 1414 Hz, whose ratio is 2.
    return bandPass(x, centreHz / std::sqrt(2.0), centreHz * std::sqrt(2.0), sampleRate, order);
}

std::vector<double> schroederDb(const std::vector<double>& x)
{
    std::vector<double> remaining(x.size());
    double sum = 0.0;
    // Sums squares from the last sample backwards, so remaining[i] is the energy from sample i to
    // the end and remaining[0] is the total.
    for (std::size_t i = x.size(); i-- > 0;)
    {
        sum += x[i] * x[i];
        remaining[i] = sum;
    }
    const double total = sum;
    // The first sample is 0 dB and later values fall; once no energy is left a value is -infinity.
    // An all-zero input has a total of 0, so every value is -infinity.
    for (double& v : remaining)
        v = total > 0.0 ? 10.0 * std::log10(v / total) : -std::numeric_limits<double>::infinity();
    return remaining;
}

DecayFit fitDecay(const std::vector<double>& curveDb, double sampleRate, double upperDb, double lowerDb)
{
    DecayFit fit;
    // size() stands for not found. The fit stays invalid unless both levels are crossed.
    std::size_t begin = curveDb.size(), end = curveDb.size();
    for (std::size_t i = 0; i < curveDb.size(); ++i)
        if (curveDb[i] <= upperDb)
        {
            begin = i;
            break;
        }
    for (std::size_t i = begin; i < curveDb.size(); ++i)
        if (curveDb[i] < lowerDb)
        {
            end = i;
            break;
        }
    // Needs at least two points: a curve crossing -5 dB at sample 100 and -35 dB at sample 101
    // leaves one point and returns invalid.
    if (begin >= curveDb.size() || end >= curveDb.size() || end - begin < 2)
        return fit;

    // Least squares of level against time over the range.
    const double count = static_cast<double>(end - begin);
    // The first pass gives the mean time (i / sampleRate, in seconds) and the mean level. The
    // second pass sums centred products, so the slope is covariance over variance.
    double st = 0.0, sl = 0.0;
    for (std::size_t i = begin; i < end; ++i)
    {
        st += static_cast<double>(i) / sampleRate;
        sl += curveDb[i];
    }
    const double mt = st / count, ml = sl / count;
    double stt = 0.0, stl = 0.0;
    for (std::size_t i = begin; i < end; ++i)
    {
        const double t = static_cast<double>(i) / sampleRate - mt;
        stt += t * t;
        stl += t * (curveDb[i] - ml);
    }
    fit.slopeDbPerSecond = stl / stt;
    // A fall of 30 dB over 0.5 s gives a slope of -60 dB/s and an rt60 of 1 s.
    fit.rt60Seconds = -60.0 / fit.slopeDbPerSecond;
    for (std::size_t i = begin; i < end; ++i)
    {
        const double line = ml + fit.slopeDbPerSecond * (static_cast<double>(i) / sampleRate - mt);
        fit.worstResidualDb = std::max(fit.worstResidualDb, std::fabs(curveDb[i] - line));
    }
    // A rising or flat fit is never valid.
    fit.valid = fit.slopeDbPerSecond < 0.0;
    return fit;
}

DecayFit octaveBandDecay(const std::vector<double>& response, double centreHz, double sampleRate)
{
    return fitDecay(schroederDb(octaveBand(response, centreHz, sampleRate)), sampleRate);
}

double energy(const std::vector<double>& x, std::size_t begin, std::size_t end)
{
    // Clamping makes the default end mean the vector's end. A begin at or past end returns 0.
    end = std::min(end, x.size());
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        sum += x[i] * x[i];
    return sum;
}

double peakAbs(const std::vector<double>& x)
{
    double peak = 0.0;
    for (double v : x)
    {
        // NaN compares false with any limit, so a test checking the peak fails when a sample is
        // not finite.
        if (! std::isfinite(v))
            return std::numeric_limits<double>::quiet_NaN();
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

} // namespace cvl::test
