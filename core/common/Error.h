#pragma once

// The error value of the driver-side code, thrown and caught by value. It is one pointer to the
// first record of a chain of reference-counted records (or null for the empty error): the first
// record tells what failed, the record behind it why. Copies share records; a record is never
// changed once a second holder can see it.
//
//     throw Common::Error(MORVANE_ERROR_LOCATION(), 1, L"Failed to open the device").AddWindowsError(error);

#include "core/common/ErrorLocation.h"
#include "core/common/ErrorRecord.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Morvane::Common {

class Error {
public:
    // The empty error.
    Error() noexcept = default;
    // Plain record; code 0 gives the empty error and allocates nothing.
    Error(const ErrorLocation& location, std::uint32_t code) noexcept;
    // Narrow message, each byte shown as one character of the same value.
    Error(const ErrorLocation& location, std::uint32_t code, const char* message) noexcept;
    Error(const ErrorLocation& location, std::uint32_t code, const wchar_t* message) noexcept;
    Error(const ErrorLocation& location, std::uint32_t code, const std::wstring& message) noexcept;
    // Holds a record made by a creating operation, adding this value's reference (null: the
    // empty error).
    explicit Error(ErrorRecord* record) noexcept;

    static Error CreateAnsi(const ErrorLocation& location, std::uint32_t code, const char* message) noexcept
    {
        return Error(location, code, message);
    }

    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    ~Error() { Release(); }

    // Attaches the Win32 error as an HRESULT: values that read as 0 or negative as signed 32-bit
    // integers stay as they are, any other v becomes 0x80070000 | (v & 0xFFFF).
    Error& AddWindowsError(std::uint32_t win32Error) & noexcept;
    Error&& AddWindowsError(std::uint32_t win32Error) && noexcept { return std::move(AddWindowsError(win32Error)); }
    // Attaches a Windows-error record (code 0xFFF0) carrying the HRESULT as the cause.
    Error& AddHResult(std::uint32_t hresult) & noexcept;
    Error&& AddHResult(std::uint32_t hresult) && noexcept { return std::move(AddHResult(hresult)); }

    // Makes the cause's chain the cause of the first record, replacing the previous cause. A first
    // record shared with another holder is cloned first; when the clone fails the cause is lost.
    void SetCause(const Error& cause) noexcept;
    // The cause of the first record; empty when there is none.
    Error Next() const noexcept;
    // Drops this value's reference; records that nobody else holds are freed.
    void Release() noexcept;

    // The code of the first record, 0 for the empty error.
    std::uint32_t Code() const noexcept { return record_ != nullptr ? record_->code : 0; }
    bool IsEmpty() const noexcept { return record_ == nullptr; }
    const ErrorRecord* Record() const noexcept { return record_; }

private:
    void AttachWindowsRecord(const ErrorLocation& location, std::uint32_t hresult) noexcept;

    ErrorRecord* record_ = nullptr;
};

// The HRESULT that AddWindowsError attaches for a Win32 error.
std::uint32_t HResultFromWin32(std::uint32_t win32Error) noexcept;

}  // namespace Morvane::Common
