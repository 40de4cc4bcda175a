/*
 * Wires one room's components together and sets their order. `prepare` validates its arguments and
 * builds the early reflections and the feedback network (Hadamard matrix, line count from the
 * quality). It then builds the bloom and diffuser, which depend on the prepared network, and sizes
 * every buffer to the block size. `process` renders early reflections into scratch 0 and 1 and
 * spreads the input into the line buffers through the bloom. The diffuser works on those buffers
 * in place, the network turns them into late sound in scratch 2 and 3, and the field joins early
 * and late sound into `out`.
 */
#include "dsp/Room.h"

#include <cmath>
#include <stdexcept>

namespace cvl::dsp
{

void Room::prepare(double sampleRate, std::uint64_t blockSize, RoomTopology newTopology, MotionKind motion)
{
    if (! (sampleRate > 0.0))
        throw std::invalid_argument("room sample rate must be positive");
    if (blockSize == 0)
        throw std::invalid_argument("room block size must be positive");

    topology = newTopology;
    early.prepare(sampleRate);

    FdnCandidate candidate;
    candidate.lineCount = lineCount(topology.quality);
    candidate.matrix = MatrixKind::hadamard;
    candidate.motion = motion;
    fdn.prepare(sampleRate, candidate, topology.seed);

    // The bloom takes its line count and injection weights from the prepared network.
    bloom.prepare(sampleRate, fdn, topology.seed);
    // The diffuser is sized by `fdn.lineCount`, so it must follow `fdn.prepare`.
    diffuser.prepare(sampleRate, fdn.lineCount, topology.seed);
    field.prepare(sampleRate);

    for (auto& buffer : scratch)
        buffer.assign(blockSize, 0.0);
    // Only the network's first `lineCount` buffers get storage; the others are emptied and
    // `process` never points at them.
    for (std::size_t k = 0; k < lineBuffers.size(); ++k)
    {
        if (k < fdn.lineCount)
            lineBuffers[k].assign(blockSize, 0.0);
        else
            lineBuffers[k] = {};
    }
}

void Room::reset() noexcept
{
    early.reset();
    fdn.reset();
    bloom.reset();
    diffuser.reset();
    field.reset();
}

void Room::setField(StereoFieldSettings settings, std::uint64_t levelCount, std::uint64_t geometryCount) noexcept
{
    // A room always places its listener in its own geometry, whatever seed the caller passes.
    settings.seed = topology.seed;
    // A mix count of 0 makes the dry and wet gains jump; only the levels and tone ramp.
    field.setSettings(settings, levelCount, 0);
    // This reads `field.links`, which `setSettings` has just recomputed, so the field must be set
    // first.
    early.setSettings(StereoField::earlySettings(settings), field.links.separationDb, geometryCount);
}

void Room::setBloom(const BloomSettings& settings, std::uint64_t count) noexcept
{
    bloom.setSettings(settings, count);
}

void Room::setDiffusion(double amount, std::uint64_t count) noexcept
{
    diffuser.setDiffusion(amount, count);
}

void Room::setDecay(double rt60Seconds, double lowRatio, double highRatio) noexcept
{
    fdn.setDecay(rt60Seconds, lowRatio, highRatio);
}

void Room::setMotion(double amount) noexcept
{
    fdn.setMotion(amount);
}

void Room::process(const double* const* in, double* const* out, std::uint64_t samples) noexcept
{
    double* earlyOut[2] = { scratch[0].data(), scratch[1].data() };
    early.process(in, earlyOut, samples);

    // Entries past `fdn.lineCount` stay null.
    double* lines[16] = {};
    for (std::size_t k = 0; k < fdn.lineCount; ++k)
        lines[k] = lineBuffers[k].data();

    bloom.process(in, lines, samples);
    diffuser.process(lines, samples);

    double* lateOut[2] = { scratch[2].data(), scratch[3].data() };
    fdn.processLines(lines, lateOut, samples);

    const double* earlyIn[2] = { scratch[0].data(), scratch[1].data() };
    const double* lateIn[2] = { scratch[2].data(), scratch[3].data() };
    field.processWet(earlyIn, lateIn, out, samples);
}

bool Room::isTransitioning() const noexcept
{
    return early.crossfadeLength != 0 || early.pending || bloom.crossfadeLength != 0 || bloom.pending || diffuser.rampRemaining != 0 || field.isRamping();
}

} // namespace cvl::dsp
