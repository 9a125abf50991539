#pragma once

// One record of an error chain: a single heap block holding a fixed part, one pointer-sized slot
// per message or named value, and the copies of the texts. Texts are found by their offset from the
// start of the block, so a byte-for-byte copy of the block is a complete, independent record.

#include "core/common/ErrorLocation.h"

#include <cstdint>
#include <string>

namespace Morvane::Common {

struct ErrorRecord;

// The table of one record kind. A catch site renders any record through it without knowing
// its kind. Names are compared byte for byte and are case-sensitive.
struct ErrorRecordOperations {
    void (*Destroy)(ErrorRecord* record) noexcept;
    // A copy with reference count 1 and no cause; null when the block cannot be allocated.
    ErrorRecord* (*Clone)(const ErrorRecord* record) noexcept;
    // The message of the record; empty when the kind has none or the slot is 0.
    void (*GetMessageText)(std::wstring& message, const ErrorRecord* record);
    // The integer value of that name; 0 when the name is not an integer value of the kind.
    std::uint64_t (*GetIntegerValue)(const ErrorRecord* record, const char* name) noexcept;
    // The narrow text of that name; every kind answers "$module" with the module tag.
    const char* (*GetTextValue)(const ErrorRecord* record, const char* name) noexcept;
    const wchar_t* (*GetWideTextValue)(const ErrorRecord* record, const char* name) noexcept;
    // The comma-separated names of the kind's values in declaration order, "$module" last.
    const char* (*GetValueNames)() noexcept;
};

struct ErrorRecord {
    // Changed only through atomic operations (std::atomic_ref), which keeps the record trivially
    // copyable for Clone.
    std::uint32_t referenceCount;
    std::uint32_t code;
    ErrorRecord* next;
    const ErrorRecordOperations* operations;
    ErrorLocation location;
    // The bytes of the whole block; the Windows-error kind keeps its HRESULT here instead.
    std::uint32_t size;

    // The slots that follow the fixed part.
    std::uintptr_t* Slots() noexcept { return reinterpret_cast<std::uintptr_t*>(this + 1); }
    const std::uintptr_t* Slots() const noexcept { return reinterpret_cast<const std::uintptr_t*>(this + 1); }
};

// Error codes fixed by the framework.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorGeneralFailure = 1;
inline constexpr std::uint32_t kErrorWindowsErrorRecord = 0xFFF0;
inline constexpr std::uint32_t kErrorOutOfMemory = 0xFFF2;

}  // namespace Morvane::Common
