#pragma once

// The one rule by which a listed path (an exclusion, a white- or black-listed image path, a
// driver's file mask with a '\') covers a path: the text as a wildcard mask over the whole path
// ('*' any run, '?' any one character, letter case ignored), and, when it holds no wildcard,
// also every path below the folder it names. The driver stand-in matches its masks by it and the
// service answers its list questions by it, so both agree on what a list covers.
//
//   ListedPathCovers(L"C:\\Data", L"c:\\data\\a.txt")     // true: below the folder named
//   ListedPathCovers(L"C:\\Data", L"C:\\Database")        // false
//   ListedPathCovers(L"C:\\Tools\\*.exe", L"C:\\Tools\\sub\\x.EXE")   // true

#include <string_view>

namespace Morvane::Platform::Paths {

bool ListedPathCovers(std::wstring_view listed, std::wstring_view path);

}  // namespace Morvane::Platform::Paths
