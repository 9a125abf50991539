#pragma once

// The texts that the driver callbacks write for operation flags, access masks and truncate
// types: "[ " and then each name that applies followed by one blank, then "]".
//
//   FileIOContextToString(0x5);             // "[ UntrustedProcess CreatedByInjectedCode ]"
//   FileAccessMaskToString(0x1F01FF);       // "[ FILE_ALL_ACCESS ]"
//   ProcessAccessMaskToString(0x1010);      // "[ PROCESS_VM_READ PROCESS_QUERY_LIMITED_INFORMATION ]"
//   KeyAccessMaskToString(0x100);           // "[ KEY_WOW64_64KEY KEY_WOW64_RES ]"
//   TruncateTypeToString(2);                // "[ AllocationSize ]"
//
// An all-access mask gives the all-access name alone; bits without a name are not shown. The
// flag text names only the four file I/O context bits. Pure functions, any thread.

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

std::string FileIOContextToString(std::uint32_t flags);
// Appends the names of DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER and SYNCHRONIZE that are set,
// in this order, each followed by one blank.
void StandardRightsToString(std::uint32_t mask, std::string& text);
std::string FileAccessMaskToString(std::uint32_t mask);
std::string ProcessAccessMaskToString(std::uint32_t mask);
std::string ThreadAccessMaskToString(std::uint32_t mask);
std::string KeyAccessMaskToString(std::uint32_t mask);
// "[ EndOfFile ]" for 1, "[ AllocationSize ]" for 2, "[ Invalid ]" for any other value.
std::string TruncateTypeToString(std::int64_t type);

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
