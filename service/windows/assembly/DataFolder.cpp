/*
 * Composes the data folder's path from PROGRAMDATA and makes that folder the current directory,
 * handing back the same text that was set.
 */
#include "service/windows/assembly/DataFolder.h"

#include <stdexcept>

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "service/windows/assembly/EnvironmentLookups.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::wstring GetDataFolder()
{
    namespace Paths = Platform::Paths;
    return Paths::JoinPath(Paths::JoinPath(GetProgramDataFolder(), L"Morvane"), L"Tervalis");
}

std::wstring InitializePaths()
{
    std::wstring dataFolder = GetDataFolder();
    // A failure stops the start-up here, so a caller that gets a path back knows the folder could
    // be entered.
    if (Platform::Fs::SetCurrentDirectory(dataFolder) != Platform::Error::Success) {
        throw std::runtime_error("Failed to initialize paths");
    }
    return dataFolder;
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
