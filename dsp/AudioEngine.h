#pragma once

#include "dsp/EngineTypes.h"
#include "dsp/ImpulseWetSource.h"
#include "dsp/InputConditioner.h"
#include "dsp/Predelay.h"
#include "dsp/Smoothed.h"
#include "dsp/StereoField.h"
#include "dsp/WetTone.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cvl::dsp
{

class Room;

/** The whole reverb as the plug-in sees it: targets in, blocks of audio out, a tail length.

    A block is cut into chunks so that millisecond ramps, the end of a room hand-off and the
    end of an engine-mode crossfade fall on chunk boundaries. Each chunk conditions and
    pre-delays the input, runs the active room (and a fading outgoing room), the wet tone, the
    impulse path through an attached `ImpulseWetSource`, the crossfade between the two paths and
    the output dry/wet mix.

    Threading:
    - Message thread: construction, destruction, `prepare`, `setTransitionTimes` and
      `serviceTopology` (which builds rooms for a new seed or quality and frees retired ones).
      `prepare` and `serviceTopology` take the engine's one mutex.
    - Audio thread: `setTargetParameters` and `process`, which never lock, allocate or free.
      Rooms cross between the threads through one pending slot (builder to audio thread,
      release/acquire) and two retired slots (audio thread to builder, compare-exchange from
      null, emptied by exchange). In offline rendering the audio thread may also call
      `serviceTopology`.
    - `reset` may come on either thread, never while a block renders.
*/
class AudioEngine
{
public:
    /** State of a room hand-off, in samples since it began. */
    struct Handoff
    {
        std::uint64_t elapsed = 0;    ///< samples rendered since the hand-off began
        std::uint64_t inputFade = 0;  ///< samples over which the input moves to the new room
        std::uint64_t outputHold = 0; ///< samples the old room keeps its output gain
        std::uint64_t outputFade = 0; ///< samples of the old room's output fade after the hold
        double outputStart = 1.0;     ///< old room's gain when its fade starts
        bool retimed = false;         ///< the fade was shortened once for a waiting room

        /** Sample count after which the hand-off is over. */
        std::uint64_t end() const noexcept { return inputFade > outputHold + outputFade ? inputFade : outputHold + outputFade; }
        /** True once `elapsed` has reached the end. */
        bool hasEnded() const noexcept { return elapsed >= end(); }
        /** Input gain of the new room at position a (the old room gets 1 minus this). */
        double incomingInputGain(std::uint64_t position) const noexcept;
        /** Output gain of the old room at position a. */
        double outgoingOutputGain(std::uint64_t position) const noexcept;
    };

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    /** Attaches the impulse path's convolution (not owned; null detaches). */
    void setImpulseSource(ImpulseWetSource* source) noexcept;
    /** Replaces the ten transition durations; they apply to later changes. */
    void setTransitionTimes(const TransitionTimes& newTimes) noexcept;
    /** Builds the first room and sizes every buffer. Throws std::invalid_argument. */
    void prepare(const ReverbProcessSpec& newSpec);
    /** Stores a sanitised target and hands it to the running parts (at once before the first block). */
    void setTargetParameters(const ReverbParameters& parameters) noexcept;
    /** Frees retired rooms and builds a room for a new seed or quality. Takes the mutex. */
    void serviceTopology();
    /** Silences everything and snaps every ramp to its target. */
    void reset() noexcept;

    /** Renders a block; `out` may alias `in`. Nothing happens unprepared or with no outputs. */
    void process(const float* const* in, std::uint64_t inputs, float* const* out, std::uint64_t outputs,
                 std::uint64_t samples) noexcept;
    /** Double-precision form of the block renderer. */
    void process(const double* const* in, std::uint64_t inputs, double* const* out, std::uint64_t outputs,
                 std::uint64_t samples) noexcept;
    /** Same channel count in and out. */
    void process(float* const* in, float* const* out, std::uint32_t channels, std::uint32_t samples) noexcept;
    /** Same channel count in and out, double precision. */
    void process(double* const* in, double* const* out, std::uint32_t channels, std::uint32_t samples) noexcept;

    /** The engine's copy of a target: non-finite doubles become defaults, the rest are clamped;
        an unknown quality becomes "Studio", an unknown engine mode the algorithm engine. */
    static ReverbParameters sanitised(const ReverbParameters& parameters) noexcept;
    /** High-band decay ratio after brightness: 2^brightness times the ratio, within 0.25..4. */
    static double effectiveHighRatio(const ReverbParameters& parameters) noexcept;
    /** Tail length in seconds: 1.5 times the longest band decay plus pre-delay, bloom and margins. */
    static double tailSeconds(const ReverbParameters& parameters) noexcept;
    /** Feedback-delay lines of a room of this quality: 8, 12 or 16 (12 for unknown values). */
    static std::uint64_t lineCount(QualityMode mode) noexcept;

    /** The active room, or a default room while none is active. */
    const Room& room() const noexcept;
    /** The active room's topology, or the target's while there is none. */
    RoomTopology activeTopology() const noexcept;
    /** Rooms being heard: the active one and an outgoing one whose hand-off runs. */
    std::uint64_t liveRooms() const noexcept;
    /** Rooms held in any slot. */
    std::uint64_t roomCount() const noexcept;
    /** True while any ramp, crossfade or hand-off runs or a room waits. */
    bool isTransitioning() const noexcept;
    /** Sends the decay ramps' current values to the rooms. */
    void applyDecay() noexcept;

    /** Block size of the last successful `prepare`, 0 while unprepared. */
    std::uint64_t getPreparedBlock() const noexcept { return preparedBlock; }
    /** Samples per millisecond step of the sample clock. */
    std::uint64_t getSamplesPerMs() const noexcept { return samplesPerMs; }
    /** Samples rendered since `prepare` or `reset`. */
    std::uint64_t getSampleClock() const noexcept { return sampleClock; }
    /** The sanitised target in force. */
    const ReverbParameters& getTarget() const noexcept { return target; }
    /** The running hand-off. */
    const Handoff& getHandoff() const noexcept { return handoff; }
    /** Work buffers, for tests: each holds `maximumBlockSize` samples after `prepare`. */
    std::uint64_t workBufferSize(std::size_t pair, std::size_t channel) const noexcept;
    /** True when every work buffer holds only zeros. */
    bool workBuffersAreSilent() const noexcept;

private:
    /** Geometric ramp of a decay setting, stepped once per millisecond. */
    struct DecayRamp
    {
        double current = 1.0;
        double target = 1.0;
        double logFrom = 0.0;
        double logTo = 0.0;
        std::uint64_t step = 0;
        std::uint64_t steps = 0;

        bool isRunning() const noexcept { return steps > 0; }
        void retarget(double value, std::uint64_t count) noexcept;
        void advance() noexcept;
        void snap() noexcept;
    };

    /** RBJ high shelf at 4 kHz on the impulse path, direct form I per channel. */
    struct BrightnessShelf
    {
        double sampleRate = 0.0;
        double gainDb = 0.0;
        bool bypass = true;
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        struct State { double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0; };
        std::array<State, 2> state {};

        void design(double gain) noexcept;
        void clear() noexcept { state = {}; }
        void process(double* samples, std::uint64_t count, State& s) const noexcept;
    };

    /** A left/right pair of work buffers. */
    struct StereoBuffer
    {
        std::vector<double> left, right;
        std::array<double*, 2> data() noexcept { return { left.data(), right.data() }; }
        std::array<const double*, 2> constData() const noexcept { return { left.data(), right.data() }; }
    };

    /** The eleven work buffer pairs of an engine, in their order (const or not, as the engine). */
    template <typename Engine>
    static auto workBuffers(Engine& e) noexcept
    {
        return std::array { &e.inputBuffer, &e.conditionedBuffer, &e.predelayedBuffer, &e.wetBuffer,
                            &e.outgoingWetBuffer, &e.incomingInputBuffer, &e.outgoingInputBuffer, &e.silenceBuffer,
                            &e.impulseEarlyBuffer, &e.impulseLateBuffer, &e.impulseMixBuffer };
    }

    template <typename Sample>
    void processSamples(const Sample* const* in, std::uint64_t inputs, Sample* const* out, std::uint64_t outputs,
                        std::uint64_t samples) noexcept;
    template <typename Sample>
    void processWet(const Sample* const* in, std::uint64_t inputs, std::uint64_t position, std::uint64_t length) noexcept;

    void applyTarget(bool immediate) noexcept;
    StereoFieldSettings fieldSettings() const noexcept;
    void configureRoom(Room& room, std::uint64_t levelCount, std::uint64_t geometryCount,
                       std::uint64_t bloomCount, std::uint64_t diffusionCount) noexcept;
    void setDecayOnRooms() noexcept;
    bool decayRampsRun() const noexcept;
    std::uint64_t samples(double seconds, bool immediate) const noexcept;

    void beginChunk() noexcept;
    void beginHandoff(Room* room) noexcept;
    bool handBack(Room* room) noexcept;
    void retireRinging() noexcept;
    void silenceRoom() noexcept;
    void processImpulse(std::uint64_t length) noexcept;
    void silenceImpulse() noexcept;
    void destroyRooms() noexcept;
    static Room* buildRoom(double sampleRate, std::uint64_t blockSize, RoomTopology topology);

    ReverbProcessSpec spec;
    TransitionTimes times;
    ReverbParameters target;
    std::uint64_t preparedBlock = 0;
    std::uint64_t samplesPerMs = 1;
    std::uint64_t sampleClock = 0;
    bool started = false;
    DecayRamp rt60Ramp, lowRatioRamp, highRatioRamp;
    InputConditioner conditioner;
    Predelay predelay;
    StereoField outputField;
    WetTone wetTone;
    ImpulseWetSource* impulseSource = nullptr;
    Smoothed modeMix;
    Smoothed impulseEarlyLevel, impulseLateLevel;
    Smoothed brightnessDb;
    BrightnessShelf shelf;
    bool algorithmSilenced = false;
    bool impulseSilenced = false;
    Room* active = nullptr;
    Room* outgoing = nullptr;
    Room* parked = nullptr;
    Handoff handoff;
    std::atomic<Room*> pending { nullptr };
    std::array<std::atomic<Room*>, 2> retired { { nullptr, nullptr } };
    std::atomic<std::uint64_t> requestedTopology { 0 };
    std::mutex mutex;
    RoomTopology builtTopology;

    StereoBuffer inputBuffer, conditionedBuffer, predelayedBuffer, wetBuffer, outgoingWetBuffer,
        incomingInputBuffer, outgoingInputBuffer, silenceBuffer, impulseEarlyBuffer, impulseLateBuffer,
        impulseMixBuffer;
};

} // namespace cvl::dsp
