#pragma once

#include "dsp/ImpulsePreparation.h"
#include "dsp/ImpulseWetSource.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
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

    /** A pair loaded with `prepared` and prepared for `sampleRate` and chunks of `maxBlock`,
        ready to convolve on its first call. Throws std::invalid_argument when a rate is not
        positive and finite or `maxBlock` is 0 (or beyond an int); JUCE's exceptions propagate. */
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
    void processChunk(const double* const* in, double* const* early, double* const* late,
                      std::size_t offset, std::size_t len) noexcept;
    /** Runs `pair` on `input` into the two buffers, or clears them for a missing or silent pair. */
    void convolve(ConvolutionPair* pair, juce::AudioBuffer<float>& earlyOut,
                  juce::AudioBuffer<float>& lateOut, std::size_t len) noexcept;
    /** Puts `pair` into the first empty retired slot; false when both are full. */
    bool handBack(ConvolutionPair* pair) noexcept;
    /** Hands `fading` back, or keeps it in `outgoing` when no retired slot is free. */
    void retireOutgoing() noexcept;
    /** Frees every pair the source holds or that waits in a slot. */
    void deleteAll();

    double sampleRate = 0.0;              ///< processing rate in Hz
    std::uint64_t maxBlock = 0;           ///< largest chunk; 0 until prepared
    ConvolutionPair* current = nullptr;   ///< the pair being played
    ConvolutionPair* fading = nullptr;    ///< the previous pair while a crossfade runs
    ConvolutionPair* outgoing = nullptr;  ///< a finished pair that found both retired slots full
    std::uint64_t fadeLength = 0;         ///< samples of the running crossfade; 0: none
    std::uint64_t fadePos = 0;            ///< crossfade samples already played
    bool hardSwap = true;                 ///< the next pair taken replaces the current one at once
    bool muted = false;
    std::atomic<ConvolutionPair*> pending { nullptr };                  ///< loader -> audio thread
    std::array<std::atomic<ConvolutionPair*>, 2> retired { { nullptr, nullptr } }; ///< audio -> loader thread
    juce::AudioBuffer<float> input;    ///< the chunk's input, 2 x maxBlock
    juce::AudioBuffer<float> earlyNew; ///< early output of `current`
    juce::AudioBuffer<float> lateNew;  ///< late output of `current`
    juce::AudioBuffer<float> earlyOld; ///< early output of `fading`
    juce::AudioBuffer<float> lateOld;  ///< late output of `fading`
};

} // namespace cvl::plugin
