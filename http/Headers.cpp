/*
 * Hashes and compares header names with ASCII capitals folded to lower case. Names that compare
 * equal must also hash alike, or a map lookup could miss them.
 */
#include "http/Headers.h"

#include <boost/container_hash/hash.hpp>

namespace Morvane::Dravik::Http {
namespace {

char AsciiLower(char c) noexcept
{
    // Bytes outside 'A' to 'Z' pass unchanged, whatever the locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::size_t CaseInsensitiveHash::operator()(std::string_view name) const noexcept
{
    std::size_t seed = 0;
    for (const char c : name) {
        boost::hash_combine(seed, AsciiLower(c));
    }
    return seed;
}

bool CaseInsensitiveEqual::operator()(std::string_view left, std::string_view right) const noexcept
{
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (AsciiLower(left[i]) != AsciiLower(right[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Dravik::Http
