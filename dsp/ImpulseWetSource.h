#pragma once

#include <cstdint>

namespace cvl::dsp
{

/** The engine's window onto the convolution of the impulse-response path.

    Threading: `process` runs on the audio thread once per engine chunk and must not lock,
    allocate or free. `reset` runs on whichever thread processes or resets the engine.
    The engine holds a non-owning pointer and never deletes a source.
*/
class ImpulseWetSource
{
public:
    virtual ~ImpulseWetSource() = default;

    /** Convolves the pre-delayed stereo input `in` (left, right) and writes exactly `samples`
        values into each of the four outputs: the early part into `early`, the late part into
        `late`. Zeros are valid output. */
    virtual void process(const double* const* in, double* const* early, double* const* late,
                         std::uint64_t samples) = 0;

    /** Drops every running crossfade and all convolution history: the next `process`
        starts from silence. */
    virtual void reset() = 0;
};

} // namespace cvl::dsp
