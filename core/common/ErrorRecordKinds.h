#pragma once

// The record kinds of the framework beyond the plain and message kinds of Error's constructors.
// Each kind names its context values (GetValueNames); a text given here is copied into the
// record, a null text leaves its value absent.

#include "core/common/Error.h"

#include <cstdint>

namespace Morvane::Common {

// Names: "function,$module".
Error MakeFunctionError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                        const char* function) noexcept;
// Names: "function,path,$module".
Error MakeFunctionPathError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                            const char* function, const wchar_t* path) noexcept;
// Names: "Path,Hints,$module"; no message.
Error MakePathHintsError(const ErrorLocation& location, std::uint32_t code, const wchar_t* path,
                         std::uint64_t hints) noexcept;
// Names: "function,filename,$module".
Error MakeFunctionFileNameError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                                const char* function, const wchar_t* fileName) noexcept;
// Names: "source,target,$module".
Error MakeSourceTargetError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                            const wchar_t* source, const wchar_t* target) noexcept;
// Names: "path,name,$module".
Error MakePathNameError(const ErrorLocation& location, std::uint32_t code, const wchar_t* message,
                        const wchar_t* path, const wchar_t* name) noexcept;
// Names: "Errno,$module"; no message.
Error MakeErrnoError(const ErrorLocation& location, std::uint32_t code, std::uint64_t errnoValue) noexcept;
// A library that cannot be loaded. Names: "path,$module"; no message.
Error MakeLibraryError(const ErrorLocation& location, std::uint32_t code, const char* path) noexcept;
// A function of a library that cannot be found, by name or by ordinal.
// Names of both: "path,function,$module"; no message.
Error MakeLibraryFunctionError(const ErrorLocation& location, std::uint32_t code, const char* path,
                               const char* function) noexcept;
Error MakeLibraryOrdinalError(const ErrorLocation& location, std::uint32_t code, const char* path,
                              std::uint64_t ordinal) noexcept;

namespace Detail {

// Record-level creators used by Error. Each returns a record with reference count 0 (the Error that
// takes it adds its own), the out-of-memory record when the block cannot be allocated, or null for
// code 0.
ErrorRecord* CreatePlainRecord(const ErrorLocation& location, std::uint32_t code) noexcept;
ErrorRecord* CreateNarrowMessageRecord(const ErrorLocation& location, std::uint32_t code, const char* message) noexcept;
ErrorRecord* CreateWideMessageRecord(const ErrorLocation& location, std::uint32_t code, const wchar_t* message) noexcept;
// Code 0xFFF0, the HRESULT in the size field, value "code".
ErrorRecord* CreateWindowsErrorRecord(const ErrorLocation& location, std::uint32_t hresult) noexcept;

// The static record of code 0xFFF2 that stands in when a block cannot be allocated.
ErrorRecord* OutOfMemoryRecord() noexcept;

// Where record blocks come from; tests swap in an allocator that fails.
using RecordAllocator = void* (*)(std::size_t bytes) noexcept;
RecordAllocator SetRecordAllocator(RecordAllocator allocator) noexcept;

}  // namespace Detail
}  // namespace Morvane::Common
