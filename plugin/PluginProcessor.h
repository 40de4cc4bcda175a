#pragma once

#include "dsp/AudioEngine.h"
#include "plugin/ConvolutionWetSource.h"
#include "plugin/ImpulseLoader.h"
#include "plugin/Parameters.h"
#include "plugin/StateSchema.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace cvl::plugin
{

/** The audio processor the host drives through the VST3 wrapper: it owns the 22 host
    parameters, the reverb engine, the convolution behind the engine's impulse path and the
    impulse loader, and it is the one place where host audio meets the engine.

    Each block reads the parameters once, hands the engine a new target only when a rounded
    value or the seed changed, and runs the engine in place. The plug-in's own bypass is a
    linear crossfade of the dry share, computed only while it ramps or holds.

    Threading:
    - Audio thread: both `processBlock` overloads (with `applyParameters` and `readValues`).
      In real time they take no lock, allocate nothing and free nothing: every buffer they
      touch is sized by `prepareToPlay`. Offline they also service the engine's rooms and wait
      for the impulse loader, so that a render never misses a room or a response.
    - Message thread: construction, destruction, `prepareToPlay`, state save and restore, the
      20 Hz timer and the editor's calls. `prepareToPlay` and `reset` touch the audio-side
      members only while the host is not processing.
    - `seed` is an atomic written on the message thread and read by the audio thread; the
      parameters are the framework's atomic floats, each loaded once per `readValues`.
*/
class PluginProcessor final : public juce::AudioProcessor, private juce::Timer
{
public:
    PluginProcessor();
    ~PluginProcessor() override;

    PluginProcessor(const PluginProcessor&) = delete;
    PluginProcessor& operator=(const PluginProcessor&) = delete;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Keeps every buffer and the loader's work: a later block needs no new preparation. */
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    /** Silences the engine and settles the bypass; may come on the audio thread between blocks. */
    void reset() override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;

    /** The 22 current values in table order, each rounded to its row's step. Real-time safe. */
    ParameterValues readValues() const noexcept;

    /** The state `getStateInformation` writes: current values, seed and impulse reference. */
    PluginState currentState() const;

    /** Sets every parameter (telling the host), the seed, the impulse settings, then restores
        or clears the impulse response. Message thread. */
    void applyState(const PluginState& state);

    /** Queues an impulse file and tells the host that non-parameter state changed. */
    void loadImpulseFile(const juce::File& file);
    /** Removes the impulse response and tells the host. */
    void clearImpulse();
    /** Sets the room seed (the engine takes it at its next block) and tells the host. */
    void setSeed(std::uint32_t newSeed);
    /** The room seed. Any thread. */
    std::uint32_t getSeed() const noexcept { return seed.load(std::memory_order_relaxed); }

    /** The engine's room service: frees retired rooms, builds one for a new seed or quality. */
    void serviceTopology();
    /** Hands the current impulse settings to the loader (it rebuilds only when they differ). */
    void serviceImpulse();
    /** Replaces the engine's transition times and the bypass crossfade length; message
        thread, while the host is not processing. */
    void setTransitionTimes(const dsp::TransitionTimes& times, double bypassSeconds);

    /** The parameter store (its value tree is never saved). */
    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }
    /** The impulse loader, for the editor's status display. */
    ImpulseLoader& getLoader() noexcept { return loader; }
    /** The engine, for inspection by tests and the editor's graphs. */
    const dsp::AudioEngine& getEngine() const noexcept { return engine; }

private:
    friend struct PluginProcessorTestAccess; // tests shorten `offlineWaitMs`

    template <typename Sample>
    void processSamples(juce::AudioBuffer<Sample>& buffer);
    void applyParameters() noexcept;
    void timerCallback() override;
    void notifyNonParameterStateChange();

    juce::AudioProcessorValueTreeState parameters;
    std::array<std::atomic<float>*, kParameterCount> rawValues {};
    juce::RangedAudioParameter* bypassParameter = nullptr;
    std::atomic<std::uint32_t> seed { 0x4352564Cu };
    dsp::AudioEngine engine;
    ConvolutionWetSource impulseSource;
    ImpulseLoader loader;

    // Audio side: touched by the audio thread, and by prepare/reset while it does not run.
    ParameterValues appliedValues {};
    std::uint32_t appliedSeed = 0;
    bool hasApplied = false;
    bool hasProcessed = false;
    double bypassFadeSeconds = 0.02;
    std::int32_t offlineWaitMs = 10000;
    bool impulseMuted = false;
    double bypassMix = 0.0;    ///< g, the dry share of the output: 0 processed, 1 bypassed
    double bypassTarget = 0.0; ///< 0 or 1
    double bypassStep = 0.0;   ///< change of g per sample while a ramp runs
    std::uint64_t bypassRampRemaining = 0;
    std::vector<double> dryLeft, dryRight, bypassGains;
    std::uint64_t maxBlockSize = 0; ///< 0: never prepared
    double sampleRate = 0.0;
};

} // namespace cvl::plugin
