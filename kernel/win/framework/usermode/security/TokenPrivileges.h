#pragma once

// Enables named privileges for the calling thread. Stand-in: a privilege is the set of
// capabilities that grants the same power (Privileges.h); the "token" is the calling thread's
// capability state (there is no handle to hold), and enabling raises the capabilities from the thread's permitted set into its
// effective set. Nothing is lowered again when the object goes.

#include <cstdint>
#include <string>

namespace Morvane::Kernel::UserMode::Security {

// Error codes of the privilege operations.
inline constexpr std::uint32_t kErrorTokenNotOpened = 0x02090028;
inline constexpr std::uint32_t kErrorUnknownPrivilege = 0x02090029;
inline constexpr std::uint32_t kErrorPrivilegeNotAdjusted = 0x0209002B;

class TokenPrivileges {
public:
    // Opens the calling thread's credentials; raises Common::Error code 0x02090028 with the Windows
    // error attached when they cannot be read.
    TokenPrivileges();

    // True when the privilege is now enabled, false when the thread does not hold it. A failed
    // adjustment raises code 0x0209002B with the name as message and the Windows error attached;
    // an unknown name raises as GetLuid does.
    bool Enable(const std::wstring& privilegeName);

    // The privilege's identifier; an unknown name raises code 0x02090029 with the name as message
    // and no Windows error.
    static std::uint64_t GetLuid(const std::wstring& privilegeName);
};

}  // namespace Morvane::Kernel::UserMode::Security
