#include "plugin/ChunkCheck.h"

#include <cstdint>

namespace cvl::plugin
{
namespace
{

/** A chunk id as the readers compare it: the four characters read as one little-endian int. */
constexpr int chunkId(const char (&name)[5]) noexcept
{
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned char>(name[0]))
                            | static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 8
                            | static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 16
                            | static_cast<std::uint32_t>(static_cast<unsigned char>(name[3])) << 24);
}

/** The cue entries of a "LIST"/"adtl" chunk whose content runs from the stream's position to
    `listEnd`: each must lie inside the list and be long enough for its fixed fields. */
bool damagedCueList(juce::InputStream& in, juce::int64 listEnd, juce::int64 paddedEnd)
{
    while (in.getPosition() < paddedEnd)
    {
        if (in.getPosition() + 8 > listEnd)
            return true;
        const int type = in.readInt();
        const auto length = static_cast<std::uint32_t>(in.readInt());
        const auto start = in.getPosition();
        if (start + static_cast<juce::int64>(length) > listEnd)
            return true;
        if ((type == chunkId("labl") || type == chunkId("note")) && length < 4)
            return true;
        if (type == chunkId("ltxt") && length < 20)
            return true;
        in.setPosition(start + length + (length & 1));
    }
    return false;
}

bool damagedWav(juce::InputStream& in, juce::int64 fileSize)
{
    const int magic = in.readInt();
    bool rf64 = false;
    std::uint64_t end = 0;
    juce::int64 dataLength = 0;

    if (magic == chunkId("RF64"))
    {
        in.skipNextBytes(4);
        rf64 = true;
    }
    else if (magic == chunkId("RIFF"))
    {
        const auto length = static_cast<std::uint64_t>(static_cast<std::uint32_t>(in.readInt()));
        end = length + static_cast<std::uint64_t>(in.getPosition());
    }
    else
    {
        return false;
    }

    const auto riffStart = in.getPosition();
    if (in.readInt() != chunkId("WAVE"))
        return false;

    if (rf64)
    {
        // Without a proper "ds64" chunk the reader reads no chunk at all.
        if (in.readInt() != chunkId("ds64"))
            return false;
        const auto length = static_cast<std::uint32_t>(in.readInt());
        if (length < 28)
            return false;
        const auto chunkEnd = in.getPosition() + length + (length & 1);
        end = static_cast<std::uint64_t>(in.readInt64()) + static_cast<std::uint64_t>(riffStart);
        dataLength = in.readInt64();
        in.setPosition(chunkEnd);
    }

    // A chunk header cut by the end of the file reads as zeros and ends the reader's walk.
    while (static_cast<std::uint64_t>(in.getPosition()) < end && in.getPosition() + 8 <= fileSize)
    {
        const int type = in.readInt();
        const auto length = static_cast<std::uint32_t>(in.readInt());
        const auto start = in.getPosition();
        auto chunkEnd = start + length + (length & 1);

        if (type == chunkId("data"))
        {
            if (rf64 && dataLength > 0)
            {
                if (dataLength > fileSize)
                    break; // the reader's next chunk would lie beyond the end of the file
                chunkEnd = start + dataLength + (dataLength & 1);
            }
        }
        else
        {
            if (start + static_cast<juce::int64>(length) > fileSize)
                return true;
            if (type == chunkId("LIST") && length >= 4 && in.readInt() == chunkId("adtl")
                && damagedCueList(in, start + length, chunkEnd))
                return true;
        }

        in.setPosition(chunkEnd);
    }
    return false;
}

bool damagedAiff(juce::InputStream& in, juce::int64 fileSize)
{
    if (in.readInt() != chunkId("FORM"))
        return false;
    const auto length = in.readIntBigEndian(); // signed, as the reader takes it
    const auto end = in.getPosition() + length;
    const int form = in.readInt();
    if (form != chunkId("AIFF") && form != chunkId("AIFC"))
        return false;

    while (in.getPosition() < end && in.getPosition() + 8 <= fileSize)
    {
        const int type = in.readInt();
        const auto chunkLength = static_cast<std::uint32_t>(in.readIntBigEndian());
        const auto start = in.getPosition();
        const auto chunkEnd = start + static_cast<juce::int64>(chunkLength);

        if (type != chunkId("SSND"))
        {
            if (chunkEnd > fileSize)
                return true;
            if (type == chunkId("MARK") || type == chunkId("COMT"))
            {
                // Every marker and every comment takes at least 8 bytes after the 2-byte count.
                if (chunkLength < 2)
                    return true;
                const auto count = static_cast<std::uint16_t>(in.readShortBigEndian());
                if (static_cast<std::uint32_t>(count) * 8u > chunkLength - 2u)
                    return true;
            }
            if (type == chunkId("cate") && chunkLength < 4)
                return true;
        }

        in.setPosition(chunkEnd + (chunkEnd & 1));
    }
    return false;
}

} // namespace

bool hasDamagedMetadata(juce::InputStream& stream)
{
    const auto fileSize = stream.getTotalLength();
    if (! stream.setPosition(0))
        return false;
    if (damagedWav(stream, fileSize))
        return true;
    if (! stream.setPosition(0))
        return false;
    return damagedAiff(stream, fileSize);
}

} // namespace cvl::plugin
