/*
 * Checks the early-reflection stage end to end: designGeometry turns size, distance and seed into
 * a box room, designTaps turns that room into up to 128 delayed, weighted image-source taps,
 * toneLossDb and ToneFilter::design turn the taps into per-ear, per-order treble loss, and the
 * EarlyReflections object renders those taps and moves between rooms. The helpers rebuild the
 * image sources, band-limited energy and tap comparisons independently, so the expected values do
 * not come from the code under test. The processor tests read its state (settings, pending,
 * pendingSettings, crossfadeLength, currentSet, currentTone) to pin down the required call order.
 * setSettings either applies a change at once or queues it. process starts a queued change as a
 * crossfade, and reset adopts whatever is waiting.
 */
#include "dsp/Crossfade.h"
#include "dsp/EarlyReflections.h"
#include "dsp/SeededRandom.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace cvl::dsp;
using TapSet = EarlyReflections::TapSet;
using ToneFilter = EarlyReflections::ToneFilter;

namespace
{
// NaN and the infinities probe how each design function clamps or ignores non-finite input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
// Metres per second; every expected delay is the extra path length divided by this.
constexpr double kSpeedOfSound = 343.0;
// Fixed seed shared by several tests so their rooms stay comparable.
constexpr std::uint32_t kDefaultSeed = 0x4352564Cu;

// Owns two channel buffers and hands out the pointer-to-pointers shape that process() takes.
struct Stereo
{
    explicit Stereo(std::size_t n) : left(n, 0.0), right(n, 0.0) {}
    std::vector<double> left, right;
    double* ptrs[2] { nullptr, nullptr };
    // The pointers are refreshed on every call, because a copied Stereo (Stereo in = input) would
    // otherwise carry pointers into the source's buffers. The returned array lives inside this
    // object, so the Stereo must outlive the call that uses it.
    double* const* out() { ptrs[0] = left.data(); ptrs[1] = right.data(); return ptrs; }
    const double* cptrs[2] { nullptr, nullptr };
    const double* const* in() { cptrs[0] = left.data(); cptrs[1] = right.data(); return cptrs; }
};

/** Two sines per channel at different phases: a smooth signal whose own sample-to-sample
    change is known to be small. */
Stereo tones(std::size_t n, std::size_t start = 0)
{
    // Both channels start at zero, so the same type also serves as a silent input or an output
    // buffer.
    Stereo s(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // start offsets the time axis, so a later block can continue the same waveform; the sample
        // rate is fixed at 48 kHz to match preparedFor.
        const double t = double(start + i) / 48000.0;
        s.left[i] = 0.5 * std::sin(2.0 * kPi * 150.0 * t) + 0.3 * std::sin(2.0 * kPi * 410.0 * t);
        s.right[i] = 0.5 * std::sin(2.0 * kPi * 190.0 * t + 1.0) + 0.3 * std::sin(2.0 * kPi * 370.0 * t + 2.0);
    }
    return s;
}

// Largest absolute first difference over [from, to), starting at index 1 at the earliest so x[i -
// 1] stays in range. For example, {0, 0.2, 0.1} gives 0.2.
double maxStep(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double m = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        m = std::max(m, std::abs(x[i] - x[i - 1]));
    return m;
}

// Euclidean distance between two room points, used both for image-source path lengths and for the
// expected direct distance.
double dist3(const RoomGeometry::Point& a, const RoomGeometry::Point& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

/** An image source found by the lattice form of the image method: on an axis of extent D the
    images of c are 2kD + c (|k| hits on each wall) and 2kD - c (k hits on the far wall and k - 1
    on the near one for k >= 1, |k| on the far and |k| + 1 on the near one otherwise). */
struct Image
{
    // Total number of wall hits across all six walls, which is the reflection order.
    int order;
    // Straight-line length from the image point to the ear, that is, the folded path length.
    double distance;
    double delaySeconds; ///< unclamped arrival after the direct sound
    double rawGain;      ///< spreading x wall losses x cardioid, before separation/normalisation
};

// Enumerates every image of source s heard at ear r with order 1 to 3. Each axis gives 10 one-axis
// images, and the loop keeps the combinations whose hits sum to 1..3 (62 in total, as the tests
// assert). The six hit counts map to absorption[0..5] as x-near, x-far, y-near, y-far, z-near,
// z-far.
std::vector<Image> imagesOf(const RoomGeometry& g, int s, int r)
{
    struct AxisImage { double coordinate; int low; int high; };
    auto axis = [](double c, double d) {
        std::vector<AxisImage> images;
        // k from -2 to 2 covers every per-axis image with at most three hits. For example, k = 2
        // in 2kD - c gives one near-wall hit and two far-wall hits.
        for (int k = -2; k <= 2; ++k)
        {
            // k = 0 here is the source itself (no hits). The order filter below drops it, together
            // with the order-4 images at k = +-2.
            images.push_back({ 2.0 * k * d + c, std::abs(k), std::abs(k) });
            images.push_back({ 2.0 * k * d - c, k >= 1 ? k - 1 : -k + 1, k >= 1 ? k : -k });
        }
        return images;
    };
    const auto& src = g.source[s];
    const auto& ear = g.receiver[r];
    const auto& ax = g.receiverAxis[r];
    std::vector<Image> result;
    for (const auto& x : axis(src.x, g.length))
        for (const auto& y : axis(src.y, g.width))
            for (const auto& z : axis(src.z, g.height))
            {
                const int hits[6] = { x.low, x.high, y.low, y.high, z.low, z.high };
                int order = 0;
                double walls = 1.0;
                for (int w = 0; w < 6; ++w)
                {
                    order += hits[w];
                    // Absorption is an energy fraction, so each hit scales the amplitude by sqrt(1
                    // - a). For example, a = 0.2 gives about 0.894 per hit.
                    walls *= std::pow(1.0 - g.absorption[w], 0.5 * hits[w]);
                }
                if (order < 1 || order > 3)
                    continue;
                const RoomGeometry::Point p { x.coordinate, y.coordinate, z.coordinate };
                const double d = dist3(p, ear);
                // Cosine between the ear's facing axis and the direction to the image. It feeds
                // the cardioid 0.5 + 0.5 cos, which is 1 straight ahead and 0 straight behind.
                const double cosine = ((p.x - ear.x) * ax.x + (p.y - ear.y) * ax.y + (p.z - ear.z) * ax.z) / d;
                // The delay is left unclamped, so it may be negative. The gain is spreading
                // relative to the direct path (directDistance / d) times wall losses times
                // cardioid.
                result.push_back({ order, d, (d - g.directDistance) / kSpeedOfSound,
                                   g.directDistance / d * walls * (0.5 + 0.5 * cosine) });
            }
    return result;
}

/** Band-limited energy of the taps a predicate selects, computed from the taps' definition. */
template <typename Pred>
double energy(const TapSet& set, Pred pred, double gainScale0 = 1.0, double gainScale1 = 1.0)
{
    // Sums g_i g_j sinc(20000 (t_i - t_j)) over all selected pairs. This is the energy, divided by
    // 20000, of the impulse train passed through an ideal 10 kHz low-pass. Coincident taps add
    // coherently and far-apart taps add as powers. For example, two unit taps give 4 at equal
    // delay and about 2 when far apart.
    double e = 0.0;
    for (std::size_t i = 0; i < set.count; ++i)
        for (std::size_t j = 0; j < set.count; ++j)
        {
            const auto& a = set.taps[i];
            const auto& b = set.taps[j];
            if (!pred(a) || !pred(b))
                continue;
            const double u = 20000.0 * (a.delaySeconds - b.delaySeconds);
            const double sinc = u == 0.0 ? 1.0 : std::sin(kPi * u) / (kPi * u);
            // Dividing by the ear's channel gain undoes the per-ear normalisation, so the raw
            // split made before normalising can be compared.
            const double ga = a.gain / (a.receiver == 0 ? gainScale0 : gainScale1);
            const double gb = b.gain / (b.receiver == 0 ? gainScale0 : gainScale1);
            e += ga * gb * sinc;
        }
    return e;
}

// Exact equality on every field of all maxTaps slots, not just the first count. Unused slots must
// therefore match too, and any floating-point difference in the design counts as a mismatch.
bool sameTaps(const TapSet& a, const TapSet& b)
{
    if (a.count != b.count || a.channelGain != b.channelGain)
        return false;
    for (std::size_t i = 0; i < EarlyReflections::maxTaps; ++i)
    {
        const auto& x = a.taps[i];
        const auto& y = b.taps[i];
        if (x.source != y.source || x.receiver != y.receiver || x.order != y.order
            || x.delaySeconds != y.delaySeconds || x.distance != y.distance || x.gain != y.gain)
            return false;
    }
    return true;
}

/** A plain box with the loudspeakers and ears placed by hand. */
RoomGeometry handRoom(double length, double width, double height, double absorption)
{
    // The room is 8 m, 6 m or larger along x. Both loudspeakers sit 2 m apart at x = 2, and both
    // ears sit 0.17 m apart at x = 5, each centred across the width.
    RoomGeometry g;
    g.length = length;
    g.width = width;
    g.height = height;
    g.source[0] = { 2.0, width / 2.0 - 1.0, 1.5 };
    g.source[1] = { 2.0, width / 2.0 + 1.0, 1.5 };
    g.receiver[0] = { 5.0, width / 2.0 - 0.085, 1.2 };
    g.receiver[1] = { 5.0, width / 2.0 + 0.085, 1.2 };
    // Unit vectors pointing back towards the loudspeakers, turned 55 degrees outwards (cos 55 and
    // sin 55), matching the axes designGeometry produces.
    g.receiverAxis[0] = { -0.573576436351046, -0.8191520442889918, 0.0 };
    g.receiverAxis[1] = { -0.573576436351046, 0.8191520442889918, 0.0 };
    // Measured between the loudspeaker midpoint and the ear midpoint, the same convention the
    // geometry test checks for designGeometry.
    g.directDistance = dist3({ 2.0, width / 2.0, 1.5 }, { 5.0, width / 2.0, 1.2 });
    g.absorption.fill(absorption);
    return g;
}

/** First index at which a signal is not exactly 0 (size when it never is). */
std::size_t onset(const std::vector<double>& x)
{
    // Delay lines start zeroed, so the first exactly non-zero sample marks the earliest tap's
    // arrival.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != 0.0)
            return i;
    return x.size();
}

/** An EarlyReflections object prepared at 48 kHz for the given settings. */
EarlyReflections preparedFor(const EarlyReflectionSettings& settings, std::optional<double> separation)
{
    // Setting with crossfade length 0 before prepare makes the settings take effect at once, so
    // the object starts in a steady room with no crossfade or queued change.
    EarlyReflections er;
    er.setSettings(settings, separation, 0);
    er.prepare(48000.0);
    return er;
}
} // namespace

//==============================================================================
TEST(EarlyReflectionDesign, sameSettingsGiveBitIdenticalRoomsAndTapsAndTheSeedRedrawsTheRoom)
{
    // memcmp over the whole struct demands bit-identical output, including every double, not just
    // close values.
    const EarlyReflectionSettings a { 0.6, 0.4, 1234u };
    const auto g1 = EarlyReflections::designGeometry(a);
    const auto g2 = EarlyReflections::designGeometry(a);
    EXPECT_EQ(std::memcmp(&g1, &g2, sizeof(RoomGeometry)), 0);
    EXPECT_TRUE(sameTaps(EarlyReflections::designTaps(g1, 4.8), EarlyReflections::designTaps(g2, 4.8)));

    const auto other = EarlyReflections::designGeometry({ 0.6, 0.4, 1235u });
    // Each randomised dimension must move with the seed. The receiver axes below are the
    // exception, since they do not depend on the seed.
    EXPECT_NE(other.length, g1.length);
    EXPECT_NE(other.width, g1.width);
    EXPECT_NE(other.height, g1.height);
    EXPECT_NE(other.receiver[0].y, g1.receiver[0].y);
    EXPECT_NE(other.source[0].z, g1.source[0].z);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NE(other.absorption[i], g1.absorption[i]) << "wall " << i;
    for (std::size_t r = 0; r < 2; ++r)
    {
        EXPECT_EQ(other.receiverAxis[r].x, g1.receiverAxis[r].x);
        EXPECT_EQ(other.receiverAxis[r].y, g1.receiverAxis[r].y);
        EXPECT_EQ(other.receiverAxis[r].z, g1.receiverAxis[r].z);
    }
}

TEST(EarlyReflectionDesign, geometryFollowsTheRoomModelForEverySizeAndDistance)
{
    // Sweeps size, distance and seed across and at the ends of their ranges, so every branch of
    // the room model is checked.
    for (double s : { 0.0, 0.25, 0.45, 0.8, 1.0 })
        for (double d : { 0.0, 0.3, 1.0 })
            for (std::uint32_t seed : { 0u, 7u, kDefaultSeed })
            {
                SCOPED_TRACE(testing::Message() << "size " << s << " distance " << d << " seed " << seed);
                const auto g = EarlyReflections::designGeometry({ s, d, seed });
                // A SeededRandom built from the same seed reproduces the draws the test expects
                // designGeometry to use: jitter(1) for length and jitter(3) for height.
                const SeededRandom rng { seed };

                // Length 4.5 * 4^s within +-10 %, width 60..76 % of it, height within +-6 %.
                const double nominal = 4.5 * std::pow(4.0, s);
                EXPECT_NEAR(g.length / nominal, 1.0 + 0.1 * rng.jitter(1), 1e-12);
                // The width is only bounded (60 to 76 % of length), not predicted exactly.
                EXPECT_GE(g.width / g.length, 0.60 - 1e-12);
                EXPECT_LE(g.width / g.length, 0.76 + 1e-12);
                EXPECT_NEAR(g.height / (2.8 + 4.2 * s), 1.0 + 0.06 * rng.jitter(3), 1e-12);

                // Loudspeakers side by side, centred across the room, at most 4 m apart.
                EXPECT_EQ(g.source[0].x, g.source[1].x);
                // Spacing is 0.4 of the width, capped at 4 m. For example, a 12 m wide room gives
                // 4.0 m, not 4.8 m.
                EXPECT_NEAR(g.source[1].y - g.source[0].y, std::min(0.4 * g.width, 4.0), 1e-12);
                // A symmetric pair about the centre line means the two y values sum to the width.
                EXPECT_NEAR(g.source[0].y + g.source[1].y, g.width, 1e-12);

                // Ears 0.17 m apart, at d = 0 0.05 L + 0.8 in front, at d = 1 0.85 L - 0.3 from the wall.
                EXPECT_NEAR(g.receiver[1].y - g.receiver[0].y, 0.17, 1e-12);
                EXPECT_EQ(g.receiver[0].x, g.receiver[1].x);
                EXPECT_EQ(g.receiver[0].z, g.receiver[1].z);
                if (d == 0.0)
                    EXPECT_NEAR(g.receiver[0].x - g.source[0].x, 0.05 * g.length + 0.8, 1e-12);
                if (d == 1.0)
                    EXPECT_NEAR(g.receiver[0].x, 0.85 * g.length - 0.3, 1e-12);
                EXPECT_LT(g.receiver[0].x, g.length);
                EXPECT_GT(g.receiver[0].y, 0.0);
                EXPECT_LT(g.receiver[1].y, g.width);

                const RoomGeometry::Point speakerMid { g.source[0].x, g.width / 2.0, g.source[0].z };
                const RoomGeometry::Point earMid { g.receiver[0].x, 0.5 * (g.receiver[0].y + g.receiver[1].y),
                                                   g.receiver[0].z };
                // The direct distance runs between the loudspeaker midpoint and the ear midpoint,
                // not between any single source and ear.
                EXPECT_NEAR(g.directDistance, dist3(speakerMid, earMid), 1e-12);

                // Per-wall base absorption in the same wall order imagesOf uses. The seed may move
                // each value by up to 0.05, and the upper bound is strict.
                const double base[6] = { 0.30, 0.25, 0.20, 0.20, 0.15, 0.35 };
                for (std::size_t i = 0; i < 6; ++i)
                {
                    EXPECT_GE(g.absorption[i], base[i] - 0.05);
                    EXPECT_LT(g.absorption[i], base[i] + 0.05);
                }
            }

    // The ears face back towards the loudspeakers, each turned 55 degrees outwards.
    const auto g = EarlyReflections::designGeometry({});
    for (std::size_t r = 0; r < 2; ++r)
    {
        const auto& a = g.receiverAxis[r];
        EXPECT_NEAR(a.x * a.x + a.y * a.y + a.z * a.z, 1.0, 1e-15);
        // The axis points back along -x, so acos(-x) is the outward turn: 55 degrees for each ear,
        // mirrored by the sign of y below.
        EXPECT_NEAR(std::acos(-a.x) * 180.0 / kPi, 55.0, 1e-9);
    }
    EXPECT_LT(g.receiverAxis[0].y, 0.0);
    EXPECT_GT(g.receiverAxis[1].y, 0.0);
}

TEST(EarlyReflectionDesign, outOfRangeAndNaNSizeAndDistanceActAsTheirClampedValues)
{
    // Each row pairs an input with the in-range value it must behave as. NaN acts as 0, +inf as 1
    // and -inf as 0.
    const struct { double size, distance, asSize, asDistance; } cases[] = {
        { -1.0, 0.3, 0.0, 0.3 }, { 2.0, 0.3, 1.0, 0.3 }, { kNaN, 0.3, 0.0, 0.3 },
        { 0.45, -0.5, 0.45, 0.0 }, { 0.45, 7.0, 0.45, 1.0 }, { 0.45, kNaN, 0.45, 0.0 },
        { kInf, -kInf, 1.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        const auto got = EarlyReflections::designGeometry({ c.size, c.distance, 99u });
        const auto want = EarlyReflections::designGeometry({ c.asSize, c.asDistance, 99u });
        // Whole-struct comparison, so clamping must happen before any value reaches the room
        // model.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof(RoomGeometry)), 0) << c.size << ", " << c.distance;
    }
}

TEST(EarlyReflectionDesign, everyTapIsAnImageSourceWithItsTrueDelayAndGainAndEachPairKeepsItsLoudest32)
{
    for (const EarlyReflectionSettings settings : { EarlyReflectionSettings {}, EarlyReflectionSettings { 0.0, 1.0, 5u },
                                                    EarlyReflectionSettings { 1.0, 0.0, 77u } })
    {
        SCOPED_TRACE(testing::Message() << "size " << settings.size << " distance " << settings.distance);
        const auto g = EarlyReflections::designGeometry(settings);
        // No separation, so each tap's gain is its raw image gain times its ear's channel gain.
        const auto set = EarlyReflections::designTaps(g, std::nullopt);
        // Four source/ear pairs of at most 32 taps each give the 128-slot ceiling.
        ASSERT_LE(set.count, 128u);

        for (int s = 0; s < 2; ++s)
            for (int r = 0; r < 2; ++r)
            {
                const auto images = imagesOf(g, s, r);
                ASSERT_EQ(images.size(), 62u) << "62 images of order 1 to 3";

                // Each tap must be a distinct image of the same order, path length and gain (at
                // d = 1 the listener stands symmetric to the loudspeakers along x, so some images
                // share a length and only their gains tell them apart).
                std::vector<double> kept;
                std::vector<bool> used(images.size(), false);
                for (std::size_t i = 0; i < set.count; ++i)
                {
                    const auto& t = set.taps[i];
                    if (t.source != s || t.receiver != r)
                        continue;
                    // Greedy search for the first unused image with the same order, path length
                    // and gain. used[] stops two taps from claiming one image, so duplicated taps
                    // fail.
                    std::size_t match = images.size();
                    for (std::size_t k = 0; k < images.size() && match == images.size(); ++k)
                    {
                        const auto& im = images[k];
                        if (!used[k] && im.order == t.order && std::abs(im.distance - t.distance) < 1e-9
                            && std::abs(t.gain - im.rawGain * set.channelGain[r]) < 1e-12 * im.rawGain)
                            match = k;
                    }
                    ASSERT_NE(match, images.size()) << "tap " << i << " is no image source of the room";
                    used[match] = true;
                    // Taps clamp negative delays to 0, while the image's delay stays signed.
                    EXPECT_NEAR(t.delaySeconds, std::max(0.0, images[match].delaySeconds), 1e-15);
                    kept.push_back(images[match].rawGain);
                }

                // Candidates are the images arriving no later than 0.15 s after the direct sound,
                // including those with negative delay.
                std::vector<double> audible;
                for (const auto& im : images)
                    if (im.delaySeconds <= 0.15)
                        audible.push_back(im.rawGain);
                std::sort(audible.rbegin(), audible.rend());
                // Only gain values are compared after sorting, so ties between equally loud images
                // need no tie-break.
                ASSERT_EQ(kept.size(), std::min<std::size_t>(audible.size(), 32));
                std::sort(kept.rbegin(), kept.rend());
                for (std::size_t i = 0; i < kept.size(); ++i)
                    EXPECT_NEAR(kept[i], audible[i], 1e-12 * audible[i]) << "the loudest candidates are kept";
            }

        // Tap order is ascending delay, then receiver, then source among equal delays.
        for (std::size_t i = 1; i < set.count; ++i)
        {
            const auto& a = set.taps[i - 1];
            const auto& b = set.taps[i];
            const bool ordered = a.delaySeconds < b.delaySeconds
                                 || (a.delaySeconds == b.delaySeconds
                                     && (a.receiver < b.receiver || (a.receiver == b.receiver && a.source <= b.source)));
            EXPECT_TRUE(ordered) << "taps " << i - 1 << " and " << i << " out of order";
        }
    }
}

TEST(EarlyReflectionDesign, aRoomTooLargeForTheWindowKeepsOnlyReflectionsWithin150ms)
{
    // In a 60 x 50 x 40 m hall most third-order paths are over 51 m (0.15 s) longer than the
    // direct one, so each pair has fewer than 32 candidates and the set holds all of them.
    const auto g = handRoom(60.0, 50.0, 40.0, 0.2);
    // With every pair under 32 candidates, the set must hold each audible image and nothing beyond
    // the window.
    const auto set = EarlyReflections::designTaps(g, std::nullopt);
    std::size_t expected = 0;
    for (int s = 0; s < 2; ++s)
        for (int r = 0; r < 2; ++r)
        {
            std::size_t audible = 0;
            for (const auto& im : imagesOf(g, s, r))
                audible += im.delaySeconds <= 0.15 ? 1 : 0;
            ASSERT_LT(audible, 32u);
            ASSERT_GT(audible, 0u);
            expected += audible;
        }
    EXPECT_EQ(set.count, expected);
    EXPECT_LT(set.count, 128u);
    for (std::size_t i = 0; i < set.count; ++i)
        EXPECT_LE(set.taps[i].delaySeconds, 0.15);
    // Slots past count must keep zero gain, so a renderer that walks all slots would add nothing.
    for (std::size_t i = set.count; i < 128; ++i)
        EXPECT_EQ(set.taps[i].gain, 0.0) << "unused taps stay zero";

    // A small room fills all four pairs.
    EXPECT_EQ(EarlyReflections::designTaps(EarlyReflections::designGeometry({ 0.0, 0.3, 1u }), 6.0).count, 128u);
}

TEST(EarlyReflectionDesign, pathsShorterThanTheDirectSoundArriveAtOnceButKeepTheirLength)
{
    auto g = handRoom(8.0, 6.0, 3.0, 0.3);
    // Raising the direct distance alone makes some reflection paths shorter than the direct path.
    g.directDistance = 9.0; // longer than several reflections
    const auto set = EarlyReflections::designTaps(g, std::nullopt);
    std::size_t early = 0;
    for (std::size_t i = 0; i < set.count; ++i)
    {
        const auto& t = set.taps[i];
        EXPECT_GE(t.delaySeconds, 0.0);
        // Paths shorter than 9 m would have a negative delay. They arrive at 0 s while distance
        // keeps the true length, which the tone loss later uses.
        if (t.distance < 9.0)
        {
            ++early;
            EXPECT_EQ(t.delaySeconds, 0.0);
        }
        else
            EXPECT_NEAR(t.delaySeconds, (t.distance - 9.0) / kSpeedOfSound, 1e-15);
    }
    EXPECT_GT(early, 0u);
}

TEST(EarlyReflectionDesign, separationSplitsEachLoudspeakersEnergyInTheRequestedRatio)
{
    // One fixed room, so every case differs only in the separation asked for.
    const auto g = EarlyReflections::designGeometry({ 0.5, 0.6, 31u });
    const auto plain = EarlyReflections::designTaps(g, std::nullopt);

    // The effective separation is clamped to [0, 20] dB, and NaN or either infinity acts as 0.
    const struct { double requested, effective; } cases[] = {
        { 0.0, 0.0 }, { 4.0, 4.0 }, { 6.0, 6.0 }, { 20.0, 20.0 }, { 25.0, 20.0 }, { -3.0, 0.0 },
        { kNaN, 0.0 }, { kInf, 0.0 }, { -kInf, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "separation " << c.requested);
        const auto set = EarlyReflections::designTaps(g, c.requested);
        // The ratio of own-ear to other-ear energy for each loudspeaker. For example, 6 dB gives q
        // = 10^0.6, about 3.98, and 0 dB gives an even split.
        const double q = std::pow(10.0, c.effective / 10.0);
        for (int s = 0; s < 2; ++s)
        {
            // Undo the per-ear normalisation to see the split the separation made.
            auto e = [&](const TapSet& ts, int r) {
                return energy(
                    ts, [&](const EarlyTap& t) { return t.source == s && t.receiver == r; }, ts.channelGain[0],
                    ts.channelGain[1]);
            };
            // The own ear is the one whose index matches the loudspeaker: left speaker to left
            // ear, right to right.
            const double own = e(set, s), other = e(set, 1 - s);
            EXPECT_NEAR(own / other, q, 1e-9 * q);
            // Each side is measured after undoing its own set's channel gains, so only the
            // redistribution between ears is compared.
            const double before = e(plain, 0) + e(plain, 1);
            EXPECT_NEAR(own + other, before, 1e-9 * before) << "the loudspeaker keeps its energy";
        }
    }
}

TEST(EarlyReflectionDesign, normalisationEqualisesTheEarsAndCapsTheirSquaredGains)
{
    for (double s : { 0.0, 0.45, 1.0 })
        for (double d : { 0.0, 0.5, 1.0 })
            for (std::optional<double> sep : { std::optional<double> {}, std::optional<double> { 6.0 - 2.0 * d } })
            {
                const auto set = EarlyReflections::designTaps(EarlyReflections::designGeometry({ s, d, 3u }), sep);
                const double p0 = energy(set, [](const EarlyTap& t) { return t.receiver == 0; });
                const double p1 = energy(set, [](const EarlyTap& t) { return t.receiver == 1; });
                // After normalisation the band-limited energy of both ears must match to 1e-9.
                EXPECT_NEAR(p0 / p1, 1.0, 1e-9) << s << " " << d;
                double sq[2] = { 0.0, 0.0 };
                for (std::size_t i = 0; i < set.count; ++i)
                    sq[set.taps[i].receiver] += set.taps[i].gain * set.taps[i].gain;
                // A second limit works on plain squared gains, not band-limited energy, and caps
                // each ear at 4.
                EXPECT_LE(std::max(sq[0], sq[1]), 4.0 + 1e-12);
            }

    // Lossless walls and a listener "far" from the loudspeakers make loud reflections: the cap
    // brings the louder ear's sum of squared gains to exactly 4 and keeps the ears equal.
    auto loud = handRoom(6.0, 5.0, 3.0, 0.0);
    // Raising only the direct distance scales every raw gain by directDistance / d, which pushes
    // the sums of squares past the cap.
    loud.directDistance = 12.0;
    const auto set = EarlyReflections::designTaps(loud, std::nullopt);
    double sq[2] = { 0.0, 0.0 };
    for (std::size_t i = 0; i < set.count; ++i)
        sq[set.taps[i].receiver] += set.taps[i].gain * set.taps[i].gain;
    EXPECT_NEAR(std::max(sq[0], sq[1]), 4.0, 1e-12);
    const double p0 = energy(set, [](const EarlyTap& t) { return t.receiver == 0; });
    const double p1 = energy(set, [](const EarlyTap& t) { return t.receiver == 1; });
    EXPECT_NEAR(p0 / p1, 1.0, 1e-9);
    // The cap is met by lowering the channel gains below unity.
    EXPECT_LT(set.channelGain[0], 1.0);
}

TEST(EarlyReflectionDesign, anEmptyOrSilentSetKeepsUnitChannelGains)
{
    auto g = handRoom(6.0, 5.0, 3.0, 0.2);
    g.directDistance = 1000.0; // every reflection "arrives" within the window but...
    // pow(0, 0.5 * hits) is 0 for every reflection, so all gains vanish. The channel gains must
    // then stay at 1 rather than come from a division by a zero energy.
    g.absorption.fill(1.0);    // ...fully absorbing walls make every gain 0
    const auto silent = EarlyReflections::designTaps(g, 6.0);
    EXPECT_EQ(silent.channelGain[0], 1.0);
    EXPECT_EQ(silent.channelGain[1], 1.0);

    const TapSet empty;
    EXPECT_EQ(empty.count, 0u);
    // With no taps the path term is 0, so each order's loss is just its one dB per reflection.
    for (int o = 1; o <= 3; ++o)
        for (std::size_t r = 0; r < 2; ++r)
            EXPECT_EQ(EarlyReflections::toneLossDb(empty, r, o), double(o));
}

TEST(EarlyReflectionDesign, toneLossIsOneDbPerReflectionPlusATenthDbPerMetreOfMeanPath)
{
    // Each initialiser reads as source, receiver, order, delay, distance, gain, as the expected
    // values below assume.
    TapSet set;
    set.taps[0] = { 0, 0, 1, 0.001, 4.0, 0.5 };
    set.taps[1] = { 1, 0, 1, 0.002, 10.0, 1.5 };
    set.taps[2] = { 0, 0, 2, 0.003, 20.0, 0.0 }; // order 2 of ear 0: gains sum to 0
    set.taps[3] = { 0, 1, 3, 0.004, 30.0, 2.0 };
    set.taps[4] = { 0, 0, 3, 0.005, 12.0, 1.0 };
    set.count = 5;

    // Ear 0, order 1: mean path (4 * 0.5 + 10 * 1.5) / 2 = 8.5 m.
    EXPECT_DOUBLE_EQ(EarlyReflections::toneLossDb(set, 0, 1), 1.0 + 0.85);
    // Ear 0, order 2 has no gain: the longest path of ear 0 (20 m) counts.
    EXPECT_DOUBLE_EQ(EarlyReflections::toneLossDb(set, 0, 2), 2.0 + 2.0);
    // Ear 0, order 3 has only the 12 m tap, since the 30 m order-3 tap belongs to ear 1: 3 dB +
    // 1.2 dB.
    EXPECT_DOUBLE_EQ(EarlyReflections::toneLossDb(set, 0, 3), 3.0 + 1.2);
    // Ear 1 has only an order-3 tap: orders 1 and 2 fall back to its longest path, 30 m.
    EXPECT_DOUBLE_EQ(EarlyReflections::toneLossDb(set, 1, 1), 1.0 + 3.0);
    // The fallback path applies to every order of an ear without weighted taps. Order 3 of ear 1
    // has a real tap of 30 m, so it reaches the same 3 dB path term.
    EXPECT_DOUBLE_EQ(EarlyReflections::toneLossDb(set, 1, 3), 3.0 + 3.0);
}

TEST(EarlyReflectionDesign, designFunctionsNeverAllocate)
{
    // Counts heap allocations and frees made while the counter is alive, so the whole design chain
    // must run without touching the heap.
    cvl::test::AllocationCounter counter;
    const auto g = EarlyReflections::designGeometry({ 0.7, 0.2, 11u });
    const auto set = EarlyReflections::designTaps(g, 5.6);
    const double loss = EarlyReflections::toneLossDb(set, 1, 2);
    const auto filter = ToneFilter::design(loss, 48000.0);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_GT(set.count, 0u);
    // A b0 below 1 shows that a real loss was designed, not the pass-through fallback.
    EXPECT_LT(filter.b0, 1.0);
}

//==============================================================================
TEST(EarlyReflectionsToneFilter, isDownByTheLossAt10kHzAndFlatAtDC)
{
    // Losses and rates chosen so 10 kHz stays below Nyquist in every case, including 22.05 kHz.
    const struct { double lossDb, rate; } cases[] = {
        { 1.0, 44100.0 }, { 2.5, 48000.0 }, { 4.0, 96000.0 }, { 12.0, 192000.0 }, { 0.3, 22050.0 },
    };
    for (const auto& c : cases)
    {
        auto f = ToneFilter::design(c.lossDb, c.rate);
        // A freshly designed filter starts with empty state.
        EXPECT_EQ(f.x1, 0.0);
        EXPECT_EQ(f.y1, 0.0);
        // H(z) = (b0 + b1 z^-1) / (1 + a1 z^-1) on the unit circle.
        auto magnitudeDb = [&](double hz) {
            const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / c.rate);
            return 20.0 * std::log10(std::abs((f.b0 + f.b1 * z1) / (1.0 + f.a1 * z1)));
        };
        // Exactly -loss dB at 10 kHz and 0 dB at DC, so the filter only shapes treble.
        EXPECT_NEAR(magnitudeDb(10000.0), -c.lossDb, 1e-9) << c.lossDb << " dB at " << c.rate;
        EXPECT_NEAR(magnitudeDb(0.0), 0.0, 1e-12);

        // The running filter settles on the same gain for a constant input.
        double y = 0.0;
        // 5000 samples is long enough for the one-pole state to settle on a step input.
        for (int i = 0; i < 5000; ++i)
            y = f.process(1.0);
        EXPECT_NEAR(y, 1.0, 1e-9);
    }

    // A non-positive or NaN loss, a rate whose Nyquist is at or below 10 kHz, or a non-finite or
    // non-positive rate gives an identity filter (b0 = 1, b1 = a1 = 0).
    const struct { double lossDb, rate; } passing[] = {
        { 0.0, 48000.0 }, { -3.0, 48000.0 }, { kNaN, 48000.0 }, { 3.0, 20000.0 }, { 3.0, 16000.0 },
        { 3.0, 0.0 }, { 3.0, -48000.0 }, { 3.0, kNaN }, { 3.0, kInf },
    };
    for (const auto& c : passing)
    {
        const auto f = ToneFilter::design(c.lossDb, c.rate);
        EXPECT_EQ(f.b0, 1.0) << c.lossDb << " dB at " << c.rate;
        EXPECT_EQ(f.b1, 0.0);
        EXPECT_EQ(f.a1, 0.0);
    }
}

//==============================================================================
TEST(EarlyReflections, rendersSilenceAndAppliesSettingsAtOnceUntilPrepared)
{
    // Covers both a never-prepared object and one prepared at 0 Hz. The requested 4800-sample
    // crossfade is ignored and the change lands at once.
    for (const bool preparedAtZero : { false, true })
    {
        EarlyReflections er;
        if (preparedAtZero)
            er.prepare(0.0);
        er.setSettings({ 0.9, 0.1, 5u }, 4.0, 4800);
        EXPECT_FALSE(er.pending);
        EXPECT_EQ(er.crossfadeLength, 0u);
        EXPECT_EQ(er.settings.size, 0.9);
        EXPECT_EQ(er.separationDb, std::optional<double>(4.0));
        // The taps are designed even without a usable rate, so a later prepare has a room ready.
        EXPECT_GT(er.currentSet.count, 0u);

        Stereo in = tones(256), out(256);
        // Filling with 7.0 shows that process writes zeros rather than leaving the buffer
        // untouched.
        out.left.assign(256, 7.0);
        out.right.assign(256, 7.0);
        er.process(in.in(), out.out(), 256);
        for (std::size_t i = 0; i < 256; ++i)
        {
            ASSERT_EQ(out.left[i], 0.0);
            ASSERT_EQ(out.right[i], 0.0);
        }
    }
}

TEST(EarlyReflections, anImpulseReachesEachEarAtTheEarliestReflectionDelayOfTheGeometry)
{
    // The earliest reflection of any box is a first-order one; with sound at 343 m/s it arrives
    // (path - direct distance) / 343 s after the direct sound. The taps read 4-point Lagrange
    // interpolation, so a delay of a samples shows first at sample floor(a) - 1.
    const double rate = 48000.0;
    for (const EarlyReflectionSettings settings : { EarlyReflectionSettings {}, EarlyReflectionSettings { 0.0, 1.0, 9u },
                                                    EarlyReflectionSettings { 1.0, 0.6, 123u } })
        for (int source = 0; source < 2; ++source)
        {
            SCOPED_TRACE(testing::Message() << "size " << settings.size << " distance " << settings.distance
                                            << " input " << source);
            // Separation falls from 6 dB at d = 0 to 4 dB at d = 1.
            auto er = preparedFor(settings, 6.0 - 2.0 * settings.distance);
            const auto& g = er.geometry;
            const std::size_t n = 8000;
            Stereo in(n), out(n);
            (source == 0 ? in.left : in.right)[0] = 1.0;
            er.process(in.in(), out.out(), n);

            for (int ear = 0; ear < 2; ++ear)
            {
                double earliest = kInf;
                for (const auto& im : imagesOf(g, source, ear))
                    if (im.order == 1)
                        earliest = std::min(earliest, im.delaySeconds);
                const double a = earliest * rate;
                // a above 2 keeps first at 1 or more, so a silent leading sample is always part of
                // the check.
                ASSERT_GT(a, 2.0);
                // For a fractional delay a, the interpolator already reaches one sample early. For
                // example, a = 100.4 first shows at 99. An integer a puts zero weight on the
                // neighbours, so it first shows at a itself.
                const auto first = static_cast<std::size_t>(std::floor(a) - (a == std::floor(a) ? 0.0 : 1.0));
                EXPECT_EQ(onset(ear == 0 ? out.left : out.right), first) << "ear " << ear;
            }

            // The response is finite, carries energy and has died out before 0.15 s plus the tone filters' tail.
            double e = 0.0;
            for (std::size_t i = 0; i < n; ++i)
            {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
                e += out.left[i] * out.left[i] + out.right[i] * out.right[i];
            }
            EXPECT_GT(e, 0.01);
            // 0.15 s is 7200 samples at 48 kHz. Another 200 samples allow for the interpolator and
            // the tone filters' decay.
            for (std::size_t i = 7400; i < n; ++i)
                EXPECT_LT(std::abs(out.left[i]) + std::abs(out.right[i]), 1e-9);
        }
}

TEST(EarlyReflections, aSettingsChangeMidSignalCrossfadesWithoutAStep)
{
    // The early reflections of two smooth tones are smooth; a crossfade to another room must not
    // step by more than the signal's own largest sample-to-sample change in either room.
    const EarlyReflectionSettings base { 0.45, 0.3, kDefaultSeed };
    const struct { const char* what; EarlyReflectionSettings to; std::optional<double> separation; } changes[] = {
        { "size", { 0.9, 0.3, kDefaultSeed }, 5.4 },
        { "distance", { 0.45, 0.95, kDefaultSeed }, 4.1 },
        { "seed", { 0.45, 0.3, 42u }, 5.4 },
        { "separation", { 0.45, 0.3, kDefaultSeed }, 0.0 },
    };
    // 0.2 s of warm-up fills the delay lines, then a 0.1 s crossfade. The run goes on two fade
    // lengths past it to measure the new room's own steps.
    const std::size_t warm = 9600, fade = 4800, n = warm + 3 * fade;
    const Stereo input = tones(n);

    for (const auto& change : changes)
    {
        SCOPED_TRACE(change.what);
        for (const std::size_t length : { fade, std::size_t { 0 } })
        {
            auto er = preparedFor(base, 5.4);
            // Raw pointer arrays offset by warm let the second call continue the same buffers
            // where the first stopped.
            Stereo in = input, out(n);
            const double* ins[2] = { in.left.data(), in.right.data() };
            double* outs[2] = { out.left.data(), out.right.data() };
            er.process(ins, outs, warm);
            // Each change is tried with a crossfade and with an immediate switch (length 0), which
            // is the control case.
            er.setSettings(change.to, change.separation, length);
            const double* ins2[2] = { in.left.data() + warm, in.right.data() + warm };
            double* outs2[2] = { out.left.data() + warm, out.right.data() + warm };
            er.process(ins2, outs2, n - warm);
            EXPECT_EQ(er.crossfadeLength, 0u);
            EXPECT_FALSE(er.pending);

            for (const auto* ch : { &out.left, &out.right })
            {
                // The reference is the largest step in the old room just before the change and in
                // the new room once the fade plus 10 samples has passed.
                const double ownStep = std::max(maxStep(*ch, warm - fade, warm), maxStep(*ch, warm + fade + 10, n));
                const double transition = maxStep(*ch, warm, warm + fade + 10);
                ASSERT_GT(ownStep, 0.0);
                if (length != 0)
                    EXPECT_LE(transition, 1.05 * ownStep) << "a crossfaded change clicks";
                else if (std::string(change.what) == "size")
                    EXPECT_GT(transition, 1.5 * ownStep) << "a hard switch would be caught by the same measure";
            }
        }
    }
}

TEST(EarlyReflections, aCrossfadeBlendsTheOldAndTheNewRoomByTheRaisedCosine)
{
    // Queued before any sound, the change starts at the first sample: the old room then rings
    // exactly as a room that never changes, the new one exactly as a room built for the new settings.
    const EarlyReflectionSettings from { 0.3, 0.2, 1u }, to { 0.7, 0.8, 2u };
    const std::size_t n = 6000;
    const Stereo input = tones(n);
    for (const std::uint64_t length : { 1u, 7u, 480u, 4800u })
    {
        SCOPED_TRACE(testing::Message() << "crossfade " << length);
        // Two steady reference rooms run the same input, so the blended output can be predicted
        // sample by sample.
        auto oldRoom = preparedFor(from, 5.6);
        auto newRoom = preparedFor(to, 4.4);
        auto er = preparedFor(from, 5.6);
        er.setSettings(to, 4.4, length);
        // A prepared object queues the change instead of applying it, even before any audio has
        // run.
        EXPECT_TRUE(er.pending);

        Stereo in = input, a(n), b(n), out(n);
        oldRoom.process(in.in(), a.out(), n);
        newRoom.process(in.in(), b.out(), n);
        er.process(in.in(), out.out(), n);

        for (std::size_t i = 0; i < n; ++i)
        {
            // Sample i uses weight index i + 1, so the blend has already left the old room on the
            // first sample. Exact equality requires the processor to form the mix with this same
            // expression.
            const double w = raisedCosineWeight(i + 1, length);
            ASSERT_EQ(out.left[i], a.left[i] * (1.0 - w) + b.left[i] * w) << i;
            ASSERT_EQ(out.right[i], a.right[i] * (1.0 - w) + b.right[i] * w) << i;
        }
        if (length == 1)
            EXPECT_EQ(out.left, b.left) << "a one-sample crossfade is the new room from its first sample";
    }
}

TEST(EarlyReflections, onlyTheLatestOfSeveralWaitingChangesIsHeardNext)
{
    auto er = preparedFor({}, 5.4);
    Stereo in = tones(2000), out(2000);
    const double* ins[2] = { in.left.data(), in.right.data() };
    double* outs[2] = { out.left.data(), out.right.data() };

    er.setSettings({ 0.6, 0.3, kDefaultSeed }, 5.4, 100);
    // A queued change starts on the next processed sample.
    er.process(ins, outs, 1);
    EXPECT_EQ(er.crossfadeLength, 100u) << "the first change starts at the next sample";
    EXPECT_EQ(er.settings.size, 0.6);

    er.setSettings({ 0.7, 0.3, kDefaultSeed }, 5.4, 50);
    // Each later request overwrites the waiting one, so the 0.7 change is never heard.
    er.setSettings({ 0.8, 0.5, 9u }, 5.0, 30);
    EXPECT_TRUE(er.pending);
    EXPECT_EQ(er.pendingSettings.size, 0.8);

    // Together with the first sample this makes 100, which finishes the first fade. The waiting
    // change still holds, because it only starts on the next sample.
    er.process(ins, outs, 99);
    EXPECT_EQ(er.crossfadeLength, 0u) << "the first crossfade ends on its 100th sample";
    EXPECT_TRUE(er.pending);
    EXPECT_EQ(er.settings.size, 0.6);

    er.process(ins, outs, 1);
    EXPECT_FALSE(er.pending);
    EXPECT_EQ(er.crossfadeLength, 30u) << "the latest change runs with its own length";
    EXPECT_EQ(er.settings.size, 0.8);
    EXPECT_EQ(er.settings.distance, 0.5);
    EXPECT_EQ(er.settings.seed, 9u);
    EXPECT_EQ(er.separationDb, std::optional<double>(5.0));
    // Starting the queued change redesigns the taps from its own settings and separation.
    const auto expected = EarlyReflections::designTaps(EarlyReflections::designGeometry({ 0.8, 0.5, 9u }), 5.0);
    EXPECT_TRUE(sameTaps(er.currentSet, expected));

    er.process(ins, outs, 30);
    EXPECT_EQ(er.crossfadeLength, 0u);
}

TEST(EarlyReflections, askingForTheSettingsBeingHeardCancelsAWaitingChange)
{
    auto er = preparedFor({ 0.5, 0.5, 3u }, 5.0);
    // Asking for the settings already heard, with nothing queued, leaves no work to do.
    er.setSettings({ 0.5, 0.5, 3u }, 5.0, 100);
    EXPECT_FALSE(er.pending) << "no change, nothing to do";

    er.setSettings({ 0.2, 0.5, 3u }, 5.0, 100);
    EXPECT_TRUE(er.pending);
    // Going back to the settings being heard cancels the queued change instead of queuing a return
    // trip.
    er.setSettings({ 0.5, 0.5, 3u }, 5.0, 100);
    EXPECT_FALSE(er.pending);

    // A different separation alone is a change; so is dropping it.
    er.setSettings({ 0.5, 0.5, 3u }, 4.0, 100);
    EXPECT_TRUE(er.pending);
    // Clearing the separation differs from any value, so it queues a change with no separation.
    er.setSettings({ 0.5, 0.5, 3u }, std::nullopt, 100);
    EXPECT_TRUE(er.pending);
    EXPECT_FALSE(er.pendingSeparationDb.has_value());
}

TEST(EarlyReflections, anImmediateChangeStopsTheCrossfadeAndDropsTheWaitingChange)
{
    auto er = preparedFor({}, 5.4);
    Stereo in = tones(50), out(50);
    er.setSettings({ 0.9, 0.3, kDefaultSeed }, 5.4, 1000);
    // Ten samples in, the first change is crossfading, and the second request must wait behind it.
    er.process(in.in(), out.out(), 10);
    er.setSettings({ 0.1, 0.3, kDefaultSeed }, 5.4, 1000);
    EXPECT_NE(er.crossfadeLength, 0u);
    EXPECT_TRUE(er.pending);

    // A length of 0 cuts the running fade, drops the waiting change and redesigns the taps
    // synchronously inside setSettings.
    er.setSettings({ 0.2, 0.9, 4u }, 4.2, 0);
    EXPECT_EQ(er.crossfadeLength, 0u);
    EXPECT_FALSE(er.pending);
    EXPECT_EQ(er.settings.size, 0.2);
    EXPECT_TRUE(sameTaps(er.currentSet,
                         EarlyReflections::designTaps(EarlyReflections::designGeometry({ 0.2, 0.9, 4u }), 4.2)));
    er.process(in.in(), out.out(), 50);
    EXPECT_EQ(er.settings.size, 0.2) << "nothing was left waiting";
}

TEST(EarlyReflections, resetTakesOverAWaitingChangeAndLeavesExactSilence)
{
    auto er = preparedFor({}, 5.4);
    Stereo in = tones(3000), out(3000);
    er.process(in.in(), out.out(), 3000);
    er.setSettings({ 0.8, 0.1, 8u }, 5.8, 2000);
    er.process(in.in(), out.out(), 10);
    // A second change with the first crossfade still running, so reset meets both a fade and a
    // queued change.
    er.setSettings({ 0.3, 0.7, 6u }, 4.6, 2000); // waits behind the running crossfade
    ASSERT_TRUE(er.pending);

    // reset adopts the waiting settings and separation, ends the fade and clears the delay lines
    // and filter state.
    er.reset();
    EXPECT_FALSE(er.pending);
    EXPECT_EQ(er.crossfadeLength, 0u);
    EXPECT_EQ(er.settings.seed, 6u);
    EXPECT_EQ(er.separationDb, std::optional<double>(4.6));

    Stereo silence(4000), after(4000);
    // Silent input after reset must give exact zeros, so no stored signal from before survives.
    er.process(silence.in(), after.out(), 4000);
    for (std::size_t i = 0; i < 4000; ++i)
    {
        ASSERT_EQ(after.left[i], 0.0) << i;
        ASSERT_EQ(after.right[i], 0.0) << i;
    }

    // An empty set renders exact silence while its six filters still run.
    er.currentSet = TapSet {};
    er.process(in.in(), after.out(), 100);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(after.left[i] + after.right[i], 0.0);
}

TEST(EarlyReflections, toneFiltersAreDesignedPerEarAndOrderAndPassThroughAt20kHzOrBelow)
{
    // At these rates 10 kHz is at or above Nyquist, so every ear and order gets the pass-through
    // design.
    for (const double rate : { 16000.0, 20000.0 })
    {
        EarlyReflections er;
        er.prepare(rate);
        for (const auto& ear : er.currentTone)
            for (const auto& f : ear)
            {
                EXPECT_EQ(f.b0, 1.0) << rate;
                EXPECT_EQ(f.b1, 0.0);
                EXPECT_EQ(f.a1, 0.0);
            }
    }

    EarlyReflections er;
    // prepare without setSettings designs the default room's taps and their tone filters.
    er.prepare(44100.0);
    for (std::size_t r = 0; r < 2; ++r)
        for (int o = 1; o <= 3; ++o)
        {
            // Filters are indexed [ear][order - 1] and must equal a fresh design from toneLossDb
            // for that ear and order.
            const auto want = ToneFilter::design(EarlyReflections::toneLossDb(er.currentSet, r, o), 44100.0);
            const auto& f = er.currentTone[r][std::size_t(o - 1)];
            EXPECT_EQ(f.b0, want.b0);
            EXPECT_EQ(f.a1, want.a1);
            EXPECT_LT(f.b0, 1.0) << "higher orders lose more treble";
        }
    // The one-dB-per-reflection term makes order 3 darker than order 1 for the same ear.
    EXPECT_LT(er.currentTone[0][2].b0, er.currentTone[0][0].b0);
}

TEST(EarlyReflections, processingInPlaceMatchesSeparateBuffers)
{
    const std::size_t n = 3000;
    auto a = preparedFor({ 0.2, 0.4, 17u }, 5.2);
    auto b = preparedFor({ 0.2, 0.4, 17u }, 5.2);
    Stereo in = tones(n), separate(n), inPlace = tones(n);
    // Both objects take the same change, so the comparison also covers a crossfade.
    a.setSettings({ 0.6, 0.4, 17u }, 5.2, 700);
    b.setSettings({ 0.6, 0.4, 17u }, 5.2, 700);
    a.process(in.in(), separate.out(), n);
    // Input and output alias here. Bit-identical results mean process never lets an output write
    // change input it still has to read.
    b.process(inPlace.in(), inPlace.out(), n);
    EXPECT_EQ(separate.left, inPlace.left);
    EXPECT_EQ(separate.right, inPlace.right);
}

TEST(EarlyReflections, outputStaysFiniteAndBoundedAtSettingExtremes)
{
    const EarlyReflectionSettings extremes[] = {
        { 0.0, 0.0, 0u }, { 1.0, 1.0, 0xFFFFFFFFu }, { kNaN, kNaN, 1u }, { kInf, -kInf, 2u }, { -5.0, 9.0, 3u },
    };
    // Separations include NaN, infinity and a huge finite value, all of which the design must
    // clamp.
    const std::optional<double> separations[] = { std::nullopt, 0.0, 20.0, kNaN, kInf, 1e300 };
    auto er = preparedFor({}, 5.4);
    Stereo in(2000), out(2000);
    // Alternating-sign unit impulses every 97 samples excite the room repeatedly, at full scale.
    for (std::size_t i = 0; i < 2000; i += 97)
        in.left[i] = in.right[i] = (i % 2 ? 1.0 : -1.0);
    for (const auto& e : extremes)
        for (const auto& sep : separations)
        {
            // Each extreme is queued with a 64-sample crossfade and then run for 2000 samples, so
            // every fade finishes within its block.
            er.setSettings(e, sep, 64);
            er.process(in.in(), out.out(), 2000);
            for (std::size_t i = 0; i < 2000; ++i)
            {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
                // An ear's 64 gains have squares summing to at most 4, so their absolute sum is at
                // most 16: with interpolation and tone overshoot a full-scale input stays well bounded.
                ASSERT_LT(std::abs(out.left[i]), 40.0);
                ASSERT_LT(std::abs(out.right[i]), 40.0);
            }
        }
}

TEST(EarlyReflections, settersResetAndProcessingNeverAllocate)
{
    auto er = preparedFor({}, 5.4);
    Stereo in = tones(4096), out(4096);

    // Counting starts only after preparation and buffer setup, so only the calls under test are
    // measured.
    cvl::test::AllocationCounter counter;
    er.process(in.in(), out.out(), 512);
    er.setSettings({ 0.9, 0.1, 2u }, 5.8, 1024);          // queued
    er.process(in.in(), out.out(), 512);                  // crossfade starts (redesign)
    er.setSettings({ 0.2, 0.7, 3u }, 4.6, 256);           // waits
    er.process(in.in(), out.out(), 2048);                 // second crossfade starts and ends
    er.setSettings({ 0.4, 0.4, 4u }, std::nullopt, 0);    // immediate
    // apply is called directly as well, with settings and a separation.
    er.apply({ 0.5, 0.5, 5u }, 5.0);
    er.setSettings({ 0.1, 0.1, 6u }, 5.8, 100);
    er.reset();                                           // adopts the waiting change
    er.process(in.in(), out.out(), 1024);
    EXPECT_EQ(counter.allocations(), 0u);
    // No frees either, so no call swaps or rebuilds heap storage.
    EXPECT_EQ(counter.deallocations(), 0u);
}
