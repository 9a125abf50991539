#pragma once

// File masks with the shell's wildcard rules, as the settings write them.
//
//   PathMatchesMask(L"*.doc;*.xls", L"C:\\Data\\Report.DOC")   // true
//
// The mask is matched against the whole path, case-insensitively: '*' matches any run of
// characters (separators included), '?' any one character; ';' separates several masks (blanks
// before each are skipped) and the path matches when one of them does; "*.*" matches every
// path. A path of MAX_PATH (260) UTF-16 units or more logs a warning and is matched all the same.

#include <string>

namespace Morvane::Dravik::Common::Windows {

bool PathMatchesMask(const std::wstring& mask, const std::wstring& path);

}  // namespace Morvane::Dravik::Common::Windows
