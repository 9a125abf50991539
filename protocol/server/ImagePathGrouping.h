#pragma once

// How the watched-process answer groups processes by image path: Windows-form paths whose
// elements are equal, with '\' and '/' alike and letter case significant.
//
//   SameImagePath(L"C:\\x\\a.exe", L"C:/x/a.exe")   // true
//   SameImagePath(L"C:\\x\\a.exe", L"C:\\X\\a.exe")  // false
//   HashPath(L"C:/x/a.exe") == HashPath(L"C:\\x\\a.exe")

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

// The elements of SameImagePath joined by '\' (so paths it finds equal hash equal, also with a
// doubled separator), every character, '/' taken as '\', combined in order into a 64-bit hash
// the way boost::hash_combine does (M = 0xc6a4a7935bd1e995, k = c * M, k ^= k >> 47, k *= M,
// then h ^= k, h *= M, h += 0xe6546b64), starting from 0.
std::uint64_t HashPath(std::wstring_view path);

// Equal element by element (root name, root separator, names); case-sensitive.
bool SameImagePath(std::wstring_view a, std::wstring_view b);

}  // namespace Morvane::Dravik::Tervalis::Http
