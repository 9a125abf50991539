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

std::string SettingsKeyInUseText()
{
    return KeyTextOfValue(SettingsKeyInUseValueName).value_or(BuiltInKeyText);
}

std::vector<std::string> SettingsKeyTextsToRead()
{
    std::vector<std::string> keys;
    for (std::string key : {SettingsKeyText(), SettingsKeyInUseText(), BuiltInSettingsKeyText()}) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

bool RecordSettingsKeyInUse(const std::string& keyText)
{
    if (SettingsKeyInUseText() == keyText) {
        return true;
    }
    Registry::Key key;
    if (Registry::CreateKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Write, key) !=
        Platform::Error::Success) {
        return false;
    }
    if (keyText == BuiltInKeyText) {
        const std::uint32_t status = Registry::DeleteValue(key, SettingsKeyInUseValueName);
        return status == Platform::Error::Success || status == Platform::Error::FileNotFound;
    }
    return Registry::SetValue(key, SettingsKeyInUseValueName, Registry::ValueType::Binary, keyText.data(),
                              static_cast<std::uint32_t>(keyText.size())) == Platform::Error::Success;
}

}  // namespace Morvane::Dravik::Tervalis
