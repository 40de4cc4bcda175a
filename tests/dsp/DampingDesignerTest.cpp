/*
 * Checks DampingDesigner's decay clamping, its per-band decay times, the broadband gain that loses
 * 60 dB over a decay time, and designLineFilter. That function fits a broadband gain, a low shelf
 * and a high shelf or peak so that magnitudeDb hits the per-pass target at three probe
 * frequencies. The helpers read responses back through magnitudeDb: targetDb gives the expected dB
 * per pass, two helpers isolate one section by setting the gain to one and clearing the other
 * section, and largestResponseDb scans the spectrum for its maximum. Later tests cover fallbacks
 * to a flat filter, a sweep over rates and settings, and allocation.
 */
#include "dsp/DampingDesigner.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using cvl::dsp::DampingDesigner;

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

/** Target attenuation per pass, in dB, for a 60 dB decay over `seconds`. */
double targetDb(double delaySamples, double sampleRate, double seconds)
{
    // A line of D samples is passed fs * T / D times in T seconds, so each pass takes an equal
    // share of the 60 dB; for D = 2000, fs = 48000 and T = 2.4 this is -60 * 2000 / 115200 =
    // -1.0417 dB.
    return -60.0 * delaySamples / (seconds * sampleRate);
}

/** The gain of one section alone, read back through magnitudeDb: a shelf's gain is its response
    at the end it lifts (0 Hz for the low shelf, fs/2 for the high shelf), a peak's at its centre. */
double lowShelfGainDb(DampingDesigner::LineFilter f, double sampleRate)
{
    // A unit gain and a cleared high section leave only the low shelf, and 0 Hz is the end that
    // shelf lifts.
    f.gain = 1.0;
    f.high = {};
    return DampingDesigner::magnitudeDb(f, 0.0, sampleRate);
}

// The same isolation for the high section, read at a frequency the caller picks: fs/2 for a shelf,
// the centre for a peak.
double highSectionDb(DampingDesigner::LineFilter f, double frequencyHz, double sampleRate)
{
    f.gain = 1.0;
    f.lowShelf = {};
    return DampingDesigner::magnitudeDb(f, frequencyHz, sampleRate);
}

// Samples 4001 frequencies evenly from 0 Hz to fs/2 inclusive, 6 Hz apart at 48 kHz, and keeps the
// largest dB value.
double largestResponseDb(const DampingDesigner::LineFilter& f, double sampleRate)
{
    double largest = -kInf;
    for (int k = 0; k <= 4000; ++k)
        largest = std::max(largest, DampingDesigner::magnitudeDb(f, 0.5 * sampleRate * k / 4000.0, sampleRate));
    return largest;
}
} // namespace

// Decay times clamp to 0.15..20 s and ratios to 0.25..4. NaN falls back to 1.2 s and a ratio of 1,
// and the infinities go to the matching end of each range. Exact equality is checked, so in-range
// values must pass through unchanged.
TEST(DampingDesigner, clampsDecayTimesAndRatiosWithFixedFallbacks)
{
    const struct { double in, seconds, ratio; } cases[] = {
        { kNaN, 1.2, 1.0 }, { kInf, 20.0, 4.0 }, { -kInf, 0.15, 0.25 }, { 0.0, 0.15, 0.25 },
        { 0.2, 0.2, 0.25 }, { 1.0, 1.0, 1.0 },   { 3.0, 3.0, 3.0 },     { 1000.0, 20.0, 4.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(DampingDesigner::clampDecaySeconds(c.in), c.seconds) << c.in;
        EXPECT_EQ(DampingDesigner::clampDecayRatio(c.in), c.ratio) << c.in;
    }
}

// bandDecay clamps the mid time and each ratio, then clamps each product again. For (30, 4, 0.1)
// the mid becomes 20, the low 20 * 4 = 80 clamps back to 20, and the high ratio rises to 0.25,
// giving 5 s.
TEST(DampingDesigner, bandDecayClampsTheMidThenEachScaledBand)
{
    const auto nan = DampingDesigner::bandDecay(kNaN, kNaN, kNaN);
    EXPECT_EQ(nan.low, 1.2);
    EXPECT_EQ(nan.mid, 1.2);
    EXPECT_EQ(nan.high, 1.2);

    const auto extreme = DampingDesigner::bandDecay(30.0, 4.0, 0.1);
    EXPECT_EQ(extreme.low, 20.0);
    EXPECT_EQ(extreme.mid, 20.0);
    EXPECT_EQ(extreme.high, 5.0);

    const auto typical = DampingDesigner::bandDecay(2.0, 1.5, 0.5);
    EXPECT_EQ(typical.low, 3.0);
    EXPECT_EQ(typical.mid, 2.0);
    EXPECT_EQ(typical.high, 1.0);
}

TEST(DampingDesigner, broadbandGainLosesSixtyDecibelsOverTheDecayTime)
{
    // After fs * T / D passes the signal must be down by exactly 60 dB.
    const struct { double delay, rate, seconds; } cases[] = {
        { 1088.0, 48000.0, 1.2 }, { 2617.0, 44100.0, 20.0 }, { 1000.0, 96000.0, 0.15 }, { 500.0, 48000.0, 50.0 },
    };
    for (const auto& c : cases)
    {
        const double g = DampingDesigner::broadbandGain(c.delay, c.rate, c.seconds);
        // passes uses the clamped time, so the 50 s case is checked against 20 s: its gain must
        // lose 60 dB over fs * 20 / D passes.
        const double passes = c.rate * DampingDesigner::clampDecaySeconds(c.seconds) / c.delay;
        EXPECT_NEAR(20.0 * std::log10(g) * passes, -60.0, 1e-9) << c.delay;
    }
    // A rate that is zero, negative or NaN gives a gain of zero rather than a division by it.
    EXPECT_EQ(DampingDesigner::broadbandGain(1000.0, 0.0, 1.0), 0.0);
    EXPECT_EQ(DampingDesigner::broadbandGain(1000.0, -48000.0, 1.0), 0.0);
    EXPECT_EQ(DampingDesigner::broadbandGain(1000.0, kNaN, 1.0), 0.0);
}

// When all three bands decay alike, no shelf is fitted. shaped and highIsPeak stay false, peakGain
// equals the broadband gain, and the response is that gain's dB value at every frequency up to
// fs/2.
TEST(DampingDesigner, equalBandsGiveAFlatUnshapedFilter)
{
    const auto f = DampingDesigner::designLineFilter(2000.0, 48000.0, { 2.0, 2.0, 2.0 });
    EXPECT_FALSE(f.shaped);
    EXPECT_FALSE(f.highIsPeak);
    EXPECT_EQ(f.peakGain, f.gain);
    EXPECT_EQ(f.gain, DampingDesigner::broadbandGain(2000.0, 48000.0, 2.0));
    for (double hz : { 0.0, 125.0, 1000.0, 8000.0, 24000.0 })
        EXPECT_NEAR(DampingDesigner::magnitudeDb(f, hz, 48000.0), targetDb(2000.0, 48000.0, 2.0), 1e-12) << hz;
}

// A silent filter has zero gain, so magnitudeDb returns minus infinity dB even when read at a
// valid rate.
TEST(DampingDesigner, aRateThatIsNotPositiveGivesASilentFilter)
{
    for (double rate : { 0.0, -44100.0, kNaN })
    {
        const auto f = DampingDesigner::designLineFilter(2000.0, rate, { 2.4, 2.0, 1.0 });
        EXPECT_EQ(f.gain, 0.0);
        EXPECT_EQ(f.peakGain, 0.0);
        EXPECT_FALSE(f.shaped);
        const double db = DampingDesigner::magnitudeDb(f, 1000.0, 48000.0);
        EXPECT_TRUE(std::isinf(db) && db < 0.0);
    }
}

// Bands of (2.4, 2.0, 1.0) s give targets of -1.0417, -1.25 and -2.5 dB per pass at 125 Hz, 1 kHz
// and 8 kHz. The fit reaches them to 1e-9 dB with a -1.234 dB gain, a low shelf lifting 0.195 dB
// and a high shelf cutting 1.28 dB at fs/2. The section values are checked only to the printed
// precision.
TEST(DampingDesigner, shelfFitHitsTheBandTargetsAtTheProbes)
{
    const auto f = DampingDesigner::designLineFilter(2000.0, 48000.0, { 2.4, 2.0, 1.0 });
    ASSERT_TRUE(f.shaped);
    EXPECT_FALSE(f.highIsPeak);
    EXPECT_NEAR(20.0 * std::log10(f.gain), -1.23400, 5e-6);
    EXPECT_NEAR(f.gain, 0.867561, 5e-7);
    EXPECT_NEAR(lowShelfGainDb(f, 48000.0), 0.195341, 5e-7);
    EXPECT_NEAR(highSectionDb(f, 24000.0, 48000.0), -1.28006, 5e-6);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 125.0, 48000.0), -1.0416666666666667, 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 1000.0, 48000.0), -1.25, 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 8000.0, 48000.0), -2.5, 1e-9);
}

// With the high band decaying longest (4 s), the high section must lift at 8 kHz, so the design
// switches it to a peak. The broadband gain and the low shelf both cut about 1.26 dB, the peak
// adds 0.634 dB at the top probe, and the total there is -0.625 dB.
TEST(DampingDesigner, aLongerHighBandUsesAPeakAtTheTopProbe)
{
    const auto f = DampingDesigner::designLineFilter(2000.0, 48000.0, { 1.0, 2.0, 4.0 });
    ASSERT_TRUE(f.shaped);
    EXPECT_TRUE(f.highIsPeak);
    EXPECT_NEAR(20.0 * std::log10(f.gain), -1.25895, 5e-6);
    EXPECT_NEAR(lowShelfGainDb(f, 48000.0), -1.26095, 5e-6);
    EXPECT_NEAR(highSectionDb(f, 8000.0, 48000.0), 0.633957, 5e-7);
    // A peak returns to 0 dB at both ends of the spectrum, unlike a shelf.
    EXPECT_NEAR(highSectionDb(f, 24000.0, 48000.0), 0.0, 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 125.0, 48000.0), -2.5, 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 1000.0, 48000.0), -1.25, 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 8000.0, 48000.0), -0.625, 1e-9);
}

TEST(DampingDesigner, aSingleDifferingBandIsFittedFromTheGainFloor)
{
    // High equal to mid: the high shelf starts at 0 dB and is fitted from the 0.001 dB floor.
    const auto f = DampingDesigner::designLineFilter(1500.0, 44100.0, { 3.0, 1.5, 1.5 });
    ASSERT_TRUE(f.shaped);
    EXPECT_FALSE(f.highIsPeak);
    // Each probe matches its own band: -60 * 1500 / (3 * 44100) = -0.680 dB at 125 Hz, and -1.361
    // dB at both higher probes.
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 125.0, 44100.0), targetDb(1500.0, 44100.0, 3.0), 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 1000.0, 44100.0), targetDb(1500.0, 44100.0, 1.5), 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 8000.0, 44100.0), targetDb(1500.0, 44100.0, 1.5), 1e-9);
}

TEST(DampingDesigner, probesFollowTheSampleRateAtLowRates)
{
    // At 8 kHz the top probe is 0.45 fs = 3600 Hz; the others stay at 1 kHz and 125 Hz.
    const double fs = 8000.0;
    // The top probe must sit below fs/2 = 4 kHz here. The 300-sample line gives targets of
    // -0.9375, -1.125 and -2.25 dB.
    const auto f = DampingDesigner::designLineFilter(300.0, fs, { 2.4, 2.0, 1.0 });
    ASSERT_TRUE(f.shaped);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 125.0, fs), targetDb(300.0, fs, 2.4), 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 1000.0, fs), targetDb(300.0, fs, 2.0), 1e-9);
    EXPECT_NEAR(DampingDesigner::magnitudeDb(f, 3600.0, fs), targetDb(300.0, fs, 1.0), 1e-9);
}

TEST(DampingDesigner, nanBandsAreDesignedAsTheDefaultDecay)
{
    // NaN never compares equal, so the fit runs, on targets that all come from 1.2 s.
    const auto f = DampingDesigner::designLineFilter(2000.0, 48000.0, { kNaN, kNaN, kNaN });
    for (double hz : { 125.0, 1000.0, 8000.0 })
        EXPECT_NEAR(DampingDesigner::magnitudeDb(f, hz, 48000.0), targetDb(2000.0, 48000.0, 1.2), 1e-6) << hz;
    // The fit on NaN bands must also leave peakGain finite.
    EXPECT_TRUE(std::isfinite(f.peakGain));
}

// Sweeps 2000 designs: eight rates, five decay times, five low and five high ratios, and two delay
// lengths. Every design must peak below 0 dB, with peakGain bounding that peak. At 44.1 kHz and
// above, any shaped design must keep peakGain under one, and at least one design there must be
// shaped, so those checks actually run.
TEST(DampingDesigner, peakGainBoundsTheResponseAndEveryLoopDecaysAtEveryRate)
{
    const double rates[] = { 8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 };
    const double ratios[] = { 0.25, 0.6, 1.0, 1.7, 4.0 };
    int shapedAtUsualRates = 0;
    for (double fs : rates)
        for (double rt : { 0.15, 0.4, 1.2, 5.0, 20.0 })
            for (double low : ratios)
                for (double high : ratios)
                    for (double ms : { 21.0, 59.0 })
                    {
                        // The delay is rounded to whole samples: 21 ms at 48 kHz gives 1008, and
                        // 59 ms at 8 kHz gives 472.
                        const double D = std::round(ms * 0.001 * fs);
                        const auto f = DampingDesigner::designLineFilter(D, fs, DampingDesigner::bandDecay(rt, low, high));
                        const double largest = largestResponseDb(f, fs);
                        ASSERT_TRUE(std::isfinite(largest));
                        // Below 0 dB everywhere: the recirculating signal always decays.
                        ASSERT_LT(largest, 0.0) << fs << " " << rt << " " << low << " " << high << " " << D;
                        ASSERT_LE(largest, 20.0 * std::log10(f.peakGain) + 1e-9);
                        if (fs >= 44100.0 && f.shaped)
                        {
                            ++shapedAtUsualRates;
                            ASSERT_LT(f.peakGain, 1.0);
                        }
                    }
    EXPECT_GT(shapedAtUsualRates, 0);
}

TEST(DampingDesigner, anIllConditionedLowRateFitFallsBackToTheBroadbandGain)
{
    // At 16 kHz a two-octave peak centred at 7.2 kHz covers all three probes; this fit ends
    // on gains whose response would rise above 0 dB, so the mid decay alone is kept.
    const double fs = 16000.0;
    const auto bands = DampingDesigner::bandDecay(5.0, 4.0, 2.0);
    const auto f = DampingDesigner::designLineFilter(944.0, fs, bands);
    EXPECT_FALSE(f.shaped);
    // The fallback is the mid band's broadband gain; here bandDecay(5, 4, 2) makes the mid 5 s.
    EXPECT_EQ(f.gain, DampingDesigner::broadbandGain(944.0, fs, bands.mid));
    EXPECT_EQ(f.peakGain, f.gain);
}

// Three designs and their responses run under the counter. The sum keeps their results in use and
// must stay finite.
TEST(DampingDesigner, designingAllocatesNothing)
{
    cvl::test::AllocationCounter counter;
    double sum = 0.0;
    for (double rt : { 0.5, 2.0, 10.0 })
    {
        const auto f = DampingDesigner::designLineFilter(1500.0, 48000.0, DampingDesigner::bandDecay(rt, 1.7, 2.1));
        sum += DampingDesigner::magnitudeDb(f, 440.0, 48000.0) + f.peakGain;
    }
    EXPECT_EQ(counter.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sum));
}
