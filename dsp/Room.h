#pragma once

#include "dsp/BloomEnvelope.h"
#include "dsp/DiffusionNetwork.h"
#include "dsp/EarlyReflections.h"
#include "dsp/EngineTypes.h"
#include "dsp/FDNReverb.h"
#include "dsp/MotionModel.h"
#include "dsp/StereoField.h"

#include <array>
#include <cstdint>
#include <vector>

namespace cvl::dsp
{

/** One complete algorithmic room, built for a seed and quality at one rate and block size:
    early reflections, a bloom network that spreads the input into the lines of a feedback
    delay network, diffusion on those lines, the network itself, and the stereo field that
    joins early and late sound. Every other parameter arrives through the setters.

    Threading: a room knows nothing of threads. The engine builds it on the message thread,
    then only the audio thread touches it until it is handed back to be destroyed.
*/
class Room
{
public:
    /** A silent room with default designs, usable only for queries until prepared. */
    Room() = default;

    /** Feedback-delay lines for a quality: 8 for "Eco", 16 for "Ultra", 12 otherwise. */
    static std::uint64_t lineCount(QualityMode mode) noexcept
    {
        switch (static_cast<std::uint8_t>(mode))
        {
            case 0: return 8;
            case 2: return 16;
            default: return 12;
        }
    }

    /** Builds every component and sizes the buffers. Throws std::invalid_argument. */
    void prepare(double sampleRate, std::uint64_t blockSize, RoomTopology newTopology, MotionKind motion);
    /** Silences every component and snaps its ramps and crossfades. */
    void reset() noexcept;
    /** Levels, distance and mix over `levelCount` samples; room design over `geometryCount`. */
    void setField(StereoFieldSettings settings, std::uint64_t levelCount, std::uint64_t geometryCount) noexcept;
    /** Bloom shape and time, crossfaded over `count` samples. */
    void setBloom(const BloomSettings& settings, std::uint64_t count) noexcept;
    /** Diffusion amount, ramped over `count` samples. */
    void setDiffusion(double amount, std::uint64_t count) noexcept;
    /** Mid-band decay and the low and high ratios. */
    void setDecay(double rt60Seconds, double lowRatio, double highRatio) noexcept;
    /** Modulation amount. */
    void setMotion(double amount) noexcept;
    /** Renders `samples` (at most the prepared block) of wet output from a stereo input. */
    void process(const double* const* in, double* const* out, std::uint64_t samples) noexcept;
    /** True while reflections, bloom, diffusion or field still move towards their targets. */
    bool isTransitioning() const noexcept;

    /** Seed and quality the room was built for. */
    RoomTopology getTopology() const noexcept { return topology; }
    /** The late network, for inspection. */
    const FDNReverb& getNetwork() const noexcept { return fdn; }
    /** The stereo field, for inspection. */
    const StereoField& getField() const noexcept { return field; }

private:
    RoomTopology topology;
    EarlyReflections early;
    FDNReverb fdn;
    BloomEnvelope bloom;
    DiffusionNetwork diffuser;
    StereoField field;
    std::array<std::vector<double>, 4> scratch;
    std::array<std::vector<double>, 16> lineBuffers;
};

} // namespace cvl::dsp
