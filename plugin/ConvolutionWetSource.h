#pragma once

#include "dsp/ImpulsePreparation.h"
#include "dsp/ImpulseWetSource.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace cvl::plugin
{

/** One impulse response ready to convolve: an early and a late stereo engine sharing one
    message queue. Members are declared so that the queue outlives both engines. */
struct ConvolutionPair
{
    ConvolutionPair();
    ~ConvolutionPair();

    juce::dsp::ConvolutionMessageQueue queue; ///< background loading thread for both engines
    juce::dsp::Convolution early;             ///< convolves `PreparedImpulse::early`
    juce::dsp::Convolution late;              ///< convolves `PreparedImpulse::late`
    double seconds = 0.0;                     ///< prepared length in seconds (0 when silent)
    bool silent = true;                       ///< no response: produces silence
};

/** The convolution behind the engine's impulse path.

    Threading: `process`, `reset` and `setMuted` run on the audio thread and never lock,
    allocate or free. Pairs come from the loader thread through the one-pointer `pending`
    slot and go back through two `retired` slots; `build`, `silence`, `replace`, `offer` and
    `collect` run on the loader thread. `prepare` and the destructor free every pair; they run
    while the host is not processing (`prepare` under the loader's build lock).
*/
class ConvolutionWetSource final : public dsp::ImpulseWetSource
{
public:
    ConvolutionWetSource();
    ~ConvolutionWetSource() override;

    /** A pair loaded with `prepared` and prepared for `sampleRate` and chunks of `maxBlock`. */
    static std::unique_ptr<ConvolutionPair> build(const dsp::PreparedImpulse& prepared,
                                                  double sampleRate, std::size_t maxBlock);

    /** A pair with no response: it plays silence. */
    static std::unique_ptr<ConvolutionPair> silence();

    /** Frees every pair, then sizes the buffers for `maxBlock`; the next pair swaps in at once. */
    void prepare(double sampleRate, std::size_t maxBlock);

    /** Puts `pair` into the pending slot; returns the pair it held that the audio thread never took. */
    std::unique_ptr<ConvolutionPair> replace(std::unique_ptr<ConvolutionPair> pair);

    /** Puts `pair` into the pending slot only if it is empty; releases `pair` on success. */
    bool offer(std::unique_ptr<ConvolutionPair>& pair);

    /** Frees the pairs the audio thread handed back. Loader thread only. */
    void collect();

    void process(const double* const* in, double* const* early, double* const* late,
                 std::uint64_t samples) override;
    void reset() override;

    /** While muted the source outputs silence and takes no pair; entering the mute resets it. */
    void setMuted(bool shouldBeMuted);

    /** Length in seconds of the pair being played, 0 when silent; read by the tail query
        on any thread without ordering. */
    std::atomic<double> activeSeconds { 0.0 };

private:
    // Private members as the implementation needs them (see the .cpp).
};

} // namespace cvl::plugin
