/*
 * Manages the shared ownership behind error values: an Error holds one counted reference on its
 * first record, and a record holds one on the next. Copies add a reference, moves hand it over,
 * and releasing walks down the chain. SetCause links chains together and clones a shared first
 * record before changing it.
 */
#include "core/common/Error.h"

#include "core/common/ErrorRecordKinds.h"

#include <atomic>

namespace Morvane::Common {

namespace {

void AddReference(ErrorRecord* record) noexcept
{
    if (record != nullptr) {
        // Relaxed order is enough, since the caller already has the record kept alive; the
        // ordering that destruction needs is in ReleaseChain.
        std::atomic_ref<std::uint32_t>(record->referenceCount).fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint32_t ReferenceCount(ErrorRecord* record) noexcept
{
    return std::atomic_ref<std::uint32_t>(record->referenceCount).load(std::memory_order_acquire);
}

// Drops one reference from the first record and walks on while records reach zero.
void ReleaseChain(ErrorRecord* record) noexcept
{
    while (record != nullptr) {
        if (std::atomic_ref<std::uint32_t>(record->referenceCount).fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        // Read before Destroy, which ends the record. The next pass drops the reference this
        // record held on its successor: with A(1) -> B(2), A is destroyed, B falls to 1 and the
        // walk stops.
        ErrorRecord* next = record->next;
        record->operations->Destroy(record);
        record = next;
    }
}

}  // namespace

std::uint32_t HResultFromWin32(std::uint32_t win32Error) noexcept
{
    // 5 becomes 0x80070005, while 0 and a value with the top bit set, such as 0x80070005 itself,
    // pass through unchanged.
    if (static_cast<std::int32_t>(win32Error) <= 0) {
        return win32Error;
    }
    return 0x80070000u | (win32Error & 0xFFFFu);
}

Error::Error(ErrorRecord* record) noexcept : record_(record)
{
    AddReference(record_);
}

Error::Error(const ErrorLocation& location, std::uint32_t code) noexcept
    : Error(Detail::CreatePlainRecord(location, code))
{
}

Error::Error(const ErrorLocation& location, std::uint32_t code, const char* message) noexcept
    : Error(Detail::CreateNarrowMessageRecord(location, code, message))
{
}

Error::Error(const ErrorLocation& location, std::uint32_t code, const wchar_t* message) noexcept
    : Error(Detail::CreateWideMessageRecord(location, code, message))
{
}

Error::Error(const ErrorLocation& location, std::uint32_t code, const std::wstring& message) noexcept
    : Error(location, code, message.c_str())
{
}

Error::Error(const Error& other) noexcept : record_(other.record_)
{
    AddReference(record_);
}

Error& Error::operator=(const Error& other) noexcept
{
    if (this != &other) {
        AddReference(other.record_);
        Release();
        record_ = other.record_;
    }
    return *this;
}

Error& Error::operator=(Error&& other) noexcept
{
    if (this != &other) {
        Release();
        record_ = other.record_;
        other.record_ = nullptr;
    }
    return *this;
}

void Error::Release() noexcept
{
    ReleaseChain(record_);
    record_ = nullptr;
}

Error Error::Next() const noexcept
{
    return Error(record_ != nullptr ? record_->next : nullptr);
}

void Error::SetCause(const Error& cause) noexcept
{
    ErrorRecord* const causeRecord = cause.record_;
    // Counted before the sole-holder test below, so that e.SetCause(e) sees a count of at least 2
    // and takes the clone path. Tested first, a count of 1 would link the record to itself. The
    // reference ends up in record_ or a next link, or is given back when cloning fails.
    AddReference(causeRecord);
    if (record_ == nullptr) {
        record_ = causeRecord;
        return;
    }
    if (ReferenceCount(record_) == 1) {
        ErrorRecord* const previous = record_->next;
        record_->next = causeRecord;
        ReleaseChain(previous);
        return;
    }
    // Shared with another holder: that holder keeps seeing the old chain.
    ErrorRecord* const clone = record_->operations->Clone(record_);
    if (clone == nullptr) {
        ReleaseChain(causeRecord);
        return;
    }
    clone->next = causeRecord;
    ReleaseChain(record_);
    record_ = clone;
}

void Error::AttachWindowsRecord(const ErrorLocation& location, std::uint32_t hresult) noexcept
{
    // The temporary drops its own reference at the end of the statement, leaving the one SetCause
    // took. On an empty error the Windows record becomes the first record.
    SetCause(Error(Detail::CreateWindowsErrorRecord(location, hresult)));
}

Error& Error::AddHResult(std::uint32_t hresult) & noexcept
{
    AttachWindowsRecord(MORVANE_ERROR_LOCATION(), hresult);
    return *this;
}

Error& Error::AddWindowsError(std::uint32_t win32Error) & noexcept
{
    AttachWindowsRecord(MORVANE_ERROR_LOCATION(), HResultFromWin32(win32Error));
    return *this;
}

}  // namespace Morvane::Common
