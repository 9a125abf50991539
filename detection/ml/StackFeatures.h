#pragma once

// The feature row and the cache key of a stack's module names (StackTraceModules.h).
//
//   ModuleDictionary dictionary{{u"ntdll.dll", 0}, {u"kernel32.dll", 1}};
//   StackFeatureRow row = BuildStackFeatures({u"NTDLL.DLL", u"app.exe"}, dictionary);
//   // row[0] = 0, row[1] = NaN, ..., row[29] = NaN, row[30] = 2
//   std::uint64_t key = StackKey({u"NTDLL.DLL", u"app.exe"});
//
// The row: the names lower-cased (ASCII letters only, unit by unit, whatever the process
// locale) and each run of equal consecutive names reduced to one; the first 15 slots hold the
// features of the first names and the last 15 slots those of the last names (with fewer than
// 30 names the middle stays 0, with fewer than 15 the same names fill both ends); the last
// value is the number of names before the reduction. A name's feature is its dictionary index,
// or the quiet NaN 0x7FC00000 when the dictionary does not hold it.
//
// The key: 64-bit FNV-1a over the UTF-16LE bytes of the names as given (before lower-casing),
// joined without separator.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

// Module file name (compared exactly) to its index in the model's features.
using ModuleDictionary = std::unordered_map<std::u16string, std::int32_t>;

inline constexpr std::size_t StackNameSlots = 30;
using StackFeatureRow = std::array<float, StackNameSlots + 1>;

StackFeatureRow BuildStackFeatures(const std::vector<std::u16string>& names, const ModuleDictionary& dictionary);

std::uint64_t StackKey(const std::vector<std::u16string>& names);

}  // namespace Morvane::Dravik::Tervalis::Protection
