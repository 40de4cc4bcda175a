#include "plugin/PluginProcessor.h"

#include "plugin/ImpulseFile.h"

#include <algorithm>
#include <cmath>

namespace cvl::plugin
{
namespace
{
constexpr std::size_t kBypassIndex = 14;
constexpr int kPrepareWaitMs = 5000;

/** Stands in for the editor window until it exists: the window's size and background. */
class PlaceholderEditor final : public juce::AudioProcessorEditor
{
public:
    explicit PlaceholderEditor(juce::AudioProcessor& owner) : juce::AudioProcessorEditor(owner)
    {
        setSize(960, 698);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff06151cu)); }
};
} // namespace

PluginProcessor::PluginProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "CVL_STATE", createParameterLayout()),
      loader(impulseSource, [](const juce::File& file) { return decodeImpulseFile(file); }, {})
{
    const auto& specs = parameterSpecs();
    for (std::size_t i = 0; i < kParameterCount; ++i)
        rawValues[i] = parameters.getRawParameterValue(specs[i].id);
    bypassParameter = parameters.getParameter(specs[kBypassIndex].id);

    engine.setImpulseSource(&impulseSource);
    startTimerHz(20);
}

PluginProcessor::~PluginProcessor()
{
    // First, so that no tick runs on a processor being taken apart.
    stopTimer();
}

const juce::String PluginProcessor::getName() const { return "Corvale"; }

void PluginProcessor::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    // Hosts give finite positive rates; anything else (0, negative, NaN or infinite) leaves the
    // processor exactly as it was rather than half-prepared.
    if (! (newSampleRate > 0.0) || ! std::isfinite(newSampleRate))
        return;

    const auto block = static_cast<std::uint64_t>(std::max(maximumExpectedSamplesPerBlock, 1));

    // The crossfade buffers are sized before the block size is published, so that no block can
    // ever run over vectors shorter than `maxBlockSize`, even if a later step throws.
    dryLeft.assign(block, 0.0);
    dryRight.assign(block, 0.0);
    bypassGains.assign(block, 0.0);
    sampleRate = newSampleRate;
    maxBlockSize = block;

    dsp::ReverbProcessSpec spec;
    spec.sampleRate = sampleRate;
    spec.maximumBlockSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, 0xffffffffu));
    spec.numInputChannels = static_cast<std::uint32_t>(std::max(getTotalNumInputChannels(), 0));
    spec.numOutputChannels = static_cast<std::uint32_t>(std::max(getTotalNumOutputChannels(), 0));

    // The target goes in before the preparation, so that the first room is built for the
    // current seed and quality.
    const auto values = readValues();
    engine.setTargetParameters(toEngine(values, getSeed()));
    engine.prepare(spec);

    loader.setFormat(sampleRate, static_cast<std::size_t>(maxBlockSize));
    loader.setSettings(impulseSettings(readValues()));
    loader.waitUntilIdle(kPrepareWaitMs); // a slow response keeps loading; playback need not wait

    hasApplied = false;
    hasProcessed = false;
    bypassTarget = bypassMix = values[kBypassIndex] >= 0.5f ? 1.0 : 0.0;
    bypassRampRemaining = 0;
}

void PluginProcessor::releaseResources() {}

void PluginProcessor::reset()
{
    engine.reset();
    bypassMix = bypassTarget;
    bypassRampRemaining = 0;
    hasProcessed = false;
}

bool PluginProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    const auto in = layout.inputBuses.isEmpty() ? juce::AudioChannelSet() : layout.getMainInputChannelSet();
    const auto out = layout.outputBuses.isEmpty() ? juce::AudioChannelSet() : layout.getMainOutputChannelSet();
    const auto monoOrStereo = [](const juce::AudioChannelSet& set) {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };
    return monoOrStereo(in) && monoOrStereo(out) && in.size() <= out.size();
}

ParameterValues PluginProcessor::readValues() const noexcept
{
    ParameterValues values {};
    for (std::size_t i = 0; i < kParameterCount; ++i)
        values[i] = static_cast<float>(physicalValue(i, rawValues[i]->load(std::memory_order_relaxed)));
    return values;
}

void PluginProcessor::applyParameters() noexcept
{
    const auto values = readValues();
    const auto s = getSeed();

    // Float comparison on purpose: values are already rounded to each row's step, and a NaN
    // never compares equal, so it always reaches the engine's own sanitising.
    bool same = hasApplied && s == appliedSeed;
    for (std::size_t i = 0; same && i < kParameterCount; ++i)
        same = values[i] == appliedValues[i];
    if (! same)
    {
        engine.setTargetParameters(toEngine(values, s));
        appliedValues = values;
        appliedSeed = s;
        hasApplied = true;
    }

    const double target = values[kBypassIndex] >= 0.5f ? 1.0 : 0.0;
    std::uint64_t rampLength = 0;
    if (hasProcessed)
        rampLength = dsp::samplesFor(bypassFadeSeconds, sampleRate);

    if (target == bypassTarget && bypassRampRemaining > 0)
        return; // the running ramp already heads there

    bypassTarget = target;
    if (rampLength > 0 && target != bypassMix)
    {
        // A ramp that reverses midway starts from the current g and takes a full length again.
        bypassStep = (target - bypassMix) / static_cast<double>(rampLength);
        bypassRampRemaining = rampLength;
    }
    else
    {
        bypassMix = target;
        bypassRampRemaining = 0;
    }
}

template <typename Sample>
void PluginProcessor::processSamples(juce::AudioBuffer<Sample>& buffer)
{
    const juce::ScopedNoDenormals noDenormals;

    if (maxBlockSize == 0)
    {
        buffer.clear();
        return;
    }

    applyParameters();

    bool muted = false;
    if (isNonRealtime())
    {
        // Offline, a render must hear every room and response it asks for: build rooms in this
        // callback and wait for the loader (once per busy period; later blocks only poll).
        engine.serviceTopology();
        loader.setSettings(impulseSettings(readValues()));
        muted = ! loader.waitUntilIdle(impulseMuted ? 0 : offlineWaitMs);
    }
    impulseMuted = muted;
    impulseSource.setMuted(muted);

    const int channelCount = buffer.getNumChannels();
    const int numIn = std::min(getTotalNumInputChannels(), channelCount);
    const int numOut = std::min(getTotalNumOutputChannels(), channelCount);
    const auto ins = static_cast<std::uint64_t>(std::clamp(numIn, 0, 2));
    const auto outs = static_cast<std::uint64_t>(std::clamp(numOut, 0, 2));
    const auto n = static_cast<std::uint64_t>(std::max(buffer.getNumSamples(), 0));
    Sample* const* channels = buffer.getArrayOfWritePointers();

    if (n > 0)
        hasProcessed = true;

    if (bypassRampRemaining == 0 && ! (bypassMix > 0.0))
    {
        engine.process(channels, ins, channels, outs, n);
        return;
    }

    // Bypassed or crossfading: keep the input of each chunk, run the engine in place, then mix
    // the dry copy back in with the per-sample dry share g.
    for (std::uint64_t h = 0; h < n; h += maxBlockSize)
    {
        const auto count = std::min(maxBlockSize, n - h);
        std::array<Sample*, 2> chunk { nullptr, nullptr };
        for (std::size_t c = 0; c < 2 && static_cast<int>(c) < channelCount; ++c)
            chunk[c] = channels[c] + h;

        if (numOut > 0)
        {
            for (std::uint64_t j = 0; j < count; ++j)
                dryLeft[j] = numIn > 0 ? static_cast<double>(chunk[0][j]) : 0.0;
            if (numOut > 1)
            {
                const Sample* right = numIn >= 2 ? chunk[1] : (numIn > 0 ? chunk[0] : nullptr);
                for (std::uint64_t j = 0; j < count; ++j)
                    dryRight[j] = right != nullptr ? static_cast<double>(right[j]) : 0.0;
            }
        }

        engine.process(chunk.data(), ins, chunk.data(), outs, count);

        for (std::uint64_t j = 0; j < count; ++j)
        {
            double g = bypassMix;
            if (bypassRampRemaining > 0)
            {
                --bypassRampRemaining;
                // The last step lands exactly on the target, free of accumulated rounding.
                g = bypassRampRemaining == 0 ? bypassTarget : bypassMix + bypassStep;
                bypassMix = g;
            }
            bypassGains[j] = g;
        }

        const std::array<const double*, 2> dry { dryLeft.data(), dryRight.data() };
        for (std::size_t c = 0; c < 2 && static_cast<int>(c) < numOut; ++c)
        {
            Sample* out = chunk[c];
            for (std::uint64_t j = 0; j < count; ++j)
            {
                const double g = bypassGains[j];
                out[j] = g >= 1.0 ? static_cast<Sample>(dry[c][j])
                                  : static_cast<Sample>(g * dry[c][j] + (1.0 - g) * static_cast<double>(out[j]));
            }
        }
    }
}

void PluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    processSamples(buffer);
}

void PluginProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    processSamples(buffer);
}

bool PluginProcessor::supportsDoublePrecisionProcessing() const { return true; }

double PluginProcessor::getTailLengthSeconds() const
{
    const auto p = toEngine(readValues(), getSeed());
    if (p.engineMode == 1)
        return std::max(loader.activeSeconds.load(std::memory_order_relaxed),
                        impulseSource.activeSeconds.load(std::memory_order_relaxed))
               + p.predelayMs / 1000.0;
    return dsp::AudioEngine::tailSeconds(p);
}

bool PluginProcessor::acceptsMidi() const { return false; }
bool PluginProcessor::producesMidi() const { return false; }

juce::AudioProcessorParameter* PluginProcessor::getBypassParameter() const { return bypassParameter; }

juce::AudioProcessorEditor* PluginProcessor::createEditor() { return new PlaceholderEditor(*this); }
bool PluginProcessor::hasEditor() const { return true; }

int PluginProcessor::getNumPrograms() { return 1; }
int PluginProcessor::getCurrentProgram() { return 0; }
void PluginProcessor::setCurrentProgram(int) {}
const juce::String PluginProcessor::getProgramName(int) { return "Default"; }
void PluginProcessor::changeProgramName(int, const juce::String&) {}

PluginState PluginProcessor::currentState() const
{
    PluginState state;
    state.values = readValues();
    state.seed = getSeed();
    state.impulse = loader.reference();
    return state;
}

void PluginProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    writeState(currentState(), destination);
}

void PluginProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Bytes that are not one of our states change nothing.
    if (const auto state = readState(data, sizeInBytes))
        applyState(*state);
}

void PluginProcessor::applyState(const PluginState& state)
{
    const auto& specs = parameterSpecs();
    for (std::size_t i = 0; i < kParameterCount; ++i)
        if (auto* parameter = parameters.getParameter(specs[i].id))
            parameter->setValueNotifyingHost(parameter->convertTo0to1(state.values[i]));

    seed.store(state.seed, std::memory_order_relaxed);

    // The settings reach the loader before the restore, so it prepares the restored response
    // with the restored settings.
    loader.setSettings(impulseSettings(readValues()));
    if (state.impulse)
        loader.restore(*state.impulse);
    else
        loader.clear();
}

void PluginProcessor::timerCallback()
{
    serviceTopology();
    serviceImpulse();
}

void PluginProcessor::serviceTopology() { engine.serviceTopology(); }

void PluginProcessor::serviceImpulse() { loader.setSettings(impulseSettings(readValues())); }

void PluginProcessor::setTransitionTimes(const dsp::TransitionTimes& times, double bypassSeconds)
{
    engine.setTransitionTimes(times);
    bypassFadeSeconds = bypassSeconds;
}

void PluginProcessor::notifyNonParameterStateChange()
{
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

void PluginProcessor::loadImpulseFile(const juce::File& file)
{
    loader.loadFile(file);
    notifyNonParameterStateChange();
}

void PluginProcessor::clearImpulse()
{
    loader.clear();
    notifyNonParameterStateChange();
}

void PluginProcessor::setSeed(std::uint32_t newSeed)
{
    seed.store(newSeed, std::memory_order_relaxed);
    notifyNonParameterStateChange();
}

} // namespace cvl::plugin

/** The VST3 wrapper's entry: it owns and deletes the processor. */
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new cvl::plugin::PluginProcessor();
}
