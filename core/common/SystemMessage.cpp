#include "core/common/SystemMessage.h"

#include <array>
#include <utility>

namespace Morvane::Common::Detail {

namespace {

constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000;
constexpr std::uint32_t kWin32FacilityHResult = 0x80070000;

// The message table of the Win32 errors that the framework itself reports.
constexpr std::array<std::pair<std::uint32_t, const wchar_t*>, 8> kMessages{{
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {5, L"Access is denied."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {1300, L"Not all privileges or groups referenced are assigned to the caller."},
}};

std::optional<std::wstring> LookUpWin32Message(std::uint32_t code)
{
    for (const auto& [number, text] : kMessages) {
        if (number == code) {
            return std::wstring(text);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::wstring> LookUpSystemMessage(std::uint32_t messageId)
{
    if (messageId <= 0xFFFF) {
        return LookUpWin32Message(messageId);
    }
    if ((messageId & kWin32FacilityMask) == kWin32FacilityHResult) {
        return LookUpWin32Message(messageId & 0xFFFF);
    }
    return std::nullopt;
}

std::optional<std::wstring> LookUpNtStatusMessage(std::uint32_t)
{
    return std::nullopt;
}

}  // namespace Morvane::Common::Detail
