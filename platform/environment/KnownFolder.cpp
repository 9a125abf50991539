/*
 * Finds a folder by turning its number into the name of an environment variable and asking
 * GetVariable for the value, so a real variable overrides the built-in default.
 */
#include "platform/environment/KnownFolder.h"

#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"

namespace Morvane::Platform::Environment {

namespace {

const wchar_t* FolderVariable(std::uint32_t folderId)
{
    switch (folderId) {
    case KnownFolder::LocalAppData:
        return L"LOCALAPPDATA";
    case KnownFolder::Windows:
        return L"SystemRoot";
    case KnownFolder::ProgramFiles:
        return L"ProgramFiles";
    case KnownFolder::ProgramFilesX86:
        return L"ProgramFiles(x86)";
    default:
        return nullptr;
    }
}

}  // namespace

std::optional<std::wstring> GetKnownFolderPath(std::uint32_t folderId)
{
    const wchar_t* variable = FolderVariable(folderId);
    if (variable == nullptr) {
        SetLastError(Error::InvalidParameter);
        return std::nullopt;
    }
    auto value = GetVariable(variable);
    // GetVariable passes on a variable that is set but empty; here that counts as not found, so
    // callers never receive an empty path.
    if (!value || value->empty()) {
        SetLastError(Error::FileNotFound);
        return std::nullopt;
    }
    return value;
}

}  // namespace Morvane::Platform::Environment
