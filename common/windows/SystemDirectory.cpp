/*
 * Expands a fixed text in two passes, one to measure and one to fill, and accepts the result only
 * if it is an absolute path.
 */
#include "common/windows/SystemDirectory.h"

#include "platform/environment/Environment.h"
#include "platform/paths/WindowsPath.h"

#include <stdexcept>

namespace Morvane::Dravik::Common::Windows {

std::wstring GetSystemDirectoryPath()
{
    constexpr std::wstring_view source = L"%SystemRoot%\\System32";
    // The size first, then the text: the size includes the terminating NUL.
    const std::uint32_t size = Platform::Environment::ExpandStrings(source, nullptr, 0);
    std::wstring path(size, L'\0');
    // For C:\Windows\System32 both calls give 20, 19 characters and the NUL. A different second
    // size means the variable changed in between; a size of 0 must throw before pop_back.
    if (size == 0 || Platform::Environment::ExpandStrings(source, path.data(), size) != size) {
        throw std::runtime_error("Failed to get system directory");
    }
    path.pop_back();
    if (!Platform::Paths::IsAbsolute(path)) {
        throw std::runtime_error("Failed to get system directory");
    }
    return path;
}

}  // namespace Morvane::Dravik::Common::Windows
