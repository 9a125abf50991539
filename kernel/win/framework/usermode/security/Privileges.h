#pragma once

// The Windows privilege names, their locally unique identifiers (the documented well-known
// values) and the Linux capabilities that grant the same power.
//
// Stand-in: privileges without a Linux capability: SeCreateTokenPrivilege, SeMachineAccountPrivilege,
// SeCreatePermanentPrivilege, SeUndockPrivilege, SeSyncAgentPrivilege,
// SeEnableDelegationPrivilege, SeCreateGlobalPrivilege, SeTrustedCredManAccessPrivilege and
// SeDelegateSessionUserImpersonatePrivilege; what they guard does not exist here. They count as
// held by the super-user only, and enabling them changes nothing. SeChangeNotifyPrivilege and
// SeCreateSymbolicLinkPrivilege guard nothing on Linux and are held by everyone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Morvane::Kernel::UserMode::Security {

enum class PrivilegeHolders : std::uint8_t {
    // Held when every listed capability is in the thread's permitted set.
    Capabilities,
    // No capability stands for it: held by the super-user.
    SuperUser,
    // Nothing guards it: held by everyone.
    Everyone,
};

struct PrivilegeInfo {
    std::wstring_view name;
    std::uint64_t luid;
    PrivilegeHolders holders;
    std::span<const int> capabilities;
};

// Looks the name up case-insensitively, as the system's look-up does.
std::optional<PrivilegeInfo> FindPrivilege(std::wstring_view name);

}  // namespace Morvane::Kernel::UserMode::Security
