/*
 * Tests validateImpulse and prepareImpulse, which check an impulse response and turn it into a
 * two-sided PreparedImpulse made of early and late parts. validationCases pins the order of the
 * checks with inputs that fail two checks at once, and every invalid case must throw
 * std::invalid_argument with one shared message. The preparation tests build small ramp or
 * constant signals and trace what each setting does: the 80 ms split with its crossfade, start
 * trimming, reversal, cutting the end with a 10 ms fade, the decay fade, gain clamping and energy
 * normalisation. Neutral or non-finite settings must leave the samples as they were.
 */
#include "dsp/ImpulsePreparation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace cvl::dsp;

namespace
{
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

ImpulseAudio audioOf(double sampleRate, std::vector<std::vector<float>> channels)
{
    ImpulseAudio audio;
    audio.sampleRate = sampleRate;
    audio.channels = std::move(channels);
    return audio;
}

// A channel of `frames` samples, each distinct, so that a shifted or reversed copy shows.
std::vector<float> ramp(std::size_t frames, float offset = 0.0f)
{
    // Values run from offset + 0.25 up to just under offset + 0.75 and repeat every 1000 frames.
    std::vector<float> channel(frames);
    for (std::size_t i = 0; i < frames; ++i)
        channel[i] = offset + 0.25f + 0.5f * static_cast<float>(i % 1000) / 1000.0f;
    return channel;
}

std::vector<float> constant(std::size_t frames, float value)
{
    return std::vector<float>(frames, value);
}

ImpulseAudio mono(double sampleRate, std::vector<float> channel)
{
    return audioOf(sampleRate, { std::move(channel) });
}

// The prepared response of one side as one signal: early + late.
std::vector<float> joined(const PreparedImpulse& p, std::size_t ch)
{
    // Starts from the full-length late part and adds early over early's own length, which can be
    // shorter than late.
    std::vector<float> out(p.late[ch]);
    for (std::size_t j = 0; j < p.early[ch].size(); ++j)
        out[j] = p.early[ch][j] + p.late[ch][j];
    return out;
}

// Inside the split crossfade early + late may be one rounding step off the float sample,
// so whole signals that cross it are compared to within a few units in the last place.
void expectSameSignal(const std::vector<float>& actual, const std::vector<float>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j)
        ASSERT_FLOAT_EQ(actual[j], expected[j]) << "frame " << j;
}

std::string thrownMessage(const ImpulseAudio& audio)
{
    // Turns the outcome into text so a test can compare messages; "other exception" and "no
    // exception" mark the two ways preparation can fail to throw invalid_argument.
    try
    {
        (void) prepareImpulse(audio, ImpulseSettings {});
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "other exception";
    }
    return "no exception";
}

// One validation input, with a label for failure output and the error validateImpulse should
// report.
struct ValidationCase
{
    const char* what;
    ImpulseAudio audio;
    ImpulseError expected;
};

std::vector<ValidationCase> validationCases()
{
    // Each of these holds one bad or borderline sample in an otherwise clean channel.
    std::vector<float> silentButInfinite = constant(100, 0.0f);
    silentButInfinite[50] = kInff;
    std::vector<float> loudThenNaN = constant(100, 0.5f);
    loudThenNaN[99] = kNaNf;
    std::vector<float> tinyPeak = constant(100, 0.0f);
    tinyPeak[10] = 0.000001f;
    std::vector<float> smallPeak = constant(100, 0.0f);
    smallPeak[10] = -0.0000011f;

    // Cases that fail two checks fix the order of the checks: channels present, no empty channel,
    // equal lengths, channel count, sample rate, length, finite samples, then silence. Four
    // channels give trueStereo, while three or five give tooManyChannels. Rates from 8000 to
    // 384000 inclusive pass. 960000 frames at 48 kHz pass, while 960001 there and 160001 at 8 kHz,
    // each one frame past 20 s, fail. A peak of 0.000001f counts as silent, while -0.0000011
    // passes, so the peak is taken by magnitude.
    return {
        { "no channels, even with a bad rate", audioOf(kNaN, {}), ImpulseError::noChannels },
        { "empty first channel", audioOf(48000.0, { {}, ramp(10) }), ImpulseError::emptyChannel },
        { "lengths 100 and 99", audioOf(48000.0, { ramp(100), ramp(99) }), ImpulseError::lengthMismatch },
        { "mismatch before channel count", audioOf(48000.0, { ramp(100), ramp(100), ramp(100), ramp(99) }),
          ImpulseError::lengthMismatch },
        { "four channels", audioOf(48000.0, { ramp(10), ramp(10), ramp(10), ramp(10) }), ImpulseError::trueStereo },
        { "three channels", audioOf(48000.0, { ramp(10), ramp(10), ramp(10) }), ImpulseError::tooManyChannels },
        { "five channels", audioOf(48000.0, std::vector<std::vector<float>>(5, ramp(10))),
          ImpulseError::tooManyChannels },
        { "channel count before rate", audioOf(1.0, { ramp(10), ramp(10), ramp(10) }),
          ImpulseError::tooManyChannels },
        { "rate 7999.9", mono(7999.9, ramp(10)), ImpulseError::badSampleRate },
        { "rate 384000.5", mono(384000.5, ramp(10)), ImpulseError::badSampleRate },
        { "rate NaN", mono(kNaN, ramp(10)), ImpulseError::badSampleRate },
        { "rate infinite", mono(std::numeric_limits<double>::infinity(), ramp(10)), ImpulseError::badSampleRate },
        { "rate before samples", mono(1000.0, silentButInfinite), ImpulseError::badSampleRate },
        { "rate 8000", mono(8000.0, ramp(10)), ImpulseError::none },
        { "rate 384000", mono(384000.0, ramp(10)), ImpulseError::none },
        { "960000 frames at 48 kHz", mono(48000.0, constant(960000, 0.5f)), ImpulseError::none },
        { "960001 frames at 48 kHz", mono(48000.0, constant(960001, 0.5f)), ImpulseError::tooLong },
        { "length before samples", mono(8000.0, constant(160001, kNaNf)), ImpulseError::tooLong },
        { "infinite sample in silence", mono(48000.0, silentButInfinite), ImpulseError::invalidSample },
        { "NaN in the second channel", audioOf(48000.0, { ramp(100), loudThenNaN }), ImpulseError::invalidSample },
        { "peak of exactly 0.000001", mono(48000.0, tinyPeak), ImpulseError::silent },
        { "all zeros", audioOf(48000.0, { constant(100, 0.0f), constant(100, 0.0f) }), ImpulseError::silent },
        { "peak of 0.0000011 (negative)", mono(48000.0, smallPeak), ImpulseError::none },
        { "stereo", audioOf(44100.0, { ramp(10), ramp(10, 0.1f) }), ImpulseError::none },
    };
}
} // namespace

TEST(ImpulseValidation, namesTheFirstFailingCheckInOrder)
{
    // validateImpulse returns the first failing check as an ImpulseError, or none for valid audio.
    for (const auto& c : validationCases())
        EXPECT_EQ(validateImpulse(c.audio), c.expected) << c.what;
}

TEST(ImpulsePreparation, throwsTheSameMessageForEveryInvalidResponseAndAcceptsValidOnes)
{
    for (const auto& c : validationCases())
    {
        // Valid cases must prepare without throwing; every invalid one must throw the same text
        // whatever the cause.
        if (c.expected == ImpulseError::none)
            EXPECT_NO_THROW((void) prepareImpulse(c.audio, ImpulseSettings {})) << c.what;
        else
            EXPECT_EQ(thrownMessage(c.audio), "impulse response is not valid") << c.what;
    }
}

TEST(ImpulsePreparation, splitsAt80MsWithAFiveMsRaisedCosineCrossfade)
{
    // 48 kHz: crossfade C = 240 from S = 3840 - 120 = 3720; early ends at E = 3960.
    // 44.1 kHz: C = 221, S = 3528 - 110 = 3418, E = 3639.
    struct Rate { double fs; std::size_t start; std::size_t length; };
    // A constant signal keeps the expected parts simple: early carries the level before the
    // crossfade and late carries it after.
    for (const Rate r : { Rate { 48000.0, 3720, 240 }, Rate { 44100.0, 3418, 221 } })
    {
        const float level = 0.5f;
        const auto p = prepareImpulse(mono(r.fs, constant(6000, level)), ImpulseSettings {});
        const std::size_t end = r.start + r.length;
        ASSERT_EQ(p.length, 6000u);
        EXPECT_EQ(p.sampleRate, r.fs);
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            // Early stops at the crossfade's end, while late spans the whole response and is zero
            // before the crossfade starts.
            ASSERT_EQ(p.early[ch].size(), end) << r.fs;
            ASSERT_EQ(p.late[ch].size(), 6000u);
            for (std::size_t j = 0; j < 6000; ++j)
            {
                // Frames past the end of early have no early sample and count as 0.
                const float early = j < end ? p.early[ch][j] : 0.0f;
                const float late = p.late[ch][j];
                if (j < r.start)
                {
                    ASSERT_EQ(early, level) << j;
                    ASSERT_EQ(late, 0.0f) << j;
                }
                else if (j >= end)
                {
                    ASSERT_EQ(late, level) << j;
                }
                else
                {
                    // k runs from 1 at the crossfade's first frame up to its length at the last
                    // frame, where fadeIn is exactly 1; at 48 kHz, k = 120 gives fadeIn 0.5 and
                    // early 0.25.
                    const double k = static_cast<double>(j - r.start + 1);
                    const double fadeIn = k < static_cast<double>(r.length)
                        ? 0.5 - 0.5 * std::cos(kPi * k / static_cast<double>(r.length)) : 1.0;
                    ASSERT_NEAR(early, level * (1.0 - fadeIn), 1e-7) << j;
                    // Late is early's float complement, so the parts add back to the sample.
                    ASSERT_EQ(late, level - early) << j;
                    ASSERT_FLOAT_EQ(early + late, level) << j;
                }
            }
            EXPECT_EQ(p.early[ch][end - 1], 0.0f); // the crossfade's last frame is all late
        }
    }
}

TEST(ImpulsePreparation, shortResponsesStayEarlyOrEndEarlyInMidCrossfade)
{
    const auto input = ramp(1000);
    // 1000 frames end before the crossfade starts at 3720, so the whole response is early and late
    // is all zeros of the same length.
    const auto shortOne = prepareImpulse(mono(48000.0, input), ImpulseSettings {});
    ASSERT_EQ(shortOne.length, 1000u);
    for (std::size_t ch = 0; ch < 2; ++ch)
    {
        EXPECT_EQ(shortOne.early[ch], input);
        EXPECT_EQ(shortOne.late[ch], constant(1000, 0.0f));
    }

    // 3800 frames stop inside the crossfade, so both parts are cut to 3800 frames.
    const auto mid = prepareImpulse(mono(48000.0, constant(3800, 1.0f)), ImpulseSettings {});
    ASSERT_EQ(mid.early[0].size(), 3800u);
    ASSERT_EQ(mid.late[0].size(), 3800u);
    // 80 frames into the 240-frame fade: early has fallen below 1 but not reached 0.
    EXPECT_LT(mid.early[0][3799], 1.0f);
    EXPECT_GT(mid.early[0][3799], 0.0f);
    EXPECT_FLOAT_EQ(mid.early[0][3799] + mid.late[0][3799], 1.0f);
}

TEST(ImpulsePreparation, leavesSamplesUntouchedWithNeutralSettingsAndMonoGivesTwoEqualSides)
{
    const auto left = ramp(5000);
    const auto right = ramp(5000, 0.125f);
    const auto stereo = prepareImpulse(audioOf(48000.0, { left, right }), ImpulseSettings {});
    expectSameSignal(joined(stereo, 0), left);
    expectSameSignal(joined(stereo, 1), right);
    // Outside the crossfade the float samples pass bit for bit.
    EXPECT_EQ(std::vector<float>(stereo.early[0].begin(), stereo.early[0].begin() + 3720),
              std::vector<float>(left.begin(), left.begin() + 3720));
    // Frames from 3960 on lie past the crossfade's end, so late carries them unchanged.
    EXPECT_EQ(std::vector<float>(stereo.late[1].begin() + 3960, stereo.late[1].end()),
              std::vector<float>(right.begin() + 3960, right.end()));

    // A single channel is copied to both sides.
    const auto single = prepareImpulse(mono(48000.0, left), ImpulseSettings {});
    EXPECT_EQ(single.early[0], single.early[1]);
    EXPECT_EQ(single.late[0], single.late[1]);
    expectSameSignal(joined(single, 0), left);
}

TEST(ImpulsePreparation, nonFiniteSettingsChangeNothing)
{
    // 2000 frames end before the split, so the response stays all early and can be compared
    // exactly.
    const auto input = ramp(2000);
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : { kNaN, inf, -inf })
    {
        ImpulseSettings s;
        s.trimStartMs = bad;
        s.trimEndPct = bad;
        s.fadeSeconds = bad;
        s.gainDb = bad;
        // All four numeric settings are non-finite at once, and the output must still equal the
        // input.
        const auto p = prepareImpulse(mono(48000.0, input), s);
        EXPECT_EQ(joined(p, 0), input) << bad;
    }
}

TEST(ImpulsePreparation, trimsTheStartAndKeepsAtLeastOneFrame)
{
    const auto input = ramp(2000);
    ImpulseSettings s;
    s.trimStartMs = 10.0; // 480 frames at 48 kHz
    const auto p = prepareImpulse(mono(48000.0, input), s);
    ASSERT_EQ(p.length, 1520u);
    EXPECT_EQ(joined(p, 0), std::vector<float>(input.begin() + 480, input.end()));

    s.trimStartMs = 500.0; // 24000 frames: more than the response holds
    const auto last = prepareImpulse(mono(48000.0, input), s);
    // A start trim longer than the response keeps only its last frame.
    ASSERT_EQ(last.length, 1u);
    EXPECT_EQ(joined(last, 0), std::vector<float>({ input.back() }));
}

TEST(ImpulsePreparation, reversesTheWholeResponseBeforeTrimming)
{
    const auto input = ramp(2000);
    ImpulseSettings s;
    s.reverse = true;
    s.trimStartMs = 10.0;
    const auto p = prepareImpulse(mono(48000.0, input), s);
    ASSERT_EQ(p.length, 1520u);
    // 10 ms come off what was the end of the file.
    std::vector<float> expected(input.rbegin() + 480, input.rend());
    EXPECT_EQ(joined(p, 0), expected);
}

TEST(ImpulsePreparation, aCutEndFadesOutOverTenMsToExactlyZero)
{
    const float level = 0.8f;
    ImpulseSettings s;
    s.trimEndPct = 50.0;
    // Cutting at 50 % of 2000 frames keeps 1000.
    const auto p = prepareImpulse(mono(48000.0, constant(2000, level)), s);
    ASSERT_EQ(p.length, 1000u);
    const auto out = joined(p, 0);

    // F = 480 frames: frames before 520 untouched, frame 520 + i - 1 scaled by 1 - w(i).
    for (std::size_t j = 0; j < 520; ++j)
        ASSERT_EQ(out[j], level) << j;
    for (std::size_t i = 1; i <= 480; ++i)
    {
        const double w = i < 480 ? 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / 480.0) : 1.0;
        ASSERT_NEAR(out[520 + i - 1], level * (1.0 - w), 1e-6) << i;
        // Inside the fade the output may never rise, checked frame by frame from i = 2 on.
        if (i > 1)
            ASSERT_LE(out[520 + i - 1], out[520 + i - 2]) << i;
    }
    EXPECT_EQ(out[999], 0.0f);
    EXPECT_NEAR(out[759], level * 0.5, 1e-6); // half way through the fade

    s.trimEndPct = 100.0;
    const auto whole = joined(prepareImpulse(mono(48000.0, constant(2000, level)), s), 0);
    EXPECT_EQ(whole.back(), level); // nothing cut, nothing faded
}

TEST(ImpulsePreparation, aLengthThatRoundsToNothingKeepsOneFrame)
{
    ImpulseSettings s;
    s.trimEndPct = 1.0; // 1 % of 40 frames rounds to 0
    const auto p = prepareImpulse(mono(8000.0, constant(40, 0.5f)), s);
    // The kept length is raised to one frame rather than zero.
    ASSERT_EQ(p.length, 1u);
    ASSERT_EQ(p.late[0].size(), 1u);
    // The end was cut, so its one-frame fade leaves the frame at 0.
    EXPECT_EQ(joined(p, 0), std::vector<float>({ 0.0f }));

    s.trimEndPct = 0.0; // clamped to 1 %
    // 1 % of 400 frames gives 4, which shows that 0 % was raised to 1 %.
    EXPECT_EQ(prepareImpulse(mono(8000.0, constant(400, 0.5f)), s).length, 4u);
}

TEST(ImpulsePreparation, decayFadeReachesMinus60DbAfterTheFadeTimeFromTheFirstKeptFrame)
{
    ImpulseSettings s;
    s.fadeSeconds = 1.0;
    s.trimStartMs = 100.0; // the fade starts at the first kept frame, not at the file's start
    // 100 ms is 4800 frames at 48 kHz, so 55200 frames remain.
    const auto out = joined(prepareImpulse(mono(48000.0, constant(60000, 1.0f)), s), 0);
    ASSERT_EQ(out.size(), 60000u - 4800u);
    EXPECT_EQ(out[0], 1.0f);
    // -60 dB is a factor of 0.001 after 48000 frames, one second. At half that time the factor is
    // its square root, so the fade is exponential in amplitude.
    EXPECT_NEAR(out[48000], 0.001, 1e-9);
    EXPECT_NEAR(out[24000], std::sqrt(0.001), 1e-7);
    // The output must fall strictly from frame to frame over its whole length.
    for (std::size_t j = 1; j < out.size(); ++j)
        ASSERT_LT(out[j], out[j - 1]) << j;

    s.trimStartMs = 0.0;
    s.fadeSeconds = 0.0; // clamped to 0.15 s
    const auto fast = joined(prepareImpulse(mono(48000.0, constant(10000, 1.0f)), s), 0);
    // 0.15 s is 7200 frames at 48 kHz.
    EXPECT_NEAR(fast[7200], 0.001, 1e-9);

    s.fadeSeconds = 20.0; // 20 s means no fade at all
    const auto none = joined(prepareImpulse(mono(48000.0, constant(10000, 1.0f)), s), 0);
    // This output crosses the split crossfade, so it is compared within a few units in the last
    // place.
    expectSameSignal(none, constant(10000, 1.0f));
}

TEST(ImpulsePreparation, gainScalesAndIsClampedTo12Db)
{
    const auto input = ramp(2000);
    // Gains below -24 dB or above +12 dB are clamped to those limits; each factor is 10 to the
    // power dB / 20.
    const struct { double gainDb; double factor; } cases[] = {
        { -6.0, std::pow(10.0, -6.0 / 20.0) },
        { 12.0, std::pow(10.0, 12.0 / 20.0) },
        { 40.0, std::pow(10.0, 12.0 / 20.0) },
        { -90.0, std::pow(10.0, -24.0 / 20.0) },
    };
    for (const auto& c : cases)
    {
        ImpulseSettings s;
        s.gainDb = c.gainDb;
        const auto out = joined(prepareImpulse(mono(48000.0, input), s), 0);
        for (std::size_t j = 0; j < input.size(); ++j)
            ASSERT_FLOAT_EQ(out[j], static_cast<float>(input[j] * c.factor)) << c.gainDb << " at " << j;
    }
}

namespace
{
// Sum of squares, accumulated in double.
double energy(const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x)
        sum += static_cast<double>(v) * static_cast<double>(v);
    return sum;
}
} // namespace

TEST(ImpulsePreparation, normalisingGivesBothChannelsACombinedEnergyOfTwoBeforeTheGain)
{
    ImpulseSettings s;
    s.normalise = true;
    // A loud ramp and a quiet constant: normalising scales both together, so their energies sum to
    // 2 while the louder side stays louder.
    const auto stereo = prepareImpulse(audioOf(48000.0, { ramp(6000), constant(6000, 0.01f) }), s);
    EXPECT_NEAR(energy(joined(stereo, 0)) + energy(joined(stereo, 1)), 2.0, 1e-4);
    EXPECT_GT(energy(joined(stereo, 0)), energy(joined(stereo, 1))); // balance between sides kept

    const auto single = prepareImpulse(mono(48000.0, ramp(6000)), s);
    // Mono input is copied to both sides, so each side gets energy 1.
    EXPECT_NEAR(energy(joined(single, 0)), 1.0, 1e-4);
    EXPECT_NEAR(energy(joined(single, 1)), 1.0, 1e-4);

    s.gainDb = 6.0;
    const auto louder = prepareImpulse(mono(48000.0, ramp(6000)), s);
    // Gain applies after normalising: +6 dB multiplies the energy by 10 to the 0.6, about 3.98.
    EXPECT_NEAR(energy(joined(louder, 0)), std::pow(10.0, 6.0 / 10.0), 1e-3);
}

TEST(ImpulsePreparation, normalisingMeasuresTheResponseAfterItsDecayFade)
{
    ImpulseSettings s;
    s.normalise = true;
    s.fadeSeconds = 0.05;
    // 9600 frames (0.2 s) with a 0.05 s decay fade; the total must still be 2, so the energy is
    // measured after the fade.
    const auto p = prepareImpulse(mono(48000.0, constant(9600, 0.5f)), s);
    EXPECT_NEAR(energy(joined(p, 0)) + energy(joined(p, 1)), 2.0, 1e-4);
}

TEST(ImpulsePreparation, normalisingAFadedAwayResponseStaysFinite)
{
    // Silence, then a click that the 0.15 s decay fade pushes below 1e-154: its energy is a
    // denormal, and a plain 2 / energy would overflow to an infinite gain.
    auto channel = constant(48000 * 8 + 200, 0.0f);
    // The click sits 100 frames after 8 s of silence. 8 s is about 53 decay times of 0.15 s at -60
    // dB each, so the click's amplitude is near 10 to the -160 and its energy near 10 to the -320.
    channel[48000 * 8 + 100] = 1.0f;
    ImpulseSettings s;
    s.normalise = true;
    s.fadeSeconds = 0.15;
    const auto p = prepareImpulse(mono(48000.0, channel), s);
    double sum = 0.0;
    for (int c = 0; c < 2; ++c)
        for (const float v : joined(p, c))
        {
            ASSERT_TRUE(std::isfinite(v));
            // Summed in double, as energy does.
            sum += double(v) * double(v);
        }
    // A denormal energy carries only a few significant bits, hence the wider tolerance.
    EXPECT_NEAR(sum, 2.0, 1e-2) << "the click comes back at the normalised level";
}

TEST(ImpulsePreparation, normalisingASilentKeptPartLeavesTheGainAlone)
{
    // The only loud frame lies in the trimmed-off end, so the kept part is silent.
    auto channel = constant(2000, 0.0f);
    // Trimming 50 % keeps frames 0 to 999, so the click at 1999 is cut off.
    channel[1999] = 1.0f;
    ImpulseSettings s;
    s.normalise = true;
    s.trimEndPct = 50.0;
    s.gainDb = 6.0;
    const auto p = prepareImpulse(mono(48000.0, channel), s);
    ASSERT_EQ(p.length, 1000u);
    // With zero energy the kept frames must stay exactly zero despite the 6 dB gain, with no NaN
    // or infinite value.
    EXPECT_EQ(joined(p, 0), constant(1000, 0.0f));
}
