#pragma once

// The system's message text for the HRESULT of a Windows-error record.

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Common::Detail {

// The message table text for a message identifier (a Win32 error or an HRESULT of the Win32
// facility), or nothing when the table has no text for it.
std::optional<std::wstring> LookUpSystemMessage(std::uint32_t messageId);

// The text of an NTSTATUS value, or nothing when there is none.
std::optional<std::wstring> LookUpNtStatusMessage(std::uint32_t status);

}  // namespace Morvane::Common::Detail
