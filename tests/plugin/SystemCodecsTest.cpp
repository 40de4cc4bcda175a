// Debian's JUCE leaves FLAC, zlib and libpng to the system libraries. These round trips prove
// that the modules were configured for them and that the libraries are linked and working.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <memory>

TEST(SystemCodecs, flacRoundTripsTwentyFourBitAudioInMemory)
{
    constexpr int frames = 4096;
    juce::AudioBuffer<float> source(2, frames);
    for (int i = 0; i < frames; ++i)
    {
        // Multiples of 2^-23 are exact at 24 bits, so the round trip must be lossless.
        const auto step = static_cast<float>((i * 37) % 2001 - 1000);
        // Each step is a whole number from -1000 to 1000, so channel 0 is step·2^-11 (at most
        // about 0.49) and channel 1 is step·2^-13 (at most about 0.12), both inside ±1. For
        // example, i = 1 gives step = 37 − 1000 = −963 and channel 0 = −963/2048.
        source.setSample(0, i, step / 8388608.0f * 4096.0f);
        source.setSample(1, i, -step / 8388608.0f * 1024.0f);
    }

    juce::MemoryBlock encoded;
    juce::FlacAudioFormat flac;
    {
        auto stream = std::make_unique<juce::MemoryOutputStream>(encoded, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(stream.get(), 48000.0, 2, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        // The release happens only after the writer exists, so if createWriterFor fails the
        // unique_ptr still deletes the stream.
        stream.release(); // the writer owns the stream now
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(source, 0, frames));
    }
    // The writer is destroyed when the block closes, which finishes the FLAC stream. Only then is
    // the encoded block complete enough to check and decode.
    ASSERT_GT(encoded.getSize(), 0u);

    std::unique_ptr<juce::AudioFormatReader> reader(
        flac.createReaderFor(new juce::MemoryInputStream(encoded, false), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, 48000.0);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 24u);
    ASSERT_EQ(reader->lengthInSamples, frames);

    juce::AudioBuffer<float> decoded(2, frames);
    // Both channel flags are true, so the left and right channels of the file fill channels 0 and
    // 1 of the decoded buffer.
    ASSERT_TRUE(reader->read(&decoded, 0, frames, 0, true, true));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(decoded.getSample(ch, i), source.getSample(ch, i)) << ch << ":" << i;
}

TEST(SystemCodecs, gzipAndPngRoundTrip)
{
    // The compressor's inner block must end before reading, because its destructor flushes the
    // final gzip data into the compressed stream.
    juce::MemoryOutputStream compressed;
    {
        juce::GZIPCompressorOutputStream gzip(compressed);
        gzip.writeString(juce::String::repeatedString("reverb ", 200));
    }
    juce::MemoryInputStream packed(compressed.getData(), compressed.getDataSize(), false);
    juce::GZIPDecompressorInputStream unpacked(packed);
    EXPECT_EQ(unpacked.readString(), juce::String::repeatedString("reverb ", 200));

    // The image starts cleared to transparent, and one opaque pixel is set. Its exact ARGB coming
    // back shows that every channel survived the PNG round trip at its position.
    juce::Image image(juce::Image::ARGB, 8, 4, true);
    image.setPixelAt(3, 2, juce::Colour(0xff22e6d6));
    juce::MemoryOutputStream png;
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, png));
    juce::MemoryInputStream pngIn(png.getData(), png.getDataSize(), false);
    const juce::Image loaded = juce::PNGImageFormat().decodeImage(pngIn);
    ASSERT_TRUE(loaded.isValid());
    EXPECT_EQ(loaded.getWidth(), 8);
    EXPECT_EQ(loaded.getPixelAt(3, 2).getARGB(), 0xff22e6d6u);
}
