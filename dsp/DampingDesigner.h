#pragma once

namespace cvl::dsp
{

/** Turns decay times into the loop filter of one feedback delay line: a broadband gain and
    two biquad sections (a low shelf and a high shelf or peak) whose combined response makes
    the low, mid and high bands fall by 60 dB in their own times.

    Stateless; every operation is static, allocates nothing and never throws.
    Threading: any thread may call anything. The network redesigns its filters on the audio
    thread whenever its decay changes.
*/
class DampingDesigner
{
public:
    /** Decay times (time to fall by 60 dB) of the three bands. */
    struct BandDecay
    {
        double low = 1.2;  ///< low-band decay in s
        double mid = 1.2;  ///< mid-band decay in s
        double high = 1.2; ///< high-band decay in s
    };

    /** Biquad coefficients already divided by a0:
        H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). Identity by default. */
    struct Biquad
    {
        double b0 = 1.0; ///< feed-forward, current sample
        double b1 = 0.0; ///< feed-forward, one sample back
        double b2 = 0.0; ///< feed-forward, two samples back
        double a1 = 0.0; ///< feedback, one sample back
        double a2 = 0.0; ///< feedback, two samples back
    };

    /** The loop filter of one line. */
    struct LineFilter
    {
        double gain = 1.0;       ///< linear broadband gain per pass through the line
        Biquad lowShelf;         ///< low shelf (identity unless shaped)
        Biquad high;             ///< high shelf, or a peak at the top probe when highIsPeak
        bool shaped = false;     ///< the two sections take part; false means gain alone
        bool highIsPeak = false; ///< the high band outlasts the mid band, so `high` is a peak
        double peakGain = 1.0;   ///< upper estimate of the largest linear magnitude of one pass
    };

    /** NaN gives 1.2 s; the rest is limited to 0.15 .. 20 s. */
    static double clampDecaySeconds(double seconds) noexcept;

    /** NaN gives 1; the rest is limited to 0.25 .. 4. */
    static double clampDecayRatio(double ratio) noexcept;

    /** Band decays for a mid decay time and the low and high ratios, each clamped. */
    static BandDecay bandDecay(double rt60Seconds, double lowRatio, double highRatio) noexcept;

    /** Per-pass gain of a line of `delaySamples` that decays by 60 dB in `decaySeconds`;
        0 when the sample rate is not positive. */
    static double broadbandGain(double delaySamples, double sampleRate, double decaySeconds) noexcept;

    /** e^-jw and e^-2jw at one frequency, the only trigonometry a response evaluation needs. */
    struct Phasor
    {
        double real1 = 1.0, imag1 = 0.0; ///< e^-jw
        double real2 = 1.0, imag2 = 0.0; ///< e^-2jw
        bool finite = true;              ///< false when w is not finite (the response is NaN)
    };

    /** A section's frequency terms: cos w and its bandwidth term alpha. */
    struct SectionTrig
    {
        double cosine = 1.0;
        double alpha = 0.0;
    };

    /** Everything in a design that depends on the sample rate alone: probe frequencies, shelf
        corners, section trigonometry and the probes' phasors. Computing it once lets a whole
        network be redesigned without repeating a hundred sines and cosines per line. */
    struct DesignFrame
    {
        double sampleRate = 0.0;
        double fLo = 0.0, fMid = 0.0, fHi = 0.0;     ///< probe frequencies in Hz
        double lowCorner = 0.0, highCorner = 0.0;    ///< shelf corners in Hz
        SectionTrig lowShelf, highShelf, peak;       ///< section terms at their frequencies
        Phasor probes[3];                            ///< at fLo, fMid, fHi
        Phasor zero, nyquist;                        ///< at 0 Hz and fs / 2
    };

    /** The rate-dependent part of every design at `sampleRate` (> 0). */
    static DesignFrame frameFor(double sampleRate) noexcept;

    /** The loop filter of a line of `delaySamples` samples for the given band decays. */
    static LineFilter designLineFilter(double delaySamples, double sampleRate, const BandDecay& bands) noexcept;

    /** The same design with its rate-dependent part computed beforehand (identical result). */
    static LineFilter designLineFilter(double delaySamples, const DesignFrame& frame, const BandDecay& bands) noexcept;

    /** Response of one pass through `filter` at `frequencyHz`, in dB. */
    static double magnitudeDb(const LineFilter& filter, double frequencyHz, double sampleRate) noexcept;
};

} // namespace cvl::dsp
