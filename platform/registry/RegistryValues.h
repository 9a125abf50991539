#pragma once

// Value images and typed shortcuts over platform/registry/Registry.h.
//
//   SetValue(key, L"Name", ValueType::String, StringImage(L"abc"));   // 8 bytes: a b c NUL
//   std::optional<std::uint32_t> level = GetDword(LocalMachine(), L"SOFTWARE\\Morvane\\X", L"Level");
//   std::optional<std::wstring> text = GetString(key, L"Name");
//
// Images: strings are UTF-16LE ending in one NUL unit; a multi-string is each string with its
// NUL and one more NUL at the end; numbers are little-endian.

#include "platform/registry/Registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Registry {

std::vector<std::uint8_t> StringImage(std::wstring_view text);
std::vector<std::uint8_t> MultiStringImage(const std::vector<std::wstring>& texts);
std::vector<std::uint8_t> DwordImage(std::uint32_t value);
std::vector<std::uint8_t> QwordImage(std::uint64_t value);

// Text of a string image: every unit up to the first NUL (all units when there is none).
std::wstring TextOfImage(const std::vector<std::uint8_t>& image);
// The strings of a multi-string image, up to the empty string that ends it.
std::vector<std::wstring> TextsOfImage(const std::vector<std::uint8_t>& image);

std::uint32_t SetValue(const Key& key, std::wstring_view valueName, std::uint32_t type,
                       const std::vector<std::uint8_t>& image);

// Typed reads: nothing when the key or value is missing or the value has another type
// (GetString accepts REG_SZ and REG_EXPAND_SZ, unexpanded). The key is opened read-only.
std::optional<std::wstring> GetString(const Key& key, std::wstring_view valueName);
std::optional<std::uint32_t> GetDword(const Key& key, std::wstring_view valueName);
std::optional<std::uint64_t> GetQword(const Key& key, std::wstring_view valueName);
std::optional<std::wstring> GetString(const Key& parent, std::wstring_view subKey, std::wstring_view valueName);
std::optional<std::uint32_t> GetDword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName);
std::optional<std::uint64_t> GetQword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName);

// Writes into parent\subKey, creating the key when needed.
std::uint32_t PutString(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::wstring_view text,
                        std::uint32_t type = ValueType::String);
std::uint32_t PutDword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::uint32_t value);
std::uint32_t PutQword(const Key& parent, std::wstring_view subKey, std::wstring_view valueName, std::uint64_t value);

}  // namespace Morvane::Platform::Registry
