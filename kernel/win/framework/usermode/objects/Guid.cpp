/*
 * Compares GUIDs by their stored bytes and prints them as text.
 */
#include "kernel/win/framework/usermode/objects/Guid.h"

#include <cstdio>
#include <cstring>

namespace Morvane::Kernel::Shared {

// The stored order differs from the text order: Data1 0x00000100 is kept as bytes 00 01 00 00 and
// so sorts before 0x00000001, kept as 01 00 00 00.
bool Guid::operator<(const Guid& other) const noexcept
{
    return std::memcmp(&value_, &other.value_, sizeof(GuidValue)) < 0;
}

bool Guid::operator==(const Guid& other) const noexcept
{
    return std::memcmp(&value_, &other.value_, sizeof(GuidValue)) == 0;
}

std::string Guid::ToString() const
{
    char text[40];
    const auto& d4 = value_.Data4;
    std::snprintf(text, sizeof(text), "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", value_.Data1,
                  value_.Data2, value_.Data3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
    return text;
}

std::u16string Guid::ToWideString() const
{
    const std::string text = ToString();
    return std::u16string(text.begin(), text.end());
}

}  // namespace Morvane::Kernel::Shared
