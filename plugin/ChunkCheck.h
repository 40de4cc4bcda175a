#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace cvl::plugin
{

/** What the chunk headers of a WAV (RIFF, RF64) or AIFF (AIFF, AIFC) stream say about
    handing it to the framework's readers. */
enum class ChunkVerdict
{
    sound,           ///< nothing the readers would mishandle (also any other kind of stream)
    damagedMetadata, ///< a chunk the readers would mishandle, or one ending beyond the file before the audio
    tooManyChannels, ///< an extensible WAV with more channels than the readers can name
};

/** Looks at the chunk headers the readers will walk, before they do.

    The readers trust sizes and counts in metadata chunks. A "bext", "smpl", "inst" or "cue "
    chunk (AIFF: "INST") claiming more bytes than the file holds becomes an allocation of that
    size (up to 4 GB); a cue list ("LIST"/"adtl") that runs past the end of the file spins its
    reader forever; a cue entry claiming more than its list holds, or less than its fixed
    fields, has the reader take in the rest of the file again for every entry; "MARK" and
    "COMT" chunks are walked for as many entries as they claim; a "cate" chunk shorter than its
    4-byte prefix reads to the end of the file, and one whose tags do not end with a zero byte
    has them parsed past their last byte. Sound files never look like this, so refusing them
    loses nothing.

    Any other chunk cut short by the end of the file just ends the readers' walk: they step over
    it, or read no further than the file goes (padding, tags, an info list). After the format
    and audio chunks that is harmless, and such a file (taggers and interrupted copies leave
    them) decodes as if the chunk were not there. Before them the readers would find no audio
    in a file that has some, so the file is reported as damaged, as is a format chunk cut short
    and an AIFF "cate" chunk cut short (the reader's tag parser reads past the bytes it took).

    An extensible WAV names each channel beyond its speaker mask as a discrete channel, and
    those names run out after 128 (the reader would go on with values its channel type cannot
    hold); such a file is reported before the reader names them.

    The walk follows the readers' own chunk by chunk (the audio chunk is skipped, not read) and
    is linear in the number of chunks. The stream's position is left anywhere. The positions of
    the WAV chunks that hold XML tags ("iXML", "axml") are put into `xmlTags`, for
    `WithoutXmlTags`.

    Threading: any thread; touches only `stream` and `xmlTags`. */
ChunkVerdict inspectChunks(juce::InputStream& stream, std::vector<juce::int64>& xmlTags);

/** A stream that reads as its source does, except that the chunk ids at the given positions
    read as "JUNK". The WAV reader hands the text of an XML tag chunk to the framework's XML
    parser, which trusts it: a hostile tag hangs it or overflows its stack, a tag cut short
    inside a character makes it read past its buffer. Nothing here needs the tags, so the
    reader is given this stream and steps over them as padding.

    Threading: as the source stream. */
class WithoutXmlTags final : public juce::InputStream
{
public:
    WithoutXmlTags(std::unique_ptr<juce::InputStream> source, std::vector<juce::int64> xmlTags);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destination, int maxBytes) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 position) override;

private:
    std::unique_ptr<juce::InputStream> source;
    std::vector<juce::int64> tags;
};

} // namespace cvl::plugin
