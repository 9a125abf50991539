#pragma once

// The key and initialisation vector texts of the enciphered settings files.
//
//   auto cipher = factory.CreateDecryptor(bytes, SettingsKeyText(), SettingsIvText());
//   for (const std::string& key : SettingsKeyTextsToRead()) ...   // reading a stored file
//   RecordSettingsKeyInUse(SettingsKeyText());   // once every stored file is written with it
//
// The key text is a setting: the value "SettingsKey" (REG_SZ, or REG_BINARY for raw bytes) under
// HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService, read on every call; without it
// the built-in key text applies, so files written with the built-in key stay readable.
//
// The operator may change the setting at any time, also while the service is stopped; the files
// are then still enciphered with the key they were written with. So the service records, under
// the same key, the value "SettingsKeyInUse" (REG_BINARY): the key text every stored file was
// last written with, absent while that is the built-in one. A stored file is read with the
// configured key, then with the recorded one, then with the built-in one; the record moves to
// the configured key once every file has been written again with it. Two changes of the setting
// before one start of the service has written every file again leave the files of the middle
// key unread (they fall back as damaged files do).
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

// The recorded key text of the stored files; the built-in one when none is recorded.
std::string SettingsKeyInUseText();
// The key texts to read a stored file with, in order and each once: the configured one, the
// recorded one, the built-in one.
std::vector<std::string> SettingsKeyTextsToRead();
// Records the key text as the one every stored file is written with (the built-in text removes
// the record); nothing is written when the record already says so. False when the registry
// refuses the change.
bool RecordSettingsKeyInUse(const std::string& keyText);

}  // namespace Morvane::Dravik::Tervalis
