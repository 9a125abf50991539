/*
 * Supplies the delay-load hooks that decide where the driver API library is loaded from and how a
 * failed binding is reported. Before a load, the notify hook looks the library name up in the
 * registry and loads the file registered there. Failures end in the failure hook, which turns them
 * into Common::Error with the Windows error attached.
 */
#include "kernel/win/vardeno/control/service/DriverApiLoading.h"

#include "core/common/Error.h"
#include "core/common/ErrorRecordKinds.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::Vardeno::Control {

namespace {

namespace DynLib = Platform::DynLib;
namespace Registry = Platform::Registry;

// Searched in this order, so a usable value under the first key hides one under the second.
constexpr const wchar_t* kComponentKeys[] = {L"Software\\Morvane\\GlobalComponents",
                                             L"Software\\Morvane\\CommonComponents"};

// The throw site the delay-load helper's errors name.
constexpr const char* kDelayLoadFile = "core\\winex\\delay_load";
constexpr const char* kFailureHookName = "`anonymous namespace'::FailureHook";

Common::ErrorLocation FailureHookLocation(std::uint32_t line)
{
    return Common::ErrorLocation{Common::Detail::SourceFileConstant(kDelayLoadFile) + line, kDelayLoadFile,
                                 kFailureHookName, line};
}

// Reads the value named after the library. A missing key or value, a type other than the two
// string types, and an empty text all give nullopt, which lets the search go on to the next key.
std::optional<std::wstring> ReadPath(const wchar_t* keyPath, const std::string& libraryName)
{
    Registry::Key key;
    if (Registry::OpenKey(Registry::LocalMachine(), keyPath, Registry::Access::Read, key) != Platform::Error::Success) {
        return std::nullopt;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (Registry::QueryValue(key, Platform::Text::Utf8ToWide(libraryName), type, data) != Platform::Error::Success ||
        (type != Registry::ValueType::String && type != Registry::ValueType::ExpandString)) {
        return std::nullopt;
    }
    std::wstring path = Registry::TextOfImage(data);
    if (type == Registry::ValueType::ExpandString) {
        path = Platform::Environment::ExpandStrings(path);
    }
    // Tested after expansion, so a returned path is never empty; DriverApiNotifyHook relies on
    // this when it looks at the first character.
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::optional<std::wstring> FindRegisteredLibraryPath(const std::string& libraryName)
{
    for (const wchar_t* keyPath : kComponentKeys) {
        if (std::optional<std::wstring> path = ReadPath(keyPath, libraryName)) {
            return path;
        }
    }
    return std::nullopt;
}

void* DriverApiNotifyHook(DynLib::DelayLoadNotice notice, DynLib::DelayLoadInfo& info)
{
    if (notice != DynLib::DelayLoadNotice::PreLoadLibrary) {
        return nullptr;
    }
    const std::optional<std::wstring> path = FindRegisteredLibraryPath(info.libraryName);
    if (!path) {
        return nullptr;
    }
    std::optional<std::filesystem::path> native;
    // A leading slash marks a path that is already native; any other form goes through the path
    // mapping, which may give no result.
    if (path->front() == L'/') {
        native = std::filesystem::path(Platform::Text::WideToUtf8(*path));
    } else {
        native = Platform::Fs::ToNativePath(*path);
    }
    DynLib::LibraryHandle library = nullptr;
    if (native && native->is_absolute()) {
        library = DynLib::LoadCheckedLibrary(*native);
    } else {
        // Paths that are unmapped or not absolute are not tried. The error is set by hand because
        // the shared failure branch below reads the last error.
        Platform::SetLastError(Platform::Error::PathNotFound);
    }
    if (library == nullptr) {
        info.lastError = Platform::GetLastError();
        // This call throws for FailLoadLibrary, so a registered library that cannot be loaded is
        // an error and is not treated like an unregistered one, for which nullptr is returned.
        return DriverApiFailureHook(DynLib::DelayLoadNotice::FailLoadLibrary, info);
    }
    return library;
}

void* DriverApiFailureHook(DynLib::DelayLoadNotice notice, DynLib::DelayLoadInfo& info)
{
    switch (notice) {
    case DynLib::DelayLoadNotice::FailLoadLibrary:
        throw Common::MakeLibraryError(FailureHookLocation(__LINE__), kErrorLibraryNotLoaded, info.libraryName.c_str())
            .AddWindowsError(info.lastError);
    case DynLib::DelayLoadNotice::FailGetProcAddress:
        // An import is identified either by name or by ordinal, and only the matching field is put
        // into the error.
        if (info.importByName) {
            throw Common::MakeLibraryFunctionError(FailureHookLocation(__LINE__), kErrorFunctionNotFound,
                                                   info.libraryName.c_str(), info.procedureName.c_str())
                .AddWindowsError(info.lastError);
        }
        throw Common::MakeLibraryOrdinalError(FailureHookLocation(__LINE__), kErrorOrdinalNotFound,
                                              info.libraryName.c_str(), info.ordinal)
            .AddWindowsError(info.lastError);
    default:
        return nullptr;
    }
}

// Has to run before the first driver API call, since that call may already load the library.
void InstallDriverApiHooks()
{
    DynLib::SetDelayLoadHooks({&DriverApiNotifyHook, &DriverApiFailureHook});
}

}  // namespace Morvane::Kernel::Vardeno::Control
