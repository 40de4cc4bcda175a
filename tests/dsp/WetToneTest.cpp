/*
 * Tests WetTone, a two-channel filter driven through prepare, process, reset and setEnabled,
 * against an independent rebuild of its design: two peaking sections and a high shelf whose
 * corners are held below 0.45 fs. The helpers build unnormalised biquad coefficients and evaluate
 * their power response, so expectedDb gives the reference curve that both the measured impulse
 * response and magnitudeDb must match. The other tests pin down behaviour rather than response.
 * Switched off, it passes the input bit for bit, and non-finite input filters as zero. Switching
 * on, reset and a second prepare clear the filter state, and the float path matches the double
 * path. Processing allocates nothing and leaves the caller's mode bits as they were.
 */
#include "dsp/WetTone.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

using namespace cvl::dsp;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// acos(-1) gives pi without relying on a non-standard M_PI macro.
const double kPi = std::acos(-1.0);

/** Unnormalised cookbook coefficients {b0, b1, b2, a0, a1, a2}. */
struct Coefficients
{
    // Numerator taps, kept unnormalised so powerOf can take the ratio of numerator and denominator
    // power directly.
    double b[3];
    double a[3];
};

// Peaking section. At w = 0 and w = pi it has unity gain, and at its centre it has gainDb, so it
// only colours the band around f.
Coefficients peak(double fs, double f, double gainDb, double q)
{
    // Amplitude A is 10^(gainDb/40), so the centre gain A^2 equals 10^(gainDb/20). For 5.4 dB, A
    // is about 1.365.
    const double A = std::pow(10.0, gainDb / 40.0);
    // The corner is clamped to 0.45 fs. At fs = 400 every corner lands on 180 Hz, which the second
    // test relies on.
    const double w = 2.0 * kPi * std::min(f, 0.45 * fs) / fs;
    const double alpha = std::sin(w) / q;
    return { { 1 + alpha * A, -2 * std::cos(w), 1 - alpha * A }, { 1 + alpha / A, -2 * std::cos(w), 1 - alpha / A } };
}

// High shelf with unity gain at DC and A^2 (gainDb) at Nyquist, with half the dB gain at the
// corner.
Coefficients highShelf(double fs, double f, double gainDb, double q)
{
    const double A = std::pow(10.0, gainDb / 40.0);
    const double w = 2.0 * kPi * std::min(f, 0.45 * fs) / fs;
    const double c = std::cos(w), k = 2 * std::sqrt(A) * std::sin(w) / q;
    return { { A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k) },
             { (A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k } };
}

/** |P(e^jw)|^2 of p0 + p1 z^-1 + p2 z^-2, in the closed form with phi = sin^2(w/2), which
    stays accurate near DC where the plain cosine form cancels. */
double powerOf(const double p[3], double w)
{
    // phi runs from 0 at DC to 1 at Nyquist.
    const double phi = std::sin(w / 2) * std::sin(w / 2);
    const double sum = p[0] + p[1] + p[2];
    // At phi = 0 this is (p0+p1+p2)^2, and at phi = 1 it reduces to (p0-p1+p2)^2, the gains at DC
    // and Nyquist.
    return sum * sum - 4 * (p[0] * p[1] + 4 * p[0] * p[2] + p[1] * p[2]) * phi + 16 * p[0] * p[2] * phi * phi;
}

/** The intended colour at f Hz: two peaks (+5.4 dB at 240 Hz, +4.8 dB at 370 Hz) and a
    -8.8 dB high shelf at 8600 Hz, each corner held below 0.45 fs. */
double expectedDb(double fs, double f)
{
    // w uses the unclamped f, while each section's own corner is clamped inside peak and
    // highShelf.
    const double w = 2.0 * kPi * f / fs;
    double db = 0.0;
    // The sections are in cascade, so their dB responses add.
    for (const Coefficients& c : { peak(fs, 240, 5.4, 3.5), peak(fs, 370, 4.8, 2.1), highShelf(fs, 8600, -8.8, 0.9) })
        db += 10.0 * std::log10(powerOf(c.b, w) / powerOf(c.a, w));
    return db;
}

// Two equal-length channels with pointer arrays shaped for WetTone::process.
struct Stereo
{
    explicit Stereo(std::size_t n, double value = 0.0) : left(n, value), right(n, value) {}
    std::vector<double> left, right;
    double* ptrs[2] {};
    const double* cptrs[2] {};
    // The pointers are refreshed on every call because a copied Stereo would otherwise still point
    // into the vectors of the original.
    double* const* out() { ptrs[0] = left.data(); ptrs[1] = right.data(); return ptrs; }
    const double* const* in() { cptrs[0] = left.data(); cptrs[1] = right.data(); return cptrs; }
    // Left is filled before right from one generator, so two Stereo objects filled with the same
    // seed hold identical samples.
    void fillNoise(std::uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (double& x : left) x = dist(rng);
        for (double& x : right) x = dist(rng);
    }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    // The comparison is by bytes: NaNs with equal payloads match, and 0.0 and -0.0 do not.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool allZero(const std::vector<double>& v)
{
    // -0.0 counts as zero here, and NaN does not.
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}
} // namespace

TEST(WetTone, theMeasuredResponseMatchesTheDesignedPeaksAndShelfAtEveryRate)
{
    // The 700 and 500 Hz rates push every corner onto the 0.45 fs clamp.
    for (double fs : { 44100.0, 48000.0, 96000.0, 16000.0, 700.0, 500.0 })
    {
        WetTone tone;
        tone.prepare(fs);

        // The impulse response, long enough for the sharpest section to ring out.
        const std::size_t n = 1 << 16;
        // A unit impulse goes into the left channel only. The right stays silent and must come out
        // silent.
        Stereo io(n);
        io.left[0] = 1.0;
        tone.process(io.in(), io.out(), n);

        std::vector<double> frequencies = { 0.0, 20.0, 100.0, 240.0, 370.0, 1000.0, 4000.0, 8600.0, 15000.0 };
        // Rates relative to fs probe up to just below Nyquist at every sample rate.
        for (double r : { 0.003, 0.07, 0.2, 0.32, 0.4, 0.45, 0.49 })
            frequencies.push_back(r * fs);
        for (double f : frequencies)
        {
            // Frequencies at or above Nyquist are skipped. For example, 15000 Hz is dropped at the
            // 16000 Hz rate.
            if (f >= 0.5 * fs)
                continue;
            // H(e^jw) as the transform of the impulse response.
            const double w = 2.0 * kPi * f / fs;
            double re = 0.0, im = 0.0;
            for (std::size_t k = 0; k < n; ++k)
            {
                re += io.left[k] * std::cos(w * double(k));
                im -= io.left[k] * std::sin(w * double(k));
            }
            // The tolerance is looser than for magnitudeDb because the impulse response is
            // truncated at n samples.
            const double measuredDb = 10.0 * std::log10(re * re + im * im);
            EXPECT_NEAR(measuredDb, expectedDb(fs, f), 1e-6) << fs << " Hz rate, " << f << " Hz";
            EXPECT_NEAR(tone.magnitudeDb(f), expectedDb(fs, f), 1e-9) << fs << " Hz rate, " << f << " Hz";
        }
        EXPECT_TRUE(allZero(io.right));
    }
}

TEST(WetTone, theColourBoostsTheLowMidsAndCutsTheTop)
{
    WetTone tone;
    tone.prepare(48000.0);
    // Both peaks and the shelf are unity at DC, and at Nyquist only the shelf's -8.8 dB is left.
    EXPECT_NEAR(tone.magnitudeDb(0.0), 0.0, 1e-12);
    EXPECT_NEAR(tone.magnitudeDb(24000.0), -8.8, 1e-9);
    // The 240 Hz peak plus the skirt of the 370 Hz peak gives about 7.9 dB.
    EXPECT_NEAR(tone.magnitudeDb(240.0), 7.9, 0.05);
    EXPECT_NEAR(tone.magnitudeDb(370.0), 6.4, 0.05);
    EXPECT_NEAR(tone.magnitudeDb(8600.0), -4.4, 0.05);

    // At low rates every corner sits at 0.45 fs: there both peaks give their full boost and the
    // shelf half its cut.
    tone.prepare(400.0);
    EXPECT_NEAR(tone.magnitudeDb(180.0), 5.4 + 4.8 - 4.4, 1e-9);
    EXPECT_NEAR(tone.magnitudeDb(200.0), -8.8, 1e-9);
}

TEST(WetTone, prepareRejectsRatesThatAreNotPositiveAndChangesNothing)
{
    WetTone tone;
    tone.prepare(48000.0);
    Stereo noise(100);
    noise.fillNoise(2);
    tone.process(noise.in(), noise.out(), 100);
    // The copy is taken after processing noise, so the states it holds are non-zero and any
    // clearing by a failed prepare would show.
    const WetTone before = tone;

    // Zero, negative zero, a negative rate, NaN and negative infinity are all rejected.
    for (double fs : { 0.0, -0.0, -44100.0, kNaN, -kInf })
    {
        try
        {
            tone.prepare(fs);
            ADD_FAILURE() << "no throw for " << fs;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), "wet tone sample rate must be positive");
        }
        EXPECT_EQ(tone.sampleRate, 48000.0);
        // The sections are compared by bytes, so even a rewrite with equal values of another sign
        // of zero would fail.
        EXPECT_EQ(std::memcmp(&tone.sections, &before.sections, sizeof(tone.sections)), 0);
        EXPECT_EQ(tone.state, before.state);
    }
}

TEST(WetTone, switchedOffTheInputPassesBitForBitNonFiniteSamplesIncluded)
{
    WetTone tone;
    tone.prepare(48000.0);
    tone.setEnabled(false);
    // Pre-filling out with 5.0 exposes any sample that process leaves unwritten.
    Stereo in(64), out(64, 5.0);
    in.fillNoise(1);
    in.left[3] = kNaN;
    in.right[9] = -kInf;
    // The denormal must pass untouched while switched off, even though the active path flushes
    // denormals.
    in.left[10] = 1e-310;
    tone.process(in.in(), out.out(), 64);
    EXPECT_TRUE(sameBits(out.left, in.left));
    EXPECT_TRUE(sameBits(out.right, in.right));

    const Stereo copy = in;
    tone.process(in.in(), in.out(), 64); // in place
    EXPECT_TRUE(sameBits(in.left, copy.left));
    EXPECT_TRUE(sameBits(in.right, copy.right));

    // The float overload must pass through bit for bit as well, including the NaN.
    std::vector<float> l(16, 0.25f), r(16, -0.5f), ol(16), orr(16);
    l[2] = std::numeric_limits<float>::quiet_NaN();
    const float* fin[2] = { l.data(), r.data() };
    float* fout[2] = { ol.data(), orr.data() };
    tone.process(fin, fout, 16);
    EXPECT_EQ(std::memcmp(ol.data(), l.data(), 16 * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(orr.data(), r.data(), 16 * sizeof(float)), 0);
}

TEST(WetTone, switchingOnClearsTheStatesButStayingOnKeepsThem)
{
    const std::size_t n = 500;
    Stereo reference(n);
    reference.fillNoise(4);
    WetTone fresh;
    fresh.prepare(44100.0);
    // Processing in place leaves the fresh filter's output in reference.
    fresh.process(reference.in(), reference.out(), n);

    WetTone tone;
    tone.prepare(44100.0);
    Stereo noise(n);
    noise.fillNoise(5);
    tone.process(noise.in(), noise.out(), n);

    Stereo kept(n);
    kept.fillNoise(4);
    // The copy carries the states left by seed 5. Enabling an already enabled filter must keep
    // them.
    WetTone stayedOn = tone;
    stayedOn.setEnabled(true);
    stayedOn.process(kept.in(), kept.out(), n);
    EXPECT_FALSE(sameBits(kept.left, reference.left)); // the earlier noise still rings

    Stereo restarted(n);
    restarted.fillNoise(4);
    // Going off and then on must clear the states, so the output matches the fresh filter bit for
    // bit.
    tone.setEnabled(false);
    tone.setEnabled(true);
    tone.process(restarted.in(), restarted.out(), n);
    EXPECT_TRUE(sameBits(restarted.left, reference.left));
    EXPECT_TRUE(sameBits(restarted.right, reference.right));
}

TEST(WetTone, nonFiniteInputIsFilteredAsZeroAndTheStatesStayFinite)
{
    const std::size_t n = 3000;
    // The same noise is rendered twice. Once it has zeros at the chosen indices, and once it has
    // NaN on the left and infinities on the right there.
    auto render = [&](bool poison) {
        WetTone tone;
        tone.prepare(48000.0);
        Stereo io(n);
        io.fillNoise(7);
        for (std::size_t k : { 0, 17, 18, 900, 2999 })
        {
            io.left[k] = poison ? kNaN : 0.0;
            // Odd indices (17, 2999) get +inf and even ones (0, 18, 900) get -inf.
            io.right[k] = poison ? (k % 2 ? kInf : -kInf) : 0.0;
        }
        tone.process(io.in(), io.out(), n);
        for (const auto& channel : tone.state)
            for (const auto& section : channel)
                EXPECT_TRUE(std::isfinite(section[0]) && std::isfinite(section[1]));
        return io;
    };
    const Stereo clean = render(false), poisoned = render(true);
    // Bit-identical output shows that each non-finite sample was filtered exactly as a zero.
    EXPECT_TRUE(sameBits(poisoned.left, clean.left));
    EXPECT_TRUE(sameBits(poisoned.right, clean.right));
}

TEST(WetTone, beforePrepareItCopiesTheInputWithNonFiniteSamplesAsZero)
{
    WetTone tone;
    Stereo in(32), out(32, 9.0);
    in.fillNoise(3);
    in.left[5] = kNaN;
    in.right[6] = kInf;
    // Before prepare, the expected output is the input with only its non-finite samples replaced
    // by zero.
    Stereo expected = in;
    expected.left[5] = 0.0;
    expected.right[6] = 0.0;
    tone.process(in.in(), out.out(), 32);
    EXPECT_TRUE(sameBits(out.left, expected.left));
    EXPECT_TRUE(sameBits(out.right, expected.right));
}

TEST(WetTone, inPlaceProcessingMatchesSeparateBuffersAndChannelsStayApart)
{
    const std::size_t n = 2048;
    WetTone a, b;
    a.prepare(96000.0);
    b.prepare(96000.0);
    Stereo in(n), out(n);
    in.fillNoise(12);
    // The right input is silenced so that any leak from left to right would show as a non-zero
    // output.
    in.right.assign(n, 0.0);
    Stereo inPlace = in;
    a.process(in.in(), out.out(), n);
    b.process(inPlace.in(), inPlace.out(), n);
    EXPECT_TRUE(sameBits(inPlace.left, out.left));
    EXPECT_TRUE(allZero(out.right)); // nothing leaks from the left channel
    EXPECT_FALSE(allZero(out.left));
}

TEST(WetTone, theFloatPathComputesInDoublePrecision)
{
    const std::size_t n = 1000;
    std::vector<float> l(n), r(n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k)
    {
        l[k] = dist(rng);
        r[k] = dist(rng);
    }
    // An infinite float sample must be treated as zero in both paths.
    l[40] = std::numeric_limits<float>::infinity();

    Stereo wide(n);
    for (std::size_t k = 0; k < n; ++k)
    {
        // Widening is exact, so both filters see identical input values.
        wide.left[k] = static_cast<double>(l[k]);
        wide.right[k] = static_cast<double>(r[k]);
    }
    WetTone d, f;
    d.prepare(44100.0);
    f.prepare(44100.0);
    d.process(wide.in(), wide.out(), n);

    const float* fin[2] = { l.data(), r.data() };
    // The float path runs in place.
    float* fout[2] = { l.data(), r.data() };
    f.process(fin, fout, n);
    for (std::size_t k = 0; k < n; ++k)
    {
        // Each float output must equal the double result rounded once, so the float path filters
        // in double and narrows only on write.
        ASSERT_EQ(l[k], static_cast<float>(wide.left[k])) << k;
        ASSERT_EQ(r[k], static_cast<float>(wide.right[k])) << k;
    }
    // Equal states show that the float path updated the filter exactly as the double path did.
    EXPECT_EQ(f.state, d.state);
}

TEST(WetTone, resetSilencesExactlyAndRestartsFromScratch)
{
    const std::size_t n = 4000;
    WetTone tone;
    tone.prepare(48000.0);
    Stereo noise(n);
    noise.fillNoise(8);
    tone.process(noise.in(), noise.out(), n);
    tone.reset();

    Stereo silence(n);
    tone.process(silence.in(), silence.out(), n);
    // After reset, silent input gives exact zeros, with no residual ringing.
    EXPECT_TRUE(allZero(silence.left));
    EXPECT_TRUE(allZero(silence.right));

    tone.process(noise.in(), noise.out(), n);
    tone.reset();
    WetTone fresh;
    fresh.prepare(48000.0);
    Stereo a(n), b(n);
    a.fillNoise(10);
    b.fillNoise(10);
    tone.process(a.in(), a.out(), n);
    // After reset, the output must match a freshly prepared filter bit for bit.
    fresh.process(b.in(), b.out(), n);
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));
}

TEST(WetTone, processingResettingAndSwitchingNeverAllocate)
{
    WetTone tone;
    tone.prepare(48000.0);
    Stereo io(512);
    io.fillNoise(1);
    std::vector<float> l(512, 0.1f), r(512, 0.2f);
    float* f[2] = { l.data(), r.data() };

    // The calls made while counter is live must show zero allocations and zero deallocations.
    cvl::test::AllocationCounter counter;
    tone.process(io.in(), io.out(), 512);
    tone.process(f, f, 512);
    tone.setEnabled(false);
    tone.process(io.in(), io.out(), 512);
    tone.setEnabled(true);
    tone.reset();
    tone.process(io.in(), io.out(), 512);
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_EQ(counter.deallocations(), 0u);
}

#if defined(__SSE__) || defined(_M_X64)
TEST(WetTone, processingFlushesDenormalsAndRestoresTheCallersMode)
{
    WetTone tone;
    tone.prepare(48000.0);
    Stereo io(256);
    // With flushing active the filter reads these as zero, so the whole output must be exactly
    // zero.
    io.left[0] = 1e-310; // a denormal: read as zero while denormals are flushed
    io.right[0] = -3e-315;
    const unsigned int mode = _mm_getcsr();
    // The bits under 0x8040 are cleared in the caller's mode. process must set whatever it needs
    // and then restore this cleared state.
    _mm_setcsr(mode & ~0x8040u);
    tone.process(io.in(), io.out(), 256);
    const unsigned int after = _mm_getcsr();
    // The original mode is restored before the checks, so a failed expectation cannot leave it
    // changed for later tests.
    _mm_setcsr(mode);
    EXPECT_EQ(after & 0x8040u, 0u);
    EXPECT_TRUE(allZero(io.left));
    EXPECT_TRUE(allZero(io.right));
}
#endif

TEST(WetTone, preparingAgainClearsTheStatesAndKeepsTheSwitch)
{
    const std::size_t n = 600;
    WetTone tone;
    tone.prepare(48000.0);
    Stereo noise(n);
    noise.fillNoise(13);
    tone.process(noise.in(), noise.out(), n);
    // Preparing again at a new rate must discard the states left by the noise.
    tone.prepare(44100.0);

    WetTone fresh;
    fresh.prepare(44100.0);
    Stereo a(n), b(n);
    a.fillNoise(14);
    b.fillNoise(14);
    tone.process(a.in(), a.out(), n);
    fresh.process(b.in(), b.out(), n);
    EXPECT_TRUE(sameBits(a.left, b.left));
    EXPECT_TRUE(sameBits(a.right, b.right));

    tone.setEnabled(false);
    tone.prepare(96000.0);
    // prepare keeps the enabled flag as it was set.
    EXPECT_FALSE(tone.enabled);
}
