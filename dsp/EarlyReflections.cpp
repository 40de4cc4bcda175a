#include "dsp/EarlyReflections.h"

#include "dsp/Crossfade.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/Vectorise.h"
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

//==============================================================================
// Block rendering of the taps.

/** Longest run of samples rendered in one pass over the taps: the six accumulator rows of both
    tap sets (12 x 256 doubles, 24 KiB) stay in the first-level cache while the taps stream by. */
constexpr std::size_t kSubBlockSamples = 256;

/** Sub-blocks shorter than this cost more to set up per tap than they save: they render sample
    by sample through readSet. */
constexpr std::size_t kShortSubBlock = 3;

/** A delay line seen as a plain ring: `first` is the ring index of the sub-block's first sample. */
struct RingView
{
    const double* data;
    std::uint64_t mask;
    std::uint64_t first;
};

/** Accumulator row of a tap (ear r, order o at r * 3 + o - 1), or -1 for a tap that names no
    ear or order of the six (no designed tap does): checked once per tap and sub-block, it keeps
    such a tap from writing outside the rows. */
inline int accumulatorRow(const EarlyTap& tap) noexcept
{
    if (tap.receiver > 1 || tap.order < 1 || tap.order > kMaxOrder)
        return -1;
    return tap.receiver * kMaxOrder + tap.order - 1;
}

/** Sum of one ear's three tone filters, each run once, in the fixed order 0 + o1 + o2 + o3. */
inline double toneSum(std::array<EarlyReflections::ToneFilter, 3>& ear, double a1, double a2, double a3) noexcept
{
    return 0.0 + ear[0].process(a1) + ear[1].process(a2) + ear[2].process(a3);
}

/** acc[n] += 4-point read at n times gain, for n < count, where `oldest` points at the sample
    delayed by base + 3 for n = 0 and the run does not cross the ring's end. The read is
    ((c0 s(b) + c1 s(b + 1)) + c2 s(b + 2)) + c3 s(b + 3) exactly as FractionalDelay::read forms it.
    A row's first tap starts from 0.0 instead of reading the row, which saves clearing the rows. */
template <bool firstInRow>
inline void addTapRun(double* __restrict acc, const double* __restrict oldest, const FractionalDelay::Tap& tap,
                      double gain, std::size_t count) noexcept
{
    const double c0 = tap.coefficients[0];
    const double c1 = tap.coefficients[1];
    const double c2 = tap.coefficients[2];
    const double c3 = tap.coefficients[3];
    for (std::size_t n = 0; n < count; ++n)
        acc[n] = (firstInRow ? 0.0 : acc[n])
                 + (((c0 * oldest[n + 3] + c1 * oldest[n + 2]) + c2 * oldest[n + 1]) + c3 * oldest[n]) * gain;
}

/** Adds one tap's `length` samples to its accumulator row (see addTapRun). At sample n the tap
    reads ring indices first + n - base - k, k = 0..3: a contiguous run until the four points
    straddle the ring's end, which costs at most three single samples with wrapped indices. */
template <bool firstInRow>
inline void addTap(double* acc, const RingView& ring, const FractionalDelay::Tap& tap, double gain,
                   std::size_t length) noexcept
{
    const auto& c = tap.coefficients;
    const double* d = ring.data;
    const std::uint64_t m = ring.mask;
    std::size_t n = 0;
    while (n < length)
    {
        const std::uint64_t oldest = (ring.first + n - tap.base - 3) & m;
        if (oldest + 3 <= m)
        {
            const std::size_t run = std::min<std::uint64_t>(length - n, m - 3 - oldest + 1);
            addTapRun<firstInRow>(acc + n, d + oldest, tap, gain, run);
            n += run;
        }
        else
        {
            // The four points straddle the ring's end: this sample with wrapped indices.
            acc[n] = (firstInRow ? 0.0 : acc[n])
                     + (((c[0] * d[(oldest + 3) & m] + c[1] * d[(oldest + 2) & m]) + c[2] * d[(oldest + 1) & m])
                        + c[3] * d[oldest])
                           * gain;
            ++n;
        }
    }
}

/** Sets the six accumulator rows (row r * 3 + o - 1 at acc + row * stride) to the sum of
    `length` samples of every tap of a set. Taps are visited in their order, so each accumulator
    sample receives its products in the order a sample-by-sample read adds them, starting from 0.
    The loop is bound by arithmetic throughput, so the widest lanes pay directly. */
CVL_VECTORISED_WIDE
void accumulateTaps(const EarlyReflections::TapSet& set, const EarlyReflections::TapPositions& taps,
                    const std::array<RingView, 2>& rings, std::size_t length, double* acc, std::size_t stride) noexcept
{
    std::array<bool, 2 * kMaxOrder> started {};
    const std::size_t count = std::min<std::uint64_t>(set.count, EarlyReflections::maxTaps);
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& t = set.taps[i];
        const int row = accumulatorRow(t);
        if (row < 0)
            continue;
        const auto r = static_cast<std::size_t>(row);
        double* const a = acc + r * stride;
        const auto& ring = rings[t.source == 0 ? 0 : 1];
        if (started[r])
            addTap<false>(a, ring, taps[i], t.gain, length);
        else
            addTap<true>(a, ring, taps[i], t.gain, length);
        started[r] = true;
    }

    // A row no tap reaches stays silent.
    for (std::size_t r = 0; r < started.size(); ++r)
        if (!started[r])
            std::fill(acc + r * stride, acc + r * stride + length, 0.0);
}

/** The longest sub-block for which writing the whole sub-block first overwrites no sample a tap
    of the set still reads: a tap at sample 0 reads delays up to base + 3 (any delay when that
    wraps the ring), and the sub-block's writes reach that slot only after ring size - delay samples. */
std::size_t ringRoom(const EarlyReflections::TapSet& set, const EarlyReflections::TapPositions& taps,
                     std::uint64_t ringSize) noexcept
{
    std::uint64_t reach = 0;
    const std::size_t count = std::min<std::uint64_t>(set.count, EarlyReflections::maxTaps);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint64_t b = taps[i].base;
        reach = std::max(reach, b < ringSize - 3 ? b + 3 : ringSize - 1);
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(ringSize - reach, kSubBlockSamples));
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
    accumulators.assign(2 * 2 * kMaxOrder * kSubBlockSamples, 0.0);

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
    return { toneSum(tone[0], acc[0][0], acc[0][1], acc[0][2]), toneSum(tone[1], acc[1][0], acc[1][1], acc[1][2]) };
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

    const std::uint64_t ringSize = std::min(lines[0].getBufferSize(), lines[1].getBufferSize());
    std::size_t room = 0; // sub-block limit of the sets now sounding, 0 until worked out
    std::size_t done = 0;
    while (done < samples)
    {
        // A change that waited for the last crossfade starts here, one sample after it ended.
        if (pending && crossfadeLength == 0)
        {
            startCrossfade();
            room = 0;
        }
        const bool fading = crossfadeLength != 0;

        std::size_t length = samples - done;
        // A sub-block ends where the crossfade does, so that a waiting change starts on time.
        if (fading)
            length = std::min<std::uint64_t>(length, crossfadePosition < crossfadeLength
                                                         ? crossfadeLength - crossfadePosition
                                                         : 1);
        if (length >= kShortSubBlock)
        {
            if (room == 0)
            {
                room = ringRoom(currentSet, currentTaps, ringSize);
                if (fading)
                    room = std::min(room, ringRoom(previousSet, previousTaps, ringSize));
            }
            length = std::min(length, room);
        }

        if (length < kShortSubBlock)
        {
            // Too few samples to pay for setting up the taps' runs: one sample at a time.
            for (std::size_t n = done; n < done + length; ++n)
            {
                // Read both inputs before writing: an input may share its buffer with an output.
                lines[0].push(in[0][n]);
                lines[1].push(in[1][n]);
                const auto now = readSet(currentSet, currentTaps, currentTone);
                const auto old = fading ? readSet(previousSet, previousTaps, previousTone) : std::array<double, 2> {};
                writeSample(out, n, now, old, fading);
            }
        }
        else
        {
            // The whole sub-block's input goes into the lines before any output is written: an
            // input may share its buffer with an output.
            for (std::size_t c = 0; c < 2; ++c)
                lines[c].push(in[c] + done, length);
            renderSubBlock(out, done, length, fading);
        }
        done += length;
    }
}

void EarlyReflections::renderSubBlock(double* const* out, std::size_t offset, std::size_t length, bool fading) noexcept
{
    // Row r * 3 + o - 1 of a set's accumulators holds ear r's sum of order-o reflections.
    const std::size_t stride = kSubBlockSamples;
    double* const now = accumulators.data();
    double* const old = now + 2 * kMaxOrder * stride;

    std::array<RingView, 2> rings {};
    for (std::size_t c = 0; c < 2; ++c)
        rings[c] = { lines[c].data(), lines[c].getBufferSize() - 1, lines[c].getWriteIndex() - (length - 1) };

    accumulateTaps(currentSet, currentTaps, rings, length, now, stride);
    if (fading)
        accumulateTaps(previousSet, previousTaps, rings, length, old, stride);

    if (!fading)
    {
        double* const left = out[0] + offset;
        double* const right = out[1] + offset;
        // The filters work on a local copy: the outputs are plain double pointers that could alias
        // the filter states, which would force every state through memory on every sample.
        ToneBank tone = currentTone;
        for (std::size_t n = 0; n < length; ++n)
        {
            left[n] = toneSum(tone[0], now[n], now[stride + n], now[2 * stride + n]);
            right[n] = toneSum(tone[1], now[3 * stride + n], now[4 * stride + n], now[5 * stride + n]);
        }
        currentTone = tone;
        return;
    }

    for (std::size_t n = 0; n < length; ++n)
    {
        const std::array<double, 2> nowOut { toneSum(currentTone[0], now[n], now[stride + n], now[2 * stride + n]),
                                             toneSum(currentTone[1], now[3 * stride + n], now[4 * stride + n],
                                                     now[5 * stride + n]) };
        const std::array<double, 2> oldOut { toneSum(previousTone[0], old[n], old[stride + n], old[2 * stride + n]),
                                             toneSum(previousTone[1], old[3 * stride + n], old[4 * stride + n],
                                                     old[5 * stride + n]) };
        writeSample(out, offset + n, nowOut, oldOut, true);
    }
}

void EarlyReflections::writeSample(double* const* out, std::size_t n, const std::array<double, 2>& now,
                                   const std::array<double, 2>& old, bool fading) noexcept
{
    if (!fading)
    {
        out[0][n] = now[0];
        out[1][n] = now[1];
        return;
    }
    ++crossfadePosition;
    const double g = raisedCosineWeight(crossfadePosition, crossfadeLength);
    if (crossfadePosition >= crossfadeLength)
        crossfadeLength = 0;
    out[0][n] = old[0] * (1.0 - g) + now[0] * g;
    out[1][n] = old[1] * (1.0 - g) + now[1] * g;
}

} // namespace cvl::dsp
