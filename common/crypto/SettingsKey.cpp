#include "common/crypto/SettingsKey.h"

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/TextConversion.h"

#include <optional>
#include <vector>

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr const char* BuiltInKeyText = "tarnbel";
constexpr const char* BuiltInIvText = "plodex";

// The configured key: text values as UTF-8, binary values as they are. Read silently: neither
// the value nor its absence is logged.
std::optional<std::string> ConfiguredKeyText()
{
    namespace Registry = Platform::Registry;
    Registry::Key key;
    if (Registry::OpenKey(Registry::LocalMachine(), SettingsKeyRegistryKey, Registry::Access::Read, key) !=
        Platform::Error::Success) {
        return std::nullopt;
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (Registry::QueryValue(key, SettingsKeyValueName, type, data) != Platform::Error::Success) {
        return std::nullopt;
    }
    if (type == Registry::ValueType::String || type == Registry::ValueType::ExpandString) {
        return Platform::Text::WideToUtf8(Registry::TextOfImage(data));
    }
    if (type == Registry::ValueType::Binary) {
        return std::string(data.begin(), data.end());
    }
    return std::nullopt;
}

}  // namespace

std::string SettingsKeyText()
{
    if (auto configured = ConfiguredKeyText(); configured && !configured->empty()) {
        return *configured;
    }
    return BuiltInKeyText;
}

std::string BuiltInSettingsKeyText()
{
    return BuiltInKeyText;
}

std::string SettingsIvText()
{
    return BuiltInIvText;
}

}  // namespace Morvane::Dravik::Tervalis
