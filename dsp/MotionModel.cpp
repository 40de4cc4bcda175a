#include "dsp/MotionModel.h"

#include "dsp/SeededRandom.h"

#include <cmath>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
constexpr double pi = 3.14159265358979323846;
}

const char* toString(MotionKind kind) noexcept
{
    switch (static_cast<std::uint32_t>(kind))
    {
        case 0: return "static";
        case 1: return "delay";
        case 2: return "matrix";
        default: return "unknown";
    }
}

void MotionModel::prepare(double newSampleRate, std::size_t newVoices, std::uint32_t seed)
{
    if (! (newSampleRate > 0.0))
        throw std::invalid_argument("motion sample rate must be positive");
    if (newVoices > 16)
        throw std::invalid_argument("too many motion voices");

    sampleRate = newSampleRate;
    voices = newVoices;
    rateHz.fill(0.0);
    phase.fill(0.0);
    stepCos.fill(1.0);
    stepSin.fill(0.0);

    // "MOTION" in ASCII, read as one big-endian number, keeps this design's draws apart from the
    // other designs of the same seed.
    const SeededRandom random { (static_cast<std::uint64_t>(seed) << 16) ^ (newVoices + 0x4D4F54494F4Eull) };

    // One voice per equal band of the logarithmic range 0.12 .. 0.42 Hz (0.42 / 0.12 = 3.5),
    // each jittered by up to 0.4 of its band so that no two rooms beat alike.
    const double count = static_cast<double>(newVoices);
    for (std::size_t i = 0; i < newVoices; ++i)
    {
        const double rateJitter = random.jitter(2 * i + 1);
        const double phaseJitter = random.jitter(2 * i + 2);
        rateHz[i] = 0.12 * std::pow(3.5, (static_cast<double>(i) + 0.5 + 0.4 * rateJitter) / count);
        phase[i] = pi * (phaseJitter + 1.0);
        const double increment = 2.0 * pi * rateHz[i] / sampleRate;
        stepCos[i] = std::cos(increment);
        stepSin[i] = std::sin(increment);
    }
    reset();
}

std::size_t MotionModel::next(double* out) noexcept
{
    const std::size_t n = voices;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double s = sine[i];
        out[i] = s > 1.0 ? 1.0 : (s < -1.0 ? -1.0 : s); // NaN passes unchanged

        // Rotate by the phase increment, then one Newton step of 1/sqrt(r^2) around 1 pulls the
        // radius back to unity so rounding never makes the oscillator grow or die.
        const double c1 = cosine[i] * stepCos[i] - sine[i] * stepSin[i];
        const double s1 = sine[i] * stepCos[i] + cosine[i] * stepSin[i];
        const double g = 1.5 - 0.5 * (c1 * c1 + s1 * s1);
        cosine[i] = c1 * g;
        sine[i] = s1 * g;
    }
    return n;
}

void MotionModel::reset() noexcept
{
    for (std::size_t i = 0; i < 16; ++i)
    {
        cosine[i] = std::cos(phase[i]);
        sine[i] = std::sin(phase[i]);
    }
}

double MotionModel::maxStep() const noexcept
{
    if (! (sampleRate > 0.0))
        return 0.0;
    return 2.0 * std::sin(0.42 * pi / sampleRate);
}

} // namespace cvl::dsp
