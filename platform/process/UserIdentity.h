#pragma once

#include <cstdint>
#include <vector>

namespace Morvane::Platform {

// Who a process acts as: its effective user and group and its supplementary groups.
struct UserIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;

    friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

}  // namespace Morvane::Platform
