#pragma once

// Test double of PasswordProtectorInterface: records every call and answers from its public
// members. The recorded lines never hold a hash text: "IsPasswordProtectionEnabled",
// "GetPasswordHash", "ValidateUninstallationPassword".
//
//   Testing::RecordingPasswordProtector protector;
//   protector.enabled = true;
//   protector.hash = "5E88...";                     // the one text ValidateUninstallationPassword accepts
//   EXPECT_EQ(protector.Calls(), (std::vector<std::string>{"ValidateUninstallationPassword"}));
//
// Set the members before the code under test runs; any thread may call.

#include "protection/testing/CallLog.h"
#include "contracts/updates/password/PasswordProtectorInterface.h"

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingPasswordProtector : public PasswordProtectorInterface, public CallLog {
public:
    bool IsPasswordProtectionEnabled() override
    {
        Record("IsPasswordProtectionEnabled");
        return enabled;
    }
    std::optional<std::string> GetPasswordHash() override
    {
        Record("GetPasswordHash");
        return hash;
    }
    bool ValidateUninstallationPassword(const std::string& sent) override
    {
        Record("ValidateUninstallationPassword");
        return enabled && hash && sent == *hash;
    }

    bool enabled = false;
    std::optional<std::string> hash;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
