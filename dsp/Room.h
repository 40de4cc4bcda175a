#pragma once

#include "dsp/EngineTypes.h"

#include <cstdint>

namespace cvl::dsp
{

/** One algorithmic room built for a seed and quality. */
class Room
{
public:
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
};

} // namespace cvl::dsp
