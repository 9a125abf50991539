#pragma once

// Text building that is safe inside a signal handler: a fixed buffer, no allocation, no locale,
// no stdio. Text beyond the capacity is cut off; the buffer always stays NUL-terminated.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Crash {

class SignalSafeTextBase {
public:
    SignalSafeTextBase& Append(std::string_view text) noexcept;
    SignalSafeTextBase& Append(char character) noexcept { return Append(std::string_view(&character, 1)); }
    SignalSafeTextBase& AppendDecimal(std::uint64_t value) noexcept;
    SignalSafeTextBase& AppendSigned(std::int64_t value) noexcept;
    // "0x" and exactly `digits` hexadecimal digits (upper bits beyond them are dropped).
    SignalSafeTextBase& AppendHex(std::uint64_t value, int digits = 16) noexcept;
    // The text between double quotes, with each double quote or ampersand inside preceded by
    // an ampersand, the quoting used for paths in log lines; control characters become '?', so
    // that a name cannot start a line of its own.
    SignalSafeTextBase& AppendQuoted(std::string_view text) noexcept;

    void Clear() noexcept;
    std::string_view View() const noexcept { return {buffer_, length_}; }
    const char* CString() const noexcept { return buffer_; }
    std::size_t Size() const noexcept { return length_; }
    bool Truncated() const noexcept { return truncated_; }

protected:
    SignalSafeTextBase(char* buffer, std::size_t capacity) noexcept;

private:
    char* buffer_;
    std::size_t capacity_;  // without the terminating NUL
    std::size_t length_ = 0;
    bool truncated_ = false;
};

template <std::size_t Capacity>
class SignalSafeText : public SignalSafeTextBase {
public:
    SignalSafeText() noexcept : SignalSafeTextBase(storage_, Capacity) {}
    SignalSafeText(const SignalSafeText&) = delete;
    SignalSafeText& operator=(const SignalSafeText&) = delete;

private:
    char storage_[Capacity + 1];
};

// Writes all of the text to the file descriptor, retrying after interruptions and short writes.
bool WriteAll(int fd, std::string_view text) noexcept;

}  // namespace Morvane::Platform::Crash
