/*
 * Supplies the key and IV texts of the stored settings files and keeps the registry record of the
 * keys those files may still need. All reads go through one helper that returns nothing for an
 * unusable value; callers then fall back to the built-in text or take it as the end of the record.
 * The record is a run of numbered values without gaps, because reading and trimming both stop at
 * the first missing one. Nothing is cached between calls.
 */
#include "common/crypto/SettingsKey.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstdint>

namespace Morvane::Dravik::Tervalis {

namespace {

namespace Registry = Platform::Registry;

constexpr const char* BuiltInKeyText = "tarnbel";
// Unlike the key text, this has no setting and no record of earlier values, so after a change the
// first block of every file already stored would decipher wrongly.
constexpr const char* BuiltInIvText = "plodex";

// A key text held by the value: text values as UTF-8, binary values as they are; nothing for a
// missing or empty value or one of another type. Read silently: neither the value nor its
// absence is logged.
std::optional<std::string> KeyTextOfValue(const wchar_t* valueName)
{
    Registry::Key key;
    if (Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Read, key) !=
        Platform::Error::Success) {
        return std::nullopt;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (Registry::QueryValue(key, valueName, type, data) != Platform::Error::Success) {
        return std::nullopt;
    }
    std::string text;
    if (type == Registry::ValueType::String || type == Registry::ValueType::ExpandString) {
        text = Platform::Text::WideToUtf8(Registry::TextOfImage(data));
    } else if (type == Registry::ValueType::Binary) {
        text.assign(data.begin(), data.end());
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::string SettingsKeyText()
{
    return KeyTextOfValue(SettingsKeyValueName).value_or(BuiltInKeyText);
}

std::string BuiltInSettingsKeyText()
{
    return BuiltInKeyText;
}

std::string SettingsIvText()
{
    return BuiltInIvText;
}

namespace {

// "SettingsKeyInUse" for the first recorded key, "SettingsKeyInUse<n>" for the n-th.
std::wstring InUseValueName(std::size_t index)
{
    // Index 1 gives "SettingsKeyInUse2"; no value is named with a 1.
    return index == 0 ? std::wstring(SettingsKeyInUseValueName)
                      : std::wstring(SettingsKeyInUseValueName) + std::to_wstring(index + 1);
}

// Replaces the record with the keys, in order, and removes the values of a longer one.
bool WriteKeysInUse(const std::vector<std::string>& keys)
{
    Registry::Key key;
    if (Registry::CreateKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Write, key) !=
        Platform::Error::Success) {
        return false;
    }
    // Stored as binary so that raw key bytes come back unchanged, without any text conversion.
    for (std::size_t index = 0; index < keys.size(); ++index) {
        if (Registry::SetValue(key, InUseValueName(index).c_str(), Registry::ValueType::Binary, keys[index].data(),
                               static_cast<std::uint32_t>(keys[index].size())) != Platform::Error::Success) {
            return false;
        }
    }
    // Deletes upwards from the first unused name until one is missing. Going from three keys to
    // one writes index 0, deletes the values ending in 2 and 3, and stops when 4 is not found.
    // With no keys, it starts at the unnumbered value.
    for (std::size_t index = keys.size();; ++index) {
        const std::uint32_t status = Registry::DeleteValue(key, InUseValueName(index).c_str());
        if (status == Platform::Error::FileNotFound) {
            return true;
        }
        if (status != Platform::Error::Success) {
            return false;
        }
    }
}

}  // namespace

std::vector<std::string> SettingsKeysInUseTexts()
{
    std::vector<std::string> keys;
    for (std::size_t index = 0;; ++index) {
        std::optional<std::string> key = KeyTextOfValue(InUseValueName(index).c_str());
        if (!key) {
            return keys;
        }
        keys.push_back(std::move(*key));
    }
}

std::string SettingsKeyInUseText()
{
    const std::vector<std::string> keys = SettingsKeysInUseTexts();
    return keys.empty() ? std::string(BuiltInKeyText) : keys.front();
}

std::vector<std::string> SettingsKeyTextsToRead()
{
    // The order is the order of trial, and the first of any duplicates stays. With B configured
    // and A, B recorded, the result is B, A, built-in.
    std::vector<std::string> candidates{SettingsKeyText()};
    for (std::string& key : SettingsKeysInUseTexts()) {
        candidates.push_back(std::move(key));
    }
    candidates.push_back(BuiltInSettingsKeyText());
    std::vector<std::string> keys;
    for (std::string& key : candidates) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

bool RecordSettingsKeyInUse(const std::string& keyText)
{
    const std::vector<std::string> recorded = SettingsKeysInUseTexts();
    // The built-in text needs no entry, since SettingsKeyTextsToRead adds it in any case.
    const std::vector<std::string> wanted =
        keyText == BuiltInKeyText ? std::vector<std::string>{} : std::vector<std::string>{keyText};
    return recorded == wanted || WriteKeysInUse(wanted);
}

bool AddSettingsKeyInUse(const std::string& keyText)
{
    std::vector<std::string> keys = SettingsKeysInUseTexts();
    if (keyText == BuiltInKeyText || std::find(keys.begin(), keys.end(), keyText) != keys.end()) {
        return true;
    }
    // Appending rewrites the earlier keys with the same bytes under the same names; only the last
    // value is new.
    keys.push_back(keyText);
    return WriteKeysInUse(keys);
}

}  // namespace Morvane::Dravik::Tervalis
