/*
 * Runs the whole reverb: it sanitises targets, moves decay and brightness settings along
 * millisecond ramps, moves rooms between threads and renders audio in chunks. `process` forwards
 * to `processSamples`, which cuts each block into chunks. `beginChunk` steps the ramps and moves
 * rooms from the pending slot to active, from active to outgoing, and then to a retired slot or
 * the parked pointer. `processWet` converts, conditions and pre-delays the input, then runs the
 * rooms, the wet tone and the impulse path, and `outputField` mixes dry and wet. `serviceTopology`
 * builds rooms and frees retired ones under the mutex, and `prepare` must succeed before any block
 * renders.
 */
#include "dsp/AudioEngine.h"

#include "dsp/DampingDesigner.h"
#include "dsp/ScopedFlushDenormals.h"
#include "dsp/MotionModel.h"
#include "dsp/Room.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace cvl::dsp
{

namespace
{
constexpr double kPi = 3.14159265358979323846;

// A non-finite value takes the fallback and a finite one is clamped: a NaN rt60 becomes the
// default, and 30 s becomes 20 s.
void clampField(double& value, double fallback, double lower, double upper) noexcept
{
    if (! std::isfinite(value))
        value = fallback;
    else if (value > upper)
        value = upper;
    else if (value < lower)
        value = lower;
}
} // namespace

//==============================================================================
// Static rules shared with the editor and the plug-in core.

ReverbParameters AudioEngine::sanitised(const ReverbParameters& parameters) noexcept
{
    // A default-constructed parameter set supplies the fallback for every non-finite field.
    const ReverbParameters defaults;
    ReverbParameters p = parameters;
    clampField(p.rt60Seconds, defaults.rt60Seconds, 0.15, 20.0);
    clampField(p.size, defaults.size, 0.0, 1.0);
    clampField(p.bloomShape, defaults.bloomShape, 0.0, 1.0);
    clampField(p.bloomTimeMs, defaults.bloomTimeMs, 0.0, 500.0);
    clampField(p.diffusion, defaults.diffusion, 0.0, 1.0);
    clampField(p.predelayMs, defaults.predelayMs, 0.0, 500.0);
    clampField(p.distance, defaults.distance, 0.0, 1.0);
    clampField(p.motion, defaults.motion, 0.0, 1.0);
    clampField(p.brightness, defaults.brightness, -1.0, 1.0);
    clampField(p.wet, defaults.wet, 0.0, 1.0);
    clampField(p.earlyLevelDb, defaults.earlyLevelDb, -60.0, 6.0);
    clampField(p.lateLevelDb, defaults.lateLevelDb, -60.0, 6.0);
    clampField(p.lowDecayRatio, defaults.lowDecayRatio, 0.25, 4.0);
    clampField(p.highDecayRatio, defaults.highDecayRatio, 0.25, 4.0);
    // The quality enum is read as a byte, so any value of 3 or more becomes studio; any engine
    // mode of 2 or more becomes 0.
    if (static_cast<std::uint8_t>(p.quality) >= 3)
        p.quality = QualityMode::studio;
    if (p.engineMode >= 2)
        p.engineMode = 0;
    return p;
}

double AudioEngine::effectiveHighRatio(const ReverbParameters& parameters) noexcept
{
    // Brightness +1 doubles the high band's decay, -1 halves it.
    const auto s = sanitised(parameters);
    // Brightness 1 with ratio 3 gives 6, clamped to 4; brightness -1 with ratio 0.25 gives 0.125,
    // raised to 0.25.
    return std::clamp(std::exp2(s.brightness) * s.highDecayRatio, 0.25, 4.0);
}

double AudioEngine::tailSeconds(const ReverbParameters& parameters) noexcept
{
    // 1.5 x the longest band decay lets the tail fall by 90 dB; pre-delay and bloom delay its
    // start; 0.15 s covers the early reflections and 0.04 s the diffusion and hand-off margins.
    const auto s = sanitised(parameters);
    // `effectiveHighRatio` sanitises `s` again, which leaves an already sanitised set unchanged.
    const auto bands = DampingDesigner::bandDecay(s.rt60Seconds, s.lowDecayRatio, effectiveHighRatio(s));
    const double longest = std::max({ bands.low, bands.mid, bands.high });
    // If the longest band decay is 2 s, with 20 ms pre-delay and 100 ms bloom: 3 + 0.12 + 0.15 +
    // 0.04 = 3.31 s.
    return 1.5 * longest + (s.predelayMs + s.bloomTimeMs) / 1000.0 + 0.15 + 0.04;
}

std::uint64_t AudioEngine::lineCount(QualityMode mode) noexcept
{
    return Room::lineCount(mode);
}

//==============================================================================
// Hand-off gain laws.

double AudioEngine::Handoff::incomingInputGain(std::uint64_t position) const noexcept
{
    // Counting from position + 1 makes the first sample already non-zero and gives full gain on
    // sample inputFade - 1; with inputFade 4, positions 0..3 give 0.146, 0.5, 0.854 and 1. An
    // inputFade of 0 gives 1 at once.
    if (position + 1 >= inputFade)
        return 1.0;
    return 0.5 - 0.5 * std::cos(kPi * static_cast<double>(position + 1) / static_cast<double>(inputFade));
}

double AudioEngine::Handoff::outgoingOutputGain(std::uint64_t position) const noexcept
{
    if (position < outputHold)
        return 1.0;
    if (position >= outputHold + outputFade)
        return 0.0;
    // With outputHold 10, outputFade 4 and outputStart 1: position 10 gives p 1, w 0.146 and gain
    // 0.854; position 13 gives p 4, w 1 and gain 0; position 14 and later return 0 at the earlier
    // test.
    const std::uint64_t p = position - outputHold + 1;
    const double w = p >= outputFade
                         ? 1.0
                         : 0.5 - 0.5 * std::cos(kPi * static_cast<double>(p) / static_cast<double>(outputFade));
    // Scaling by outputStart lets a retimed fade continue from the gain the old room had already
    // reached.
    return outputStart * (1.0 - w);
}

//==============================================================================
// Ramps and the brightness shelf.

void AudioEngine::DecayRamp::retarget(double value, std::uint64_t count) noexcept
{
    // Retargeting to the same value while a ramp runs leaves the ramp going instead of restarting
    // it.
    if (value == target && steps > 0)
        return;
    target = value;
    // The log step needs both current and value to be positive; sanitised decay values are at
    // least 0.15 and 0.25. A count of 0 or an unchanged value jumps at once.
    if (count > 0 && value != current)
    {
        // Decay times are heard on a log scale: step geometrically so that every millisecond
        // changes the decay by the same ratio.
        logFrom = std::log(current);
        logTo = std::log(value);
        step = 0;
        steps = count;
    }
    else
    {
        current = value;
        steps = 0;
    }
}

void AudioEngine::DecayRamp::advance() noexcept
{
    if (steps == 0)
        return;
    ++step;
    if (step < steps)
    {
        // Going from 1 to 4 over 2 steps: step 1 gives exp(ln 4 / 2) = 2, and step 2 lands on the
        // target, 4.
        current = std::exp(logFrom + static_cast<double>(step) * (logTo - logFrom) / static_cast<double>(steps));
    }
    else
    {
        // The last step copies the target exactly, so exp/log rounding cannot leave the ramp short
        // of it.
        current = target;
        steps = 0;
    }
}

void AudioEngine::DecayRamp::snap() noexcept
{
    current = target;
    steps = 0;
}

void AudioEngine::BrightnessShelf::design(double gain) noexcept
{
    gainDb = gain;
    b0 = 1.0;
    b1 = b2 = a1 = a2 = 0.0;
    // Zero gain keeps the unity coefficients set above and skips the filter.
    if (gain == 0.0)
    {
        bypass = true;
        return;
    }
    // With no valid sample rate the shelf stays bypassed; `prepare` sets the rate and redesigns
    // with the stored gain.
    bypass = ! (sampleRate > 0.0);
    if (bypass)
        return;

    // RBJ high shelf, Q = 1/sqrt(2), corner at 4 kHz (or 0.45 fs at low rates).
    const double A = std::pow(10.0, gain / 40.0);
    // At 8 kHz the corner is 3600 Hz; at 44.1 kHz and above it stays at 4000 Hz.
    const double f0 = std::min(0.45 * sampleRate, 4000.0);
    const double w0 = 2.0 * kPi * f0 / sampleRate;
    const double cosw = std::cos(w0);
    // This is sin(w0) / (2Q) with Q = 1/sqrt(2).
    const double alpha = std::sin(w0) * 0.5 * std::sqrt(2.0);
    const double twoSqrtAAlpha = 2.0 * std::sqrt(A) * alpha;
    const double a0 = (A + 1.0) - (A - 1.0) * cosw + twoSqrtAAlpha;
    // Every coefficient is divided by a0, so `process` treats the leading feedback coefficient as
    // 1.
    b0 = A * ((A + 1.0) + (A - 1.0) * cosw + twoSqrtAAlpha) / a0;
    b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cosw) / a0;
    b2 = A * ((A + 1.0) + (A - 1.0) * cosw - twoSqrtAAlpha) / a0;
    a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cosw) / a0;
    a2 = ((A + 1.0) - (A - 1.0) * cosw - twoSqrtAAlpha) / a0;
}

void AudioEngine::BrightnessShelf::process(double* samples, std::uint64_t count, State& s) const noexcept
{
    if (count == 0)
        return;
    if (bypass)
    {
        // The history follows the signal, so that switching the shelf on later starts without a jump.
        const double last = samples[count - 1];
        // With a single sample, the older history value comes from the stored x1.
        const double beforeLast = count >= 2 ? samples[count - 2] : s.x1;
        s.x1 = s.y1 = last;
        s.x2 = s.y2 = beforeLast;
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i)
    {
        const double x = samples[i];
        // Direct form I: past inputs and past outputs are kept separately in `s`.
        const double y = b0 * x + b1 * s.x1 + b2 * s.x2 - a1 * s.y1 - a2 * s.y2;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        samples[i] = y;
    }
}

//==============================================================================
// Construction, preparation and targets.

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine()
{
    // Deletes every room the engine holds, including any in the pending and retired slots.
    destroyRooms();
}

void AudioEngine::setImpulseSource(ImpulseWetSource* source) noexcept
{
    // Setting the same source again leaves the silenced flag as it is.
    if (source == impulseSource)
        return;
    impulseSource = source;
    // The new source is reset the next time the impulse path falls silent.
    impulseSilenced = false;
}

void AudioEngine::setTransitionTimes(const TransitionTimes& newTimes) noexcept
{
    times = newTimes;
}

Room* AudioEngine::buildRoom(double sampleRate, std::uint64_t blockSize, RoomTopology topology)
{
    // The unique_ptr deletes the room if `prepare` throws; after release the raw slots own it.
    auto room = std::make_unique<Room>();
    room->prepare(sampleRate, blockSize, topology, MotionKind::fixed);
    return room.release();
}

void AudioEngine::prepare(const ReverbProcessSpec& newSpec)
{
    // Both checks come before the lock and before any change, so a bad spec leaves the engine as
    // it was.
    if (! (std::isfinite(newSpec.sampleRate) && newSpec.sampleRate > 0.0))
        throw std::invalid_argument("audio engine sample rate must be positive");
    if (newSpec.maximumBlockSize == 0)
        throw std::invalid_argument("audio engine block size must be positive");

    const std::lock_guard<std::mutex> lock(mutex);
    // The engine reads as unprepared until the end, so if building the room throws, `process` does
    // nothing afterwards.
    preparedBlock = 0;
    destroyRooms();

    // The first room uses the current target's seed and quality; storing its key stops
    // `serviceTopology` from building it a second time.
    const RoomTopology topology { target.seed, target.quality };
    active = buildRoom(newSpec.sampleRate, newSpec.maximumBlockSize, topology);
    builtTopology = topology;
    requestedTopology.store(topology.key(), std::memory_order_release);

    predelay.prepare(newSpec.sampleRate);
    outputField.prepare(newSpec.sampleRate);
    wetTone.prepare(newSpec.sampleRate);

    shelf.sampleRate = newSpec.sampleRate;
    // The shelf could not be designed before the rate was known, so it is redesigned here with its
    // stored gain.
    shelf.design(shelf.gainDb);
    shelf.clear();

    for (auto* pair : workBuffers(*this))
    {
        // Chunks never exceed `preparedBlock`, so these sizes let the audio thread work without
        // allocating.
        pair->left.assign(newSpec.maximumBlockSize, 0.0);
        pair->right.assign(newSpec.maximumBlockSize, 0.0);
    }

    conditioner.clearCounts();
    spec = newSpec;
    // The millisecond step is rounded and kept at least 1: 48000 Hz gives 48, and 22050 Hz gives
    // 22.
    samplesPerMs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(newSpec.sampleRate * 0.001)));
    handoff = Handoff {};
    preparedBlock = newSpec.maximumBlockSize;
    started = false;

    // The targets are applied with no ramps, then `reset` silences the parts and snaps what
    // remains.
    applyTarget(true);
    reset();
}

void AudioEngine::setTargetParameters(const ReverbParameters& parameters) noexcept
{
    // The key is published with release so that `serviceTopology` sees the newest seed and
    // quality.
    target = sanitised(parameters);
    requestedTopology.store(RoomTopology { target.seed, target.quality }.key(), std::memory_order_release);
    // Before `prepare` the target is only stored; before the first chunk it takes effect without
    // ramps.
    if (preparedBlock != 0)
        applyTarget(! started);
}

std::uint64_t AudioEngine::samples(double seconds, bool immediate) const noexcept
{
    // Zero samples means jump at once.
    return immediate ? 0 : samplesFor(seconds, spec.sampleRate);
}

StereoFieldSettings AudioEngine::fieldSettings() const noexcept
{
    StereoFieldSettings s;
    s.size = target.size;
    s.distance = target.distance;
    s.seed = target.seed;
    s.earlyLevelDb = target.earlyLevelDb;
    s.lateLevelDb = target.lateLevelDb;
    s.wet = target.wet;
    return s;
}

void AudioEngine::configureRoom(Room& room, std::uint64_t levelCount, std::uint64_t geometryCount,
                                std::uint64_t bloomCount, std::uint64_t diffusionCount) noexcept
{
    room.setField(fieldSettings(), levelCount, geometryCount);
    room.setBloom(BloomSettings { target.bloomShape, target.bloomTimeMs }, bloomCount);
    room.setDiffusion(target.diffusion, diffusionCount);
    room.setMotion(target.motion);
}

bool AudioEngine::decayRampsRun() const noexcept
{
    return rt60Ramp.isRunning() || lowRatioRamp.isRunning() || highRatioRamp.isRunning();
}

void AudioEngine::setDecayOnRooms() noexcept
{
    if (active != nullptr)
        active->setDecay(rt60Ramp.current, lowRatioRamp.current, highRatioRamp.current);
    if (outgoing != nullptr)
        outgoing->setDecay(rt60Ramp.current, lowRatioRamp.current, highRatioRamp.current);
}

void AudioEngine::applyDecay() noexcept
{
    setDecayOnRooms();
}

void AudioEngine::applyTarget(bool immediate) noexcept
{
    // Decay ramps step once per millisecond, so their length is a count of milliseconds, not
    // samples.
    const std::uint64_t decaySteps = immediate ? 0 : millisecondsFor(times.decaySeconds);
    rt60Ramp.retarget(target.rt60Seconds, decaySteps);
    lowRatioRamp.retarget(target.lowDecayRatio, decaySteps);
    highRatioRamp.retarget(effectiveHighRatio(target), decaySteps);
    // While the ramps run, `beginChunk` pushes their values each millisecond; otherwise the rooms
    // get the values now.
    if (! decayRampsRun())
        setDecayOnRooms();

    outputField.setSettings(fieldSettings(), 0, samples(times.mixSeconds, immediate));

    const auto levelCount = samples(times.levelSeconds, immediate);
    const auto bloomCount = samples(times.bloomSeconds, immediate);
    const auto diffusionCount = samples(times.diffusionSeconds, immediate);
    // The outgoing room also follows the new target while it fades.
    for (Room* room : { active, outgoing })
        if (room != nullptr)
            configureRoom(*room, levelCount, bloomCount, bloomCount, diffusionCount);

    predelay.setDelayMs(target.predelayMs, bloomCount);

    // Mode 1 ramps the mix to 1, the impulse path; any other mode ramps it to 0.
    modeMix.retarget(target.engineMode == 1 ? 1.0 : 0.0, samples(times.engineModeSeconds, immediate));

    // While the algorithm engine is chosen and the impulse path is at rest, nobody hears the
    // impulse levels: apply them at once so that the path wakes at its target.
    const bool impulseAtRest = target.engineMode != 1 && ! modeMix.isRunning() && modeMix.current == 0.0;
    const std::uint64_t impulseLevelCount = impulseAtRest ? 0 : levelCount;
    impulseEarlyLevel.retarget(std::pow(10.0, target.earlyLevelDb / 20.0), impulseLevelCount);
    impulseLateLevel.retarget(std::pow(10.0, target.lateLevelDb / 20.0), impulseLevelCount);

    // The shelf gain also moves in millisecond steps, or jumps when immediate or while the impulse
    // path rests.
    const std::uint64_t shelfSteps = (immediate || impulseAtRest) ? 0 : millisecondsFor(times.levelSeconds);
    brightnessDb.retarget(6.0 * target.brightness, shelfSteps);
    // While the ramp runs, `beginChunk` redesigns the shelf; otherwise it is redesigned here only
    // if the gain changed.
    if (! brightnessDb.isRunning() && shelf.gainDb != brightnessDb.current)
        shelf.design(brightnessDb.current);
}

//==============================================================================
// Room service (message thread).

void AudioEngine::serviceTopology()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // Retired rooms are freed here because the audio thread only hands them back.
    for (auto& slot : retired)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);

    if (preparedBlock == 0)
        return;

    const std::uint64_t key = requestedTopology.load(std::memory_order_acquire);
    // Decoding reads the seed from above the low 8 bits and the quality from those 8 bits.
    const RoomTopology topology { static_cast<std::uint32_t>(key >> 8), static_cast<QualityMode>(key & 0xFF) };
    if (topology.key() == builtTopology.key())
        return;
    // Build only into an empty slot: a topology that changes again meanwhile is built at a
    // later call, once the audio thread has taken the waiting room.
    if (pending.load(std::memory_order_acquire) != nullptr)
        return;

    Room* room = buildRoom(spec.sampleRate, preparedBlock, topology);
    // The built topology is recorded at once, so the same request is not built again.
    builtTopology = topology;
    pending.store(room, std::memory_order_release);
}

void AudioEngine::reset() noexcept
{
    if (preparedBlock == 0)
        return;

    rt60Ramp.snap();
    lowRatioRamp.snap();
    highRatioRamp.snap();
    // After snapping, the rooms receive the final decay values.
    setDecayOnRooms();

    predelay.reset();
    outputField.reset();
    // Rooms and wet tone silenced, a running hand-off ended and its old room handed back.
    silenceRoom();

    modeMix.snap();
    impulseEarlyLevel.snap();
    impulseLateLevel.snap();
    brightnessDb.snap();
    if (shelf.gainDb != brightnessDb.current)
        shelf.design(brightnessDb.current);
    // The shelf history is cleared so that the filter starts from zero.
    shelf.clear();

    if (impulseSource != nullptr)
        impulseSource->reset();

    // Both paths count as silenced, so the next chunk does not silence them again.
    algorithmSilenced = impulseSilenced = true;
    // Zeroing the clock realigns the millisecond boundaries with the next chunk.
    sampleClock = 0;
    started = false;
}

void AudioEngine::destroyRooms() noexcept
{
    // The pending slot is emptied by exchange so that its room is deleted with the others.
    Room* held[] = { active, outgoing, parked, pending.exchange(nullptr, std::memory_order_acq_rel) };
    active = outgoing = parked = nullptr;
    for (Room* room : held)
        delete room;
    for (auto& slot : retired)
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

//==============================================================================
// Queries.

const Room& AudioEngine::room() const noexcept
{
    // A function-local default room stands in while no room is active.
    static const Room unprepared;
    return active != nullptr ? *active : unprepared;
}

RoomTopology AudioEngine::activeTopology() const noexcept
{
    if (active != nullptr)
        return active->getTopology();
    return RoomTopology { target.seed, target.quality };
}

std::uint64_t AudioEngine::liveRooms() const noexcept
{
    std::uint64_t count = active != nullptr ? 1 : 0;
    // An outgoing room whose hand-off has ended is still held but no longer heard, so it is not
    // counted.
    if (outgoing != nullptr && ! handoff.hasEnded())
        ++count;
    return count;
}

std::uint64_t AudioEngine::roomCount() const noexcept
{
    std::uint64_t count = 0;
    for (const Room* room : { active, outgoing, parked, pending.load(std::memory_order_acquire),
                              retired[0].load(std::memory_order_acquire), retired[1].load(std::memory_order_acquire) })
        count += room != nullptr ? 1 : 0;
    return count;
}

bool AudioEngine::isTransitioning() const noexcept
{
    // A held outgoing room counts as a transition even after its hand-off has ended.
    return decayRampsRun() || outputField.isRamping() || predelay.isCrossfading() || predelay.hasPendingChange()
           || (active != nullptr && active->isTransitioning()) || outgoing != nullptr
           || pending.load(std::memory_order_acquire) != nullptr || modeMix.isRunning()
           || impulseEarlyLevel.isRunning() || impulseLateLevel.isRunning() || brightnessDb.isRunning();
}

std::uint64_t AudioEngine::workBufferSize(std::size_t pair, std::size_t channel) const noexcept
{
    const auto pairs = workBuffers(*this);
    if (pair >= pairs.size())
        return 0;
    // Any channel other than 0 reads the right buffer.
    return (channel == 0 ? pairs[pair]->left : pairs[pair]->right).size();
}

bool AudioEngine::workBuffersAreSilent() const noexcept
{
    for (const StereoBuffer* b : workBuffers(*this))
        for (const auto* v : { &b->left, &b->right })
            if (std::any_of(v->begin(), v->end(), [](double x) { return x != 0.0; }))
                return false;
    return true;
}

//==============================================================================
// Block processing (audio thread).

void AudioEngine::process(const float* const* in, std::uint64_t inputs, float* const* out, std::uint64_t outputs,
                          std::uint64_t count) noexcept
{
    processSamples(in, inputs, out, outputs, count);
}

void AudioEngine::process(const double* const* in, std::uint64_t inputs, double* const* out, std::uint64_t outputs,
                          std::uint64_t count) noexcept
{
    processSamples(in, inputs, out, outputs, count);
}

void AudioEngine::process(float* const* in, float* const* out, std::uint32_t channels, std::uint32_t count) noexcept
{
    processSamples<float>(in, channels, out, channels, count);
}

void AudioEngine::process(double* const* in, double* const* out, std::uint32_t channels, std::uint32_t count) noexcept
{
    processSamples<double>(in, channels, out, channels, count);
}

template <typename Sample>
void AudioEngine::processSamples(const Sample* const* in, std::uint64_t inputs, Sample* const* out,
                                 std::uint64_t outputs, std::uint64_t count) noexcept
{
    if (outputs == 0 || count == 0 || preparedBlock == 0)
        return;

    const ScopedFlushDenormals noDenormals;
    // Only the first two input and output channels are used; further outputs are not written.
    const std::uint64_t kIn = std::min<std::uint64_t>(inputs, 2);
    const std::uint64_t kOut = std::min<std::uint64_t>(outputs, 2);

    for (std::uint64_t position = 0; position < count;)
    {
        beginChunk();
        // The first chunk after prepare or reset still counts as not started, so that a room
        // waiting there replaces the active one in one step instead of a one-second hand-off.
        started = true;

        // Capping at `preparedBlock` keeps every chunk within the work buffers.
        std::uint64_t length = std::min(count - position, preparedBlock);
        if (decayRampsRun() || brightnessDb.isRunning())
            length = std::min(length, samplesPerMs - sampleClock % samplesPerMs);
        if (outgoing != nullptr && handoff.end() > handoff.elapsed)
            length = std::min(length, handoff.end() - handoff.elapsed);
        if (modeMix.isRunning())
            length = std::min(length, modeMix.remaining);

        processWet(in, kIn, position, length);

        const Sample* dry[2] = { nullptr, nullptr };
        for (std::uint64_t c = 0; c < kIn; ++c)
            dry[c] = in[c] + position;
        Sample* output[2] = { nullptr, nullptr };
        for (std::uint64_t c = 0; c < kOut; ++c)
            output[c] = out[c] + position;
        const auto wet = wetBuffer.constData();
        // `processWet` has already copied this chunk's input into `inputBuffer` before anything is
        // written to `out`.
        outputField.processOutput(dry, kIn, wet.data(), output, kOut, length);

        // `elapsed` advances only while an outgoing room exists.
        if (outgoing != nullptr)
            handoff.elapsed += length;
        sampleClock += length;
        position += length;
    }
}

void AudioEngine::beginChunk() noexcept
{
    // Ramps step only at clock multiples of samplesPerMs, which the chunk cuts make chunk starts.
    const bool onMillisecond = sampleClock % samplesPerMs == 0;

    if (decayRampsRun() && onMillisecond)
    {
        rt60Ramp.advance();
        lowRatioRamp.advance();
        highRatioRamp.advance();
        setDecayOnRooms();
    }

    if (brightnessDb.isRunning() && onMillisecond)
    {
        brightnessDb.step();
        if (brightnessDb.current != shelf.gainDb)
            shelf.design(brightnessDb.current);
    }

    // Once the hand-off is over, the old room is handed back, but only while the parked pointer is
    // free.
    if (outgoing != nullptr && handoff.hasEnded() && parked == nullptr)
        retireRinging();

    // A parked room is retried every chunk until a retired slot is empty.
    if (parked != nullptr && handBack(parked))
        parked = nullptr;

    Room* waiting = pending.load(std::memory_order_acquire);
    if (waiting == nullptr)
        return;

    if (outgoing == nullptr)
    {
        // A new hand-off waits while a room is parked, because the room it displaces might need
        // parking.
        if (parked == nullptr)
            beginHandoff(waiting);
        return;
    }

    // Each hand-off is shortened at most once.
    if (handoff.retimed)
        return;

    // A further room waits: shorten the old room's fade so that it makes way soon, falling
    // from the gain it has now.
    const std::uint64_t l = started ? samplesFor(times.handoffRetimeSeconds, spec.sampleRate) : 0;
    // Shorten only: with hold 48000, fade 48000, elapsed 1000 and l 4800, 5800 < 96000, so the
    // gain stays 1 (still holding), the hold becomes 1000 and the fade 4800.
    if (handoff.elapsed + l < handoff.outputHold + handoff.outputFade)
    {
        handoff.outputStart = handoff.outgoingOutputGain(handoff.elapsed);
        handoff.outputHold = handoff.elapsed;
        handoff.outputFade = l;
    }
    handoff.retimed = true;
    // A zero-length retime can end the hand-off at once, if the input fade is also done.
    if (handoff.hasEnded() && parked == nullptr)
        retireRinging();
}

void AudioEngine::beginHandoff(Room* room) noexcept
{
    // Emptying the slot lets `serviceTopology` build the next room.
    pending.store(nullptr, std::memory_order_release);

    // Zero counts make the new room start at the target values without ramps.
    configureRoom(*room, 0, 0, 0, 0);
    room->setDecay(rt60Ramp.current, lowRatioRamp.current, highRatioRamp.current);

    Room* previous = active;
    outgoing = previous;
    active = room;

    handoff = Handoff {};
    // Before the first chunk every duration stays 0, which makes a silent swap.
    if (started)
    {
        handoff.inputFade = samplesFor(times.handoffInputSeconds, spec.sampleRate);
        handoff.outputHold = samplesFor(times.handoffHoldSeconds, spec.sampleRate);
        handoff.outputFade = samplesFor(times.handoffFadeSeconds, spec.sampleRate);
    }

    const bool silentSwap = handoff.inputFade == 0 && handoff.outputHold == 0 && handoff.outputFade == 0;
    // If the parked pointer is busy, the old room stays outgoing with an ended hand-off (end 0),
    // and a later chunk retires it.
    if (previous == nullptr || silentSwap)
    {
        // The old room is never heard: give it back now, or keep it as a silent outgoing room
        // that a later chunk hands back once the parked room has found a slot.
        if (parked == nullptr)
            retireRinging();
    }
}

bool AudioEngine::handBack(Room* room) noexcept
{
    for (auto& slot : retired)
    {
        Room* expected = nullptr;
        // A compare-exchange from null fills only an empty slot; release publishes the room's
        // state to the builder's exchange.
        if (slot.compare_exchange_strong(expected, room, std::memory_order_release, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void AudioEngine::retireRinging() noexcept
{
    if (parked != nullptr)
        return;
    // With both retired slots full, the room waits in `parked`.
    if (outgoing != nullptr && ! handBack(outgoing))
        parked = outgoing;
    outgoing = nullptr;
}

void AudioEngine::silenceRoom() noexcept
{
    if (active != nullptr)
        active->reset();
    if (outgoing != nullptr)
    {
        outgoing->reset();
        // Moving `elapsed` to the end marks the hand-off as over.
        handoff.elapsed = handoff.end();
        retireRinging();
    }
    wetTone.reset();
    algorithmSilenced = true;
}

template <typename Sample>
void AudioEngine::processWet(const Sample* const* in, std::uint64_t inputs, std::uint64_t position,
                             std::uint64_t length) noexcept
{
    auto input = inputBuffer.data();
    // Only the given input channels, at most two, are converted to double.
    for (std::uint64_t c = 0; c < inputs; ++c)
        for (std::uint64_t i = 0; i < length; ++i)
            input[c][i] = static_cast<double>(in[c][position + i]);

    const auto inputConst = inputBuffer.constData();
    auto conditioned = conditionedBuffer.data();
    conditioner.process(inputConst.data(), inputs, conditioned.data(), length);

    const auto conditionedConst = conditionedBuffer.constData();
    auto predelayed = predelayedBuffer.data();
    // The pre-delay always runs on two channels.
    predelay.process(conditionedConst.data(), predelayed.data(), 2, length);

    const auto predelayedConst = predelayedBuffer.constData();
    auto wet = wetBuffer.data();

    // The algorithm path runs unless the mode mix has settled at 1 or above.
    if (modeMix.current < 1.0 || modeMix.isRunning())
    {
        if (outgoing != nullptr && ! handoff.hasEnded())
        {
            auto outgoingWet = outgoingWetBuffer.data();
            if (handoff.elapsed < handoff.inputFade)
            {
                // The new room takes over the input along a raised cosine while the old one
                // still receives the rest.
                auto incoming = incomingInputBuffer.data();
                auto outgoingIn = outgoingInputBuffer.data();
                for (std::uint64_t i = 0; i < length; ++i)
                {
                    // The two inputs share each sample as g and 1 - g, so together they carry the
                    // full input.
                    const double g = handoff.incomingInputGain(handoff.elapsed + i);
                    for (int c = 0; c < 2; ++c)
                    {
                        incoming[c][i] = g * predelayed[c][i];
                        outgoingIn[c][i] = (1.0 - g) * predelayed[c][i];
                    }
                }
                const auto incomingConst = incomingInputBuffer.constData();
                const auto outgoingConst = outgoingInputBuffer.constData();
                active->process(incomingConst.data(), wet.data(), length);
                outgoing->process(outgoingConst.data(), outgoingWet.data(), length);
            }
            else
            {
                // After the input fade, the old room gets zeros and only rings out.
                const auto silence = silenceBuffer.constData();
                active->process(predelayedConst.data(), wet.data(), length);
                outgoing->process(silence.data(), outgoingWet.data(), length);
            }

            for (std::uint64_t i = 0; i < length; ++i)
            {
                // The old room's wet is added onto the new room's, scaled by its hand-off gain.
                const double g = handoff.outgoingOutputGain(handoff.elapsed + i);
                wet[0][i] += g * outgoingWet[0][i];
                wet[1][i] += g * outgoingWet[1][i];
            }
        }
        else
        {
            active->process(predelayedConst.data(), wet.data(), length);
        }

        algorithmSilenced = false;
        const auto wetConst = wetBuffer.constData();
        wetTone.process(wetConst.data(), wet.data(), length);
    }
    else
    {
        // The rooms are silenced once when the path goes idle, so they restart clean.
        if (! algorithmSilenced)
            silenceRoom();
        std::fill(wet[0], wet[0] + length, 0.0);
        std::fill(wet[1], wet[1] + length, 0.0);
    }

    // The impulse path runs while the mix is above 0 or ramping; otherwise it is silenced once.
    if (modeMix.current > 0.0 || modeMix.isRunning())
        processImpulse(length);
    else if (! impulseSilenced)
        silenceImpulse();
}

void AudioEngine::processImpulse(std::uint64_t length) noexcept
{
    auto early = impulseEarlyBuffer.data();
    auto late = impulseLateBuffer.data();
    if (impulseSource != nullptr)
    {
        const auto predelayed = predelayedBuffer.constData();
        impulseSource->process(predelayed.data(), early.data(), late.data(), length);
        impulseSilenced = false;
    }
    else
    {
        for (int c = 0; c < 2; ++c)
        {
            std::fill(early[c], early[c] + length, 0.0);
            std::fill(late[c], late[c] + length, 0.0);
        }
    }

    auto mix = impulseMixBuffer.data();
    for (std::uint64_t i = 0; i < length; ++i)
    {
        // The levels step once per sample.
        const double e = impulseEarlyLevel.step();
        const double l = impulseLateLevel.step();
        mix[0][i] = early[0][i] * e + late[0][i] * l;
        mix[1][i] = early[1][i] * e + late[1][i] * l;
    }

    // Each channel is filtered with its own history.
    shelf.process(mix[0], length, shelf.state[0]);
    shelf.process(mix[1], length, shelf.state[1]);

    auto wet = wetBuffer.data();
    if (modeMix.isRunning())
    {
        for (std::uint64_t i = 0; i < length; ++i)
        {
            // Equal-gain raised cosine over the linear mode ramp.
            const double m = modeMix.step();
            // The weights sum to 1: m 0.5 gives w 0.5, and m 0.25 gives w 0.146.
            const double w = 0.5 - 0.5 * std::cos(kPi * m);
            wet[0][i] = wet[0][i] * (1.0 - w) + mix[0][i] * w;
            wet[1][i] = wet[1][i] * (1.0 - w) + mix[1][i] * w;
        }
    }
    else
    {
        // Without a running ramp, the impulse mix replaces the wet buffer outright.
        std::copy(mix[0], mix[0] + length, wet[0]);
        std::copy(mix[1], mix[1] + length, wet[1]);
    }
}

void AudioEngine::silenceImpulse() noexcept
{
    if (impulseSource != nullptr)
        impulseSource->reset();
    impulseEarlyLevel.snap();
    impulseLateLevel.snap();
    // The brightness ramp only drives this shelf, so it snaps together with the impulse levels.
    brightnessDb.snap();
    if (shelf.gainDb != brightnessDb.current)
        shelf.design(brightnessDb.current);
    shelf.clear();
    impulseSilenced = true;
}

} // namespace cvl::dsp
