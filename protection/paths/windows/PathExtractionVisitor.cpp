/*
 * Finds the base folder of entries that name it indirectly, by environment variable, predefined
 * location or registry value, and passes it to the inherited ExpandSubPaths, which collects the
 * paths. A lookup that fails ends in a log line or in an empty base, which adds nothing. Each
 * visit catches standard exceptions from its lookup and expansion, so the entries after it can
 * still be visited.
 */
#include "protection/paths/windows/PathExtractionVisitor.h"

#include "common/logging/Logger.h"
#include "common/windows/EnvironmentVariable.h"
#include "common/windows/ErrorText.h"
#include "platform/environment/KnownFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextConversion.h"

#include <array>
#include <exception>
#include <optional>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

namespace Registry = Platform::Registry;
namespace KnownFolder = Platform::Environment::KnownFolder;
using Common::Windows::GetWin32ErrorText;

std::optional<std::uint32_t> KnownFolderOf(Tervalis::Cfg::PredefinedLocation location)
{
    switch (location) {
    case Tervalis::Cfg::PredefinedLocation::LOCAL_APPDATA:
        return KnownFolder::LocalAppData;
    case Tervalis::Cfg::PredefinedLocation::PROGRAM_FILES:
        return KnownFolder::ProgramFiles;
    case Tervalis::Cfg::PredefinedLocation::PROGRAM_FILESX86:
        return KnownFolder::ProgramFilesX86;
    case Tervalis::Cfg::PredefinedLocation::WINDOWS:
        return KnownFolder::Windows;
    }
    // A value outside the four cases maps to no folder, and the visit skips its entry with a
    // warning.
    return std::nullopt;
}

// The REG_SZ data as text: a terminating NUL is dropped, a value shorter than one character is
// empty.
std::wstring StringData(const std::uint8_t* data, std::uint32_t byteCount)
{
    // The division drops an odd last byte. The text abc with its NUL takes 8 bytes: 4 units, the
    // last one zero, so 3 units or 6 bytes are converted. At most one NUL is taken off.
    std::size_t units = byteCount / 2;
    if (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) {
        --units;
    }
    return Platform::Text::FromUtf16LeBytes(data, 2 * units);
}

}  // namespace

void PathExtractionVisitor::Visit(Tervalis::Cfg::PathFromEnvVar& path)
{
    try {
        // SettingsText runs first, so a name that is not valid UTF-8 throws before the variable is
        // looked up.
        ExpandSubPaths(Common::Windows::GetEnvironmentVariableString(SettingsText(path.EnvVar)), path);
    } catch (const std::exception&) {
        LOG_ERROR << "Exception while extracting path from environment variable \"" << LogText(path.EnvVar);
    }
}

void PathExtractionVisitor::Visit(Tervalis::Cfg::PathFromPredefinedLocation& path)
{
    const auto folder = KnownFolderOf(path.Location);
    if (!folder) {
        LOG_WARNING << "Unknown predefined location";
        return;
    }
    try {
        // A folder the lookup cannot give becomes an empty base, for which ExpandSubPaths adds
        // nothing and logs nothing.
        ExpandSubPaths(Platform::Environment::GetKnownFolderPath(*folder).value_or(std::wstring()), path);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception while extracting path from predefined location " << static_cast<int>(path.Location)
                  << ": " << error.what();
    }
}

void PathExtractionVisitor::Visit(Tervalis::Cfg::PathFromRegistry& path)
{
    // Both texts are made ahead of the try block because its warnings and the catch block below
    // name them.
    const std::string key = LogText(path.Key);
    const std::string value = LogText(path.Value);
    try {
        Registry::Key opened;
        std::uint32_t status = Registry::OpenKey(Registry::LocalMachine(), SettingsText(path.Key), Registry::Access::Read,
                                                 opened);
        if (status != Platform::Error::Success) {
            LOG_WARNING << "Couldn't open key HKEY_LOCAL_MACHINE\\" << key << " (" << GetWin32ErrorText(status) << ")";
            return;
        }
        std::array<std::uint8_t, 2 * Platform::Paths::MaxPath> data{};
        std::uint32_t type = Registry::ValueType::None;
        // Goes in as the buffer's size in bytes and comes back as the size of the data, which
        // StringData needs because the data may lack a terminator.
        std::uint32_t byteCount = data.size();
        status = Registry::QueryValue(opened, SettingsText(path.Value), &type, data.data(), &byteCount);
        if (status != Platform::Error::Success) {
            LOG_WARNING << "Couldn't query value HKEY_LOCAL_MACHINE\\" << key << "\\" << value << " ("
                        << GetWin32ErrorText(status) << ")";
            return;
        }
        // The type is checked before the bytes are read as text, so data of another type never
        // becomes a path.
        if (type != Registry::ValueType::String) {
            LOG_WARNING << "Couldn't query value HKEY_LOCAL_MACHINE\\" << key << "\\" << value
                        << " since it's not a string";
            return;
        }
        ExpandSubPaths(StringData(data.data(), byteCount), path);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception while extracting path from registry value \"HKEY_LOCAL_MACHINE\\" << key << "\\"
                  << value << "\": " << error.what();
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows

namespace Morvane::Dravik::Tervalis::Protection {

std::unique_ptr<PathExtractionVisitor> CreatePathExtractionVisitor()
{
    // The caller owns the new visitor and sees it as the base type; the Windows kinds are reached
    // through the virtual Visit overloads.
    return std::make_unique<Windows::PathExtractionVisitor>();
}

}  // namespace Morvane::Dravik::Tervalis::Protection
