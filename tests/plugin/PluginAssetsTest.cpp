// The generated resource table holds the committed images byte for byte and looks them up by
// name as the product expects: a 31·h + c hash over signed bytes, compared alone.

#include "PluginAssets.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#ifndef CVL_SOURCE_DIR
#error "CVL_SOURCE_DIR must name the source tree (set by the test's CMake)"
#endif

namespace
{

struct Resource
{
    const char* name;
    const char* fileName;
    const char* data;
    int size;
    int width, height;
    int pngColourType; // 2: RGB, 6: RGBA
};

const Resource kResources[] = {
    { "corvalewaterstrip_png", "corvale-water-strip.png", PluginAssets::corvalewaterstrip_png,
      PluginAssets::corvalewaterstrip_pngSize, 1619, 318, 2 },
    { "vantrellogo_png", "vantrel-logo.png", PluginAssets::vantrellogo_png, PluginAssets::vantrellogo_pngSize, 2172,
      724, 6 },
};

std::uint32_t bigEndian32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The lookup law: h = 31·h + c over the name's bytes, each byte read as a signed 8-bit value.
std::uint32_t signedByteHash(const std::string& name)
{
    std::uint32_t h = 0;
    for (const char c : name)
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
    return h;
}

std::uint32_t unsignedByteHash(const std::string& name)
{
    std::uint32_t h = 0;
    for (const char c : name)
        h = 31u * h + static_cast<unsigned char>(c);
    return h;
}

// Another name with the same signed-byte hash: the last two bytes (b, c) become (b + 4, c − 124),
// since 31·(b + 4) + (c − 124) = 31·b + c. For a lower-case final letter c − 124 is negative, a
// byte of 0x80 or more, which an unsigned reading would count 256 higher.
std::string collidingName(const std::string& name)
{
    std::string other = name;
    const auto n = other.size();
    other[n - 2] = static_cast<char>(other[n - 2] + 4);
    other[n - 1] = static_cast<char>(static_cast<std::int8_t>(other[n - 1] - 124));
    return other;
}

} // namespace

TEST(PluginAssets, listsBothImagesByResourceNameAndOriginalFileName)
{
    ASSERT_EQ(PluginAssets::namedResourceListSize, 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_STREQ(PluginAssets::namedResourceList[i], kResources[i].name);
        EXPECT_STREQ(PluginAssets::originalFilenames[i], kResources[i].fileName);
        EXPECT_STREQ(PluginAssets::getNamedResourceOriginalFilename(kResources[i].name), kResources[i].fileName);
    }
}

TEST(PluginAssets, holdsTheCommittedImageFilesByteForByte)
{
    for (const auto& r : kResources)
    {
        juce::MemoryBlock file;
        ASSERT_TRUE(juce::File(CVL_SOURCE_DIR "/assets/" + juce::String(r.fileName)).loadFileAsData(file));
        ASSERT_EQ(static_cast<std::size_t>(r.size), file.getSize()) << r.fileName;
        EXPECT_EQ(std::memcmp(r.data, file.getData(), file.getSize()), 0) << r.fileName;

        int size = -1;
        EXPECT_EQ(PluginAssets::getNamedResource(r.name, size), r.data);
        EXPECT_EQ(size, r.size);
    }
}

TEST(PluginAssets, imagesAreEightBitNonInterlacedPngsOfTheirSizeAndChannels)
{
    for (const auto& r : kResources)
    {
        // Signature, then the IHDR chunk: width, height, bit depth, colour type, ..., interlace.
        const auto* bytes = reinterpret_cast<const unsigned char*>(r.data);
        ASSERT_GT(r.size, 33);
        ASSERT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8), 0) << r.fileName;
        ASSERT_EQ(std::memcmp(bytes + 12, "IHDR", 4), 0) << r.fileName;
        EXPECT_EQ(bigEndian32(bytes + 16), static_cast<std::uint32_t>(r.width)) << r.fileName;
        EXPECT_EQ(bigEndian32(bytes + 20), static_cast<std::uint32_t>(r.height)) << r.fileName;
        EXPECT_EQ(bytes[24], 8) << r.fileName;
        EXPECT_EQ(bytes[25], r.pngColourType) << r.fileName;
        EXPECT_EQ(bytes[28], 0) << r.fileName;

        const auto image = juce::ImageFileFormat::loadFrom(r.data, static_cast<std::size_t>(r.size));
        ASSERT_TRUE(image.isValid()) << r.fileName;
        EXPECT_EQ(image.getWidth(), r.width);
        EXPECT_EQ(image.getHeight(), r.height);
        EXPECT_EQ(image.hasAlphaChannel(), r.pngColourType == 6) << r.fileName;
    }
}

TEST(PluginAssets, unknownEmptyAndNullNamesGiveNullAndSizeZero)
{
    const char* const names[] = { "corvale-water-strip.png", "vantrel-logo.png", "CORVALEWATERSTRIP_PNG", "", nullptr };
    for (const char* name : names)
    {
        int size = 12345;
        EXPECT_EQ(PluginAssets::getNamedResource(name, size), nullptr) << (name ? name : "(null)");
        EXPECT_EQ(size, 0) << (name ? name : "(null)");
    }
    EXPECT_EQ(PluginAssets::getNamedResourceOriginalFilename("corvale-water-strip.png"), nullptr);
    EXPECT_EQ(PluginAssets::getNamedResourceOriginalFilename(""), nullptr);
}

TEST(PluginAssets, namesAreFoundByTheirSignedByteHashAloneWhileFileNamesNeedTheExactName)
{
    for (const auto& r : kResources)
    {
        const std::string other = collidingName(r.name);
        // The constructed name must differ between the two byte readings, or the test proves nothing.
        ASSERT_EQ(signedByteHash(other), signedByteHash(r.name));
        ASSERT_NE(unsignedByteHash(other), unsignedByteHash(r.name));
        ASSERT_NE(other, r.name);

        int size = 0;
        EXPECT_EQ(PluginAssets::getNamedResource(other.c_str(), size), r.data) << r.name;
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(PluginAssets::getNamedResourceOriginalFilename(other.c_str()), nullptr) << r.name;
    }
}
