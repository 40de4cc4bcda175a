#include "plugin/PlatformFiles.h"

#if JUCE_MAC
    #include <sys/resource.h>
    #include <sys/stat.h>
#endif

namespace cvl::plugin
{
namespace
{

#if JUCE_MAC
// Spelled out because older SDKs lack the names; the values are the system's ABI.
constexpr int iopolTypeMaterialiseDataless = 3; // IOPOL_TYPE_VFS_MATERIALIZE_DATALESS_FILES
constexpr int iopolScopeThread = 1;             // IOPOL_SCOPE_THREAD
constexpr unsigned int datalessFlag = 0x40000000u; // SF_DATALESS

class MacFiles final : public PlatformFiles
{
public:
    int materialisePolicy() const noexcept override
    {
        return ::getiopolicy_np(iopolTypeMaterialiseDataless, iopolScopeThread);
    }

    bool setMaterialisePolicy(int policy) const noexcept override
    {
        return ::setiopolicy_np(iopolTypeMaterialiseDataless, iopolScopeThread, policy) == 0;
    }

    bool isDatalessPlaceholder(const juce::File& file) const override
    {
        struct stat info {};
        return ::stat(file.getFullPathName().toRawUTF8(), &info) == 0
            && (static_cast<unsigned int>(info.st_flags) & datalessFlag) != 0;
    }
};

using SystemFiles = MacFiles;
#else
// No cloud placeholders here: files are either on the disk or absent.
class PlainFiles final : public PlatformFiles
{
public:
    int materialisePolicy() const noexcept override { return -1; }
    bool setMaterialisePolicy(int) const noexcept override { return false; }
    bool isDatalessPlaceholder(const juce::File&) const override { return false; }
};

using SystemFiles = PlainFiles;
#endif

} // namespace

const PlatformFiles& systemFiles() noexcept
{
    static const SystemFiles files;
    return files;
}

} // namespace cvl::plugin
