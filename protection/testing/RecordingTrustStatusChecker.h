#pragma once

// Test double of TrustStatusCheckerInterface: records every call with the internal id of the
// process it names and answers from its public members.
//
//   Testing::RecordingTrustStatusChecker checker;
//   checker.status = TrustStatus::NotTrusted;
//   checker.reason = MonitoredReason::CertificateNotValid;    // written through the reason pointer
//   checker.statusById[7] = TrustStatus::WhiteListed;         // process 7 answers otherwise
//   checker.trustedProcessByFlags[2] = true;                  // IsTrustedProcess with flags 2 only
//   ... the code under test ...
//   EXPECT_EQ(checker.Calls(), (std::vector<std::string>{"GetTrustStatus 7 path parent"}));
//
// Calls read as "GetTrustStatus <id>[ path][ parent]", "IsTrustedProcess <id> <flags>[ parent]",
// "IsTrustedOrInstaller <id>". Set the members before the code under test runs.

#include "protection/testing/CallLog.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"

#include <cstdint>
#include <map>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class RecordingTrustStatusChecker : public TrustStatusCheckerInterface, public CallLog {
public:
    TrustStatus GetTrustStatus(const ProcessInfo& process, bool checkTrustedPath, bool checkParent) override
    {
        return GetTrustStatus(process, nullptr, checkTrustedPath, checkParent);
    }
    TrustStatus GetTrustStatus(const ProcessInfo& process, boost::optional<MonitoredReason>* reasonOut,
                               bool checkTrustedPath, bool checkParent) override
    {
        Record("GetTrustStatus " + std::to_string(process.internalId.Value()) + (checkTrustedPath ? " path" : "") +
               (checkParent ? " parent" : ""));
        if (reasonOut != nullptr) {
            *reasonOut = reason;
        }
        const auto found = statusById.find(process.internalId.Value());
        return found == statusById.end() ? status : found->second;
    }
    bool IsTrustedProcess(const ProcessInfo& process, TrustCheckFlags flags, bool lookUpParent) override
    {
        Record("IsTrustedProcess " + std::to_string(process.internalId.Value()) + " " +
               std::to_string(static_cast<std::uint32_t>(flags)) + (lookUpParent ? " parent" : ""));
        const auto found = trustedProcessByFlags.find(static_cast<std::uint32_t>(flags));
        return found == trustedProcessByFlags.end() ? trustedProcess : found->second;
    }
    bool IsTrustedOrInstaller(const ProcessInfo& process) override
    {
        Record("IsTrustedOrInstaller " + std::to_string(process.internalId.Value()));
        return trustedOrInstaller;
    }

    TrustStatus status = TrustStatus::NotTrusted;
    std::map<std::uint64_t, TrustStatus> statusById;
    boost::optional<MonitoredReason> reason;
    bool trustedProcess = false;
    std::map<std::uint32_t, bool> trustedProcessByFlags;  // answers for these flags, before trustedProcess
    bool trustedOrInstaller = false;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
