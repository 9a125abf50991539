#pragma once

// The process environment with Windows semantics: names compare case-insensitively. Stand-in:
// the standard Windows variables that Linux lacks have defaults (the real environment wins):
//   ProgramData, ALLUSERSPROFILE = C:\ProgramData      SystemRoot, windir = C:\Windows
//   SystemDrive = C:   ProgramFiles, ProgramW6432 = C:\Program Files   TEMP, TMP = C:\Windows\Temp
//   and the others listed by DefaultVariables().
//
//   std::optional<std::wstring> data = GetVariable(L"programdata");    // L"C:\\ProgramData"
//   std::wstring path = ExpandStrings(L"%SystemRoot%\\System32");      // L"C:\\Windows\\System32"
//
// ExpandStrings replaces each %NAME% whose variable exists and leaves other text as it is,
// as ExpandEnvironmentStringsW does: "%Unknown%" stays, "50%" and "%%" stay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane::Platform::Environment {

using Variable = std::pair<std::wstring, std::wstring>;

std::optional<std::wstring> GetVariable(std::wstring_view name);
// Sets (or with nothing, removes) the variable in the process environment; a removed
// variable with a default falls back to the default. False for an invalid name ("" or '=').
bool SetVariable(std::wstring_view name, std::optional<std::wstring_view> value);

// The defaults, computed for this process (user, host, processors).
std::vector<Variable> DefaultVariables();
// Every variable: the real environment plus the defaults it does not override.
std::vector<Variable> Variables();

// The computer's NetBIOS name, as GetComputerNameA gives it: the host name's first label, at most
// 15 characters, in upper case ("build-01.lab.example" -> "BUILD-01"); "" when the host name
// cannot be read. (The COMPUTERNAME default above is the whole host name.)
std::string NetBiosNameOfHost(std::string_view hostName);
std::string ComputerNetBiosName();

std::wstring ExpandStrings(std::wstring_view text);
// The Win32 form: returns the size needed in characters including the terminating NUL, and
// writes the text with its NUL when capacity is at least that size. A null buffer asks for the
// size only.
std::uint32_t ExpandStrings(std::wstring_view text, wchar_t* buffer, std::uint32_t capacity);

}  // namespace Morvane::Platform::Environment
