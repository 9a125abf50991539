#pragma once

// The identifier of a driver session as log lines write it: the GUID's 8, 4, 4, 4 and 12
// upper-case hexadecimal digits, every group zero-filled, without braces.
//
//   SessionIdText({0x1A, 0x2, 0x3, {0, 4, 0, 0, 0, 0, 0, 5}})  -> "0000001A-0002-0003-0004-000000000005"

#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

inline std::string SessionIdText(const VardenoGuid& id)
{
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(id.Data1),
                  static_cast<unsigned>(id.Data2), static_cast<unsigned>(id.Data3), id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

inline bool SameSessionId(const VardenoGuid& left, const VardenoGuid& right)
{
    return std::memcmp(&left, &right, sizeof(VardenoGuid)) == 0;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
