#pragma once

// The value class of a GUID (a session identifier): 16 bytes in Windows layout, ordered by
// comparing those bytes as unsigned values from first to last, with a 36-character upper-case
// text form without braces.

#include <array>
#include <cstdint>
#include <string>

namespace Morvane::Kernel::Shared {

// Data1, Data2 and Data3 are stored in the host's (little-endian) order, as Windows keeps them.
struct GuidValue {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
};
static_assert(sizeof(GuidValue) == 16);

class Guid {
public:
    Guid() = default;
    explicit Guid(const GuidValue& value) noexcept : value_(value) {}
    Guid(const Guid&) = default;
    Guid& operator=(const Guid&) = default;
    virtual ~Guid() = default;

    const GuidValue& Value() const noexcept { return value_; }

    // The order of memcmp over the 16 bytes.
    bool operator<(const Guid& other) const noexcept;
    bool operator==(const Guid& other) const noexcept;

    // "00112233-4455-6677-8899-AABBCCDDEEFF".
    std::string ToString() const;
    std::u16string ToWideString() const;

private:
    GuidValue value_;
};

}  // namespace Morvane::Kernel::Shared
