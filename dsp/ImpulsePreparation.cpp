#include "dsp/ImpulsePreparation.h"

#include "dsp/Crossfade.h"
#include "dsp/EngineTypes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
constexpr double kMinimumSampleRate = 8000.0;
constexpr double kMaximumSampleRate = 384000.0;
constexpr double kMaximumSeconds = 20.0;
constexpr double kSilencePeak = 0.000001;

constexpr double kEndFadeSeconds = 0.01;       // fade over the last frames of a cut end
constexpr double kSplitCrossfadeSeconds = 0.005; // early/late crossfade length
constexpr double kSplitSeconds = 0.08;          // centre of the early/late split

double clampSetting(double value, double lower, double upper, double fallback) noexcept
{
    if (! std::isfinite(value))
        return fallback;
    return std::min(std::max(value, lower), upper);
}

ImpulseSettings clamped(const ImpulseSettings& s) noexcept
{
    ImpulseSettings c = s;
    c.trimStartMs = clampSetting(s.trimStartMs, 0.0, 500.0, 0.0);
    c.trimEndPct = clampSetting(s.trimEndPct, 1.0, 100.0, 100.0);
    c.fadeSeconds = clampSetting(s.fadeSeconds, 0.15, 20.0, 20.0);
    c.gainDb = clampSetting(s.gainDb, -24.0, 12.0, 0.0);
    return c;
}

std::vector<double> toDouble(const std::vector<float>& channel)
{
    return std::vector<double>(channel.begin(), channel.end());
}
} // namespace

ImpulseError validateImpulse(const ImpulseAudio& audio) noexcept
{
    const auto& channels = audio.channels;
    if (channels.empty())
        return ImpulseError::noChannels;

    const std::size_t frames = channels.front().size();
    if (frames == 0)
        return ImpulseError::emptyChannel;

    for (const auto& channel : channels)
        if (channel.size() != frames)
            return ImpulseError::lengthMismatch;

    // Four channels are a true-stereo response (two stereo pairs), which this path cannot play.
    if (channels.size() == 4)
        return ImpulseError::trueStereo;
    if (channels.size() > 2)
        return ImpulseError::tooManyChannels;

    // Written so that NaN fails too.
    if (! (audio.sampleRate >= kMinimumSampleRate && audio.sampleRate <= kMaximumSampleRate))
        return ImpulseError::badSampleRate;

    if (frames > samplesFor(kMaximumSeconds, audio.sampleRate))
        return ImpulseError::tooLong;

    double peak = 0.0;
    for (const auto& channel : channels)
    {
        for (const float sample : channel)
        {
            const double magnitude = std::fabs(static_cast<double>(sample));
            if (! std::isfinite(magnitude))
                return ImpulseError::invalidSample;
            peak = std::max(peak, magnitude);
        }
    }

    if (peak <= kSilencePeak)
        return ImpulseError::silent;
    return ImpulseError::none;
}

PreparedImpulse prepareImpulse(const ImpulseAudio& audio, const ImpulseSettings& settings)
{
    if (validateImpulse(audio) != ImpulseError::none)
        throw std::invalid_argument("impulse response is not valid");

    const ImpulseSettings s = clamped(settings);
    const double fs = audio.sampleRate;
    const std::uint64_t n = audio.channels.front().size();

    // Work in double on copies; a mono response plays the same channel on both sides.
    std::array<std::vector<double>, 2> work {
        toDouble(audio.channels.front()),
        toDouble(audio.channels.size() > 1 ? audio.channels[1] : audio.channels.front()),
    };
    if (s.reverse)
        for (auto& channel : work)
            std::reverse(channel.begin(), channel.end());

    // Trim the start (at least one frame always remains), then keep a percentage of the rest.
    const std::uint64_t start = std::min(samplesFor(s.trimStartMs / 1000.0, fs), n - 1);
    const std::uint64_t rest = n - start;
    const auto wanted = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(rest) * (s.trimEndPct / 100.0)));
    const std::uint64_t keep = wanted == 0 ? 1 : std::min(rest, wanted);

    for (auto& channel : work)
    {
        channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(start));
        channel.resize(keep);
    }

    // A cut end would stop with a click: fade the last 10 ms out along a raised cosine so that
    // the last kept frame is exactly 0 (gain 1 - w(i) for i = 1..F, w(F) = 1).
    if (keep < rest)
    {
        const std::uint64_t fadeFrames = std::min(samplesFor(kEndFadeSeconds, fs), keep);
        for (std::uint64_t i = 1; i <= fadeFrames; ++i)
        {
            const double gain = 1.0 - raisedCosineWeight(i, fadeFrames);
            const std::uint64_t frame = keep - fadeFrames + i - 1;
            for (auto& channel : work)
                channel[frame] *= gain;
        }
    }

    // Decay fade: an exponential whose level falls 60 dB (a factor 10^-3) every T frames,
    // measured from the first kept frame: gain(i) = 10^(-3 i / T).
    if (s.fadeSeconds < kMaximumSeconds)
    {
        const double fadeFrames = s.fadeSeconds * fs;
        for (std::uint64_t i = 0; i < keep; ++i)
        {
            const double gain = std::pow(10.0, -3.0 * static_cast<double>(i) / fadeFrames);
            for (auto& channel : work)
                channel[i] *= gain;
        }
    }

    // Normalising scales the two channels to a combined energy of 2 (1 per channel for a
    // balanced or mono response) so that responses of any level sound alike; the gain follows.
    double gain = std::pow(10.0, s.gainDb / 20.0);
    if (s.normalise)
    {
        double energy = 0.0;
        for (const auto& channel : work)
            for (const double x : channel)
                energy += x * x;
        if (energy > 0.0)
        {
            // A denormal energy (content the decay fade pushed below 1e-154) would make 2 / energy
            // overflow to infinity and the response NaN; the split root gives the finite gain.
            const double k = std::sqrt(2.0 / energy);
            gain *= std::isfinite(k) ? k : std::sqrt(2.0) / std::sqrt(energy);
        }
    }
    if (gain != 1.0)
        for (auto& channel : work)
            for (double& x : channel)
                x *= gain;

    // A float WAV may hold finite samples near the float limit; gain must not push them past
    // it (the conversion would be undefined), so they stop at the largest float.
    constexpr double kFloatLimit = 3.4028234663852886e38;
    for (auto& channel : work)
        for (double& x : channel)
            x = std::clamp(x, -kFloatLimit, kFloatLimit);

    // Split around 80 ms with a 5 ms raised-cosine crossfade centred on it: early fades out
    // while late fades in, and late takes early's float complement so that the two parts add
    // up to the float sample exactly.
    const std::uint64_t crossfade = samplesFor(kSplitCrossfadeSeconds, fs);
    const std::uint64_t splitPoint = samplesFor(kSplitSeconds, fs);
    const std::uint64_t fadeStart = splitPoint - crossfade / 2;
    const std::uint64_t earlyLength = std::min(keep, fadeStart + crossfade);

    PreparedImpulse prepared;
    prepared.sampleRate = fs;
    prepared.length = keep;
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        const auto& x = work[ch];
        auto& early = prepared.early[ch];
        auto& late = prepared.late[ch];
        early.assign(earlyLength, 0.0f);
        late.assign(keep, 0.0f);
        for (std::uint64_t j = 0; j < keep; ++j)
        {
            const auto f = static_cast<float>(x[j]);
            if (j < fadeStart)
            {
                early[j] = f;
            }
            else if (j >= earlyLength)
            {
                late[j] = f;
            }
            else
            {
                const double w = raisedCosineWeight(j - fadeStart + 1, crossfade);
                early[j] = static_cast<float>(x[j] * (1.0 - w));
                late[j] = f - early[j];
            }
        }
    }
    return prepared;
}

} // namespace cvl::dsp
