/*
 * Passes the framework's requests for environment expansion, path mapping, text conversion and
 * registry values on to the platform layer, keeping no state between calls. Little is decided
 * here: ResolvePath takes native absolute paths past the drive table, and Win32ErrorForPath
 * examines the parent folder to choose between two error numbers.
 */
#include "kernel/win/framework/usermode/system/MachineAccess.h"

#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

#include <cerrno>

#include <sys/stat.h>

namespace Morvane::Kernel::UserMode::System {

std::optional<std::wstring> ExpandEnvironment(std::wstring_view text)
{
    return Platform::Environment::ExpandStrings(text);
}

std::optional<std::filesystem::path> ToNativePath(std::wstring_view windowsPath)
{
    return Platform::Fs::ToNativePath(windowsPath);
}

std::optional<std::filesystem::path> ResolvePath(std::wstring_view path)
{
    // /tmp/a is taken as it stands, while C:\a goes to the mapping. The empty check comes first
    // because front() needs at least one character.
    if (!path.empty() && path.front() == L'/') {
        return std::filesystem::path(ToUtf8(path));
    }
    return ToNativePath(path);
}

std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& nativePath)
{
    return Platform::Fs::ToWindowsPath(nativePath);
}

std::string ToUtf8(std::wstring_view text)
{
    return Platform::Text::WideToUtf8(text);
}

std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text)
{
    return Platform::Text::ToUtf16LeBytes(text);
}

std::uint32_t Win32ErrorFromErrno(int errnoValue)
{
    // Zero is no error and stays zero without a look-up.
    return errnoValue == 0 ? 0 : Platform::Win32ErrorFromErrno(errnoValue);
}

std::uint32_t Win32ErrorForPath(int errnoValue, const std::filesystem::path& path)
{
    if (errnoValue == ENOENT) {
        struct stat folder {};
        const std::filesystem::path parent = path.parent_path();
        // A bare file name has an empty parent, which stands for the current folder, so "." is
        // examined instead.
        const bool folderExists = ::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
        return folderExists ? Platform::Error::FileNotFound : Platform::Error::PathNotFound;
    }
    if (errnoValue == ENOTDIR) {
        return Platform::Error::PathNotFound;
    }
    return Win32ErrorFromErrno(errnoValue);
}

std::optional<std::uint32_t> ReadMachineDword(std::wstring_view subKey, std::wstring_view valueName)
{
    return Platform::Registry::GetDword(Platform::Registry::LocalMachine(), subKey, valueName);
}

}  // namespace Morvane::Kernel::UserMode::System
