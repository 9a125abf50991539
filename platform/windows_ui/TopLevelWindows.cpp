/*
 * Keeps a list of windows as registry entries, one subkey for each window with its process id and
 * visibility. The reader walks the subkeys and skips those it cannot use; the writer deletes the
 * old table and then adds numbered entries one by one, so a concurrent reader can meet a partly
 * filled table.
 */
#include "platform/windows_ui/TopLevelWindows.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"

#include <string>

namespace Morvane::Platform {

namespace {

using namespace Registry;

constexpr std::wstring_view kProcessId = L"ProcessId";
constexpr std::wstring_view kVisible = L"Visible";

}  // namespace

std::vector<TopLevelWindow> EnumerateTopLevelWindows()
{
    std::vector<TopLevelWindow> windows;
    Key table;
    if (OpenKey(LocalMachine(), WindowTableKey, Access::Read, table) != Error::Success) {
        return windows;
    }
    std::wstring name;
    // Any result but Success ends the walk, so a failure part way returns the windows found so
    // far.
    for (std::uint32_t index = 0; EnumKey(table, index, name) == Error::Success; ++index) {
        Key entry;
        if (OpenKey(table, name, Access::Read, entry) != Error::Success) {
            continue;
        }
        const auto processId = GetDword(entry, kProcessId);
        if (!processId) {
            continue;
        }
        windows.push_back(TopLevelWindow{*processId, GetDword(entry, kVisible).value_or(0) != 0});
    }
    return windows;
}

std::uint32_t SetTopLevelWindows(const std::vector<TopLevelWindow>& windows)
{
    // FileNotFound only means that there was no table to remove.
    if (const std::uint32_t status = DeleteTree(LocalMachine(), WindowTableKey);
        status != Error::Success && status != Error::FileNotFound) {
        return status;
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::wstring number = std::to_wstring(i + 1);
        // Zero padding makes name order equal list order: 2 becomes 0002 and sorts before 0010.
        // The size check keeps the unsigned subtraction from wrapping at five digits.
        number.insert(0, number.size() < 4 ? 4 - number.size() : 0, L'0');
        const std::wstring entry = std::wstring(WindowTableKey) + L"\\Window" + number;
        if (const std::uint32_t status = PutDword(LocalMachine(), entry, kProcessId, windows[i].ProcessId);
            status != Error::Success) {
            return status;
        }
        if (const std::uint32_t status = PutDword(LocalMachine(), entry, kVisible, windows[i].Visible ? 1 : 0);
            status != Error::Success) {
            return status;
        }
    }
    return Error::Success;
}

}  // namespace Morvane::Platform
