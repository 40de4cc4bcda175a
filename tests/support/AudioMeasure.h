#pragma once

#include <cstddef>
#include <vector>

namespace cvl::test
{

/** A biquad section (coefficients divided by a0) run in transposed direct form II. */
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    /** Filters `x` in place from zero state. */
    void run(std::vector<double>& x) const;
};

/** Butterworth high-pass or low-pass of even order as a cascade of order/2 biquads. */
std::vector<Biquad> butterworth(bool highPass, double cornerHz, double sampleRate, int order);

/** Band-pass from a Butterworth high-pass at lowHz and low-pass at highHz, each of `order`
    (skirts of 6 x order dB per octave). */
std::vector<double> bandPass(const std::vector<double>& x, double lowHz, double highHz, double sampleRate,
                             int order = 8);

/** Octave band around centreHz (edges centre / sqrt 2 and centre x sqrt 2). */
std::vector<double> octaveBand(const std::vector<double>& x, double centreHz, double sampleRate, int order = 8);

/** Schroeder backward integration: remaining energy from each sample on, in dB re the total. */
std::vector<double> schroederDb(const std::vector<double>& x);

/** Straight-line fit of a decay curve between two levels. */
struct DecayFit
{
    bool valid = false;           ///< both levels were reached with at least two points between
    double rt60Seconds = 0.0;     ///< -60 / slope
    double slopeDbPerSecond = 0.0;
    double worstResidualDb = 0.0; ///< largest distance of the curve from the line in the range
};

/** Fits the curve from its first sample at or below `upperDb` to its first below `lowerDb`
    (the -5 to -35 dB range gives a T30-style estimate of the 60 dB decay time). */
DecayFit fitDecay(const std::vector<double>& curveDb, double sampleRate, double upperDb = -5.0,
                  double lowerDb = -35.0);

/** Decay time of an impulse response in the octave band around centreHz. */
DecayFit octaveBandDecay(const std::vector<double>& response, double centreHz, double sampleRate);

/** Sum of squares. */
double energy(const std::vector<double>& x, std::size_t begin = 0, std::size_t end = static_cast<std::size_t>(-1));

/** Largest absolute value; NaN when any sample is not finite. */
double peakAbs(const std::vector<double>& x);

} // namespace cvl::test
