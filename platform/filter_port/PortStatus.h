#pragma once

// The results of port calls, as HRESULT values: 0 for success, otherwise 0x8007xxxx with the
// Win32 error in the low 16 bits.

#include <cstdint>

namespace Morvane::Platform::FilterPort {

inline constexpr std::uint32_t kPortOk = 0;

constexpr std::uint32_t PortStatusFromWin32(std::uint32_t win32Error) noexcept
{
    return win32Error == 0 ? 0 : 0x80070000u | (win32Error & 0xFFFFu);
}

constexpr bool PortFailed(std::uint32_t status) noexcept
{
    return (status & 0x80000000u) != 0;
}

}  // namespace Morvane::Platform::FilterPort
