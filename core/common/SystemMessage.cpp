/*
 * Turns a message identifier into the platform's error text: a plain Win32 code and the same code
 * wrapped in a Win32-facility HRESULT end in one lookup, while any other identifier yields
 * nothing.
 */
#include "core/common/SystemMessage.h"

#include "platform/errors/Win32Error.h"

namespace Morvane::Common::Detail {

namespace {

constexpr std::uint32_t kWin32FacilityMask = 0xFFFF0000;
constexpr std::uint32_t kWin32FacilityHResult = 0x80070000;

}  // namespace

std::optional<std::wstring> LookUpSystemMessage(std::uint32_t messageId)
{
    if (messageId <= 0xFFFF) {
        return Platform::SystemErrorMessage(messageId);
    }
    // For example, 0x80070005 has the upper half 0x8007, so code 5 is looked up.
    if ((messageId & kWin32FacilityMask) == kWin32FacilityHResult) {
        return Platform::SystemErrorMessage(messageId & 0xFFFF);
    }
    return std::nullopt;
}

std::optional<std::wstring> LookUpNtStatusMessage(std::uint32_t)
{
    // The platform keeps no message table of NTSTATUS values.
    return std::nullopt;
}

}  // namespace Morvane::Common::Detail
