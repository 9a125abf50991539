#pragma once

// The throw site of an error: a site identifier fixed at build time, the source file, the
// qualified name of the throwing function and the line. MORVANE_ERROR_LOCATION() builds one
// from the place where it is written.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Morvane::Common {

struct ErrorLocation {
    // One constant per throw site: a constant of the source file plus the line number, so that two
    // sites of one file differ by the difference of their lines.
    std::uint64_t siteIdentifier = 0;
    // Both texts are string literals; records keep the pointers, not copies.
    const char* file = nullptr;
    const char* function = nullptr;
    std::uint32_t line = 0;

    // All four fields zero: no location.
    constexpr bool IsEmpty() const noexcept
    {
        return siteIdentifier == 0 && file == nullptr && function == nullptr && line == 0;
    }
};

namespace Detail {

// The constant of a source file: a 64-bit FNV-1a hash of its path with the low 20 bits cleared,
// so that adding a line number never reaches the constant of another file unless the upper
// 44 bits of two hashes collide.
constexpr std::uint64_t SourceFileConstant(std::string_view path) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash & ~std::uint64_t{0xFFFFF};
}

// Follows the nesting of template arguments; true when c is outside of them.
constexpr bool AtTopLevel(char c, int& depth) noexcept
{
    if (c == '<') {
        ++depth;
    } else if (c == '>' && depth > 0) {
        --depth;
        return false;
    }
    return depth == 0;
}

struct NameBounds {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Finds the qualified name inside a compiler's pretty function text such as
// "void Morvane::Kernel::UserMode::Process::Start(const std::wstring&)": the text between the
// return type and the parameter list, without the leading "Morvane::".
constexpr NameBounds QualifiedNameBounds(std::string_view pretty) noexcept
{
    constexpr std::string_view kOperator = "operator";
    std::size_t end = pretty.size();
    int depth = 0;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (AtTopLevel(pretty[i], depth) && pretty[i] == '(') {
            // "operator()" names the call operator: its first pair of parentheses is part of the name.
            if (i >= kOperator.size() && pretty.substr(i - kOperator.size(), kOperator.size()) == kOperator &&
                i + 1 < pretty.size() && pretty[i + 1] == ')') {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    std::size_t begin = 0;
    depth = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (AtTopLevel(pretty[i], depth) && pretty[i] == ' ') {
            begin = i + 1;
        }
    }
    constexpr std::string_view kOwnNamespace = "Morvane::";
    if (pretty.substr(begin, end - begin).starts_with(kOwnNamespace)) {
        begin += kOwnNamespace.size();
    }
    return {begin, end};
}

template <std::size_t N>
struct FunctionName {
    char text[N]{};
};

template <std::size_t N>
constexpr FunctionName<N> TrimFunctionName(const char (&pretty)[N]) noexcept
{
    FunctionName<N> name{};
    const NameBounds bounds = QualifiedNameBounds(std::string_view(pretty, N - 1));
    for (std::size_t i = bounds.begin; i < bounds.end; ++i) {
        name.text[i - bounds.begin] = pretty[i];
    }
    return name;
}

}  // namespace Detail
}  // namespace Morvane::Common

// The location of the place where it is written, for a throw site inside a function.
#define MORVANE_ERROR_LOCATION()                                                                              \
    (__extension__({                                                                                          \
        static constexpr auto morvaneErrorFunction_ = ::Morvane::Common::Detail::TrimFunctionName(__PRETTY_FUNCTION__); \
        static constexpr std::uint64_t morvaneErrorSite_ =                                                    \
            ::Morvane::Common::Detail::SourceFileConstant(__FILE__) + __LINE__;                               \
        ::Morvane::Common::ErrorLocation{morvaneErrorSite_, __FILE__, morvaneErrorFunction_.text, __LINE__};   \
    }))
