// Feeds arbitrary bytes to the saved-state reader, both as a whole block and as the XML text
// inside a well-formed wrapper. Whatever it accepts must write and read back unchanged, and
// write the same bytes again.
#include "plugin/StateSchema.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
using namespace cvl::plugin;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "StateReaderFuzz: %s\n", what);
    std::abort();
}

bool sameState(const PluginState& a, const PluginState& b)
{
    return std::memcmp(a.values.data(), b.values.data(), sizeof(a.values)) == 0 && a.seed == b.seed
        && a.impulse.has_value() == b.impulse.has_value() && (! a.impulse.has_value() || *a.impulse == *b.impulse);
}

void checkRoundTrip(const void* data, std::size_t size)
{
    if (size > static_cast<std::size_t>(INT_MAX))
        return;
    const auto state = readState(data, static_cast<int>(size));
    if (! state.has_value())
        return;

    juce::MemoryBlock written;
    writeState(*state, written);
    const auto again = readState(written.getData(), static_cast<int>(written.getSize()));
    if (! again.has_value())
        fail("a written state was not read back");
    if (! sameState(*state, *again))
        fail("a written state read back different");

    juce::MemoryBlock rewritten;
    writeState(*again, rewritten);
    if (rewritten != written)
        fail("a state read back wrote different bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    checkRoundTrip(data, size);

    // The same bytes as the text of a correct wrapper, so mutations explore the XML.
    if (size > 0 && size < (1u << 24))
    {
        std::uint8_t* block = static_cast<std::uint8_t*>(std::malloc(size + 9));
        const auto length = static_cast<std::uint32_t>(size);
        const std::uint8_t header[8] = { 0x56, 0x43, 0x32, 0x21,
                                         static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24) };
        std::memcpy(block, header, 8);
        std::memcpy(block + 8, data, size);
        block[size + 8] = 0;
        checkRoundTrip(block, size + 9);
        std::free(block);
    }
    return 0;
}
