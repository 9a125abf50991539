/*
 * Wraps an integer, enum, floating, text or pointer argument in one small tagged value, so that
 * arguments of different types can sit in a single array. Overload resolution picks the
 * constructor, which sets the kind and the matching union member. A reader asks for the kind first
 * and then calls the accessor that belongs to it. Text and pointers are borrowed, not copied.
 */
#pragma once

// One argument of a trace statement, kept with its kind so that the formatter reads each
// conversion from a value of known type (never from an untyped argument list).

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace Morvane::Kernel::Shared::Diagnostics {

class TraceArgument {
public:
    enum class Kind : std::uint8_t { Signed, Unsigned, Floating, NarrowText, WideText, Pointer };

    template <std::integral T>
    TraceArgument(T value) noexcept
    {
        if constexpr (std::is_signed_v<T> && !std::is_same_v<T, bool>) {
            kind_ = Kind::Signed;
            // Widening keeps the low bits: an int of -1 becomes 64 one bits, whose low 32 are
            // still 0xFFFFFFFF.
            signed_ = value;
        } else {
            kind_ = Kind::Unsigned;
            unsigned_ = value;
        }
    }
    template <typename T>
        requires std::is_enum_v<T>
    TraceArgument(T value) noexcept : TraceArgument(static_cast<std::underlying_type_t<T>>(value))
    {
    }
    TraceArgument(double value) noexcept : kind_(Kind::Floating), floating_(value) {}
    TraceArgument(const char* text) noexcept : kind_(Kind::NarrowText), narrow_(text) {}
    TraceArgument(const wchar_t* text) noexcept : kind_(Kind::WideText), wide_(text) {}
    // The text must outlive the statement, as every argument does.
    TraceArgument(const std::string& text) noexcept : TraceArgument(text.c_str()) {}
    TraceArgument(const std::wstring& text) noexcept : TraceArgument(text.c_str()) {}
    // A bare nullptr would otherwise be ambiguous between the two text constructors.
    TraceArgument(std::nullptr_t) noexcept : kind_(Kind::Pointer), pointer_(nullptr) {}
    // Without the constraint a char* would match this template better than const char* and be kept
    // as an address instead of text.
    template <typename T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, wchar_t>)
    TraceArgument(T* pointer) noexcept : kind_(Kind::Pointer), pointer_(static_cast<const volatile void*>(pointer))
    {
    }

    Kind GetKind() const noexcept { return kind_; }
    std::int64_t Signed() const noexcept { return signed_; }
    std::uint64_t Unsigned() const noexcept { return unsigned_; }
    double Floating() const noexcept { return floating_; }
    const char* NarrowText() const noexcept { return narrow_; }
    const wchar_t* WideText() const noexcept { return wide_; }
    std::uintptr_t Address() const noexcept { return reinterpret_cast<std::uintptr_t>(pointer_); }

private:
    Kind kind_;
    // The accessors do not check the kind, so only the member that kind_ names may be read.
    union {
        std::int64_t signed_;
        std::uint64_t unsigned_;
        double floating_;
        const char* narrow_;
        const wchar_t* wide_;
        const volatile void* pointer_;
    };
};

using TraceArguments = std::span<const TraceArgument>;

}  // namespace Morvane::Kernel::Shared::Diagnostics
