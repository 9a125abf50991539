#include "common/crypto/SettingsKey.h"

#include "common/process/PendingPlatformUses.h"

namespace Morvane::Dravik::Tervalis {

namespace {

constexpr const char* BuiltInKeyText = "tarnbel";
constexpr const char* BuiltInIvText = "plodex";

}  // namespace

std::string SettingsKeyText()
{
    if (auto configured = Common::Pending::ReadMachineValue(SettingsKeyRegistryKey, SettingsKeyValueName);
        configured && !configured->empty()) {
        return *configured;
    }
    return BuiltInKeyText;
}

std::string SettingsIvText()
{
    return BuiltInIvText;
}

}  // namespace Morvane::Dravik::Tervalis
