#pragma once

// Paths of the settings that refer to environment variables (%NAME%), where a variable may
// hold a ';'-separated list: each element of the path is expanded on its own and lists
// multiply the results. Paths are Windows-form wide strings.
//
//   ResolveEnvironmentPath(L"%SystemRoot%\\System32")  -> {L"C:\\Windows\\System32"}
//   with A = "C:\x;D:\y" and B = "1;2":
//   ResolveEnvironmentPath(L"%A%\\%B%")  -> {C:\x\1, C:\x\2, D:\y\1, D:\y\2}
//
// An unknown variable stays in the result as written; a variable whose value is empty or only
// semicolons makes the whole path resolve to nothing (with a warning).

#include <string>
#include <vector>

namespace Morvane::Dravik::Common::Windows {

std::vector<std::wstring> ResolveEnvironmentPath(const std::wstring& path);
// Every text the references in the text stand for (the last reference expanded, the text
// before it expanded again, the text after it kept); the text itself when it holds none.
std::vector<std::wstring> ExpandEnvironmentReferences(const std::wstring& text);
// The ';'-separated values of one "%NAME%" reference; the reference itself when it cannot be
// expanded.
std::vector<std::wstring> ExpandEnvironmentVariable(const std::wstring& reference);
bool IsEnvironmentVariableReference(const std::wstring& text);

}  // namespace Morvane::Dravik::Common::Windows
