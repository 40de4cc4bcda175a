#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvl::host
{

/** One class record of a VST3 module's factory, as a host reads it. */
struct FactoryClass
{
    std::string name;
    std::string category;      ///< "Audio Module Class", "Component Controller Class"
    std::string subCategories; ///< e.g. "Fx|Reverb"
    std::string vendor;
    std::string version;
    std::string sdkVersion;
    std::array<std::uint8_t, 16> cid {};
    std::uint32_t classFlags = 0;
    std::int32_t cardinality = 0;
};

/** The factory record of a VST3 module and its classes. */
struct FactoryInfo
{
    std::string vendor;
    std::string url;
    std::string email;
    std::int32_t flags = 0;
    std::vector<FactoryClass> classes;
};

/** A VST3 plug-in loaded through JUCE's hosting, prepared for one rendering set-up.

    Threading: everything runs on the thread that created the `juce::ScopedJuceInitialiser_GUI`
    (the host's message thread); `render` calls the plug-in's process on that thread too, as a
    simple single-threaded host does. No editor is ever created, so no display is needed.
*/
class HostSession
{
public:
    struct Options
    {
        juce::File bundle;
        double sampleRate = 48000.0;
        std::vector<int> blockSizes { 512 }; ///< used in turn; the largest is the prepared size
        bool doublePrecision = false;
        bool offline = true;
        int inputChannels = 2;
        int outputChannels = 2;
    };

    /** Loads the single plug-in of `options.bundle`, sets its layout, precision and mode and
        prepares it; null with `error` set when any step fails. */
    static std::unique_ptr<HostSession> open(const Options& options, juce::String& error);
    ~HostSession();

    /** The descriptions found in a bundle (without instantiating it). */
    static juce::OwnedArray<juce::PluginDescription> scan(const juce::File& bundle);

    /** The module's factory and class records, read through its `GetPluginFactory`. */
    static std::optional<FactoryInfo> readFactory(const juce::File& bundle, juce::String& error);

    /** "mono-mono", "mono-stereo", "stereo-stereo" (or any m-n with mono/stereo). */
    static bool parseLayout(const juce::String& name, int& inputs, int& outputs);

    /** The VST3 parameter number JUCE's wrapper derives from a parameter id. */
    static std::uint32_t vst3ParameterNumber(const juce::String& parameterId);

    static bool readWav(const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate,
                        juce::String& error);
    static bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                         juce::String& error);

    juce::AudioPluginInstance& plugin() noexcept { return *instance; }
    const juce::PluginDescription& description() const noexcept { return pluginDescription; }
    const Options& options() const noexcept { return settings; }

    /** The parameter whose dotted id, VST3 number or name is `key`; null when none. */
    juce::AudioProcessorParameter* find(const juce::String& key) const;
    /** Sets a parameter from a plain value text through the plug-in's own text parsing. */
    bool setPlain(const juce::String& key, const juce::String& text, juce::String& error);
    bool setNormalised(const juce::String& key, float value, juce::String& error);

    juce::MemoryBlock getState();
    void setState(const juce::MemoryBlock& state);

    /** Processes `input` (its channels mapped onto the input layout, the last one repeated)
        in blocks of the chosen sizes and returns the output channels. Continues from the
        plug-in's current state: call `resetPlugin` for a fresh start. */
    juce::AudioBuffer<float> render(const juce::AudioBuffer<float>& input);
    void resetPlugin();

    /** A text listing of what the host sees: identity, factory classes, buses, MIDI, programs,
        latency, tail and every parameter. */
    juce::String describe() const;

private:
    HostSession() = default;
    template <typename Sample>
    juce::AudioBuffer<Sample> renderSamples(const juce::AudioBuffer<Sample>& input);

    Options settings;
    juce::PluginDescription pluginDescription;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};

} // namespace cvl::host
