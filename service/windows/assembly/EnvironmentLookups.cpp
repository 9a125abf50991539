/*
 * Reads folders from environment variables and derives the system directory and its drive root
 * from them; a missing or empty variable ends in an exception.
 */
#include "service/windows/assembly/EnvironmentLookups.h"

#include <stdexcept>

#include "platform/environment/Environment.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::wstring GetEnvironmentVariableString(std::wstring_view name)
{
    auto value = Platform::Environment::GetVariable(name);
    if (!value || value->empty()) {
        throw std::runtime_error("Failed to get environment variable");
    }
    // A terminator counted as part of the value would otherwise end up in the middle of joined
    // paths.
    if (value->back() == L'\0') {
        value->pop_back();
    }
    return *value;
}

std::wstring GetProgramDataFolder()
{
    return GetEnvironmentVariableString(L"PROGRAMDATA");
}

std::wstring GetSystemRootFolder()
{
    return GetEnvironmentVariableString(L"SYSTEMROOT");
}

std::wstring GetSystemDirectoryPath()
{
    const auto root = Platform::Environment::GetVariable(L"SystemRoot");
    if (!root || root->empty()) {
        throw std::runtime_error("Failed to get system directory");
    }
    std::wstring directory = *root;
    // Avoids a doubled separator: "C:\Windows" gains one, "D:\" does not.
    if (directory.back() != L'\\') {
        directory += L'\\';
    }
    return directory + L"System32";
}

std::wstring DriveRootOf(std::wstring_view directory)
{
    const auto position = directory.find(L":\\");
    if (position == std::wstring_view::npos) {
        return {};
    }
    // In "C:\Windows\System32" the match is at 1, so the first 3 characters, "C:\", are kept.
    return std::wstring(directory.substr(0, position + 2));
}

std::wstring GetSystemFolderPath()
{
    return DriveRootOf(GetSystemDirectoryPath());
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
