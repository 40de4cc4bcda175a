#pragma once

#include "dsp/FractionalDelay.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace cvl::dsp
{

/** What an early-reflection room is built from. */
struct EarlyReflectionSettings
{
    double size = 0.45;               ///< room size, 0..1 (clamped by the design, NaN counts as 0)
    double distance = 0.3;            ///< listener distance from the loudspeakers, 0..1
    std::uint32_t seed = 0x4352564Cu; ///< room seed
};

/** A shoebox room with two loudspeakers and two cardioid ears. Lengths in metres.
    x runs along the room (loudspeakers near x = 0), y across it, z up from the floor. */
struct RoomGeometry
{
    /** A point or direction in room coordinates. */
    struct Point
    {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
    };

    double length = 0.0;                  ///< extent along x in m
    double width = 0.0;                   ///< extent along y in m
    double height = 0.0;                  ///< extent along z in m
    std::array<Point, 2> source {};       ///< loudspeakers: 0 fed by the left input, 1 by the right
    std::array<Point, 2> receiver {};     ///< ears: 0 is the left output, 1 the right output
    std::array<Point, 2> receiverAxis {}; ///< unit vector each ear's cardioid faces
    double directDistance = 0.0;          ///< loudspeaker midpoint to ear midpoint in m
    std::array<double, 6> absorption {};  ///< walls x = 0, x = length, y = 0, y = width, floor, ceiling
};

/** One reflection path from a loudspeaker to an ear. */
struct EarlyTap
{
    std::uint8_t source = 0;   ///< loudspeaker (input channel) 0 or 1
    std::uint8_t receiver = 0; ///< ear (output channel) 0 or 1
    std::uint8_t order = 0;    ///< wall reflections on the path, 1..3
    double delaySeconds = 0.0; ///< arrival after the direct sound, never negative
    double distance = 0.0;     ///< path length from image source to ear in m
    double gain = 0.0;         ///< linear gain, separation and normalisation included
};

/** The early reflections of one room: an image-source model of a shoebox room rendered as
    up to 128 fractional delay taps with a one-pole tone filter per ear and reflection order.

    A change of size, distance, seed or separation designs a new tap set and crossfades to it
    (raised cosine) while the old set keeps ringing through copies of its filters. While a
    crossfade runs, one further change may wait; the latest request wins.

    `process` renders in sub-blocks: it writes a sub-block's input into the lines, lets every tap
    add its whole run of samples to its ear's and order's accumulator, then runs the tone filters
    and the crossfade sample by sample. Each accumulator sample receives the same products in the
    same order as a sample-by-sample `readSet` would add them, so the audio is bit-identical to it.

    Threading: one thread at a time. `prepare` allocates the delay lines; everything else,
    including the redesign a setter or a waiting change triggers, runs on the audio thread
    without allocating, locking or throwing.
*/
class EarlyReflections
{
public:
    /** Largest number of taps in a set: 32 per loudspeaker/ear pair. */
    static constexpr std::size_t maxTaps = 128;

    /** A designed set of taps, best-sorted by arrival. */
    struct TapSet
    {
        std::array<EarlyTap, maxTaps> taps {};        ///< only the first `count` are meaningful
        std::uint64_t count = 0;                      ///< 0..128
        std::array<double, 2> channelGain { 1.0, 1.0 }; ///< per-ear normalisation already in the gains
    };

    /** One-pole low-pass designed for a loss in dB at 10 kHz; a default filter passes. */
    struct ToneFilter
    {
        double b0 = 1.0; ///< feed-forward coefficient of the current input
        double b1 = 0.0; ///< feed-forward coefficient of the previous input
        double a1 = 0.0; ///< feedback coefficient of the previous output
        double x1 = 0.0; ///< previous input
        double y1 = 0.0; ///< previous output

        /** A filter down by exactly `lossDb` at 10 kHz, with cleared state; pass-through when the
            loss is not positive or 10 kHz is not below half the sample rate. */
        static ToneFilter design(double lossDb, double sampleRate) noexcept;

        /** Filters one sample. */
        double process(double x) noexcept
        {
            const double y = b0 * x + b1 * x1 - a1 * y1;
            x1 = x;
            y1 = y;
            return y;
        }
    };

    /** Read positions of a set's taps in the delay lines. */
    using TapPositions = std::array<FractionalDelay::Tap, maxTaps>;
    /** Tone filters of a set: ear r, order o at [r][o - 1]. */
    using ToneBank = std::array<std::array<ToneFilter, 3>, 2>;

    //==============================================================================
    /** Draws the room for the settings from the seeded generator (pure, allocation-free). */
    static RoomGeometry designGeometry(const EarlyReflectionSettings& settings) noexcept;

    /** Finds the room's reflections up to third order and keeps the best 32 per loudspeaker/ear
        pair; with a separation in dB, splits each loudspeaker's energy between the ears in that
        ratio; always equalises the two ears' energies (pure, allocation-free). */
    static TapSet designTaps(const RoomGeometry& geometry, std::optional<double> separationDb) noexcept;

    /** High-frequency loss in dB for one ear's reflections of one order: 1 dB per reflection
        plus 0.1 dB per metre of gain-weighted mean path. */
    static double toneLossDb(const TapSet& set, std::size_t receiver, int order) noexcept;

    //==============================================================================
    /** Sizes the delay lines for 0.15 s, designs from the stored settings and resets.
        Any rate is accepted; a rate that is not finite and positive renders silence. */
    void prepare(double newSampleRate);

    /** Applies new settings at once (length 0 or unprepared) or queues one crossfaded change
        of `crossfadeSamples`; asking for the settings already heard cancels a waiting change. */
    void setSettings(const EarlyReflectionSettings& newSettings, std::optional<double> newSeparationDb,
                     std::size_t crossfadeSamples) noexcept;

    /** Stores the settings and redesigns the current set at once; leaves a running crossfade
        and a waiting change alone. */
    void apply(const EarlyReflectionSettings& newSettings, std::optional<double> newSeparationDb) noexcept;

    /** Takes over a waiting change at once, stops any crossfade and clears lines and filters. */
    void reset() noexcept;

    /** Renders two output channels from two input channels; an input may alias an output. */
    void process(const double* const* in, double* const* out, std::size_t samples) noexcept;

    /** Derives the current read positions and tone coefficients from the current set; the
        filters' states run on. Does nothing while unprepared. */
    void configureTaps() noexcept;

    /** Keeps the current set fading out as the previous one and adopts the waiting change. */
    void startCrossfade() noexcept;

    /** The left and right output sample of one set at the lines' newest position; advances
        the set's six tone filters once. */
    std::array<double, 2> readSet(const TapSet& set, const TapPositions& taps, ToneBank& tone) const noexcept;

    //==============================================================================
    // The state is open so that the room can tell whether its reflections are still changing
    // (`crossfadeLength` != 0 or `pending`).

    EarlyReflectionSettings settings {};          ///< settings of the current set
    std::optional<double> separationDb {};        ///< separation of the current set in dB
    RoomGeometry geometry {};                     ///< room designed from `settings`
    TapSet currentSet {};                         ///< taps heard now
    TapPositions currentTaps {};                  ///< read positions of `currentSet`
    std::array<FractionalDelay, 2> lines {};      ///< delay lines of the left and right input
    ToneBank currentTone {};                      ///< tone filters of `currentSet`
    double sampleRate = 0.0;                      ///< Hz; 0 until prepared
    TapSet previousSet {};                        ///< taps fading out during a crossfade
    TapPositions previousTaps {};                 ///< read positions of `previousSet`
    ToneBank previousTone {};                     ///< tone filters of `previousSet`
    std::uint64_t crossfadeLength = 0;            ///< samples of the running crossfade, 0 when none
    std::uint64_t crossfadePosition = 0;          ///< samples of the crossfade done
    bool pending = false;                         ///< a change waits
    EarlyReflectionSettings pendingSettings {};   ///< the waiting settings
    std::optional<double> pendingSeparationDb {}; ///< the waiting separation
    std::uint64_t pendingCrossfadeLength = 0;     ///< crossfade length of the waiting change

private:
    /** Renders one sub-block whose input is already in the lines; `fading` tells whether the
        previous set still sounds. */
    void renderSubBlock(double* const* out, std::size_t offset, std::size_t length, bool fading) noexcept;

    /** Writes output sample n from the two sets' outputs, advancing a running crossfade. */
    void writeSample(double* const* out, std::size_t n, const std::array<double, 2>& now,
                     const std::array<double, 2>& old, bool fading) noexcept;

    std::vector<double> accumulators; ///< six rows per tap set for one sub-block, sized by `prepare`
};

} // namespace cvl::dsp
