#include "dsp/EarlyReflections.h"

#include "dsp/Crossfade.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/SeededRandom.h"

#include <algorithm>
#include <cmath>

namespace cvl::dsp
{

namespace
{
constexpr double kPi = 3.141592653589793;
constexpr double kSpeedOfSoundMps = 343.0;
constexpr double kMaxDelaySeconds = 0.15;
constexpr std::size_t kTapsPerPair = 32;
constexpr int kMaxOrder = 3;

double clampUnit(double v) noexcept
{
    if (std::isnan(v))
        return 0.0;
    return std::min(1.0, std::max(0.0, v));
}

/** Euclidean length with the horizontal part summed first and the vertical part added to it:
    one fixed order of summation keeps every room design bit-identical. */
double length3(double x, double y, double z) noexcept
{
    return std::sqrt(z * z + (x * x + y * y));
}

/** One-dimensional image of a source at c in [0, D], with its reflections on the wall at 0
    ("low") and at D ("high"). */
struct AxisImage
{
    double coordinate;
    int lowHits;
    int highHits;
};

/** The seven images on one axis that can take part in paths of up to third order. */
std::array<AxisImage, 7> axisImages(double c, double d) noexcept
{
    return { { { c - 2.0 * d, 1, 1 },
               { -2.0 * d - c, 2, 1 },
               { c, 0, 0 },
               { -c, 1, 0 },
               { c + 2.0 * d, 1, 1 },
               { 2.0 * d - c, 0, 1 },
               { 4.0 * d - c, 1, 2 } } };
}

/** sin(pi u) / (pi u), 1 at u = 0. */
double sinc(double u) noexcept
{
    if (u == 0.0)
        return 1.0;
    const double x = kPi * u;
    return std::sin(x) / x;
}

/** Energy of a group of taps band-limited to 20 kHz: the sum over every ordered pair (i, j)
    of g_i g_j sinc(20000 (t_i - t_j)). Coincident taps add coherently, taps far apart in time
    add in power, so this is the energy the ear actually receives. */
template <typename Select>
double bandEnergy(const EarlyReflections::TapSet& set, std::size_t count, Select select) noexcept
{
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& a = set.taps[i];
        if (!select(a))
            continue;
        for (std::size_t j = 0; j < count; ++j)
        {
            const auto& b = set.taps[j];
            if (!select(b))
                continue;
            sum += a.gain * b.gain * sinc(20000.0 * (a.delaySeconds - b.delaySeconds));
        }
    }
    return sum;
}

/** Stable insertion sort on a small fixed array (no allocation, deterministic order). */
template <typename T, typename Less>
void insertionSort(T* first, std::size_t count, Less less) noexcept
{
    for (std::size_t i = 1; i < count; ++i)
    {
        const T item = first[i];
        std::size_t j = i;
        while (j > 0 && less(item, first[j - 1]))
        {
            first[j] = first[j - 1];
            --j;
        }
        first[j] = item;
    }
}
} // namespace

//==============================================================================
EarlyReflections::ToneFilter EarlyReflections::ToneFilter::design(double lossDb, double sampleRate) noexcept
{
    ToneFilter filter;
    // Bilinear one-pole low-pass, H(z) = K (1 + z^-1) / ((1 + K) + (K - 1) z^-1). With the
    // prewarped w = pi 10 kHz / fs, |H| at 10 kHz is 1 / sqrt(1 + tan^2(w) / K^2), so
    // K = tan(w) / sqrt(10^(loss/10) - 1) puts exactly `lossDb` there while DC passes at 0 dB.
    // A rate that is not finite and positive gives w <= 0 or NaN and stays pass-through.
    const double w = 31415.926535897932 / sampleRate;
    if (lossDb > 0.0 && w > 0.0 && w < kPi / 2.0)
    {
        const double k = std::tan(w) / std::sqrt(std::pow(10.0, lossDb / 10.0) - 1.0);
        filter.b0 = k / (1.0 + k);
        filter.b1 = filter.b0;
        filter.a1 = (k - 1.0) / (1.0 + k);
    }
    return filter;
}

//==============================================================================
RoomGeometry EarlyReflections::designGeometry(const EarlyReflectionSettings& settings) noexcept
{
    const SeededRandom random { static_cast<std::uint64_t>(settings.seed) };
    const auto r = [&random](std::uint64_t k) { return random.jitter(k); };

    const double s = clampUnit(settings.size);
    const double d = clampUnit(settings.distance);

    RoomGeometry g;
    // The length doubles for every half step of size (4.5 m to 18 m), width is 60-76 % of it.
    g.length = 4.5 * std::pow(2.0, 2.0 * s) * (1.0 + 0.1 * r(1));
    g.width = g.length * (0.68 + 0.08 * r(2));
    g.height = (2.8 + 4.2 * s) * (1.0 + 0.06 * r(3));

    const double spacing = std::min(0.4 * g.width, 4.0);
    const double xs = 0.15 * g.length + 0.3;
    const double zs = 1.6 + 0.15 * r(6);
    g.source[0] = { xs, g.width / 2.0 - spacing / 2.0, zs };
    g.source[1] = { xs, g.width / 2.0 + spacing / 2.0, zs };

    // The listener moves from 0.05 L + 0.8 in front of the loudspeakers (d = 0) to
    // 0.85 L - 0.3 from the front wall (d = 1); the ears are 0.17 m apart.
    const double yc = (0.5 + 0.06 * r(4)) * g.width;
    const double zr = 1.2 + 0.1 * r(5);
    const double nearest = 0.05 * g.length + 0.8;
    const double farthest = 0.7 * g.length - 0.6;
    const double xr = xs + nearest + d * (farthest - nearest);
    g.receiver[0] = { xr, yc - 0.085, zr };
    g.receiver[1] = { xr, yc + 0.085, zr };

    // Both ears face back towards the loudspeakers, turned 55 degrees outwards.
    g.receiverAxis[0] = { -0.573576436351046, -0.8191520442889918, 0.0 };
    g.receiverAxis[1] = { -0.573576436351046, 0.8191520442889918, 0.0 };

    g.directDistance = length3(xr - xs, yc - g.width / 2.0, zr - zs);

    constexpr std::array<double, 6> baseAbsorption { 0.30, 0.25, 0.20, 0.20, 0.15, 0.35 };
    for (std::size_t i = 0; i < 6; ++i)
        g.absorption[i] = baseAbsorption[i] + 0.05 * r(7 + i);
    return g;
}

EarlyReflections::TapSet EarlyReflections::designTaps(const RoomGeometry& geometry,
                                                     std::optional<double> separationDb) noexcept
{
    TapSet set;

    // Pressure reflection factor of each wall from its energy absorption.
    std::array<double, 6> rho {};
    for (std::size_t i = 0; i < 6; ++i)
        rho[i] = std::sqrt(1.0 - geometry.absorption[i]);

    const double direct = geometry.directDistance;

    for (std::uint8_t s = 0; s < 2; ++s)
    {
        const auto& src = geometry.source[s];
        const auto xs = axisImages(src.x, geometry.length);
        const auto ys = axisImages(src.y, geometry.width);
        const auto zs = axisImages(src.z, geometry.height);

        for (std::uint8_t r = 0; r < 2; ++r)
        {
            const auto& ear = geometry.receiver[r];
            const auto& axis = geometry.receiverAxis[r];

            // 62 image sources have 1 to 3 reflections; the direct path is never a tap.
            std::array<EarlyTap, 62> candidates {};
            std::size_t n = 0;

            for (const auto& ix : xs)
                for (const auto& iy : ys)
                    for (const auto& iz : zs)
                    {
                        const std::array<int, 6> hits { ix.lowHits, ix.highHits, iy.lowHits,
                                                        iy.highHits, iz.lowHits, iz.highHits };
                        int order = 0;
                        for (const int h : hits)
                            order += h;
                        if (order < 1 || order > kMaxOrder)
                            continue;

                        const double vx = ix.coordinate - ear.x;
                        const double vy = iy.coordinate - ear.y;
                        const double vz = iz.coordinate - ear.z;
                        const double dist = length3(vx, vy, vz);
                        const double delay = (dist - direct) / kSpeedOfSoundMps;
                        if (delay > kMaxDelaySeconds)
                            continue;

                        double reflection = 1.0;
                        for (std::size_t w = 0; w < 6; ++w)
                            for (int h = 0; h < hits[w]; ++h)
                                reflection *= rho[w];

                        // Spherical spreading relative to the direct path, wall losses, and the
                        // cardioid 0.5 + 0.5 cos(angle between the ear's axis and the image).
                        const double cardioid = 0.5 + 0.5 * (vx * axis.x + vy * axis.y + vz * axis.z) / dist;
                        const double gain = direct / dist * reflection * cardioid;

                        candidates[n++] = { s, r, static_cast<std::uint8_t>(order), std::max(delay, 0.0), dist, gain };
                    }

            insertionSort(candidates.data(), n, [](const EarlyTap& a, const EarlyTap& b) {
                return a.gain > b.gain || (a.gain == b.gain && a.distance < b.distance);
            });
            const std::size_t keep = std::min(n, kTapsPerPair);
            for (std::size_t i = 0; i < keep; ++i)
                set.taps[set.count++] = candidates[i];
        }
    }

    const std::size_t count = set.count;
    insertionSort(set.taps.data(), count, [](const EarlyTap& a, const EarlyTap& b) {
        if (a.delaySeconds != b.delaySeconds)
            return a.delaySeconds < b.delaySeconds;
        if (a.receiver != b.receiver)
            return a.receiver < b.receiver;
        return a.source < b.source;
    });

    if (separationDb.has_value())
    {
        // Each loudspeaker keeps its energy T but gives its own-side ear q times what the other
        // ear gets: own share T q / (1 + q), other share T / (1 + q).
        double x = *separationDb;
        x = std::isfinite(x) ? std::min(20.0, std::max(0.0, x)) : 0.0;
        const double q = std::pow(10.0, x / 10.0);

        std::array<std::array<double, 2>, 2> factor { { { 1.0, 1.0 }, { 1.0, 1.0 } } };
        for (std::uint8_t s = 0; s < 2; ++s)
        {
            std::array<double, 2> e {};
            for (std::uint8_t r = 0; r < 2; ++r)
                e[r] = bandEnergy(set, count, [s, r](const EarlyTap& t) { return t.source == s && t.receiver == r; });
            if (!(e[0] > 0.0 && e[1] > 0.0))
                continue;
            const double total = e[0] + e[1];
            factor[s][s] = std::sqrt(total * q / (1.0 + q) / e[s]);
            factor[s][1 - s] = std::sqrt(total / (1.0 + q) / e[1 - s]);
        }
        for (std::size_t i = 0; i < count; ++i)
            set.taps[i].gain *= factor[set.taps[i].source][set.taps[i].receiver];
    }

    // Both ears get the geometric mean of their band-limited energies, and no ear's plain sum
    // of squared gains may exceed 4 (a limit on the reflections' peak build-up).
    std::array<double, 2> p {};
    for (std::uint8_t r = 0; r < 2; ++r)
        p[r] = bandEnergy(set, count, [r](const EarlyTap& t) { return t.receiver == r; });
    if (!(p[0] > 0.0) || !(p[1] > 0.0))
        return set;

    const double mean = std::sqrt(p[0] * p[1]);
    for (std::size_t r = 0; r < 2; ++r)
        set.channelGain[r] = std::sqrt(mean / p[r]);

    std::array<double, 2> squares {};
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& t = set.taps[i];
        const double g = t.gain * set.channelGain[t.receiver];
        squares[t.receiver] += g * g;
    }
    const double largest = std::max(squares[0], squares[1]);
    if (largest > 4.0)
    {
        const double scale = std::sqrt(4.0 / largest);
        set.channelGain[0] *= scale;
        set.channelGain[1] *= scale;
    }

    for (std::size_t i = 0; i < count; ++i)
        set.taps[i].gain *= set.channelGain[set.taps[i].receiver];
    return set;
}

double EarlyReflections::toneLossDb(const TapSet& set, std::size_t receiver, int order) noexcept
{
    // Gain-weighted mean path length of that ear's reflections of that order; without any,
    // the longest path the ear hears at all.
    const std::size_t count = std::min<std::uint64_t>(set.count, maxTaps);
    double weighted = 0.0;
    double gains = 0.0;
    double longest = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& t = set.taps[i];
        if (t.receiver != receiver)
            continue;
        longest = std::max(longest, t.distance);
        if (static_cast<int>(t.order) != order)
            continue;
        weighted += t.distance * t.gain;
        gains += t.gain;
    }
    const double meanPath = gains > 0.0 ? weighted / gains : longest;
    return static_cast<double>(order) + 0.1 * meanPath;
}

//==============================================================================
void EarlyReflections::prepare(double newSampleRate)
{
    // A rate that is not finite and positive leaves the object silent (and its lines minimal)
    // rather than asking for an unbounded ring.
    const bool usable = std::isfinite(newSampleRate) && newSampleRate > 0.0;
    sampleRate = usable ? newSampleRate : 0.0;
    const auto maxDelay = usable ? static_cast<std::uint64_t>(std::ceil(kMaxDelaySeconds * sampleRate)) + 1 : 0;
    for (auto& line : lines)
        line.prepare(maxDelay);

    pending = false;
    crossfadeLength = 0;
    geometry = designGeometry(settings);
    currentSet = designTaps(geometry, separationDb);
    configureTaps();
    reset();
}

void EarlyReflections::setSettings(const EarlyReflectionSettings& newSettings, std::optional<double> newSeparationDb,
                                   std::size_t crossfadeSamples) noexcept
{
    if (crossfadeSamples == 0 || !(sampleRate > 0.0))
    {
        // Immediate: any crossfade stops (the previous set falls silent); signal state runs on.
        pending = false;
        crossfadeLength = 0;
        apply(newSettings, newSeparationDb);
        return;
    }

    const bool sameSettings = newSettings.size == settings.size && newSettings.distance == settings.distance
                              && newSettings.seed == settings.seed;
    if (sameSettings && newSeparationDb == separationDb)
    {
        // Back to what is heard (or being faded to): a waiting change is dropped.
        pending = false;
        return;
    }

    pending = true;
    pendingSettings = newSettings;
    pendingSeparationDb = newSeparationDb;
    pendingCrossfadeLength = crossfadeSamples;
}

void EarlyReflections::apply(const EarlyReflectionSettings& newSettings, std::optional<double> newSeparationDb) noexcept
{
    settings = newSettings;
    separationDb = newSeparationDb;
    geometry = designGeometry(settings);
    currentSet = designTaps(geometry, separationDb);
    configureTaps();
}

void EarlyReflections::reset() noexcept
{
    if (pending)
        apply(pendingSettings, pendingSeparationDb);
    pending = false;
    crossfadeLength = 0;
    for (auto& line : lines)
        line.reset();
    for (auto& ear : currentTone)
        for (auto& filter : ear)
        {
            filter.x1 = 0.0;
            filter.y1 = 0.0;
        }
}

void EarlyReflections::configureTaps() noexcept
{
    if (!(sampleRate > 0.0))
        return;

    const std::size_t count = std::min<std::uint64_t>(currentSet.count, maxTaps);
    for (std::size_t i = 0; i < count; ++i)
        currentTaps[i] = lines[0].makeTap(currentSet.taps[i].delaySeconds * sampleRate);

    for (std::size_t r = 0; r < 2; ++r)
        for (int o = 1; o <= kMaxOrder; ++o)
        {
            const auto designed = ToneFilter::design(toneLossDb(currentSet, r, o), sampleRate);
            auto& filter = currentTone[r][static_cast<std::size_t>(o - 1)];
            filter.b0 = designed.b0;
            filter.b1 = designed.b1;
            filter.a1 = designed.a1;
        }
}

void EarlyReflections::startCrossfade() noexcept
{
    // The old taps keep ringing through copies of their filters; the new set's filters carry
    // on from the same states, so neither side starts from a cold filter.
    previousSet = currentSet;
    previousTaps = currentTaps;
    previousTone = currentTone;

    settings = pendingSettings;
    separationDb = pendingSeparationDb;
    geometry = designGeometry(settings);
    currentSet = designTaps(geometry, separationDb);
    configureTaps();

    pending = false;
    crossfadeLength = pendingCrossfadeLength;
    crossfadePosition = 0;
}

std::array<double, 2> EarlyReflections::readSet(const TapSet& set, const TapPositions& taps, ToneBank& tone) const noexcept
{
    std::array<std::array<double, 3>, 2> acc {};
    const std::size_t count = std::min<std::uint64_t>(set.count, maxTaps);
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& t = set.taps[i];
        const double x = lines[t.source == 0 ? 0 : 1].read(taps[i]);
        acc[t.receiver][t.order - 1u] += x * t.gain;
    }

    std::array<double, 2> out {};
    for (std::size_t r = 0; r < 2; ++r)
        out[r] = 0.0 + tone[r][0].process(acc[r][0]) + tone[r][1].process(acc[r][1]) + tone[r][2].process(acc[r][2]);
    return out;
}

void EarlyReflections::process(const double* const* in, double* const* out, std::size_t samples) noexcept
{
    if (!(sampleRate > 0.0))
    {
        std::fill(out[0], out[0] + samples, 0.0);
        std::fill(out[1], out[1] + samples, 0.0);
        return;
    }

    const ScopedFlushDenormals flushDenormals;

    for (std::size_t n = 0; n < samples; ++n)
    {
        // A change that waited for the last crossfade starts here, one sample after it ended.
        if (pending && crossfadeLength == 0)
            startCrossfade();

        // Read both inputs before writing: an input may share its buffer with an output.
        lines[0].push(in[0][n]);
        lines[1].push(in[1][n]);

        const auto now = readSet(currentSet, currentTaps, currentTone);
        if (crossfadeLength == 0)
        {
            out[0][n] = now[0];
            out[1][n] = now[1];
            continue;
        }

        const auto old = readSet(previousSet, previousTaps, previousTone);
        ++crossfadePosition;
        const double g = raisedCosineWeight(crossfadePosition, crossfadeLength);
        if (crossfadePosition >= crossfadeLength)
            crossfadeLength = 0;
        out[0][n] = old[0] * (1.0 - g) + now[0] * g;
        out[1][n] = old[1] * (1.0 - g) + now[1] * g;
    }
}

} // namespace cvl::dsp
