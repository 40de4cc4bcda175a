#pragma once

#include "dsp/EngineTypes.h"

#include <cstdint>

namespace cvl::dsp
{

/** The reverb engine. (The processing engine is built on top of these shared rules.) */
class AudioEngine
{
public:
    /** The engine's copy of a target: non-finite doubles become their defaults, the rest are
        clamped to their ranges; an unknown quality becomes "Studio", an unknown engine mode
        the algorithm engine. */
    static ReverbParameters sanitised(const ReverbParameters& parameters) noexcept;

    /** Feedback-delay lines of a room of this quality: 8, 12 or 16 (12 for unknown values). */
    static std::uint64_t lineCount(QualityMode mode) noexcept;
};

} // namespace cvl::dsp
