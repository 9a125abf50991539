#pragma once

// The key and initialisation vector texts of the enciphered settings files.
//
//   auto cipher = factory.CreateDecryptor(bytes, SettingsKeyText(), SettingsIvText());
//
// The key text is a setting: the value "SettingsKey" (REG_SZ, or REG_BINARY for raw bytes) under
// HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService, read on every call; without it
// the built-in key text applies, so files written with the built-in key stay readable.
// Neither text is ever written to the log.

#include <string>

namespace Morvane::Dravik::Tervalis {

inline constexpr const wchar_t* SettingsKeyRegistryKey = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
inline constexpr const wchar_t* SettingsKeyValueName = L"SettingsKey";

std::string SettingsKeyText();
// The built-in key text, whatever the setting says: the documents that come with the program
// and the installation (embedded default lists, ".backup" copies) are enciphered with it.
std::string BuiltInSettingsKeyText();
std::string SettingsIvText();

}  // namespace Morvane::Dravik::Tervalis
