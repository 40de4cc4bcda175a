// Impulse files written by an independent encoder (sox) decode to the samples they hold; every
// failure has its own outcome and text; the hash, the session copy and the platform's cloud
// placeholder handling keep their contracts.

#include "plugin/ChunkCheck.h"
#include "plugin/ImpulseFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using cvl::dsp::ImpulseAudio;
using cvl::dsp::ImpulseError;
using cvl::plugin::decodeEmbedded;
using cvl::plugin::decodeImpulseFile;
using cvl::plugin::describe;
using cvl::plugin::EmbeddedImpulse;
using cvl::plugin::encodeEmbedded;
using cvl::plugin::ImpulseFileError;
using cvl::plugin::ImpulseFileResult;
using cvl::plugin::impulseHash;
using cvl::plugin::PlatformFiles;

using Channels = std::vector<std::vector<float>>;

constexpr std::int64_t mib256 = 268435456;

/** Runs a program with a fixed argument list; true when it ran and exited with 0. */
bool run(const juce::StringArray& arguments, juce::String* output = nullptr)
{
    juce::ChildProcess process;
    if (! process.start(arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    const auto text = process.readAllProcessOutput();
    if (output != nullptr)
        *output = text;
    return process.waitForProcessToFinish(60000) && process.getExitCode() == 0;
}

bool soxAvailable()
{
    static const bool available = run({ "sox", "--version" });
    return available;
}

/** A decaying tone per channel, different in each channel so that a swap shows. Kept below
    0.9 so that no encoder clips it. */
Channels knownSignal(int channelCount, double sampleRate, int frames)
{
    Channels channels(static_cast<std::size_t>(channelCount), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channelCount; ++c)
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / sampleRate;
            const double tone = std::sin(2.0 * juce::MathConstants<double>::pi * (440.0 + 330.0 * c) * t + 0.7 * c);
            channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                static_cast<float>((c == 0 ? 0.85 : -0.6) * tone * std::exp(-t / 0.02));
        }
    return channels;
}

ImpulseAudio audioOf(double sampleRate, Channels channels)
{
    ImpulseAudio audio;
    audio.sampleRate = sampleRate;
    audio.channels = std::move(channels);
    return audio;
}

double maxDifference(const Channels& a, const Channels& b)
{
    double largest = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::size_t i = 0; i < a[c].size(); ++i)
            largest = std::max(largest, std::abs(static_cast<double>(a[c][i]) - static_cast<double>(b[c][i])));
    return largest;
}

void expectNoAudio(const ImpulseFileResult& result)
{
    EXPECT_EQ(result.audio.sampleRate, 0.0);
    EXPECT_TRUE(result.audio.channels.empty());
    EXPECT_TRUE(result.sha256.isEmpty());
}

class ImpulseFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = juce::File::getSpecialLocation(juce::File::tempDirectory)
                  .getNonexistentChildFile("cvl-impulse-file", "", false);
        ASSERT_TRUE(dir.createDirectory());
    }

    void TearDown() override { dir.deleteRecursively(); }

    void requireSox()
    {
        if (! soxAvailable())
            GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
    }

    /** Writes `channels` as raw little-endian floats and lets sox convert them into `name`
        with the output options `format`. */
    juce::File encode(const Channels& channels, double sampleRate, const juce::StringArray& format,
                      const juce::String& name)
    {
        const auto raw = dir.getChildFile(name + ".raw");
        juce::MemoryOutputStream interleaved;
        for (std::size_t i = 0; i < channels.front().size(); ++i)
            for (const auto& channel : channels)
                interleaved.writeFloat(channel[i]); // little-endian
        EXPECT_TRUE(raw.replaceWithData(interleaved.getData(), interleaved.getDataSize()));

        const auto out = dir.getChildFile(name);
        juce::StringArray arguments { "sox", "-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-L",
                                      "-r", juce::String(sampleRate, 0), "-c", juce::String(channels.size()),
                                      raw.getFullPathName() };
        arguments.addArray(format);
        arguments.add(out.getFullPathName());
        juce::String log;
        EXPECT_TRUE(run(arguments, &log)) << log;
        return out;
    }

    /** Lets sox synthesise `frames` stereo frames of two tones with the output options
        `format`, into a file or, when `name` is empty, into a pipe, as a tool in a chain or a
        streaming recorder writes: it cannot go back to fill in the sizes and leaves
        placeholders there. Returns the bytes written. */
    juce::MemoryBlock synthesiseTones(const juce::StringArray& format, std::int64_t frames, const juce::String& name)
    {
        const auto out = dir.getChildFile(name);
        juce::StringArray arguments { "sox", "-D", "-n", "-r", "48000", "-c", "2" };
        arguments.addArray(format);
        arguments.add(name.isEmpty() ? "-" : out.getFullPathName());
        arguments.addArray({ "synth", juce::String(frames) + "s", "sine", "440", "sine", "660", "gain", "-3" });
        juce::ChildProcess process;
        juce::MemoryBlock bytes;
        if (! process.start(arguments, juce::ChildProcess::wantStdOut))
        {
            ADD_FAILURE() << "sox did not start";
            return bytes;
        }
        char buffer[65536];
        for (int n; (n = process.readProcessOutput(buffer, sizeof(buffer))) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        EXPECT_TRUE(process.waitForProcessToFinish(60000) && process.getExitCode() == 0);
        if (name.isNotEmpty())
        {
            EXPECT_TRUE(out.loadFileAsData(bytes));
        }
        return bytes;
    }

    /** Lets sox synthesise a tone (or silence) of `frames` frames. */
    juce::File synthesise(const juce::String& name, double sampleRate, int channelCount, std::int64_t frames,
                          bool silent = false)
    {
        const auto out = dir.getChildFile(name);
        juce::StringArray arguments { "sox", "-D", "-n", "-r", juce::String(sampleRate, 0),
                                      "-c", juce::String(channelCount), "-b", "16", out.getFullPathName() };
        if (silent)
            arguments.addArray({ "trim", "0", juce::String(frames) + "s" });
        else
            arguments.addArray({ "synth", juce::String(frames) + "s", "sine", "440" });
        juce::String log;
        EXPECT_TRUE(run(arguments, &log)) << log;
        return out;
    }

    juce::File dir;
};

// ---------------------------------------------------------------------------------------
// Decoding files that another program wrote.

struct EncodingCase
{
    const char* name;
    juce::StringArray soxFormat; ///< sox's output options
    int channels;
    double sampleRate;
    const char* container;       ///< the four bytes at offset 8: WAVE, AIFF or AIFC
    int wavFormatTag;            ///< WAV only: 1 PCM, 3 float, 0xfffe extensible
    double tolerance;            ///< largest rounding error of the stored format
    ImpulseFileError expected;
};

TEST_F(ImpulseFileTest, filesFromAnotherEncoderDecodeToTheSamplesTheyHold)
{
    requireSox();
    // Rounding to the stored format costs at most half a step (a little more for the
    // framework's scale of 1 / (2^31 - 1)); at 32 bits the float's own rounding dominates.
    const double bits8 = 1.01 / 256.0, bits16 = 1.01 / 65536.0, bits24 = 1.01 / 16777216.0;
    const double bits32 = 1.0 / 16777216.0;
    const std::vector<EncodingCase> cases {
        { "pcm16.wav", { "-t", "wav", "-e", "signed-integer", "-b", "16" }, 1, 44100, "WAVE", 1, bits16, ImpulseFileError::none },
        { "pcm16-stereo.wav", { "-t", "wav", "-e", "signed-integer", "-b", "16" }, 2, 96000, "WAVE", 1, bits16, ImpulseFileError::none },
        { "pcm24-plain.wav", { "-t", "wavpcm", "-e", "signed-integer", "-b", "24" }, 2, 48000, "WAVE", 1, bits24, ImpulseFileError::none },
        { "pcm24-extensible.wav", { "-t", "wav", "-e", "signed-integer", "-b", "24" }, 2, 96000, "WAVE", 0xfffe, bits24, ImpulseFileError::none },
        { "pcm32.wav", { "-t", "wav", "-e", "signed-integer", "-b", "32" }, 1, 48000, "WAVE", 0xfffe, bits32, ImpulseFileError::none },
        { "float32.wav", { "-t", "wavpcm", "-e", "floating-point", "-b", "32" }, 2, 44100, "WAVE", 3, bits32, ImpulseFileError::none },
        { "float32-extensible.wav", { "-t", "wav", "-e", "floating-point", "-b", "32" }, 2, 48000, "WAVE", 3, bits32, ImpulseFileError::none },
        { "unsigned8.wav", { "-t", "wav", "-e", "unsigned-integer", "-b", "8" }, 1, 48000, "WAVE", 1, bits8, ImpulseFileError::none },
        { "pcm16.aiff", { "-t", "aiff", "-e", "signed-integer", "-b", "16" }, 2, 44100, "AIFF", 0, bits16, ImpulseFileError::none },
        { "pcm24.aiff", { "-t", "aiff", "-e", "signed-integer", "-b", "24" }, 1, 96000, "AIFF", 0, bits24, ImpulseFileError::none },
        { "pcm16.aifc", { "-t", "aifc", "-e", "signed-integer", "-b", "16" }, 2, 48000, "AIFC", 0, bits16, ImpulseFileError::none },
        { "float32.aifc", { "-t", "aifc", "-e", "floating-point", "-b", "32" }, 1, 44100, "AIFC", 0, bits32, ImpulseFileError::none },
        // The framework's WAV reader stops at 32 bits per sample; no other reader takes it.
        { "float64.wav", { "-t", "wav", "-e", "floating-point", "-b", "64" }, 1, 48000, "WAVE", 3, 0.0, ImpulseFileError::unsupportedFormat },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto source = knownSignal(c.channels, c.sampleRate, 3000);
        const auto file = encode(source, c.sampleRate, c.soxFormat, c.name);

        // The fixture really is the variant this case claims.
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        ASSERT_GT(bytes.getSize(), 44u);
        EXPECT_EQ(juce::String(static_cast<const char*>(bytes.getData()) + 8, 4), c.container);
        if (c.wavFormatTag != 0)
        {
            EXPECT_EQ(juce::ByteOrder::littleEndianShort(static_cast<const char*>(bytes.getData()) + 20), c.wavFormatTag);
        }

        const auto result = decodeImpulseFile(file);
        ASSERT_EQ(result.error, c.expected);
        if (c.expected != ImpulseFileError::none)
        {
            EXPECT_EQ(describe(result.error, result.detail), "Unsupported format: load a WAV or AIFF file");
            expectNoAudio(result);
            continue;
        }

        EXPECT_EQ(result.detail, ImpulseError::none);
        EXPECT_EQ(result.audio.sampleRate, c.sampleRate);
        ASSERT_EQ(result.audio.channels.size(), source.size());
        for (const auto& channel : result.audio.channels)
            ASSERT_EQ(channel.size(), source.front().size());
        EXPECT_LE(maxDifference(result.audio.channels, source), c.tolerance);
        EXPECT_EQ(result.sha256, impulseHash(result.audio));
        EXPECT_EQ(result.sha256.length(), 64);
    }
}

TEST_F(ImpulseFileTest, theSameDecodedAudioInAnotherContainerAndDepthHashesTheSame)
{
    requireSox();
    const auto source = knownSignal(2, 48000.0, 2000);
    const auto wav16 = encode(source, 48000.0, { "-t", "wav", "-e", "signed-integer", "-b", "16" }, "a.wav");

    // 16-bit values widened to 24 bits are the same numbers.
    const auto aiff24 = dir.getChildFile("b.aiff");
    ASSERT_TRUE(run({ "sox", "-D", wav16.getFullPathName(), "-t", "aiff", "-b", "24", aiff24.getFullPathName() }));
    // The same source at 24 bits holds different numbers.
    const auto direct24 = encode(source, 48000.0, { "-t", "aiff", "-e", "signed-integer", "-b", "24" }, "c.aiff");

    const auto a = decodeImpulseFile(wav16);
    const auto b = decodeImpulseFile(aiff24);
    const auto c = decodeImpulseFile(direct24);
    ASSERT_EQ(a.error, ImpulseFileError::none);
    ASSERT_EQ(b.error, ImpulseFileError::none);
    ASSERT_EQ(c.error, ImpulseFileError::none);
    ASSERT_EQ(a.audio.channels, b.audio.channels);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_NE(a.sha256, c.sha256);
}

// ---------------------------------------------------------------------------------------
// Failures.

/** Replaces the float at `sampleIndex` of a 32-bit float WAV's data chunk. */
void patchFloatSample(const juce::File& file, int sampleIndex, float value)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file.loadFileAsData(bytes));
    const auto* begin = static_cast<const char*>(bytes.getData());
    // Walk the RIFF chunks to the data chunk.
    std::size_t offset = 12;
    while (offset + 8 <= bytes.getSize() && std::memcmp(begin + offset, "data", 4) != 0)
    {
        const std::size_t length = juce::ByteOrder::littleEndianInt(begin + offset + 4);
        offset += 8 + length + (length & 1);
    }
    ASSERT_LE(offset + 8 + 4 * static_cast<std::size_t>(sampleIndex + 1), bytes.getSize());
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = juce::ByteOrder::swapIfBigEndian(bits);
    bytes.copyFrom(&bits, static_cast<int>(offset + 8 + 4 * static_cast<std::size_t>(sampleIndex)), 4);
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
}

struct FailureCase
{
    const char* name;
    std::function<juce::File()> make;
    ImpulseFileError error;
    ImpulseError detail;
    const char* text;
};

TEST_F(ImpulseFileTest, everyBadFileHasItsOwnOutcomeAndText)
{
    requireSox();
    const auto floatWav = [this](const char* name, float poison) {
        const auto file = encode(knownSignal(2, 48000.0, 500), 48000.0,
                                 { "-t", "wavpcm", "-e", "floating-point", "-b", "32" }, name);
        patchFloatSample(file, 321, poison);
        return file;
    };
    // A short WAV padded with zeros after its last chunk to `size` bytes, sparse on disk.
    const auto padded = [this](const char* name, std::int64_t size) {
        const auto file = synthesise(name, 48000.0, 1, 100);
        std::filesystem::resize_file(file.getFullPathName().toStdString(), static_cast<std::uintmax_t>(size));
        return file;
    };

    std::vector<FailureCase> cases {
        { "missing path", [this] { return dir.getChildFile("nothing-here.wav"); },
          ImpulseFileError::missing, ImpulseError::none, "File missing" },
        { "folder", [this] { auto d = dir.getChildFile("folder.wav"); d.createDirectory(); return d; },
          ImpulseFileError::missing, ImpulseError::none, "File missing" },
        { "text named .wav", [this] { auto f = dir.getChildFile("notes.wav"); f.replaceWithText("not audio at all\n"); return f; },
          ImpulseFileError::unsupportedFormat, ImpulseError::none, "Unsupported format: load a WAV or AIFF file" },
        { "256 MiB + 1 byte", [&] { return padded("big.wav", mib256 + 1); },
          ImpulseFileError::tooLarge, ImpulseError::none, "The file is larger than 256 MB" },
        { "no frames", [this] { return synthesise("empty.wav", 48000.0, 1, 0, true); },
          ImpulseFileError::invalidAudio, ImpulseError::emptyChannel, "The file contains no audio" },
        { "three channels", [this] { return synthesise("three.wav", 48000.0, 3, 100); },
          ImpulseFileError::invalidAudio, ImpulseError::tooManyChannels, "Only mono and stereo IRs are supported" },
        { "four channels", [this] { return synthesise("four.wav", 48000.0, 4, 100); },
          ImpulseFileError::invalidAudio, ImpulseError::trueStereo, "True-stereo IRs are not supported yet" },
        { "7999 Hz", [this] { return synthesise("slow.wav", 7999.0, 1, 100); },
          ImpulseFileError::invalidAudio, ImpulseError::badSampleRate, "The sample rate must be 8 to 384 kHz" },
        { "960001 frames at 48000 Hz", [this] { return synthesise("long.wav", 48000.0, 1, 960001); },
          ImpulseFileError::invalidAudio, ImpulseError::tooLong, "The IR is longer than 20 s" },
        { "all zeros", [this] { return synthesise("silent.wav", 48000.0, 2, 1000, true); },
          ImpulseFileError::invalidAudio, ImpulseError::silent, "The IR is silent" },
        { "a NaN sample", [&] { return floatWav("nan.wav", std::numeric_limits<float>::quiet_NaN()); },
          ImpulseFileError::invalidAudio, ImpulseError::invalidSample, "The file contains invalid samples" },
        { "an infinite sample", [&] { return floatWav("inf.wav", -std::numeric_limits<float>::infinity()); },
          ImpulseFileError::invalidAudio, ImpulseError::invalidSample, "The file contains invalid samples" },
        // The limits themselves are accepted.
        { "exactly 256 MiB", [&] { return padded("limit.wav", mib256); },
          ImpulseFileError::none, ImpulseError::none, "" },
        { "960000 frames at 48000 Hz", [this] { return synthesise("twenty.wav", 48000.0, 1, 960000); },
          ImpulseFileError::none, ImpulseError::none, "" },
        { "8000 Hz", [this] { return synthesise("eight.wav", 8000.0, 1, 100); },
          ImpulseFileError::none, ImpulseError::none, "" },
    };
    if (::geteuid() != 0) // permissions do not stop root
        cases.push_back({ "no read permission", [this] {
                              auto f = synthesise("locked.wav", 48000.0, 1, 100);
                              std::filesystem::permissions(f.getFullPathName().toStdString(), std::filesystem::perms::none);
                              return f; },
                          ImpulseFileError::unreadable, ImpulseError::none, "The file could not be read" });

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = decodeImpulseFile(c.make());
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_EQ(describe(result.error, result.detail), c.text);
        if (c.error == ImpulseFileError::none)
            EXPECT_EQ(result.sha256, impulseHash(result.audio));
        else
            expectNoAudio(result);
    }
}

// The framework's readers trust their headers: a cue list past the end of the file spins the
// WAV reader forever; a 4 GB chunk length becomes a 4 GB allocation; counts of markers and
// comments are walked as claimed; an extensible WAV names its channels with values that run
// out after 128; an AIFF frame of no whole byte divides by zero or never advances. Such files are refused before the readers act on them; sound metadata still
// decodes, and so does a file whose audio is whole but whose last chunk, one the readers only
// step over, was cut short (by a tagger or an interrupted copy).

/** Bytes of a chunk body, built field by field. */
struct Body
{
    Body& text(const char* chars) { bytes.append(chars, std::strlen(chars)); return *this; }
    Body& u32le(std::uint32_t v) { v = juce::ByteOrder::swapIfBigEndian(v); bytes.append(&v, 4); return *this; }
    Body& u32be(std::uint32_t v) { v = juce::ByteOrder::swapIfLittleEndian(v); bytes.append(&v, 4); return *this; }
    Body& u16be(std::uint16_t v) { v = juce::ByteOrder::swapIfLittleEndian(v); bytes.append(&v, 2); return *this; }
    Body& u16le(std::uint16_t v) { v = juce::ByteOrder::swapIfBigEndian(v); bytes.append(&v, 2); return *this; }
    Body& u64le(std::uint64_t v) { v = juce::ByteOrder::swapIfBigEndian(v); bytes.append(&v, 8); return *this; }
    Body& zeros(std::size_t n) { bytes.append(std::string(n, '\0').data(), n); return *this; }
    juce::MemoryBlock bytes;
};

/** Appends a chunk with a declared length (which may lie) and fixes the container's size. */
void appendChunk(juce::MemoryBlock& file, const char* id, std::uint32_t declaredLength, const Body& body, bool aiff)
{
    Body header;
    header.text(id);
    aiff ? header.u32be(declaredLength) : header.u32le(declaredLength);
    file.append(header.bytes.getData(), header.bytes.getSize());
    file.append(body.bytes.getData(), body.bytes.getSize());
    const auto size = static_cast<std::uint32_t>(file.getSize() - 8);
    const auto stored = aiff ? juce::ByteOrder::swapIfLittleEndian(size) : juce::ByteOrder::swapIfBigEndian(size);
    if (std::memcmp(file.getData(), "RF64", 4) != 0)
        file.copyFrom(&stored, 4, 4);
}

/** The file without its last `count` bytes, as an interrupted copy leaves it. */
juce::MemoryBlock cutShort(const juce::MemoryBlock& file, std::size_t count)
{
    EXPECT_LT(count, file.getSize());
    return juce::MemoryBlock(file.getData(), file.getSize() - count);
}

/** Offset of the header of the first chunk `id` after the container's 12-byte header. */
std::size_t chunkOffset(const juce::MemoryBlock& file, const char* id, bool aiff)
{
    const auto* bytes = static_cast<const char*>(file.getData());
    std::size_t offset = 12;
    while (offset + 8 <= file.getSize() && std::memcmp(bytes + offset, id, 4) != 0)
    {
        const std::size_t length = aiff ? juce::ByteOrder::bigEndianInt(bytes + offset + 4)
                                        : juce::ByteOrder::littleEndianInt(bytes + offset + 4);
        offset += 8 + length + (length & 1);
    }
    EXPECT_LE(offset + 8, file.getSize()) << "no " << id << " chunk";
    return offset;
}

/** Puts a chunk with a declared length (which may lie) in front of the chunk `before`; the
    container's size stays that of the whole file. */
juce::MemoryBlock insertChunk(const juce::MemoryBlock& file, const char* before, const char* id,
                              std::uint32_t declaredLength, const Body& body, bool aiff)
{
    const auto* bytes = static_cast<const char*>(file.getData());
    const auto offset = chunkOffset(file, before, aiff);
    juce::MemoryBlock out(bytes, offset);
    appendChunk(out, id, declaredLength, body, aiff);
    out.append(bytes + offset, file.getSize() - offset);
    const auto size = static_cast<std::uint32_t>(out.getSize() - 8);
    const auto stored = aiff ? juce::ByteOrder::swapIfLittleEndian(size) : juce::ByteOrder::swapIfBigEndian(size);
    out.copyFrom(&stored, 4, 4);
    return out;
}

/** A sox WAV turned into RF64: sizes move into a "ds64" chunk and the 32-bit ones become -1. */
juce::MemoryBlock toRf64(const juce::MemoryBlock& wav)
{
    const auto* bytes = static_cast<const char*>(wav.getData());
    EXPECT_EQ(std::memcmp(bytes + 36, "data", 4), 0);
    const auto dataLength = juce::ByteOrder::littleEndianInt(bytes + 40);
    Body out;
    out.text("RF64").u32le(0xffffffff).text("WAVE");
    // A RIFF size beyond the end, so that the readers walk every chunk that follows.
    out.text("ds64").u32le(28).u64le(0xffffffffff).u64le(dataLength).u64le(0).u32le(0);
    out.bytes.append(bytes + 12, 24); // the fmt chunk
    out.text("data").u32le(0xffffffff);
    out.bytes.append(bytes + 44, wav.getSize() - 44);
    return out.bytes;
}

/** An AIFF of a COMM chunk alone (no sound chunk, so the frame count is the header's). */
juce::MemoryBlock aiffHeaderOnly(std::uint16_t channels, std::uint16_t bits)
{
    Body out;
    out.text("FORM").u32be(4 + 8 + 18).text("AIFF");
    out.text("COMM").u32be(18).u16be(channels).u32be(100).u16be(bits);
    out.u16be(0x400e).u32be(0xbb800000).u32be(0); // 48000 as an 80-bit extended float
    return out.bytes;
}

/** A WAVE_FORMAT_EXTENSIBLE header for 16-bit PCM with `channels` as stored, then 100 bytes. */
juce::MemoryBlock extensibleWav(std::uint16_t channels)
{
    Body out;
    out.text("RIFF").u32le(4 + 8 + 40 + 8 + 100).text("WAVE");
    out.text("fmt ").u32le(40).u16le(0xfffe).u16le(channels).u32le(48000).u32le(96000).u16le(2).u16le(16);
    out.u16le(22).u16le(16).u32le(0); // extension size, valid bits, channel mask
    out.u32le(1).u16le(0).u16le(0x10).u32le(0xaa000080).u32le(0x719b3800); // PCM sub-format
    out.text("data").u32le(100).zeros(100);
    return out.bytes;
}

TEST_F(ImpulseFileTest, headersTheReadersWouldMishandleAreRefused)
{
    requireSox();
    juce::MemoryBlock wav, aiff;
    ASSERT_TRUE(synthesise("base.wav", 48000.0, 1, 100).loadFileAsData(wav));
    ASSERT_EQ(wav.getSize(), 244u); // a plain 44-byte header, then the samples
    ASSERT_TRUE(encode(knownSignal(1, 48000.0, 100), 48000.0, { "-t", "aiff", "-b", "16" }, "base.aiff").loadFileAsData(aiff));

    struct Case
    {
        const char* name;
        std::function<juce::MemoryBlock()> make;
        ImpulseFileError error;
        ImpulseError detail = ImpulseError::none;
        const juce::MemoryBlock* sameAudioAs = nullptr; ///< a file that must decode to the same audio and hash
    };
    // A recorder's tag, zero-padded as such chunks are, and one nesting deeper than any stack.
    static constexpr const char* kIxml = "<?xml version=\"1.0\"?><BWFXML><IXML_VERSION>1.61</IXML_VERSION></BWFXML>";
    std::string nested;
    for (int i = 0; i < 200000; ++i)
        nested += "<a>";
    const auto deepTags = Body().text(nested.c_str()); // appended once: a block grown tag by tag copies quadratically
    // A hundred thousand small tag chunks after the audio (the first one's header is written
    // by appendChunk): each is hidden from the reader without a search through all of them.
    std::string tagChunks;
    for (int i = 0; i < 100000; ++i)
        tagChunks.append("iXML\x02\0\0\0<a", 10);
    Body manyTags;
    manyTags.bytes.append(tagChunks.data() + 8, tagChunks.size() - 8);
    const auto withChunk = [](juce::MemoryBlock file, const char* id, std::uint32_t length, Body body, bool isAiff) {
        appendChunk(file, id, length, body, isAiff);
        return file;
    };
    const Body cueList = Body().text("adtl").text("labl").u32le(8).u32le(1).text("cue").zeros(1)
                             .text("ltxt").u32le(20).u32le(1).u32le(100).text("rgn ").zeros(8);
    const Body twoMarkers = Body().u16be(2).u16be(1).u32be(10).u16be(0x0361).text("b").u16be(2).u32be(20).u16be(0);
    const std::vector<Case> cases {
        { "WAV cue list past the end of the file", [&] { return withChunk(wav, "LIST", 1000, Body().text("adtl"), false); },
          ImpulseFileError::unreadable },
        { "WAV cue entry longer than its list", [&] { return withChunk(wav, "LIST", 16, Body().text("adtl").text("labl").u32le(0xffffffff), false); },
          ImpulseFileError::unreadable },
        { "WAV cue label shorter than its id", [&] { return withChunk(wav, "LIST", 16, Body().text("adtl").text("labl").u32le(0), false); },
          ImpulseFileError::unreadable },
        { "WAV cue region shorter than its fields", [&] { return withChunk(wav, "LIST", 28, Body().text("adtl").text("ltxt").u32le(12).zeros(12), false); },
          ImpulseFileError::unreadable },
        { "WAV sampler chunk of 4 GB", [&] { return withChunk(wav, "smpl", 0xfffffff0, Body().zeros(36), false); },
          ImpulseFileError::unreadable },
        { "RF64 cue list past the end of the file", [&] { return withChunk(toRf64(wav), "LIST", 1000, Body().text("adtl"), false); },
          ImpulseFileError::unreadable },
        { "AIFF comments counted past their chunk", [&] { return withChunk(aiff, "COMT", 10, Body().u16be(65535).zeros(8), true); },
          ImpulseFileError::unreadable },
        { "AIFF markers counted past their chunk", [&] { return withChunk(aiff, "MARK", 10, Body().u16be(65535).zeros(8), true); },
          ImpulseFileError::unreadable },
        { "AIFF instrument chunk of 4 GB", [&] { return withChunk(aiff, "INST", 0xfffffff0, Body().zeros(20), true); },
          ImpulseFileError::unreadable },
        { "AIFF category chunk shorter than its prefix", [&] { return withChunk(aiff, "cate", 2, Body().zeros(2), true); },
          ImpulseFileError::unreadable },
        { "AIFF category chunk ending inside a tag", [&] { return withChunk(aiff, "cate", 5, Body().zeros(4).text("A"), true); },
          ImpulseFileError::unreadable },
        // Cut short, a chunk the readers interpret is still refused, and so is any chunk that
        // ends beyond the file before the audio: the readers would find no audio at all.
        { "WAV broadcast chunk cut short", [&] { return cutShort(withChunk(wav, "bext", 602, Body().zeros(602), false), 300); },
          ImpulseFileError::unreadable },
        // The category parser reads past the bytes it was given when they end inside a tag.
        { "AIFF category chunk cut short inside a tag", [&] { return cutShort(withChunk(aiff, "cate", 100, Body().zeros(4).text("Ab").zeros(94), true), 95); },
          ImpulseFileError::unreadable },
        { "AIFF markers cut short", [&] { return cutShort(withChunk(aiff, "MARK", static_cast<std::uint32_t>(twoMarkers.bytes.getSize()), twoMarkers, true), 6); },
          ImpulseFileError::unreadable },
        { "WAV padding chunk ending beyond the file before the audio", [&] { return insertChunk(wav, "data", "JUNK", 1000, Body().zeros(8), false); },
          ImpulseFileError::unreadable },
        { "AIFF name chunk ending beyond the file before the sound", [&] { return insertChunk(aiff, "SSND", "NAME", 1000, Body().text("ir"), true); },
          ImpulseFileError::unreadable },
        { "extensible WAV with a channel count of -1", [] { return extensibleWav(0xffff); },
          ImpulseFileError::invalidAudio, ImpulseError::tooManyChannels },
        { "extensible WAV with 129 channels", [] { return extensibleWav(129); },
          ImpulseFileError::invalidAudio, ImpulseError::tooManyChannels },
        { "AIFF of 0 bits per sample", [] { return aiffHeaderOnly(1, 0); }, ImpulseFileError::unsupportedFormat },
        { "AIFF of 4 bits per sample", [] { return aiffHeaderOnly(1, 4); }, ImpulseFileError::unsupportedFormat },
        { "AIFF of -8 bits per sample", [] { return aiffHeaderOnly(2, 0xfff8); }, ImpulseFileError::unsupportedFormat },
        { "AIFF of 40 bits per sample", [] { return aiffHeaderOnly(1, 40); }, ImpulseFileError::unsupportedFormat },
        // Sound metadata is no reason to refuse a file.
        { "WAV with a sound cue list", [&] { return withChunk(wav, "LIST", static_cast<std::uint32_t>(cueList.bytes.getSize()), cueList, false); },
          ImpulseFileError::none },
        { "WAV with an info list", [&] { return withChunk(wav, "LIST", 16, Body().text("INFO").text("INAM").u32le(4).text("ir").zeros(2), false); },
          ImpulseFileError::none },
        { "RF64", [&] { return toRf64(wav); }, ImpulseFileError::none },
        { "RF64 with a sound cue list", [&] { return withChunk(toRf64(wav), "LIST", static_cast<std::uint32_t>(cueList.bytes.getSize()), cueList, false); },
          ImpulseFileError::none },
        { "AIFF with a category tag", [&] { return withChunk(aiff, "cate", 54, Body().zeros(4).text("Bass").zeros(46), true); },
          ImpulseFileError::none, ImpulseError::none, &aiff },
        { "AIFF with two markers", [&] { return withChunk(aiff, "MARK", static_cast<std::uint32_t>(twoMarkers.bytes.getSize()), twoMarkers, true); },
          ImpulseFileError::none },
        // After whole audio, a cut-short chunk that the readers only step over changes nothing.
        { "WAV with a JUNK chunk cut short", [&] { return cutShort(withChunk(wav, "JUNK", 64, Body().zeros(64), false), 40); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with a junk chunk cut short", [&] { return cutShort(withChunk(wav, "junk", 64, Body().zeros(64), false), 40); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with an id3 chunk cut short", [&] { return cutShort(withChunk(wav, "id3 ", 128, Body().text("ID3").u16le(3).zeros(123), false), 100); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with an info list cut short", [&] { return cutShort(withChunk(wav, "LIST", 28, Body().text("INFO").text("INAM").u32le(4).text("ir").zeros(2).text("ICMT").u32le(4).text("room"), false), 6); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "RF64 with a JUNK chunk cut short", [&] { return cutShort(withChunk(toRf64(wav), "JUNK", 64, Body().zeros(64), false), 40); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "AIFF with a NAME chunk cut short", [&] { return cutShort(withChunk(aiff, "NAME", 16, Body().text("impulse response"), true), 10); },
          ImpulseFileError::none, ImpulseError::none, &aiff },
        { "AIFF with an ANNO chunk cut short", [&] { return cutShort(withChunk(aiff, "ANNO", 16, Body().text("recorded in hall"), true), 10); },
          ImpulseFileError::none, ImpulseError::none, &aiff },
        { "AIFF with an ID3 chunk cut short", [&] { return cutShort(withChunk(aiff, "ID3 ", 128, Body().text("ID3").u16le(3).zeros(123), true), 100); },
          ImpulseFileError::none, ImpulseError::none, &aiff },
        // XML tags are never parsed: a hostile one neither hangs nor overflows the reader.
        { "WAV with an iXML tag", [&] { return withChunk(wav, "iXML", 96, Body().text(kIxml).zeros(96 - std::strlen(kIxml)), false); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with an iXML tag whose parser never finishes", [&] { return withChunk(wav, "iXML", 24, Body().text("<BWFXML><?x?>t</BWFXML>").zeros(1), false); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with an axml tag nested 200000 deep", [&] { return withChunk(wav, "axml", 600000, deepTags, false); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with 100000 iXML tags", [&] { return withChunk(wav, "iXML", 2, manyTags, false); },
          ImpulseFileError::none, ImpulseError::none, &wav },
        { "WAV with an iXML tag cut short inside a character", [&] { return cutShort(withChunk(wav, "iXML", 16, Body().text("<BWFXML>\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), false), 1); },
          ImpulseFileError::none, ImpulseError::none, &wav },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto bytes = c.make();
        const auto file = dir.getChildFile("crafted");
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
        const auto result = decodeImpulseFile(file);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.detail, c.detail);
        if (c.error == ImpulseFileError::none)
        {
            EXPECT_EQ(result.audio.channels.size(), 1u);
            if (! result.audio.channels.empty())
            {
                EXPECT_EQ(result.audio.channels[0].size(), 100u);
            }
        }
        if (c.sameAudioAs != nullptr)
        {
            const auto original = dir.getChildFile("original");
            ASSERT_TRUE(original.replaceWithData(c.sameAudioAs->getData(), c.sameAudioAs->getSize()));
            const auto expected = decodeImpulseFile(original);
            ASSERT_EQ(expected.error, ImpulseFileError::none);
            EXPECT_EQ(result.audio.sampleRate, expected.audio.sampleRate);
            EXPECT_EQ(result.audio.channels, expected.audio.channels);
            EXPECT_EQ(result.sha256, expected.sha256);
        }
    }
}

juce::MemoryBlock withSize(juce::MemoryBlock file, std::size_t offset, std::uint32_t size)
{
    const auto stored = juce::ByteOrder::swapIfBigEndian(size); // both patched formats here are WAV
    file.copyFrom(&stored, static_cast<int>(offset), 4);
    return file;
}

// The framework's readers take the audio's length from the header and pad with zeros where
// the file ends sooner. A file's audio is the whole frames it holds after the audio chunk's
// start: an interrupted copy loads the frames it kept, a WAV streamed with its sizes left at
// 0xFFFFFFFF (recorders, tools writing to a pipe) loads whole, and the length limit applies to
// the frames there are.
TEST_F(ImpulseFileTest, aFilesAudioIsTheWholeFramesItHoldsNotWhatItsHeaderClaims)
{
    requireSox();
    constexpr int frames = 48000;

    // In a function of its own, so that a failed assertion ends only its case.
    const auto expectFirstFrames = [this](const char* name, const juce::MemoryBlock& bytes, const ImpulseAudio& whole,
                                          std::size_t expectedFrames) {
        SCOPED_TRACE(name);
        const auto file = dir.getChildFile("damaged");
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
        const auto result = decodeImpulseFile(file);
        ASSERT_EQ(result.error, ImpulseFileError::none) << describe(result.error, result.detail);

        auto expected = whole;
        for (auto& channel : expected.channels)
            channel.resize(expectedFrames);
        EXPECT_EQ(result.audio.sampleRate, 48000.0);
        ASSERT_EQ(result.audio.channels.size(), 2u);
        EXPECT_EQ(result.audio.channels[0].size(), expectedFrames);
        EXPECT_TRUE(result.audio.channels == expected.channels) << "a decoded frame differs from the intact file's";
        EXPECT_EQ(result.sha256, impulseHash(expected));
    };

    struct Fixture
    {
        const char* name;
        juce::StringArray soxFormat;
        bool aiff;
        std::size_t bytesPerFrame;
    };
    const Fixture fixtures[] = {
        { "16-bit WAV", { "-t", "wav", "-e", "signed-integer", "-b", "16" }, false, 4 },
        { "24-bit WAV", { "-t", "wav", "-e", "signed-integer", "-b", "24" }, false, 6 },
        { "16-bit AIFF", { "-t", "aiff", "-e", "signed-integer", "-b", "16" }, true, 4 },
    };

    for (const auto& fixture : fixtures)
    {
        SCOPED_TRACE(fixture.name);
        const auto intact = synthesiseTones(fixture.soxFormat, frames, "intact");
        const auto whole = decodeImpulseFile(dir.getChildFile("intact"));
        ASSERT_EQ(whole.error, ImpulseFileError::none);
        ASSERT_EQ(whole.audio.channels[0].size(), static_cast<std::size_t>(frames));

        // Where the first frame starts: after the chunk header, and in AIFF after the sound
        // chunk's offset and block size too (sox writes an offset of 0).
        const auto audioChunk = chunkOffset(intact, fixture.aiff ? "SSND" : "data", fixture.aiff);
        const auto audioStart = audioChunk + (fixture.aiff ? 16 : 8);
        ASSERT_EQ(intact.getSize(), audioStart + frames * fixture.bytesPerFrame) << "no chunk after the audio";
        const auto cutAfter = [&](std::size_t bytes) { return juce::MemoryBlock(intact.getData(), audioStart + bytes); };

        struct Case
        {
            const char* name;
            juce::MemoryBlock bytes;
            std::size_t expectedFrames;
        };
        std::vector<Case> cases {
            { "cut on a frame boundary", cutAfter(24000 * fixture.bytesPerFrame), 24000 },
            { "cut inside a frame", cutAfter(24000 * fixture.bytesPerFrame + fixture.bytesPerFrame - 1), 24000 },
            { "cut after ten frames", cutAfter(10 * fixture.bytesPerFrame), 10 },
        };
        if (! fixture.aiff)
        {
            const auto streamed = withSize(withSize(intact, 4, 0xffffffff), audioChunk + 4, 0xffffffff);
            cases.push_back({ "both sizes 0xFFFFFFFF", streamed, frames });
            cases.push_back({ "the data size alone 0xFFFFFFFF", withSize(intact, audioChunk + 4, 0xffffffff), frames });
            cases.push_back({ "both sizes 0xFFFFFFFF, cut inside a frame",
                              juce::MemoryBlock(streamed.getData(), audioStart + 100 * fixture.bytesPerFrame + 1), 100 });
        }
        // sox leaves sizes near 2 GB in a piped WAV, and in a piped AIFF a frame count and
        // sizes to match.
        const auto piped = synthesiseTones(fixture.soxFormat, frames, {});
        EXPECT_FALSE(piped == intact) << "the piped file has the same header";
        cases.push_back({ "written to a pipe", piped, frames });
        if (audioChunk == 36) // a plain 44-byte header, which toRf64 rewrites
            cases.push_back({ "RF64 cut on a frame boundary", cutShort(toRf64(intact), 1000 * fixture.bytesPerFrame), frames - 1000 });

        for (const auto& c : cases)
            expectFirstFrames(c.name, c.bytes, whole.audio, c.expectedFrames);
    }

    // The length limit counts the frames the file holds: a streamed WAV longer than 20 s is
    // refused as such, and one whose header claims more than 20 s but holds 20 s loads.
    juce::MemoryBlock longWav;
    ASSERT_TRUE(synthesise("long.wav", 48000.0, 1, 960001).loadFileAsData(longWav));
    const auto data = chunkOffset(longWav, "data", false);
    const struct { const char* name; juce::MemoryBlock bytes; ImpulseFileError error; ImpulseError detail; } limits[] = {
        { "streamed, 960001 frames", withSize(withSize(longWav, 4, 0xffffffff), data + 4, 0xffffffff),
          ImpulseFileError::invalidAudio, ImpulseError::tooLong },
        { "960001 frames claimed, 960000 held", cutShort(longWav, 2), ImpulseFileError::none, ImpulseError::none },
    };
    for (const auto& c : limits)
    {
        SCOPED_TRACE(c.name);
        const auto file = dir.getChildFile("limit.wav");
        ASSERT_TRUE(file.replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        const auto result = decodeImpulseFile(file);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.detail, c.detail);
        if (c.error == ImpulseFileError::none)
        {
            ASSERT_EQ(result.audio.channels.size(), 1u);
            EXPECT_EQ(result.audio.channels[0].size(), 960000u);
        }
    }
}

// The reader takes a file in reads of any size; an id is hidden however the reads cut it.
TEST(ImpulseFileXmlTags, everyReadShowsTheTagIdsAsPaddingWhereverItStartsAndEnds)
{
    const std::string file = "RIFFiXMLabcdaxmlefiXMLgh";
    const std::string expected = "RIFFJUNKabcdJUNKefJUNKgh";
    for (int size = 1; size <= 8; ++size)
        for (int first = 1; first <= size; ++first)
        {
            SCOPED_TRACE("a read of " + std::to_string(first) + ", then reads of " + std::to_string(size));
            // The positions given out of order.
            cvl::plugin::WithoutXmlTags stream(std::make_unique<juce::MemoryInputStream>(file.data(), file.size(), false),
                                               { 18, 4, 12 });
            std::string seen(file.size(), '?');
            int position = 0;
            for (int want = first; position < static_cast<int>(file.size()); want = size)
            {
                const int got = stream.read(seen.data() + position, want);
                ASSERT_GT(got, 0);
                position += got;
            }
            EXPECT_EQ(seen, expected);
        }
}

TEST(ImpulseFileDescribe, givesTheTextOfEveryErrorAndDetail)
{
    struct Row
    {
        std::uint32_t error;
        std::uint32_t detail;
        const char* text;
    };
    const Row rows[] {
        { 0, 0, "" },
        { 0, 7, "" }, // the detail is ignored for errors 0 to 5
        { 1, 0, "File missing" },
        { 1, 9, "File missing" },
        { 2, 0, "The file could not be read" },
        { 3, 0, "Unsupported format: load a WAV or AIFF file" },
        { 4, 3, "The file is larger than 256 MB" },
        { 5, 0, "The file is in iCloud, not on this Mac: download it in Finder" },
        { 6, 0, "The file contains no audio" },
        { 6, 1, "The file contains no audio" },
        { 6, 2, "The file contains no audio" },
        { 6, 3, "The file's channels have different lengths" },
        { 6, 4, "Only mono and stereo IRs are supported" },
        { 6, 5, "True-stereo IRs are not supported yet" },
        { 6, 6, "The sample rate must be 8 to 384 kHz" },
        { 6, 7, "The IR is longer than 20 s" },
        { 6, 8, "The file contains invalid samples" },
        { 6, 9, "The IR is silent" },
        { 6, 10, "The file could not be read" },
        { 6, 0xffffffff, "The file could not be read" },
        { 7, 9, "The IR is silent" }, // any error above 5 is told by its detail
        { 0xffffffff, 4, "Only mono and stereo IRs are supported" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(describe(static_cast<ImpulseFileError>(row.error), static_cast<ImpulseError>(row.detail)), row.text)
            << row.error << "/" << row.detail;
}

// ---------------------------------------------------------------------------------------
// Hash.

TEST_F(ImpulseFileTest, theHashIsSha256OfRateChannelsFramesAndSamplesInLittleEndian)
{
    // 48000.0 as a double, 1 as int32, 1 as int64, 0.5f: the bytes spelled out by hand.
    const unsigned char layout[24] = { 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xe7, 0x40,
                                       0x01, 0x00, 0x00, 0x00,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x3f };
    const auto bytes = dir.getChildFile("layout.bin");
    ASSERT_TRUE(bytes.replaceWithData(layout, sizeof(layout)));
    juce::String output;
    if (! run({ "sha256sum", bytes.getFullPathName() }, &output))
        GTEST_SKIP() << "sha256sum is not available";
    const auto expected = output.upToFirstOccurrenceOf(" ", false, false);
    ASSERT_EQ(expected.length(), 64);

    EXPECT_EQ(impulseHash(audioOf(48000.0, { { 0.5f } })), expected);
    // Every field counts.
    EXPECT_NE(impulseHash(audioOf(44100.0, { { 0.5f } })), expected);
    EXPECT_NE(impulseHash(audioOf(48000.0, { { 0.25f } })), expected);
    EXPECT_NE(impulseHash(audioOf(48000.0, { { 0.5f }, { 0.5f } })), expected);
}

TEST(ImpulseFileHash, channelsAreHashedOneAfterTheOtherAndAnEmptyResponseHasAHash)
{
    const auto a = impulseHash(audioOf(48000.0, { { 0.1f, 0.2f }, { 0.3f, 0.4f } }));
    const auto swapped = impulseHash(audioOf(48000.0, { { 0.3f, 0.4f }, { 0.1f, 0.2f } }));
    const auto interleaved = impulseHash(audioOf(48000.0, { { 0.1f, 0.3f }, { 0.2f, 0.4f } }));
    EXPECT_NE(a, swapped);
    EXPECT_NE(a, interleaved);
    EXPECT_TRUE(a.containsOnly("0123456789abcdef"));

    const auto none = impulseHash(ImpulseAudio {});
    EXPECT_EQ(none.length(), 64);
    EXPECT_NE(none, impulseHash(audioOf(0.0, { {} })));
}

// ---------------------------------------------------------------------------------------
// Session copy.

constexpr double step24 = 1.0 / 8388608.0;

TEST(ImpulseFileEmbedded, aCopyDecodesBackWithinTwentyFourBitPrecision)
{
    const auto original = audioOf(44100.0, knownSignal(2, 44100.0, 5000));
    const auto copy = encodeEmbedded(original);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->scale, 1.0);
    EXPECT_EQ(juce::String(static_cast<const char*>(copy->flac.getData()), 4), "fLaC");

    const auto decoded = decodeEmbedded(*copy);
    ASSERT_EQ(decoded.error, ImpulseFileError::none);
    EXPECT_EQ(decoded.audio.sampleRate, 44100.0);
    ASSERT_EQ(decoded.audio.channels.size(), 2u);
    ASSERT_EQ(decoded.audio.channels[1].size(), 5000u);
    EXPECT_LE(maxDifference(decoded.audio.channels, original.channels), step24);
    EXPECT_GT(maxDifference(decoded.audio.channels, original.channels), 0.0); // really quantised
    EXPECT_EQ(decoded.sha256, impulseHash(decoded.audio));

    // The stream says 24 bits at the response's rate and channel count.
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(copy->flac, false), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->sampleRate, 44100.0);
}

TEST(ImpulseFileEmbedded, aResponseLouderThanFullScaleIsStoredAtPeakOneAndScaledBack)
{
    struct Case
    {
        float peak;
        double scale;
    };
    for (const auto c : { Case { 0.5f, 1.0 }, Case { 1.0f, 1.0 }, Case { 2.0f, 2.0 }, Case { 6.5f, 6.5 } })
    {
        SCOPED_TRACE(c.peak);
        auto channels = knownSignal(1, 48000.0, 4000);
        channels[0][10] = -c.peak; // louder than the tone
        const auto original = audioOf(48000.0, channels);
        const auto copy = encodeEmbedded(original);
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(copy->scale, c.scale);

        // The stream itself holds the samples divided by the scale.
        const auto stored = decodeEmbedded({ copy->flac, 1.0 });
        ASSERT_EQ(stored.error, ImpulseFileError::none);
        EXPECT_NEAR(stored.audio.channels[0][10], -c.peak / c.scale, step24);
        EXPECT_NEAR(stored.audio.channels[0][100], channels[0][100] / c.scale, step24);

        const auto restored = decodeEmbedded(*copy);
        ASSERT_EQ(restored.error, ImpulseFileError::none);
        EXPECT_LE(maxDifference(restored.audio.channels, original.channels), step24 * c.scale);
    }
}

TEST(ImpulseFileEmbedded, noCopyIsMadeOfMoreThanTwoToTheTwentyThirdSamplesOrOfInvalidAudio)
{
    // 384 kHz keeps 4194305 frames under 20 s, so only the sample count decides.
    auto atLimit = audioOf(384000.0, { std::vector<float>(4194304, 0.0f), std::vector<float>(4194304, 0.0f) });
    atLimit.channels[0][17] = 0.5f;
    atLimit.channels[1][4194303] = -0.25f;
    const auto copy = encodeEmbedded(atLimit);
    ASSERT_TRUE(copy.has_value());
    const auto decoded = decodeEmbedded(*copy);
    ASSERT_EQ(decoded.error, ImpulseFileError::none);
    EXPECT_EQ(decoded.audio.channels[1].size(), 4194304u);
    EXPECT_NEAR(decoded.audio.channels[1][4194303], -0.25f, step24);

    auto overLimit = atLimit;
    overLimit.channels[0].push_back(0.0f);
    overLimit.channels[1].push_back(0.0f);
    ASSERT_EQ(cvl::dsp::validateImpulse(overLimit), ImpulseError::none);
    EXPECT_FALSE(encodeEmbedded(overLimit).has_value());

    EXPECT_FALSE(encodeEmbedded(ImpulseAudio {}).has_value());
    EXPECT_FALSE(encodeEmbedded(audioOf(48000.0, { { 0.0f, 0.0f } })).has_value());
    EXPECT_FALSE(encodeEmbedded(audioOf(48000.0, { { 0.5f, std::nanf("") } })).has_value());
    EXPECT_FALSE(encodeEmbedded(audioOf(7999.0, { { 0.5f } })).has_value());
}

TEST(ImpulseFileEmbedded, aCopyWithAnInvalidScaleOrForeignBytesIsRefused)
{
    const auto copy = encodeEmbedded(audioOf(48000.0, knownSignal(1, 48000.0, 1000)));
    ASSERT_TRUE(copy.has_value());

    for (const double scale : { 0.5, 0.999999, 0.0, -2.0, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN() })
    {
        SCOPED_TRACE(scale);
        const auto result = decodeEmbedded({ copy->flac, scale });
        EXPECT_EQ(result.error, ImpulseFileError::unreadable);
        expectNoAudio(result);
    }

    const char riff[] = "RIFF\x24\0\0\0WAVEfmt ";
    for (const auto& bytes : { juce::MemoryBlock(), juce::MemoryBlock("not a flac stream", 17),
                               juce::MemoryBlock(riff, sizeof(riff)) })
    {
        const auto result = decodeEmbedded({ bytes, 1.0 });
        EXPECT_EQ(result.error, ImpulseFileError::unsupportedFormat);
        expectNoAudio(result);
    }
}

TEST(ImpulseFileEmbedded, aTruncatedOrDamagedCopyFailsOrDecodesToOtherAudioButNeverCrashes)
{
    const auto copy = encodeEmbedded(audioOf(48000.0, knownSignal(2, 48000.0, 20000)));
    ASSERT_TRUE(copy.has_value());
    const auto intact = decodeEmbedded(*copy);
    ASSERT_EQ(intact.error, ImpulseFileError::none);
    const auto size = copy->flac.getSize();

    const auto cut = [&](std::size_t length) {
        return decodeEmbedded({ juce::MemoryBlock(copy->flac.getData(), length), 1.0 });
    };

    // Without a whole stream header there is nothing to read.
    for (const std::size_t length : { std::size_t { 0 }, std::size_t { 4 }, std::size_t { 20 } })
        EXPECT_EQ(cut(length).error, ImpulseFileError::unsupportedFormat) << length;

    // The header alone promises frames that are not there: the framework reads silence.
    const auto headerOnly = cut(42);
    EXPECT_EQ(headerOnly.error, ImpulseFileError::invalidAudio);
    EXPECT_EQ(headerOnly.detail, ImpulseError::silent);

    // Cut inside the audio, or with damaged frames: whatever comes back is not the response,
    // so the loader's hash check refuses it.
    for (const std::size_t length : { size / 2, size - 1 })
    {
        const auto result = cut(length);
        EXPECT_TRUE(result.error != ImpulseFileError::none || result.sha256 != intact.sha256) << length;
    }
    for (std::size_t offset = 100; offset < size; offset += size / 7)
    {
        auto damaged = copy->flac;
        static_cast<char*>(damaged.getData())[offset] ^= 0x5a;
        const auto result = decodeEmbedded({ damaged, 1.0 });
        EXPECT_TRUE(result.error != ImpulseFileError::none || result.sha256 != intact.sha256) << offset;
    }
}

// ---------------------------------------------------------------------------------------
// Cloud placeholders, through a stand-in for a platform that has them.

class FakePlatform final : public PlatformFiles
{
public:
    int materialisePolicy() const noexcept override { return queryFails ? -1 : policy; }

    bool setMaterialisePolicy(int newPolicy) const noexcept override
    {
        sets.push_back(newPolicy);
        policy = newPolicy;
        return true;
    }

    bool isDatalessPlaceholder(const juce::File&) const override
    {
        ++checks;
        policyDuringCheck = policy;
        if (throwFromCheck)
            throw std::bad_alloc();
        return placeholder;
    }

    bool queryFails = false;
    bool placeholder = false;
    bool throwFromCheck = false;
    mutable int policy = 0;
    mutable std::vector<int> sets;
    mutable int checks = 0;
    mutable int policyDuringCheck = -1;
};

TEST_F(ImpulseFileTest, readsMayDownloadPlaceholdersAndThePreviousPolicyComesBack)
{
    const auto text = dir.getChildFile("text.wav");
    ASSERT_TRUE(text.replaceWithText("not audio"));

    FakePlatform platform;
    platform.policy = 1;
    EXPECT_EQ(decodeImpulseFile(text, platform).error, ImpulseFileError::unsupportedFormat);
    EXPECT_EQ(platform.policyDuringCheck, PlatformFiles::materialiseOn);
    EXPECT_EQ(platform.sets, (std::vector<int> { PlatformFiles::materialiseOn, 1 }));
    EXPECT_EQ(platform.policy, 1);

    // Also when an exception leaves the decoder.
    FakePlatform throwing;
    throwing.policy = 0;
    throwing.throwFromCheck = true;
    EXPECT_THROW(decodeImpulseFile(text, throwing), std::bad_alloc);
    EXPECT_EQ(throwing.sets, (std::vector<int> { PlatformFiles::materialiseOn, 0 }));
    EXPECT_EQ(throwing.policy, 0);

    // A platform that cannot tell the policy gets none set.
    FakePlatform silent;
    silent.queryFails = true;
    EXPECT_EQ(decodeImpulseFile(text, silent).error, ImpulseFileError::unsupportedFormat);
    EXPECT_TRUE(silent.sets.empty());
}

TEST_F(ImpulseFileTest, aFailedReadOfAPlaceholderSaysItIsNotDownloaded)
{
    requireSox();
    const auto good = synthesise("good.wav", 48000.0, 1, 100);
    const auto text = dir.getChildFile("text.wav");
    ASSERT_TRUE(text.replaceWithText("not audio"));
    const auto large = synthesise("large.wav", 48000.0, 1, 100);
    std::filesystem::resize_file(large.getFullPathName().toStdString(), static_cast<std::uintmax_t>(mib256 + 1));
    const auto silent = synthesise("silent.wav", 48000.0, 1, 100, true);

    struct Case
    {
        const char* name;
        juce::File file;
        bool placeholder;
        ImpulseFileError error;
        int checks;
    };
    const Case cases[] {
        { "unsupported", text, true, ImpulseFileError::notDownloaded, 1 },
        { "too large", large, true, ImpulseFileError::notDownloaded, 1 },
        { "silent", silent, true, ImpulseFileError::notDownloaded, 1 },
        { "unsupported, on the disk", text, false, ImpulseFileError::unsupportedFormat, 1 },
        { "decodes", good, true, ImpulseFileError::none, 0 },
        { "missing", dir.getChildFile("gone.wav"), true, ImpulseFileError::missing, 0 },
        { "folder", dir, true, ImpulseFileError::missing, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        platform.placeholder = c.placeholder;
        const auto result = decodeImpulseFile(c.file, platform);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(platform.checks, c.checks);
        if (c.error == ImpulseFileError::notDownloaded)
        {
            EXPECT_EQ(result.detail, ImpulseError::none);
            expectNoAudio(result);
            EXPECT_EQ(describe(result.error, result.detail),
                      "The file is in iCloud, not on this Mac: download it in Finder");
        }
    }
}

#if ! JUCE_MAC
TEST_F(ImpulseFileTest, thisPlatformHasNoPlaceholdersAndNoPolicy)
{
    const auto& files = cvl::plugin::systemFiles();
    EXPECT_LT(files.materialisePolicy(), 0);
    const auto file = dir.getChildFile("plain.bin");
    ASSERT_TRUE(file.replaceWithText("x"));
    EXPECT_FALSE(files.isDatalessPlaceholder(file));
}
#endif

} // namespace
