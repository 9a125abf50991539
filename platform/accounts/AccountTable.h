#pragma once

// The names of accounts by their security identifiers. Stand-in: Linux has no security
// identifiers, so the accounts are a table in the registry layer, beside the well-known service
// accounts that every machine knows:
//
//   HKLM\SOFTWARE\Morvane\Platform\Accounts\<SID text>
//       "Domain"  REG_SZ  "MORVANE-LAB"
//       "Name"    REG_SZ  "alice"
//
//   built in: S-1-5-18 NT AUTHORITY\SYSTEM, S-1-5-19 NT AUTHORITY\LOCAL SERVICE,
//             S-1-5-20 NT AUTHORITY\NETWORK SERVICE (a table entry does not replace them)
//
//   AccountNameBuffers buffers{256, 256};
//   std::uint32_t status = LookupAccountBySid(L"S-1-5-18", buffers);
//   // 0: buffers.domain == L"NT AUTHORITY", buffers.name == L"SYSTEM"
//
// Status: 0; 1337 (invalid SID) for a text that is not a SID ("S-1-" then decimal numbers
// separated by '-', at most 15 sub-authorities); 1332 (none mapped) when neither the built-in
// accounts nor the table name it, or its entry lacks a value; 122 (insufficient buffer) when a
// text with its terminating NUL does not fit the capacity given: then both capacities are set to
// the sizes needed (NUL included) and the texts are left empty. On success the capacities hold
// the texts' lengths without the NUL. The last error is set to the status as well. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Platform::Accounts {

inline constexpr std::wstring_view AccountTableKey = L"SOFTWARE\\Morvane\\Platform\\Accounts";

struct AccountNameBuffers {
    std::size_t nameCapacity = 0;    // characters, NUL included
    std::size_t domainCapacity = 0;  // characters, NUL included
    std::wstring name;
    std::wstring domain;
};

// Whether the text has the form of a SID ("S-1-5-21-1-2-3-1001"; 's' is accepted too).
bool IsSidText(std::wstring_view text);

std::uint32_t LookupAccountBySid(std::wstring_view sid, AccountNameBuffers& buffers);

// Writes an entry of the table (tests and operators); the status of the registry layer.
std::uint32_t WriteAccount(std::wstring_view sid, std::wstring_view domain, std::wstring_view name);

}  // namespace Morvane::Platform::Accounts
