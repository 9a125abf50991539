#pragma once

// Process identifiers of two kinds that never mix:
//
//   ProcessID<InternalTag> internal{4711};   // the driver's id of a process, never reused
//   ProcessID<SystemWideTag> pid{2280};      // the Windows process id (our pid)
//   LOG_INFO << internal << ", " << pid;     // "4711 (internal), 2280 (system-wide)"
//
// Output uses the stream's current number base.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

namespace Morvane::Dravik::Common {

struct InternalTag {
    using ValueType = std::uint64_t;
    static constexpr const char* Suffix = " (internal)";
};

struct SystemWideTag {
    using ValueType = std::uint32_t;
    static constexpr const char* Suffix = " (system-wide)";
};

template <class Tag>
class ProcessID {
public:
    using ValueType = typename Tag::ValueType;

    constexpr ProcessID() noexcept = default;
    constexpr explicit ProcessID(ValueType value) noexcept : value_(value) {}

    constexpr ValueType Value() const noexcept { return value_; }

    friend constexpr bool operator==(ProcessID a, ProcessID b) noexcept { return a.value_ == b.value_; }

    friend std::size_t hash_value(ProcessID id) noexcept { return std::hash<ValueType>{}(id.value_); }

private:
    ValueType value_ = 0;
};

template <class Char, class Traits, class Tag>
std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& stream, ProcessID<Tag> id)
{
    return stream << id.Value() << Tag::Suffix;
}

// The bare value of an identifier in the stream's current number base, nothing before or after.
template <class Char, class Traits>
std::basic_ostream<Char, Traits>& WriteId64(std::basic_ostream<Char, Traits>& stream, std::uint64_t value)
{
    return stream << value;
}

template <class Char, class Traits>
std::basic_ostream<Char, Traits>& WriteId32(std::basic_ostream<Char, Traits>& stream, std::uint32_t value)
{
    return stream << value;
}

}  // namespace Morvane::Dravik::Common

template <class Tag>
struct std::hash<Morvane::Dravik::Common::ProcessID<Tag>> {
    std::size_t operator()(Morvane::Dravik::Common::ProcessID<Tag> id) const noexcept { return hash_value(id); }
};
