/*
 * Hosts one VST3 bundle in-process through JUCE. open scans the bundle, requires exactly one
 * plug-in, creates it for the largest configured block size, applies the bus layout, precision and
 * offline flag, and prepares it. Parameters can then be found by id, VST3 number or name and set,
 * and state can be saved or restored. render passes an input through processBlock in blocks whose
 * sizes cycle through the configured list, paced in real time unless offline. readFactory loads
 * the module's shared library by itself to read the raw factory and class data that describe
 * prints next to JUCE's description.
 */
#include "tools/HostSession.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace cvl::host
{
namespace
{
std::string text(const char* chars, std::size_t capacity)
{
    // strnlen bounds the read to the fixed field, so a field filled to capacity with no
    // terminating zero still gives capacity characters.
    return std::string(chars, strnlen(chars, capacity));
}

// Each byte becomes two upper-case hex digits, so 16 bytes give 32 characters.
juce::String hex(const std::array<std::uint8_t, 16>& bytes)
{
    juce::String s;
    for (const auto b : bytes)
        s << juce::String::toHexString(static_cast<int>(b)).paddedLeft('0', 2).toUpperCase();
    return s;
}

/** JUCE's hosted VST3 parameters give their VST3 number as their id. */
juce::String parameterId(const juce::AudioProcessorParameter& parameter)
{
    if (const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(&parameter))
        return hosted->getParameterID();
    // Any other parameter falls back to its index as text.
    return juce::String(parameter.getParameterIndex());
}

juce::AudioChannelSet channelSet(int channels)
{
    // Any count other than 1 becomes stereo; parseLayout only produces 1 or 2.
    return channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
}
} // namespace

// A key whose hashCode is -5 (0xFFFFFFFB) gives 0x7FFFFFFB, which is 2147483643.
std::uint32_t HostSession::vst3ParameterNumber(const juce::String& parameterId)
{
    // The wrapper's rule: the id's hash code with the top bit cleared (some hosts reject
    // negative parameter numbers).
    return static_cast<std::uint32_t>(parameterId.hashCode()) & 0x7fffffffu;
}

bool HostSession::parseLayout(const juce::String& name, int& inputs, int& outputs)
{
    // "mono-stereo" gives inputs 1 and outputs 2. A single word or three parts fail, and an
    // unknown word counts 0 and fails.
    const auto parts = juce::StringArray::fromTokens(name, "-", "");
    if (parts.size() != 2)
        return false;
    const auto count = [](const juce::String& part) { return part == "mono" ? 1 : part == "stereo" ? 2 : 0; };
    inputs = count(parts[0]);
    outputs = count(parts[1]);
    return inputs > 0 && outputs > 0;
}

bool HostSession::readWav(const juce::File& file, juce::AudioBuffer<float>& audio, double& sampleRate,
                          juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
    {
        error = "cannot read audio from " + file.getFullPathName();
        return false;
    }
    // The length limit keeps the sample count within the int that AudioBuffer takes.
    if (reader->numChannels < 1 || reader->numChannels > 2 || reader->lengthInSamples > (1 << 30))
    {
        error = "the input must be mono or stereo and shorter than 2^30 samples";
        return false;
    }
    audio.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    // Reads the whole file from its start; the buffer was sized to the file's channels and length.
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    sampleRate = reader->sampleRate;
    return true;
}

bool HostSession::writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                           juce::String& error)
{
    // Deleted first so that an older, longer file leaves nothing behind.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
        stream.get(), sampleRate, static_cast<unsigned>(audio.getNumChannels()), 32, {}, 0));
    // Until release() below the unique_ptr still owns the stream, so this early return deletes it.
    if (writer == nullptr)
    {
        error = "cannot write a WAV file with this format";
        return false;
    }
    stream.release(); // the writer owns it now
    if (! writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples()))
    {
        error = "writing " + file.getFullPathName() + " failed";
        return false;
    }
    return true;
}

juce::OwnedArray<juce::PluginDescription> HostSession::scan(const juce::File& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // open accepts the result only when it has exactly one entry.
    format.findAllTypesForFile(found, bundle.getFullPathName());
    return found;
}

std::optional<FactoryInfo> HostSession::readFactory(const juce::File& bundle, juce::String& error)
{
    // Only the 64-bit x86 Linux module is looked for: Name.vst3/Contents/x86_64-linux/Name.so.
    const auto module = bundle.getChildFile("Contents/x86_64-linux").getChildFile(
        bundle.getFileNameWithoutExtension() + ".so");
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here. RTLD_LOCAL keeps
    // the module's symbols out of later global lookups.
    void* handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        error = juce::String("cannot open ") + module.getFullPathName() + ": " + juce::String(dlerror());
        return std::nullopt;
    }

    using Entry = bool (*)(void*);
    using Exit = bool (*)();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, "ModuleEntry"));
    const auto exit = reinterpret_cast<Exit>(dlsym(handle, "ModuleExit"));
    const auto getFactory = reinterpret_cast<GetFactory>(dlsym(handle, "GetPluginFactory"));
    // ModuleEntry runs only when all three symbols exist. If it fails, the library is closed
    // without calling ModuleExit.
    if (entry == nullptr || exit == nullptr || getFactory == nullptr || ! entry(handle))
    {
        error = "the module lacks the VST3 entry points";
        dlclose(handle);
        return std::nullopt;
    }

    std::optional<FactoryInfo> result;
    if (auto* factory = getFactory())
    {
        FactoryInfo info;
        Steinberg::PFactoryInfo fi {};
        factory->getFactoryInfo(&fi);
        info.vendor = text(fi.vendor, sizeof(fi.vendor));
        info.url = text(fi.url, sizeof(fi.url));
        info.email = text(fi.email, sizeof(fi.email));
        info.flags = fi.flags;

        // queryInterface leaves factory2 null when the newer interface is missing. Each class then
        // falls back to PClassInfo, which has no sub-categories, vendor, versions or flags, so
        // those fields stay empty.
        Steinberg::IPluginFactory2* factory2 = nullptr;
        factory->queryInterface(Steinberg::IPluginFactory2_iid, reinterpret_cast<void**>(&factory2));
        for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
        {
            FactoryClass c;
            Steinberg::PClassInfo2 ci {};
            if (factory2 != nullptr && factory2->getClassInfo2(i, &ci) == Steinberg::kResultOk)
            {
                c.name = text(ci.name, sizeof(ci.name));
                c.category = text(ci.category, sizeof(ci.category));
                c.subCategories = text(ci.subCategories, sizeof(ci.subCategories));
                c.vendor = text(ci.vendor, sizeof(ci.vendor));
                c.version = text(ci.version, sizeof(ci.version));
                c.sdkVersion = text(ci.sdkVersion, sizeof(ci.sdkVersion));
                c.classFlags = ci.classFlags;
                c.cardinality = ci.cardinality;
                std::copy(std::begin(ci.cid), std::end(ci.cid), c.cid.begin());
            }
            else
            {
                Steinberg::PClassInfo plain {};
                factory->getClassInfo(i, &plain);
                c.name = text(plain.name, sizeof(plain.name));
                c.category = text(plain.category, sizeof(plain.category));
                c.cardinality = plain.cardinality;
                std::copy(std::begin(plain.cid), std::end(plain.cid), c.cid.begin());
            }
            info.classes.push_back(c);
        }
        // Releases the references that getFactory and queryInterface handed out, before the
        // library is closed.
        if (factory2 != nullptr)
            factory2->release();
        factory->release();
        result = info;
    }
    else
        error = "GetPluginFactory returned nothing";

    // ModuleExit pairs with the successful ModuleEntry and runs before unloading, whether or not a
    // factory came back.
    exit();
    dlclose(handle);
    return result;
}

std::unique_ptr<HostSession> HostSession::open(const Options& options, juce::String& error)
{
    if (! options.bundle.isDirectory())
    {
        error = "no VST3 bundle at " + options.bundle.getFullPathName();
        return nullptr;
    }
    const auto found = scan(options.bundle);
    if (found.size() != 1)
    {
        error = "expected one plug-in in " + options.bundle.getFullPathName() + ", found "
                + juce::String(found.size());
        return nullptr;
    }

    std::unique_ptr<HostSession> session(new HostSession());
    session->settings = options;
    // An empty list becomes {512}, so the max_element below and renderSamples' cycling always have
    // an element.
    if (session->settings.blockSizes.empty())
        session->settings.blockSizes = { 512 };
    session->pluginDescription = *found[0];

    juce::VST3PluginFormat format;
    // The plug-in is created and prepared for the largest size, because render may hand it any
    // size in the list.
    const int maxBlock = *std::max_element(session->settings.blockSizes.begin(), session->settings.blockSizes.end());
    session->instance = format.createInstanceFromDescription(session->pluginDescription, options.sampleRate,
                                                             maxBlock, error);
    if (session->instance == nullptr)
    {
        // Creation can fail without setting error, so a general message is supplied.
        if (error.isEmpty())
            error = "the plug-in could not be created";
        return nullptr;
    }

    auto& p = *session->instance;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channelSet(options.inputChannels));
    layout.outputBuses.add(channelSet(options.outputChannels));
    // Exactly one input and one output bus are requested. On any failure from here on, the
    // returned null destroys the session, and its destructor releases the instance.
    if (! p.setBusesLayout(layout))
    {
        error = "the plug-in refuses the layout " + juce::String(options.inputChannels) + " in, "
                + juce::String(options.outputChannels) + " out";
        return nullptr;
    }
    // Checked before the precision is set, so double precision is never requested from a plug-in
    // that lacks it.
    if (options.doublePrecision && ! p.supportsDoublePrecisionProcessing())
    {
        error = "the plug-in does not process 64-bit samples";
        return nullptr;
    }
    p.setProcessingPrecision(options.doublePrecision ? juce::AudioProcessor::doublePrecision
                                                     : juce::AudioProcessor::singlePrecision);
    // offline also turns off the pacing in renderSamples.
    p.setNonRealtime(options.offline);
    p.prepareToPlay(options.sampleRate, maxBlock);
    return session;
}

HostSession::~HostSession()
{
    // Only an instance that was created is released.
    if (instance != nullptr)
        instance->releaseResources();
}

juce::AudioProcessorParameter* HostSession::find(const juce::String& key) const
{
    // A key matches by its id text as given, by its masked VST3 number, by its unmasked hash as
    // unsigned text, or by the parameter's name. The first parameter in list order wins, so with a
    // shared name the first one is found.
    const auto number = vst3ParameterNumber(key);
    const auto unmasked = static_cast<std::uint32_t>(key.hashCode());
    for (auto* parameter : instance->getParameters())
    {
        const auto id = parameterId(*parameter); // the VST3 number as text
        if (id == key || id == juce::String(number) || id == juce::String(unmasked)
            || parameter->getName(1024) == key)
            return parameter;
    }
    return nullptr;
}

bool HostSession::setPlain(const juce::String& key, const juce::String& value, juce::String& error)
{
    auto* parameter = find(key);
    if (parameter == nullptr)
    {
        error = "no parameter " + key;
        return false;
    }
    // The parameter parses the plain text into a normalised value, and that value is set with a
    // host notification.
    parameter->setValueNotifyingHost(parameter->getValueForText(value));
    return true;
}

bool HostSession::setNormalised(const juce::String& key, float value, juce::String& error)
{
    auto* parameter = find(key);
    if (parameter == nullptr)
    {
        error = "no parameter " + key;
        return false;
    }
    // The value is passed on as given, with no clamping to 0..1 here.
    parameter->setValueNotifyingHost(value);
    return true;
}

juce::MemoryBlock HostSession::getState()
{
    juce::MemoryBlock state;
    instance->getStateInformation(state);
    return state;
}

void HostSession::setState(const juce::MemoryBlock& state)
{
    // The size is narrowed to int for the plug-in call.
    instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

void HostSession::resetPlugin() { instance->reset(); }

template <typename Sample>
juce::AudioBuffer<Sample> HostSession::renderSamples(const juce::AudioBuffer<Sample>& input)
{
    auto& p = *instance;
    const int ins = p.getTotalNumInputChannels();
    const int outs = p.getTotalNumOutputChannels();
    const int total = input.getNumSamples();
    const int maxBlock = *std::max_element(settings.blockSizes.begin(), settings.blockSizes.end());

    juce::AudioBuffer<Sample> output(outs, total);
    // processBlock works in place, so one buffer serves both sides: inputs go into its first ins
    // channels, and outputs are read from its first outs.
    juce::AudioBuffer<Sample> block(std::max(ins, outs), maxBlock);
    juce::MidiBuffer midi;

    const auto start = std::chrono::steady_clock::now();
    std::size_t turn = 0;
    for (int position = 0; position < total;)
    {
        // Sizes cycle through the list: {64, 100} over 300 samples gives blocks of 64, 100, 64 and
        // 72, the last cut to what remains.
        const int n = std::min(settings.blockSizes[turn++ % settings.blockSizes.size()], total - position);
        // avoidReallocating keeps the memory and only changes the visible length, so every block
        // reuses the buffer allocated at maxBlock.
        block.setSize(block.getNumChannels(), n, false, false, true);
        block.clear();
        // Channels past the input's count repeat its last channel, so a mono input feeds both
        // sides of a stereo plug-in. An input with no channels leaves the block silent.
        for (int c = 0; c < ins && input.getNumChannels() > 0; ++c)
            block.copyFrom(c, 0, input, std::min(c, input.getNumChannels() - 1), position, n);

        p.processBlock(block, midi);
        // Cleared so that MIDI the plug-in left in the buffer is not fed back into the next block.
        midi.clear();

        for (int c = 0; c < outs; ++c)
            output.copyFrom(c, position, block, c, 0, n);
        position += n;

        if (! settings.offline)
        {
            // Paced as a sound card would call: the block is due once its audio has played.
            const auto due = start + std::chrono::duration<double>(position / settings.sampleRate);
            // The deadline counts from the start, not from the previous block, so lateness does
            // not add up: 48000 samples at 48000 Hz are due one second in. When the deadline has
            // already passed, sleep_until returns at once.
            std::this_thread::sleep_until(due);
        }
    }
    return output;
}

juce::AudioBuffer<float> HostSession::render(const juce::AudioBuffer<float>& input)
{
    if (! settings.doublePrecision)
        return renderSamples(input);

    // The 64-bit path widens the input to double, renders, then narrows the output back to float
    // sample by sample.
    juce::AudioBuffer<double> wide(input.getNumChannels(), input.getNumSamples());
    for (int c = 0; c < input.getNumChannels(); ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            wide.setSample(c, i, input.getSample(c, i));
    const auto out = renderSamples(wide);
    juce::AudioBuffer<float> narrow(out.getNumChannels(), out.getNumSamples());
    for (int c = 0; c < out.getNumChannels(); ++c)
        for (int i = 0; i < out.getNumSamples(); ++i)
            narrow.setSample(c, i, static_cast<float>(out.getSample(c, i)));
    return narrow;
}

juce::String HostSession::describe() const
{
    const auto& d = pluginDescription;
    juce::String s;
    s << "name: " << d.name << "\n"
      << "vendor: " << d.manufacturerName << "\n"
      << "category: " << d.category << "\n"
      << "version: " << d.version << "\n"
      << "format: " << d.pluginFormatName << "\n";

    juce::String error;
    // Loads the module a second time, apart from the JUCE instance; a failure only adds an error
    // line.
    if (const auto factory = readFactory(settings.bundle, error))
    {
        s << "factory: vendor \"" << factory->vendor << "\", url \"" << factory->url << "\", e-mail \""
          << factory->email << "\", flags " << factory->flags << "\n";
        for (const auto& c : factory->classes)
            s << "class: \"" << c.name << "\" category \"" << c.category << "\" sub-categories \""
              << c.subCategories << "\" version \"" << c.version << "\" sdk \"" << c.sdkVersion
              << "\" flags " << static_cast<int>(c.classFlags) << " cid " << hex(c.cid) << "\n";
    }
    else
        s << "factory: " << error << "\n";

    const auto& p = *instance;
    // Lists input buses, then output buses, with each bus's current layout.
    for (const bool isInput : { true, false })
        for (int i = 0; i < p.getBusCount(isInput); ++i)
            if (const auto* bus = p.getBus(isInput, i))
                s << (isInput ? "input bus: \"" : "output bus: \"") << bus->getName() << "\" "
                  << bus->getCurrentLayout().getDescription() << "\n";

    // Program count and names are read through a non-const reference.
    auto& mutableP = *instance;
    s << "midi: accepts " << (p.acceptsMidi() ? "yes" : "no") << ", produces " << (p.producesMidi() ? "yes" : "no")
      << "\n"
      << "64-bit processing: " << (p.supportsDoublePrecisionProcessing() ? "yes" : "no") << "\n"
      << "programs: " << mutableP.getNumPrograms() << "\n";
    for (int i = 0; i < mutableP.getNumPrograms(); ++i)
        s << "  program " << i << ": \"" << mutableP.getProgramName(i) << "\"\n";
    s << "latency: " << p.getLatencySamples() << " samples\n"
      << "tail: " << p.getTailLengthSeconds() << " s\n";

    const auto* bypass = mutableP.getBypassParameter();
    const auto& parameters = p.getParameters();
    s << "parameters: " << parameters.size() << "\n";
    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto* q = parameters[i];
        // The range shows the parameter's text at normalised 0 and at 1.
        s << "  [" << i << "] id " << parameterId(*q) << " \"" << q->getName(1024) << "\" range \""
          << q->getText(0.0f, 1024) << "\" .. \"" << q->getText(1.0f, 1024) << "\" default \""
          << q->getText(q->getDefaultValue(), 1024) << "\" (normalised " << q->getDefaultValue() << ") value \""
          << q->getText(q->getValue(), 1024) << "\""
          << " unit \"" << q->getLabel() << "\" automatable " << (q->isAutomatable() ? "yes" : "no")
          << (q == bypass ? " bypass" : "");
        // Discrete parameters with 2 to 16 steps list every value; with 3 steps, the texts at 0,
        // 0.5 and 1.
        if (q->isDiscrete() && q->getNumSteps() > 1 && q->getNumSteps() <= 16)
        {
            s << " values";
            for (int k = 0; k < q->getNumSteps(); ++k)
                s << (k == 0 ? " \"" : " | \"")
                  << q->getText(static_cast<float>(k) / static_cast<float>(q->getNumSteps() - 1), 1024) << "\"";
        }
        s << "\n";
    }
    return s;
}

} // namespace cvl::host
