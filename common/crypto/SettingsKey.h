#pragma once

// The key and initialisation vector texts of the enciphered settings files.
//
//   auto cipher = factory.CreateDecryptor(bytes, SettingsKeyText(), SettingsIvText());
//   for (const std::string& key : SettingsKeyTextsToRead()) ...   // reading a stored file
//   AddSettingsKeyInUse(SettingsKeyText());      // before a stored file is written with it
//   RecordSettingsKeyInUse(SettingsKeyText());   // once every stored file is written with it
//
// The key text is a setting: the value "SettingsKey" (REG_SZ, or REG_BINARY for raw bytes) under
// HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService, read on every call; without it
// the built-in key text applies, so files written with the built-in key stay readable.
//
// The operator may change the setting at any time, also while the service is stopped; the files
// are then still enciphered with the key they were written with. So the service records, under
// the same key, every key text a stored file may be enciphered with other than the built-in one:
// "SettingsKeyInUse" (REG_BINARY) holds the key every file was last written with, and
// "SettingsKeyInUse2", "SettingsKeyInUse3", ... the keys added since, in the order they were
// added; none while every file has the built-in key. A key is added before the first file is
// written with it, and the record shrinks to the configured key alone only once every file has
// been written again with it. A stored file is read with the configured key,
// then with each recorded one, then with the built-in one, so however often the setting changes
// before a start has written every file again, a file of any earlier key is still read.
//
// None of the texts is ever written to the log.

#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

inline constexpr const wchar_t* SettingsKeyRegistryKey = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
inline constexpr const wchar_t* SettingsKeyValueName = L"SettingsKey";
inline constexpr const wchar_t* SettingsKeyInUseValueName = L"SettingsKeyInUse";

std::string SettingsKeyText();
// The built-in key text, whatever the setting says: the documents that come with the program
// and the installation (embedded default lists, ".backup" copies) are enciphered with it.
std::string BuiltInSettingsKeyText();
std::string SettingsIvText();

// The key text every stored file was last written with ("SettingsKeyInUse"); the built-in one
// when none is recorded.
std::string SettingsKeyInUseText();
// Every recorded key text, in the record's order; empty when none is recorded.
std::vector<std::string> SettingsKeysInUseTexts();
// The key texts to read a stored file with, in order and each once: the configured one, the
// recorded ones, the built-in one.
std::vector<std::string> SettingsKeyTextsToRead();
// Records the key text as the one every stored file is written with, forgetting the earlier ones
// (the built-in text removes the record); nothing is written when the record already says so.
// False when the registry refuses the change.
bool RecordSettingsKeyInUse(const std::string& keyText);
// Adds the key text at the end of the record before a stored file is written with it;
// nothing is written when it is the built-in one or already recorded. False when the registry
// refuses the change (the file must then not be written with it).
bool AddSettingsKeyInUse(const std::string& keyText);

}  // namespace Morvane::Dravik::Tervalis
