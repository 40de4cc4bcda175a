// Arbitrary bytes as an impulse file (through a real file, as the loader reads them) and as a
// session copy. Neither decoder may crash, and every outcome must keep the result's
// invariants: audio and hash exactly when decoding succeeded.

#include "plugin/ImpulseFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace
{

/** One file per fuzzing process, rewritten for every input and removed at exit. */
class ScratchFile
{
public:
    ScratchFile()
        : file(juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getChildFile("cvl-impulse-fuzz-" + juce::String(static_cast<int>(::getpid())) + ".wav"))
    {
    }

    ~ScratchFile() { file.deleteFile(); }

    const juce::File& write(const std::uint8_t* data, std::size_t size)
    {
        juce::FileOutputStream out(file);
        if (out.failedToOpen() || ! out.setPosition(0) || out.truncate().failed()
            || ! out.write(data, size))
            std::abort(); // the harness itself failed, not the decoder
        return file;
    }

private:
    juce::File file;
};

void check(const cvl::plugin::ImpulseFileResult& result)
{
    using cvl::plugin::ImpulseFileError;
    if (result.error == ImpulseFileError::none)
    {
        // Hashing again would double the cost of the largest inputs; the hash's own tests
        // pin its value.
        if (cvl::dsp::validateImpulse(result.audio) != cvl::dsp::ImpulseError::none
            || result.sha256.length() != 64 || ! result.sha256.containsOnly("0123456789abcdef"))
            std::abort();
    }
    else if (! result.audio.channels.empty() || result.audio.sampleRate != 0.0 || result.sha256.isNotEmpty()
             || (result.error != ImpulseFileError::invalidAudio && result.detail != cvl::dsp::ImpulseError::none)
             || cvl::plugin::describe(result.error, result.detail).isEmpty())
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ScratchFile scratch;

    const auto fromFile = cvl::plugin::decodeImpulseFile(scratch.write(data, size));
    check(fromFile);

    // A small decoded response also goes through the session copy and back.
    if (fromFile.error == cvl::plugin::ImpulseFileError::none
        && fromFile.audio.channels.size() * fromFile.audio.channels.front().size() <= 65536)
        if (const auto copy = cvl::plugin::encodeEmbedded(fromFile.audio))
            check(cvl::plugin::decodeEmbedded(*copy));

    check(cvl::plugin::decodeEmbedded({ juce::MemoryBlock(data, size), 1.0 }));
    return 0;
}
