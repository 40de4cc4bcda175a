#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace cvl::plugin
{

/** The processor's private settings that tests shorten. */
struct PluginProcessorTestAccess
{
    /** How long an offline block waits for a busy impulse loader (10 s in the plug-in). */
    static void setOfflineWaitMs(PluginProcessor& p, std::int32_t milliseconds) { p.offlineWaitMs = milliseconds; }
};

} // namespace cvl::plugin

namespace cvl::test
{

using Channels = std::vector<std::vector<double>>;

/** A processor with the given bus layout, prepared at `rate` for blocks of `block`. */
inline std::unique_ptr<plugin::PluginProcessor> makeProcessor(int inputs, int outputs, double rate, int block,
                                                              bool offline = false)
{
    auto p = std::make_unique<plugin::PluginProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(inputs == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    layout.outputBuses.add(outputs == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    p->setBusesLayout(layout);
    p->setNonRealtime(offline);
    p->setRateAndBufferSizeDetails(rate, block);
    p->prepareToPlay(rate, block);
    return p;
}

/** Sets a parameter to a plain value as a host would (normalised, notifying). */
inline void setPlain(plugin::PluginProcessor& p, const char* id, float value)
{
    auto* parameter = p.getParameters().getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

/** Noise bursts with silences between them: `channels` channels of `samples` samples. */
inline Channels burstInput(int channels, std::size_t samples, std::uint32_t seed = 1)
{
    Channels x(static_cast<std::size_t>(channels), std::vector<double>(samples, 0.0));
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < samples; ++i)
    {
        const bool on = (i / 2400) % 3 == 0; // 50 ms on, 100 ms off at 48 kHz
        for (auto& channel : x)
        {
            state = state * 1664525u + 1013904223u;
            const double v = static_cast<double>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
            channel[i] = on ? 0.4 * v : 0.0;
        }
    }
    return x;
}

/** Runs `input` through `p` in blocks of `block` samples of type `Sample`; `beforeBlock(index,
    position)` runs before each block. Returns the output channels. */
template <typename Sample, typename BeforeBlock>
Channels renderWith(plugin::PluginProcessor& p, const Channels& input, int block, BeforeBlock&& beforeBlock)
{
    const int ins = p.getTotalNumInputChannels();
    const int outs = p.getTotalNumOutputChannels();
    const auto total = input.empty() ? std::size_t { 0 } : input[0].size();
    Channels out(static_cast<std::size_t>(outs), std::vector<double>(total, 0.0));
    juce::AudioBuffer<Sample> buffer(std::max(ins, outs), block);
    juce::MidiBuffer midi;
    std::size_t index = 0;
    for (std::size_t position = 0; position < total; position += static_cast<std::size_t>(block), ++index)
    {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), total - position));
        beforeBlock(index, position);
        buffer.setSize(buffer.getNumChannels(), n, false, false, true);
        buffer.clear();
        for (int c = 0; c < ins; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, static_cast<Sample>(input[std::min<std::size_t>(c, input.size() - 1)][position + i]));
        p.processBlock(buffer, midi);
        for (int c = 0; c < outs; ++c)
            for (int i = 0; i < n; ++i)
                out[c][position + i] = static_cast<double>(buffer.getSample(c, i));
    }
    return out;
}

template <typename Sample = float>
Channels render(plugin::PluginProcessor& p, const Channels& input, int block)
{
    return renderWith<Sample>(p, input, block, [](std::size_t, std::size_t) {});
}

/** A decaying-noise impulse response written as a 24-bit WAV file. */
inline juce::File writeImpulseFile(const juce::File& file, double rate, double seconds, int channels,
                                   std::uint32_t seed)
{
    const int frames = static_cast<int>(std::lround(rate * seconds));
    juce::AudioBuffer<float> ir(channels, frames);
    std::uint32_t state = seed;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
        {
            state = state * 1664525u + 1013904223u;
            const double v = static_cast<double>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
            ir.setSample(c, i, static_cast<float>(0.5 * v * std::exp(-6.0 * i / frames)));
        }
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), rate, static_cast<unsigned>(channels), 24, {}, 0));
    writer->writeFromAudioSampleBuffer(ir, 0, frames);
    return file;
}

inline bool allFinite(const Channels& x)
{
    for (const auto& channel : x)
        for (const double v : channel)
            if (! std::isfinite(v))
                return false;
    return true;
}

inline double peak(const Channels& x, std::size_t begin = 0, std::size_t end = static_cast<std::size_t>(-1))
{
    double m = 0.0;
    for (const auto& channel : x)
        for (std::size_t i = begin; i < std::min(end, channel.size()); ++i)
            m = std::max(m, std::abs(channel[i]));
    return m;
}

} // namespace cvl::test
