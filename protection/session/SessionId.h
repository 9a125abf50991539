#pragma once

// The identifier of a driver session as log lines write it: the GUID's 8, 4, 4, 4 and 12
// upper-case hexadecimal digits, every group zero-filled, without braces.
//
//   SessionIdText({0x1A, 0x2, 0x3, {0, 4, 0, 0, 0, 0, 0, 5}})  -> "0000001A-0002-0003-0004-000000000005"
//   ParseSessionIdText("0000001A-0002-0003-0004-000000000005")  -> that id; nothing for another form

#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protection {

inline std::string SessionIdText(const VardenoGuid& id)
{
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(id.Data1),
                  static_cast<unsigned>(id.Data2), static_cast<unsigned>(id.Data3), id.Data4[0], id.Data4[1],
                  id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

// The id of a text in SessionIdText's form (hexadecimal digits of either case); nothing otherwise.
inline std::optional<VardenoGuid> ParseSessionIdText(std::string_view text)
{
    static constexpr std::size_t Groups[] = {8, 4, 4, 4, 12};
    if (text.size() != 36) {
        return std::nullopt;
    }
    unsigned char bytes[16]{};
    std::size_t position = 0;
    std::size_t byte = 0;
    for (std::size_t group = 0; group < 5; ++group) {
        if (group > 0 && text[position++] != '-') {
            return std::nullopt;
        }
        for (std::size_t digit = 0; digit < Groups[group]; ++digit, ++position) {
            const char c = text[position];
            const int value = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (value < 0) {
                return std::nullopt;
            }
            bytes[byte / 2] = static_cast<unsigned char>(bytes[byte / 2] << 4 | value);
            ++byte;
        }
    }
    VardenoGuid id{};
    id.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    id.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    id.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    return id;
}

inline bool SameSessionId(const VardenoGuid& left, const VardenoGuid& right)
{
    return std::memcmp(&left, &right, sizeof(VardenoGuid)) == 0;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
