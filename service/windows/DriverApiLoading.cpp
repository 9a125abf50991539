/*
 * Supplies the two hooks that are called around a delayed library load, and the object that stands
 * for the driver API library. The notify hook tries the component keys in order and hands the
 * first path it finds to LoadRegisteredLibrary. A null result means that no library was supplied,
 * and info.lastError tells a refusal from a plain miss. The failure hook turns the final error
 * into an exception. Neither hook takes part until InstallDelayLoadHooks has registered them.
 */
#include "service/windows/DriverApiLoading.h"

#include "common/windows/ErrorText.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextConversion.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Morvane::Dravik::Tervalis {

namespace {

namespace DynLib = Platform::DynLib;
namespace Reg = Platform::Registry;

// Room for 260 UTF-16 units of two bytes each, including a final NUL if the value stores one.
constexpr std::uint32_t maxPathBytes = 520;
// The order is the priority: the first key that holds the value decides.
constexpr const wchar_t* componentKeys[] = {L"GlobalComponents", L"CommonComponents", L"Salvanor\\CommonComponents"};

std::string ErrorText(std::uint32_t code)
{
    return Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(code));
}

// Loads a registered library: the loaded library, or null. A file that another user could have
// planted is refused through info.lastError; a path that does not load is left for the plain name.
DynLib::LibraryHandle LoadRegisteredLibrary(const std::wstring& path, DynLib::DelayLoadInfo& info)
{
    const auto native = std::filesystem::path(Platform::Text::WideToUtf8(path));
    std::error_code error;
    // A relative path would depend on the current directory, so it is passed over. The error_code
    // overload makes a path that cannot be examined count as no file instead of throwing.
    if (!native.is_absolute() || !std::filesystem::is_regular_file(native, error)) {
        return nullptr;
    }
    DynLib::LibraryHandle library = DynLib::LoadCheckedLibrary(native);
    // The error is read straight after the load, before another call can replace it. Errors other
    // than a denied access leave info.lastError as it was.
    if (library == nullptr && Platform::GetLastError() == Platform::Error::AccessDenied) {
        info.lastError = Platform::Error::AccessDenied;
    }
    return library;
}

}  // namespace

std::optional<std::wstring> ReadComponentLibraryPath(const std::string& libraryName, const std::wstring& subKey)
{
    if (libraryName.empty() || subKey.empty()) {
        return std::nullopt;
    }
    Reg::Key key;
    if (Reg::OpenKey(Reg::LocalMachine(), L"Software\\Morvane\\" + subKey, Reg::Access::Read, key) !=
        Platform::Error::Success) {
        return std::nullopt;
    }
    std::uint8_t data[maxPathBytes];
    std::uint32_t size = sizeof data;
    if (Reg::QueryValue(key, Platform::Text::Utf8ToWide(libraryName), nullptr, data, &size) != Platform::Error::Success) {
        return std::nullopt;
    }
    // An odd last byte cannot form a UTF-16 unit and is dropped: a size of 7 is read as 6 bytes,
    // or three units.
    std::wstring path = Platform::Text::FromUtf16LeBytes(data, size - size % 2);
    // The text is used as a C string would be: up to its first NUL.
    if (const auto end = path.find(L'\0'); end != std::wstring::npos) {
        path.resize(end);
    }
    return path;
}

void* DelayLoadNotifyHook(DynLib::DelayLoadNotice notice, DynLib::DelayLoadInfo& info)
{
    if (notice != DynLib::DelayLoadNotice::PreLoadLibrary) {
        return nullptr;
    }
    for (const wchar_t* subKey : componentKeys) {
        if (const auto path = ReadComponentLibraryPath(info.libraryName, subKey)) {
            // A path from a store that another user could have written is not used.
            if (Reg::CheckStoreTrusted(Reg::Root::LocalMachine) == Platform::Error::AccessDenied) {
                info.lastError = Platform::Error::AccessDenied;
                return nullptr;
            }
            // The search ends here even when the path is empty or does not load; the remaining
            // keys are not tried.
            return LoadRegisteredLibrary(*path, info);
        }
    }
    return nullptr;
}

void* DelayLoadFailureHook(DynLib::DelayLoadNotice notice, DynLib::DelayLoadInfo& info)
{
    const std::string library = "Failed to load \"" + info.libraryName + "\"";
    switch (notice) {
    case DynLib::DelayLoadNotice::FailLoadLibrary:
        throw std::runtime_error(library + ": " + ErrorText(info.lastError) +
                                 (Reg::LastStoreProblem().empty() ? "" : " " + Reg::LastStoreProblem()));
    case DynLib::DelayLoadNotice::FailGetProcAddress:
        // The message names the function by its name or by its ordinal, whichever the import uses.
        if (info.importByName) {
            throw std::runtime_error(library + " with due to procedure name '" + info.procedureName +
                                     "': " + ErrorText(info.lastError));
        }
        throw std::runtime_error(library + " with due to procedure ordinal " + std::to_string(info.ordinal) + ": " +
                                 ErrorText(info.lastError));
    default:
        return nullptr;
    }
}

void InstallDelayLoadHooks()
{
    DynLib::SetDelayLoadHooks({&DelayLoadNotifyHook, &DelayLoadFailureHook});
}

DynLib::DelayLoadedLibrary& DriverApiLibrary()
{
    // Built on the first call, with initialisation that C++ guarantees to happen once even between
    // threads; later callers share the same object.
    static DynLib::DelayLoadedLibrary library{std::string(DriverApiLibraryName)};
    return library;
}

}  // namespace Morvane::Dravik::Tervalis
