#include "plugin/ChunkCheck.h"

#include <algorithm>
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

/** WAV chunks whose claimed length the reader trusts: it allocates that many bytes for
    "bext", "smpl", "inst"/"INST" and "cue ", and takes "fmt " fields as the audio's format. */
bool wavReaderTrustsLength(int type) noexcept
{
    return type == chunkId("fmt ") || type == chunkId("bext") || type == chunkId("smpl")
        || type == chunkId("inst") || type == chunkId("INST") || type == chunkId("cue ");
}

/** AIFF chunks whose claimed length the reader trusts: "COMM" is the audio's format, "MARK"
    and "COMT" are walked for as many entries as they count, "INST" becomes an allocation. */
bool aiffReaderTrustsLength(int type) noexcept
{
    return type == chunkId("COMM") || type == chunkId("MARK") || type == chunkId("COMT")
        || type == chunkId("INST");
}

ChunkVerdict inspectWav(juce::InputStream& in, juce::int64 fileSize, std::vector<juce::int64>& xmlTags)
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
        return ChunkVerdict::sound;
    }

    const auto riffStart = in.getPosition();
    if (in.readInt() != chunkId("WAVE"))
        return ChunkVerdict::sound;

    if (rf64)
    {
        // Without a proper "ds64" chunk the reader reads no chunk at all.
        if (in.readInt() != chunkId("ds64"))
            return ChunkVerdict::sound;
        const auto length = static_cast<std::uint32_t>(in.readInt());
        if (length < 28)
            return ChunkVerdict::sound;
        const auto chunkEnd = in.getPosition() + length + (length & 1);
        end = static_cast<std::uint64_t>(in.readInt64()) + static_cast<std::uint64_t>(riffStart);
        dataLength = in.readInt64();
        in.setPosition(chunkEnd);
    }

    bool formatSeen = false, audioSeen = false;

    // A chunk header cut by the end of the file reads as zeros and ends the reader's walk.
    while (static_cast<std::uint64_t>(in.getPosition()) < end && in.getPosition() + 8 <= fileSize)
    {
        const int type = in.readInt();
        const auto length = static_cast<std::uint32_t>(in.readInt());
        const auto start = in.getPosition();
        auto chunkEnd = start + length + (length & 1);

        if (type == chunkId("iXML") || type == chunkId("axml"))
            xmlTags.push_back(start - 8);

        if (type == chunkId("data"))
        {
            audioSeen = true;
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
            {
                // The reader seeks past the end of the file and stops there. Once the format
                // and the audio are behind it that costs nothing, unless the reader trusts this
                // chunk's length; before them, it would miss the audio the file has.
                const bool cueList = type == chunkId("LIST") && in.readInt() == chunkId("adtl");
                if (! (formatSeen && audioSeen) || wavReaderTrustsLength(type) || cueList)
                    return ChunkVerdict::damagedMetadata;
                return ChunkVerdict::sound;
            }

            if (type == chunkId("fmt "))
                formatSeen = true;

            if (type == chunkId("fmt ") && length >= 40)
            {
                const auto format = static_cast<std::uint16_t>(in.readShort());
                // Read as the reader does: a signed 16-bit count widened to unsigned.
                const auto channels = static_cast<unsigned int>(static_cast<int>(in.readShort()));
                if (format == 0xfffe && channels > 128)
                    return ChunkVerdict::tooManyChannels;
            }

            if (type == chunkId("LIST") && length >= 4 && in.readInt() == chunkId("adtl")
                && damagedCueList(in, start + length, chunkEnd))
                return ChunkVerdict::damagedMetadata;
        }

        in.setPosition(chunkEnd);
    }
    return ChunkVerdict::sound;
}

ChunkVerdict inspectAiff(juce::InputStream& in, juce::int64 fileSize)
{
    if (in.readInt() != chunkId("FORM"))
        return ChunkVerdict::sound;
    const auto length = in.readIntBigEndian(); // signed, as the reader takes it
    const auto end = in.getPosition() + length;
    const int form = in.readInt();
    if (form != chunkId("AIFF") && form != chunkId("AIFC"))
        return ChunkVerdict::sound;

    bool formatSeen = false, audioSeen = false;

    while (in.getPosition() < end && in.getPosition() + 8 <= fileSize)
    {
        const int type = in.readInt();
        const auto chunkLength = static_cast<std::uint32_t>(in.readIntBigEndian());
        const auto start = in.getPosition();
        const auto chunkEnd = start + static_cast<juce::int64>(chunkLength);

        if (type == chunkId("SSND"))
        {
            audioSeen = true;
        }
        else
        {
            if (chunkEnd > fileSize)
            {
                // As for WAV: the reader's walk ends past the end of the file. A "cate" chunk
                // cut short is refused too: the reader's tag parser reads on past the bytes it
                // took when they end inside a tag.
                if (! (formatSeen && audioSeen) || aiffReaderTrustsLength(type) || type == chunkId("cate"))
                    return ChunkVerdict::damagedMetadata;
                return ChunkVerdict::sound;
            }
            if (type == chunkId("COMM"))
                formatSeen = true;
            if (type == chunkId("MARK") || type == chunkId("COMT"))
            {
                // Every marker and every comment takes at least 8 bytes after the 2-byte count.
                if (chunkLength < 2)
                    return ChunkVerdict::damagedMetadata;
                const auto count = static_cast<std::uint16_t>(in.readShortBigEndian());
                if (static_cast<std::uint32_t>(count) * 8u > chunkLength - 2u)
                    return ChunkVerdict::damagedMetadata;
            }
            if (type == chunkId("cate"))
            {
                if (chunkLength < 4)
                    return ChunkVerdict::damagedMetadata;
                // The reader steps through the tags after the prefix and, where its step lands
                // near their end or a tag runs up to it, reads on past the last byte. A zero byte
                // at the end, as in every tag field of a sound chunk, stops both.
                if (chunkLength > 4)
                {
                    in.setPosition(chunkEnd - 1);
                    if (in.readByte() != 0)
                        return ChunkVerdict::damagedMetadata;
                }
            }
        }

        in.setPosition(chunkEnd + (chunkEnd & 1));
    }
    return ChunkVerdict::sound;
}

} // namespace

ChunkVerdict inspectChunks(juce::InputStream& stream, std::vector<juce::int64>& xmlTags)
{
    const auto fileSize = stream.getTotalLength();
    if (! stream.setPosition(0))
        return ChunkVerdict::sound;
    if (const auto verdict = inspectWav(stream, fileSize, xmlTags); verdict != ChunkVerdict::sound)
        return verdict;
    if (! stream.setPosition(0))
        return ChunkVerdict::sound;
    return inspectAiff(stream, fileSize);
}

WithoutXmlTags::WithoutXmlTags(std::unique_ptr<juce::InputStream> sourceStream, std::vector<juce::int64> xmlTags)
    : source(std::move(sourceStream)), tags(std::move(xmlTags))
{
    std::sort(tags.begin(), tags.end());
}

juce::int64 WithoutXmlTags::getTotalLength() { return source->getTotalLength(); }
bool WithoutXmlTags::isExhausted() { return source->isExhausted(); }
juce::int64 WithoutXmlTags::getPosition() { return source->getPosition(); }
bool WithoutXmlTags::setPosition(juce::int64 position) { return source->setPosition(position); }

int WithoutXmlTags::read(void* destination, int maxBytes)
{
    const auto start = source->getPosition();
    const int count = source->read(destination, maxBytes);
    auto* bytes = static_cast<char*>(destination);
    // The reader reads every chunk header on its own: only the ids that overlap this read are
    // looked at, or a file of many small tag chunks would take quadratic time.
    for (auto tag = std::lower_bound(tags.begin(), tags.end(), start - 3); tag != tags.end() && *tag < start + count; ++tag)
        for (juce::int64 k = 0; k < 4; ++k)
            if (*tag + k >= start && *tag + k < start + count)
                bytes[*tag + k - start] = "JUNK"[k];
    return count;
}

} // namespace cvl::plugin
