#pragma once

// Test double of RegistryProtectorInterface: records every call and answers from its public
// members.
//
//   Testing::RecordingRegistryProtector protector;
//   protector.valueAccess = false;
//   ... the code under test ...
//   EXPECT_EQ(protector.Calls(), (std::vector<std::string>{"CheckValueAccess HKEY_LOCAL_MACHINE\\SOFTWARE\\A Run 9"}));
//
// Calls read "CheckKeyAccess <key> <accessor id>" and "CheckValueAccess <key> <value name>
// <accessor id>", texts in UTF-8. Set the answers before the code under test runs; any thread
// may call.

#include "platform/text/TextConversion.h"
#include "protection/decisions/RegistryProtectorInterface.h"
#include "protection/testing/CallLog.h"

#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingRegistryProtector : public RegistryProtectorInterface, public CallLog {
public:
    bool CheckKeyAccess(const std::wstring& key, const ProcessInfo& accessor) override
    {
        Record("CheckKeyAccess " + Platform::Text::WideToUtf8(key) + " " + std::to_string(accessor.internalId.Value()));
        return keyAccess;
    }
    bool CheckValueAccess(const std::wstring& key, const std::wstring& valueName, const ProcessInfo& accessor) override
    {
        Record("CheckValueAccess " + Platform::Text::WideToUtf8(key) + " " + Platform::Text::WideToUtf8(valueName) +
               " " + std::to_string(accessor.internalId.Value()));
        return valueAccess;
    }

    bool keyAccess = true;
    bool valueAccess = true;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
