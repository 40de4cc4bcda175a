#include "plugin/ImpulseFile.h"

#include "plugin/ChunkCheck.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace cvl::plugin
{
namespace
{

constexpr juce::int64 maxFileBytes = 268435456;     // 256 MiB
// 2^23 samples over all channels: at 24 bits even noise that FLAC cannot shrink makes about
// 24 MiB, within the 32 MiB of copy that a saved state reads back.
constexpr std::size_t maxEmbeddedSamples = 8388608;
constexpr int embeddedBitsPerSample = 24;
constexpr std::size_t hashHeaderBytes = 20;         // rate (8), channels (4), frames (8)

/** Lets the calling thread's reads download a cloud placeholder while it lives, then puts
    back the thread's previous policy (also when an exception leaves). When the platform
    cannot tell the policy, it changes nothing. */
class ScopedDownloadsAllowed
{
public:
    explicit ScopedDownloadsAllowed(const PlatformFiles& platformToUse) noexcept
        : platform(platformToUse), previousPolicy(platformToUse.materialisePolicy())
    {
        if (previousPolicy >= 0)
            platform.setMaterialisePolicy(PlatformFiles::materialiseOn);
    }

    ~ScopedDownloadsAllowed()
    {
        if (previousPolicy >= 0)
            platform.setMaterialisePolicy(previousPolicy);
    }

    ScopedDownloadsAllowed(const ScopedDownloadsAllowed&) = delete;
    ScopedDownloadsAllowed& operator=(const ScopedDownloadsAllowed&) = delete;

private:
    const PlatformFiles& platform;
    const int previousPolicy;
};

ImpulseFileResult failure(ImpulseFileError error, dsp::ImpulseError detail = dsp::ImpulseError::none)
{
    ImpulseFileResult result;
    result.error = error;
    result.detail = detail;
    return result;
}

ImpulseFileResult rejected(dsp::ImpulseError detail)
{
    return failure(ImpulseFileError::invalidAudio, detail);
}

/** Whether the readers can step through this reader's frames. The AIFF reader steps through
    its data in frames of (channels x bits) / 8 bytes and divides by that size: a header with no
    whole byte per frame, or with a bit depth the readers cannot convert, would stop it dead or
    spin it forever. */
bool readableFrames(const juce::AudioFormatReader& reader) noexcept
{
    const auto bitsPerSample = reader.bitsPerSample;
    return bitsPerSample >= 1 && bitsPerSample <= 32 && reader.numChannels * bitsPerSample >= 8;
}

/** Reads everything `reader` holds, multiplies it by `gain`, validates and hashes it.
    The shape is checked before anything is read, so a header that promises hours of audio
    or dozens of channels costs no allocation. */
ImpulseFileResult readAll(juce::AudioFormatReader& reader, double gain)
{
    const unsigned int channelCount = reader.numChannels;
    const juce::int64 frames = reader.lengthInSamples;
    const double sampleRate = reader.sampleRate;

    if (channelCount == 0)
        return rejected(dsp::ImpulseError::noChannels);
    if (frames <= 0)
        return rejected(dsp::ImpulseError::emptyChannel);
    if (channelCount == 4)
        return rejected(dsp::ImpulseError::trueStereo);
    if (channelCount > 2)
        return rejected(dsp::ImpulseError::tooManyChannels);
    if (! (sampleRate >= 8000.0 && sampleRate <= 384000.0)) // also refuses NaN
        return rejected(dsp::ImpulseError::badSampleRate);
    if (frames > std::llround(20.0 * sampleRate))
        return rejected(dsp::ImpulseError::tooLong);

    if (! readableFrames(reader))
        return failure(ImpulseFileError::unsupportedFormat);

    // At most 20 s at 384 kHz, so the frame count fits the framework's int.
    const auto frameCount = static_cast<int>(frames);
    dsp::ImpulseAudio audio;
    audio.sampleRate = sampleRate;
    audio.channels.assign(channelCount, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));

    // Read straight into the result's channels.
    std::array<float*, 2> destinations {};
    for (unsigned int c = 0; c < channelCount; ++c)
        destinations[c] = audio.channels[c].data();
    juce::AudioBuffer<float> buffer(destinations.data(), static_cast<int>(channelCount), frameCount);
    if (! reader.read(&buffer, 0, frameCount, 0, true, true))
        return failure(ImpulseFileError::unreadable);

    if (gain != 1.0) // NaN too, so that it poisons the samples and validation refuses them
        for (auto& channel : audio.channels)
            for (auto& sample : channel)
                sample = static_cast<float>(static_cast<double>(sample) * gain);

    if (const auto detail = dsp::validateImpulse(audio); detail != dsp::ImpulseError::none)
        return rejected(detail);

    ImpulseFileResult result;
    result.sha256 = impulseHash(audio);
    result.audio = std::move(audio);
    return result;
}

/** Passes a stream through and remembers the position it was last set to. The readers set the
    position of the frame they read next, so after a read of frame 0 it is where the audio starts. */
class PositionRecorder final : public juce::InputStream
{
public:
    explicit PositionRecorder(std::unique_ptr<juce::InputStream> sourceStream) : source(std::move(sourceStream)) {}

    void forget() noexcept { lastSet = -1; }
    juce::int64 lastSetPosition() const noexcept { return lastSet; }

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return source->isExhausted(); }
    int read(void* destination, int maxBytes) override { return source->read(destination, maxBytes); }
    juce::int64 getPosition() override { return source->getPosition(); }
    bool setPosition(juce::int64 position) override
    {
        lastSet = position;
        return source->setPosition(position);
    }

private:
    std::unique_ptr<juce::InputStream> source;
    juce::int64 lastSet = -1;
};

/** The whole frames that the file behind `stream` holds from where `reader` finds its first
    frame, or -1 when that cannot be told. The readers take the length from the header and pad
    with zeros where the file ends sooner (an interrupted copy), and take a streamed WAV's size
    of 0xFFFFFFFF as hours of audio; what the file holds is the truth. Asked only of readers
    in a shape that readAll reads (their frames fit the readers' own buffer). */
juce::int64 framesHeld(juce::AudioFormatReader& reader, PositionRecorder& stream)
{
    const auto channelCount = reader.numChannels;
    if (reader.lengthInSamples <= 0 || channelCount < 1 || channelCount > 2 || ! readableFrames(reader))
        return -1;

    std::array<int, 2> frame {};
    std::array<int*, 2> destinations { frame.data(), frame.data() + 1 };
    stream.forget();
    reader.read(destinations.data(), 2, 0, 1, false);
    const auto audioStart = stream.lastSetPosition();
    if (audioStart < 0)
        return -1;

    // The readers' own frame size for these shapes: whole bytes of all channels.
    const auto bytesPerFrame = static_cast<juce::int64>(channelCount * reader.bitsPerSample / 8);
    return std::max(juce::int64 { 0 }, stream.getTotalLength() - audioStart) / bytesPerFrame;
}

/** Steps of a file decode after the file is known to exist; the caller checks for a cloud
    placeholder when this fails. */
ImpulseFileResult readFile(const juce::File& file)
{
    if (file.getSize() > maxFileBytes)
        return failure(ImpulseFileError::tooLarge);

    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (! stream->getStatus().wasOk())
        return failure(ImpulseFileError::unreadable);

    std::vector<juce::int64> xmlTags;
    {
        juce::BufferedInputStream buffered(*stream, 4096);
        switch (inspectChunks(buffered, xmlTags))
        {
            case ChunkVerdict::sound: break;
            case ChunkVerdict::damagedMetadata: return failure(ImpulseFileError::unreadable);
            case ChunkVerdict::tooManyChannels: return rejected(dsp::ImpulseError::tooManyChannels);
        }
    }
    if (! stream->setPosition(0))
        return failure(ImpulseFileError::unreadable);

    juce::AudioFormatManager formats;
    formats.registerFormat(new juce::WavAudioFormat(), true);
    formats.registerFormat(new juce::AiffAudioFormat(), false);

    // The manager takes the stream: it deletes it when no format accepts it, and otherwise
    // the reader owns it. The reader is not given the file's XML tags (see WithoutXmlTags).
    auto recorder = std::make_unique<PositionRecorder>(
        std::make_unique<WithoutXmlTags>(std::move(stream), std::move(xmlTags)));
    auto& positions = *recorder;
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(std::move(recorder)));
    if (reader == nullptr)
        return failure(ImpulseFileError::unsupportedFormat);

    // The audio is the frames the file holds, however many its header claims; the length
    // limits apply to those.
    if (const auto held = framesHeld(*reader, positions); held >= 0 && held < reader->lengthInSamples)
        reader->lengthInSamples = held;

    return readAll(*reader, 1.0);
}

template <typename Word>
char* putLittleEndian(char* out, Word word) noexcept
{
    word = juce::ByteOrder::swapIfBigEndian(word);
    std::memcpy(out, &word, sizeof(word));
    return out + sizeof(word);
}

template <typename Word, typename Value>
Word bitsOf(Value value) noexcept
{
    static_assert(sizeof(Word) == sizeof(Value));
    Word word;
    std::memcpy(&word, &value, sizeof(word));
    return word;
}

} // namespace

ImpulseFileResult decodeImpulseFile(const juce::File& file)
{
    return decodeImpulseFile(file, systemFiles());
}

ImpulseFileResult decodeImpulseFile(const juce::File& file, const PlatformFiles& platform)
{
    const ScopedDownloadsAllowed downloads(platform);

    if (! file.existsAsFile())
        return failure(ImpulseFileError::missing);

    auto result = readFile(file);
    if (result.error == ImpulseFileError::none)
        return result;

    // The read may have failed only because the data is still in the cloud store; say so
    // rather than blame the file.
    if (platform.isDatalessPlaceholder(file))
        return failure(ImpulseFileError::notDownloaded);

    return result;
}

juce::String impulseHash(const dsp::ImpulseAudio& audio)
{
    std::size_t samples = 0;
    for (const auto& channel : audio.channels)
        samples += channel.size();

    const auto frames = audio.channels.empty() ? std::int64_t { 0 }
                                               : static_cast<std::int64_t>(audio.channels.front().size());

    juce::MemoryBlock bytes(hashHeaderBytes + 4 * samples, false);
    auto* out = static_cast<char*>(bytes.getData());
    out = putLittleEndian(out, bitsOf<std::uint64_t>(audio.sampleRate));
    out = putLittleEndian(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(audio.channels.size())));
    out = putLittleEndian(out, static_cast<std::uint64_t>(frames));
    for (const auto& channel : audio.channels)
    {
       #if JUCE_LITTLE_ENDIAN
        // The floats already lie in memory as the hash wants them.
        if (! channel.empty())
            std::memcpy(out, channel.data(), 4 * channel.size());
        out += 4 * channel.size();
       #else
        for (const float sample : channel)
            out = putLittleEndian(out, bitsOf<std::uint32_t>(sample));
       #endif
    }

    return juce::SHA256(bytes).toHexString();
}

std::optional<EmbeddedImpulse> encodeEmbedded(const dsp::ImpulseAudio& audio)
{
    if (dsp::validateImpulse(audio) != dsp::ImpulseError::none)
        return std::nullopt;

    // Valid audio has one or two channels of equal, non-zero length.
    const std::size_t channelCount = audio.channels.size();
    const std::size_t frames = audio.channels.front().size();
    if (frames * channelCount > maxEmbeddedSamples)
        return std::nullopt;

    double peak = 0.0;
    for (const auto& channel : audio.channels)
        for (const float sample : channel)
            peak = std::max(peak, std::abs(static_cast<double>(sample)));

    // FLAC holds fixed-point samples in [-1, 1]: louder responses are written at a peak of 1
    // and the factor is kept beside the copy.
    EmbeddedImpulse copy;
    copy.scale = std::max(peak, 1.0);

    std::vector<std::vector<float>> scaled;
    std::array<const float*, 2> sources {};
    if (copy.scale == 1.0)
    {
        for (std::size_t c = 0; c < channelCount; ++c)
            sources[c] = audio.channels[c].data();
    }
    else
    {
        scaled = audio.channels;
        for (auto& channel : scaled)
            for (auto& sample : channel)
                sample = static_cast<float>(static_cast<double>(sample) / copy.scale);
        for (std::size_t c = 0; c < channelCount; ++c)
            sources[c] = scaled[c].data();
    }

    {
        auto stream = std::make_unique<juce::MemoryOutputStream>(copy.flac, false);
        juce::FlacAudioFormat flac;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(stream.get(), audio.sampleRate, static_cast<unsigned int>(channelCount),
                                 embeddedBitsPerSample, {}, 0));
        if (writer == nullptr)
            return std::nullopt; // the stream is still ours and goes with `stream`
        stream.release();        // the writer deletes it

        if (! writer->writeFromFloatArrays(sources.data(), static_cast<int>(channelCount), static_cast<int>(frames)))
            return std::nullopt;
    } // deleting the writer completes the stream, so only now is the copy whole

    return copy;
}

ImpulseFileResult decodeEmbedded(const EmbeddedImpulse& copy)
{
    if (! (std::isfinite(copy.scale) && copy.scale >= 1.0))
        return failure(ImpulseFileError::unreadable);

    juce::FlacAudioFormat flac;
    const std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(copy.flac, false), true));
    if (reader == nullptr)
        return failure(ImpulseFileError::unsupportedFormat);

    return readAll(*reader, copy.scale);
}

juce::String describe(ImpulseFileError error, dsp::ImpulseError detail)
{
    switch (error)
    {
        case ImpulseFileError::none: return {};
        case ImpulseFileError::missing: return "File missing";
        case ImpulseFileError::unreadable: return "The file could not be read";
        case ImpulseFileError::unsupportedFormat: return "Unsupported format: load a WAV or AIFF file";
        case ImpulseFileError::tooLarge: return "The file is larger than 256 MB";
        case ImpulseFileError::notDownloaded: return "The file is in iCloud, not on this Mac: download it in Finder";
        case ImpulseFileError::invalidAudio: break;
    }

    // invalidAudio, and any larger value, is told by its detail.
    switch (detail)
    {
        case dsp::ImpulseError::none:
        case dsp::ImpulseError::noChannels:
        case dsp::ImpulseError::emptyChannel: return "The file contains no audio";
        case dsp::ImpulseError::lengthMismatch: return "The file's channels have different lengths";
        case dsp::ImpulseError::tooManyChannels: return "Only mono and stereo IRs are supported";
        case dsp::ImpulseError::trueStereo: return "True-stereo IRs are not supported yet";
        case dsp::ImpulseError::badSampleRate: return "The sample rate must be 8 to 384 kHz";
        case dsp::ImpulseError::tooLong: return "The IR is longer than 20 s";
        case dsp::ImpulseError::invalidSample: return "The file contains invalid samples";
        case dsp::ImpulseError::silent: return "The IR is silent";
    }
    return "The file could not be read";
}

} // namespace cvl::plugin
