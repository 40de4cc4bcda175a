#include "plugin/ConvolutionWetSource.h"

#include "dsp/ScopedFlushDenormals.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace cvl::plugin
{

namespace
{
/** Samples up to which JUCE convolves each channel uniformly (zero latency); the rest of the
    response runs in larger partitions on the same audio thread. */
constexpr int kHeadSamples = 4096;

/** Length of the crossfade to a new pair. */
constexpr double kFadeSeconds = 0.05;

/** Hands one part (left, right) to `engine` and prepares it, so that the response is already
    installed when this returns: JUCE's prepare runs the queued load and builds the engine. */
void loadInto(juce::dsp::Convolution& engine, const std::array<std::vector<float>, 2>& part,
              double responseRate, double processRate, std::size_t maxBlock)
{
    // An empty part stays an empty response: JUCE would turn an empty buffer into a unit impulse.
    const std::size_t length = std::max<std::size_t>(1, part[0].size());
    juce::AudioBuffer<float> buffer(2, static_cast<int>(length));
    buffer.clear();
    for (int c = 0; c < 2; ++c)
    {
        const auto& samples = part[static_cast<std::size_t>(c)];
        std::copy_n(samples.data(), std::min(length, samples.size()), buffer.getWritePointer(c));
    }

    engine.loadImpulseResponse(std::move(buffer), responseRate, juce::dsp::Convolution::Stereo::yes,
                               juce::dsp::Convolution::Trim::no,
                               juce::dsp::Convolution::Normalise::no);
    engine.prepare({ processRate, static_cast<juce::uint32>(maxBlock), 2 });
}

bool isUsableRate(double rate) noexcept
{
    return std::isfinite(rate) && rate > 0.0;
}
} // namespace

ConvolutionPair::ConvolutionPair()
    : early(juce::dsp::Convolution::NonUniform { kHeadSamples }, queue),
      late(juce::dsp::Convolution::NonUniform { kHeadSamples }, queue)
{
}

ConvolutionPair::~ConvolutionPair() = default;

//==============================================================================
ConvolutionWetSource::ConvolutionWetSource() = default;

ConvolutionWetSource::~ConvolutionWetSource()
{
    deleteAll();
}

std::unique_ptr<ConvolutionPair> ConvolutionWetSource::build(const dsp::PreparedImpulse& prepared,
                                                             double sampleRate, std::size_t maxBlock)
{
    // JUCE resamples the response to the processing rate and sizes its partitions from the
    // block: a zero or non-finite rate or a zero block would make it divide by zero.
    if (! isUsableRate(prepared.sampleRate) || ! isUsableRate(sampleRate) || maxBlock == 0
        || maxBlock > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("convolution pair needs a positive sample rate and block size");

    auto pair = std::make_unique<ConvolutionPair>();
    loadInto(pair->early, prepared.early, prepared.sampleRate, sampleRate, maxBlock);
    loadInto(pair->late, prepared.late, prepared.sampleRate, sampleRate, maxBlock);
    pair->seconds = static_cast<double>(prepared.length) / prepared.sampleRate;
    pair->silent = false;
    return pair;
}

std::unique_ptr<ConvolutionPair> ConvolutionWetSource::silence()
{
    return std::make_unique<ConvolutionPair>();
}

void ConvolutionWetSource::prepare(double newSampleRate, std::size_t newMaxBlock)
{
    deleteAll();

    sampleRate = newSampleRate;
    maxBlock = newMaxBlock;
    fadeLength = 0;
    hardSwap = true;

    const auto samples = static_cast<int>(newMaxBlock);
    for (auto* buffer : { &input, &earlyNew, &lateNew, &earlyOld, &lateOld })
        buffer->setSize(2, samples); // reallocates only when the size changes

    activeSeconds.store(0.0);
}

std::unique_ptr<ConvolutionPair> ConvolutionWetSource::replace(std::unique_ptr<ConvolutionPair> pair)
{
    return std::unique_ptr<ConvolutionPair>(pending.exchange(pair.release()));
}

bool ConvolutionWetSource::offer(std::unique_ptr<ConvolutionPair>& pair)
{
    ConvolutionPair* expected = nullptr;
    if (! pending.compare_exchange_strong(expected, pair.get()))
        return false;
    (void) pair.release();
    return true;
}

void ConvolutionWetSource::collect()
{
    for (auto& slot : retired)
        delete slot.exchange(nullptr);
}

void ConvolutionWetSource::deleteAll()
{
    collect();
    delete pending.exchange(nullptr);
    for (auto** held : { &current, &fading, &outgoing })
    {
        delete *held;
        *held = nullptr;
    }
}

//==============================================================================
void ConvolutionWetSource::process(const double* const* in, double* const* early,
                                   double* const* late, std::uint64_t samples)
{
    if (maxBlock == 0 || muted)
    {
        for (auto* out : { early[0], late[0], early[1], late[1] })
            std::fill_n(out, samples, 0.0);
        return;
    }

    const dsp::ScopedFlushDenormals noDenormals;
    for (std::uint64_t offset = 0; offset < samples; offset += maxBlock)
        processChunk(in, early, late, static_cast<std::size_t>(offset),
                     static_cast<std::size_t>(std::min<std::uint64_t>(samples - offset, maxBlock)));
}

void ConvolutionWetSource::processChunk(const double* const* in, double* const* early,
                                        double* const* late, std::size_t offset,
                                        std::size_t len) noexcept
{
    if (outgoing != nullptr && handBack(outgoing))
        outgoing = nullptr;

    // Swap only between crossfades, and only once the last finished pair has gone back.
    if (fadeLength == 0 && outgoing == nullptr)
    {
        if (auto* taken = pending.exchange(nullptr))
        {
            fading = current;
            current = taken;

            const double count = kFadeSeconds * sampleRate;
            if (! hardSwap && std::isfinite(count) && count > 0.0)
            {
                // A missing old pair convolves as silence, so a first response fades in.
                fadeLength = static_cast<std::uint64_t>(std::llround(count));
                fadePos = 0;
            }
            // With no crossfade to run (after prepare, reset or mute, or at a rate that gives
            // no fade length) the old pair stops at once instead of waiting in `fading`.
            if (fadeLength == 0)
                retireOutgoing();

            activeSeconds.store(taken->silent ? 0.0 : taken->seconds);
        }
    }
    hardSwap = false;

    for (int c = 0; c < 2; ++c)
    {
        const double* source = in[c] + offset;
        float* dest = input.getWritePointer(c);
        for (std::size_t j = 0; j < len; ++j)
            dest[j] = static_cast<float>(source[j]);
    }

    convolve(current, earlyNew, lateNew, len);

    if (fadeLength != 0)
    {
        convolve(fading, earlyOld, lateOld, len);

        bool ended = false;
        for (int c = 0; c < 2; ++c)
        {
            const float* eNew = earlyNew.getReadPointer(c);
            const float* lNew = lateNew.getReadPointer(c);
            const float* eOld = earlyOld.getReadPointer(c);
            const float* lOld = lateOld.getReadPointer(c);
            double* eOut = early[c] + offset;
            double* lOut = late[c] + offset;
            for (std::size_t j = 0; j < len; ++j)
            {
                // Raised cosine over k = 1 .. fadeLength: the two gains always sum to 1, which
                // keeps the level of two similar responses, and the curve leaves and lands flat.
                const std::uint64_t k = fadePos + j + 1;
                double g = 1.0;
                if (k < fadeLength)
                    g = 0.5 - 0.5 * std::cos(juce::MathConstants<double>::pi * static_cast<double>(k)
                                             / static_cast<double>(fadeLength));
                else
                    ended = true;
                eOut[j] = static_cast<double>(eNew[j]) * g + static_cast<double>(eOld[j]) * (1.0 - g);
                lOut[j] = static_cast<double>(lNew[j]) * g + static_cast<double>(lOld[j]) * (1.0 - g);
            }
        }
        fadePos += len;

        if (ended)
        {
            fadeLength = 0;
            retireOutgoing();
        }
        return;
    }

    for (int c = 0; c < 2; ++c)
    {
        const float* eNew = earlyNew.getReadPointer(c);
        const float* lNew = lateNew.getReadPointer(c);
        double* eOut = early[c] + offset;
        double* lOut = late[c] + offset;
        for (std::size_t j = 0; j < len; ++j)
        {
            eOut[j] = static_cast<double>(eNew[j]);
            lOut[j] = static_cast<double>(lNew[j]);
        }
    }
}

void ConvolutionWetSource::convolve(ConvolutionPair* pair, juce::AudioBuffer<float>& earlyOut,
                                    juce::AudioBuffer<float>& lateOut, std::size_t len) noexcept
{
    if (pair == nullptr || pair->silent)
    {
        earlyOut.clear(0, static_cast<int>(len));
        lateOut.clear(0, static_cast<int>(len));
        return;
    }

    const auto source = juce::dsp::AudioBlock<float>(input).getSubBlock(0, len);
    const juce::dsp::AudioBlock<const float> chunk(source);
    auto earlyBlock = juce::dsp::AudioBlock<float>(earlyOut).getSubBlock(0, len);
    auto lateBlock = juce::dsp::AudioBlock<float>(lateOut).getSubBlock(0, len);
    pair->early.process(juce::dsp::ProcessContextNonReplacing<float>(chunk, earlyBlock));
    pair->late.process(juce::dsp::ProcessContextNonReplacing<float>(chunk, lateBlock));
}

bool ConvolutionWetSource::handBack(ConvolutionPair* pair) noexcept
{
    for (auto& slot : retired)
    {
        ConvolutionPair* expected = nullptr;
        if (slot.compare_exchange_strong(expected, pair))
            return true;
    }
    return false;
}

void ConvolutionWetSource::retireOutgoing() noexcept
{
    if (fading != nullptr && ! handBack(fading))
        outgoing = fading;
    fading = nullptr;
}

void ConvolutionWetSource::reset()
{
    if (fadeLength != 0)
    {
        fadeLength = 0;
        retireOutgoing();
    }
    if (current != nullptr && ! current->silent)
    {
        current->early.reset();
        current->late.reset();
    }
    hardSwap = true;
}

void ConvolutionWetSource::setMuted(bool shouldBeMuted)
{
    if (shouldBeMuted && ! muted)
        reset();
    muted = shouldBeMuted;
}

} // namespace cvl::plugin
