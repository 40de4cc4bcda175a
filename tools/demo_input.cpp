// corvale-demo-input: writes the run script's dry demo signal, generated rather than
// downloaded: plucked-string tones (Karplus-Strong), a few clicks, then silence in which the
// reverb's tail can be heard.
//
//   corvale-demo-input OUT.wav [--rate HZ] [--tail SECONDS]

#include "tools/HostSession.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace
{
/** A plucked string: a delay line of one period filled with noise, fed back through a
    two-point average (a gentle low-pass) slightly below unity, so highs die first. */
void pluck(juce::AudioBuffer<float>& out, int start, double frequency, double rate, float gain, float pan,
           std::uint32_t& noise)
{
    const int period = std::max(2, static_cast<int>(std::lround(rate / frequency)));
    std::vector<float> line(static_cast<std::size_t>(period));
    for (auto& s : line)
    {
        noise = noise * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(noise >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    const int length = std::min(out.getNumSamples() - start, static_cast<int>(rate * 1.6));
    std::size_t index = 0;
    for (int i = 0; i < length; ++i)
    {
        const auto next = (index + 1) % line.size();
        const float sample = line[index];
        line[index] = 0.498f * (line[index] + line[next]);
        index = next;
        out.addSample(0, start + i, gain * (1.0f - pan) * sample);
        out.addSample(1, start + i, gain * pan * sample);
    }
}

void click(juce::AudioBuffer<float>& out, int at, float gain)
{
    // A short raised-cosine tick: broadband, no DC step.
    for (int i = 0; i < 24 && at + i < out.getNumSamples(); ++i)
    {
        const float w = 0.5f - 0.5f * std::cos(2.0f * juce::MathConstants<float>::pi * static_cast<float>(i) / 24.0f);
        const float v = (i % 2 == 0 ? 1.0f : -1.0f) * w * gain;
        out.addSample(0, at + i, v);
        out.addSample(1, at + i, v);
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: corvale-demo-input OUT.wav [--rate HZ] [--tail SECONDS]\n");
        return 2;
    }
    double rate = 48000.0, tail = 4.0;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        const juce::String option(argv[i]);
        if (option == "--rate")
            rate = juce::String(argv[i + 1]).getDoubleValue();
        else if (option == "--tail")
            tail = juce::String(argv[i + 1]).getDoubleValue();
    }
    if (! (rate >= 8000.0 && rate <= 384000.0) || ! (tail >= 0.0 && tail <= 60.0))
    {
        std::fprintf(stderr, "corvale-demo-input: rate 8000..384000 Hz, tail 0..60 s\n");
        return 2;
    }

    const double playSeconds = 3.0;
    juce::AudioBuffer<float> audio(2, static_cast<int>(std::lround((playSeconds + tail) * rate)));
    audio.clear();

    // A short phrase in A minor, alternating left and right of centre, then three clicks.
    const double notes[] = { 220.0, 261.63, 329.63, 392.0, 440.0, 329.63 };
    std::uint32_t noise = 0x4352564Cu;
    for (int n = 0; n < 6; ++n)
        pluck(audio, static_cast<int>(std::lround((0.05 + 0.3 * n) * rate)), notes[n], rate, 0.45f,
              n % 2 == 0 ? 0.35f : 0.65f, noise);
    for (int k = 0; k < 3; ++k)
        click(audio, static_cast<int>(std::lround((2.1 + 0.25 * k) * rate)), 0.7f);

    juce::String error;
    if (! cvl::host::HostSession::writeWav(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]), audio,
                                           rate, error))
    {
        std::fprintf(stderr, "corvale-demo-input: %s\n", error.toRawUTF8());
        return 1;
    }
    return 0;
}
