/*
 * Reads a number in one pass from left to right, after a look at the end of the text has settled
 * whether an "h" suffix makes it hexadecimal. Flags carry what has been seen, so that prefix,
 * suffix and trailing spaces are accepted only in their places.
 */
#include "kernel/win/framework/usermode/objects/ParseNumber.h"

namespace Morvane::Kernel {

namespace {

// The digit value of a character (letters count from 10 in either case), or -1.
int DigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'z') {
        c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    if (c >= L'A' && c <= L'Z') {
        return c - L'A' + 10;
    }
    return -1;
}

}  // namespace

bool ParseNumber(std::uint64_t& value, std::wstring_view text, std::uint8_t radix)
{
    const bool automatic = radix == 10;
    std::uint64_t base = radix;
    if (automatic) {
        // Only the last character that is not a space decides; the first is not examined.
        const auto last = text.find_last_not_of(L' ');
        // The base must be known before the first digit is read: "1Fh" is read in base 16 as 1,
        // then 31, and the suffix only ends the digits.
        if (last != std::wstring_view::npos && last > 0 && (text[last] == L'h' || text[last] == L'H')) {
            base = 16;
        }
    }

    std::size_t position = text.find_first_not_of(L' ');
    if (position == std::wstring_view::npos) {
        position = text.size();
    }
    value = 0;
    bool digitRead = false;
    bool onlySpaces = false;  // after a space or an "h" suffix
    bool prefixRead = false;  // "0x"
    for (; position < text.size() && text[position] != L'\0'; ++position) {
        const wchar_t c = text[position];
        if (c == L' ') {
            onlySpaces = true;
            continue;
        }
        // Signs also sort below '0', so "-5" and "+5" are refused here.
        if (onlySpaces || c < L'0') {
            return false;
        }
        if (automatic && (c == L'h' || c == L'H')) {
            if (prefixRead) {
                return false;
            }
            onlySpaces = true;
            continue;
        }
        if (automatic && (c == L'x' || c == L'X')) {
            // Only zeros may come before the "x". Clearing digitRead afterwards makes a bare "0x"
            // fail at the end.
            if (value != 0 || !digitRead || prefixRead) {
                return false;
            }
            prefixRead = true;
            base = 16;
            digitRead = false;
            continue;
        }
        const int digit = DigitValue(c);
        if (digit < 0 || static_cast<std::uint64_t>(digit) >= base) {
            return false;
        }
        // Tests for overflow before it happens: in base 10 with 1844674407370955161 read, a 5
        // still fits and a 6 does not. Radix 0 never gets to this division, because every digit
        // fails the check above.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base) {
            return false;
        }
        value = value * base + static_cast<std::uint64_t>(digit);
        digitRead = true;
    }
    return digitRead;
}

}  // namespace Morvane::Kernel
