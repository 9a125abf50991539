/*
 * Builds text in a buffer that the caller's object owns, and writes text out to a descriptor. The
 * number and quoting methods format into small local arrays or single characters and pass them to
 * Append, so the capacity limit and the terminating NUL are handled in one place.
 */
#include "platform/crash/SignalSafeText.h"

#include <cerrno>

#include <unistd.h>

namespace Morvane::Platform::Crash {

// The buffer must have room for capacity + 1 bytes, the last for the NUL.
SignalSafeTextBase::SignalSafeTextBase(char* buffer, std::size_t capacity) noexcept : buffer_(buffer), capacity_(capacity)
{
    buffer_[0] = '\0';
}

void SignalSafeTextBase::Clear() noexcept
{
    length_ = 0;
    truncated_ = false;
    buffer_[0] = '\0';
}

SignalSafeTextBase& SignalSafeTextBase::Append(std::string_view text) noexcept
{
    std::size_t count = text.size();
    // Compares with the room left, since a sum of lengths could overflow. With capacity 5 and
    // "abc" inside, "defg" adds "de" and marks the text as truncated until Clear().
    if (count > capacity_ - length_) {
        count = capacity_ - length_;
        truncated_ = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        buffer_[length_ + i] = text[i];
    }
    length_ += count;
    buffer_[length_] = '\0';
    return *this;
}

SignalSafeTextBase& SignalSafeTextBase::AppendDecimal(std::uint64_t value) noexcept
{
    // The largest 64-bit value has 20 digits. They come out lowest first and are reversed below;
    // the do-while gives 0 its one digit.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char ordered[20];
    for (int i = 0; i < count; ++i) {
        ordered[i] = digits[count - 1 - i];
    }
    return Append(std::string_view(ordered, static_cast<std::size_t>(count)));
}

SignalSafeTextBase& SignalSafeTextBase::AppendSigned(std::int64_t value) noexcept
{
    if (value < 0) {
        Append('-');
        // Negating as unsigned also works for the smallest value, whose magnitude does not fit in
        // std::int64_t.
        return AppendDecimal(0 - static_cast<std::uint64_t>(value));
    }
    return AppendDecimal(static_cast<std::uint64_t>(value));
}

SignalSafeTextBase& SignalSafeTextBase::AppendHex(std::uint64_t value, int digits) noexcept
{
    static constexpr char hex[] = "0123456789ABCDEF";
    if (digits < 1) {
        digits = 1;
    }
    if (digits > 16) {
        digits = 16;
    }
    char text[18] = {'0', 'x'};
    for (int i = 0; i < digits; ++i) {
        // Fills from the right, lowest four bits first: 0x1A with 4 digits becomes "0x001A".
        text[2 + digits - 1 - i] = hex[(value >> (4 * i)) & 0xF];
    }
    return Append(std::string_view(text, static_cast<std::size_t>(digits) + 2));
}

SignalSafeTextBase& SignalSafeTextBase::AppendQuoted(std::string_view text) noexcept
{
    Append('"');
    for (char character : text) {
        if (character == '"' || character == '&') {
            Append('&');
        }
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters, turning UTF-8 names into question marks.
        const auto code = static_cast<unsigned char>(character);
        Append(code < 0x20 || code == 0x7F ? '?' : character);
    }
    return Append('"');
}

bool WriteAll(int fd, std::string_view text) noexcept
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace Morvane::Platform::Crash
