#pragma once

// The plain types of the local-RPC stand-in for COM: class and interface identifiers and the
// HRESULTs whose numbers are part of the behaviour.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::Com {

// A GUID in its Windows memory layout: Data1, Data2 and Data3 little-endian, then Data4.
struct ComGuid {
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const ComGuid&) const = default;
};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, hex digits of either case).
std::optional<ComGuid> ParseGuid(std::wstring_view text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, with braces (the registry's form).
std::wstring GuidText(const ComGuid& guid);

namespace HResult {
inline constexpr std::uint32_t Ok = 0;
inline constexpr std::uint32_t False = 1;
inline constexpr std::uint32_t NoInterface = 0x80004002;        // E_NOINTERFACE
inline constexpr std::uint32_t Pointer = 0x80004003;            // E_POINTER
inline constexpr std::uint32_t Fail = 0x80004005;               // E_FAIL
inline constexpr std::uint32_t Unexpected = 0x8000FFFF;         // E_UNEXPECTED
inline constexpr std::uint32_t AccessDenied = 0x80070005;       // E_ACCESSDENIED
inline constexpr std::uint32_t OutOfMemory = 0x8007000E;        // E_OUTOFMEMORY
inline constexpr std::uint32_t InvalidArgument = 0x80070057;    // E_INVALIDARG
inline constexpr std::uint32_t ClassNotRegistered = 0x80040154; // REGDB_E_CLASSNOTREG
inline constexpr std::uint32_t ServerExecFailure = 0x80080005;  // CO_E_SERVER_EXEC_FAILURE
inline constexpr std::uint32_t ServerUnavailable = 0x800706BA;  // the RPC server is unavailable
inline constexpr std::uint32_t BadStub = 0x800706F7;            // RPC_X_BAD_STUB_DATA: undecodable message
}  // namespace HResult

inline constexpr bool Failed(std::uint32_t hresult) noexcept
{
    return (hresult & 0x80000000u) != 0;
}

// An HRESULT of the Win32 facility: 0x80070000 with the error in the low 16 bits; 0 stays 0.
inline constexpr std::uint32_t HResultFromWin32(std::uint32_t error) noexcept
{
    return static_cast<std::int32_t>(error) <= 0 ? error : (0x80070000u | (error & 0xFFFFu));
}

}  // namespace Morvane::Platform::Com
