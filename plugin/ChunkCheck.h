#pragma once

#include <juce_core/juce_core.h>

namespace cvl::plugin
{

/** True when a WAV (RIFF, RF64) or AIFF (AIFF, AIFC) stream holds a metadata chunk that the
    framework's readers would mishandle, so that the file must be refused before they see it.

    The readers trust sizes and counts in metadata chunks. A chunk claiming more bytes than the
    file holds becomes an allocation of that size (up to 4 GB); a cue list ("LIST"/"adtl") that
    runs past the end of the file spins its reader forever; a cue entry claiming more than its
    list holds, or less than its fixed fields, has the reader take in the rest of the file
    again for every entry; "MARK" and "COMT" chunks are walked for as many entries as they
    claim; a "cate" chunk shorter than its 4-byte prefix reads to the end of the file. Sound
    files never look like this, so refusing them loses nothing.

    The walk follows the readers' own chunk by chunk (the audio chunk is skipped, not checked)
    and is linear in the number of chunks. Other streams give false. The stream's position is
    left anywhere.

    Threading: any thread; touches only `stream`. */
bool hasDamagedMetadata(juce::InputStream& stream);

} // namespace cvl::plugin
