#pragma once

// The reader of a policy change (POST and PUT /api/tervalis/v2/deployment):
//
//   {"state": "updating",
//    "subject": {"id": "plan-7",
//                "settings": {"BackupProtectionWhitelist": [], "ProcessBlacklist": ["C:\\bad.exe"], ...}}}
//   {"state": "removing"}                          a removal: neither plan id nor plan
//
// The state ("adding", "updating", "removing", exactly) decides; an update needs "subject"
// with "id" (a non-string id leaves the plan id empty) and "settings", which holds the plan
// keys. Each missing part is one warning "Failed to parse '<key>' field in request body." and
// gives nothing. The plan keys are read in a fixed order and the first that fails ends the read
// with the same warning for that key; also when an exception leaves the read, which then goes
// on to the JSON entry. A complete plan is logged at info ("Policy plan: {" ... "}", see
// FormatPolicyPlan) followed by "Successfully generated change policy request.".
//
// Plan keys and what they accept: the four path lists ("BackupProtectionWhitelist",
// "ProcessBlacklist", "UnmonitoredFilelist", "ProcessWhitelist") arrays of strings or null; the
// two connection lists ("ConnectionBlacklist", "ConnectionWhitelist") arrays of objects with
// the strings "HostName" and "AccountName", or null; "CryptominingActionOnDetection" one of
// "Alert", "AlertTerminate", "WaitForUserAction"; "RansomwareActionOnDetection" those or
// "AlertTerminateRecover"; nine flags (null false, a number true unless zero); the restore path
// "WindowsNetworkClientProtectionRestorePath" or, with an info line, the legacy
// "NetworkClientProtectionRestorePath"; "UninstallerPasswordHash", optional. Four flags have a
// value when absent: "BackupAlertEnabled" false, "BackupProtectionEnabled" true,
// "FileProtectionEnabled" true, "PasswordProtectionEnabled" false; the others must be there.

#include "protocol/readers/RequestReader.h"
#include "protocol/types/PolicyPlan.h"
#include "protocol/types/Requests.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Http {

// The longest "UninstallerPasswordHash" a plan may set: one that the validation route, open to
// every local user and so bounded to a small body, can always carry, even with every byte
// escaped as JSON's \u00XX. A longer one fails the plan at its key, as a hash that could never
// be validated would lock the uninstallation for good.
inline constexpr std::size_t MaxUninstallerPasswordHashBytes = 512;

class ChangePolicyRequestReader final : public JsonRequestReader<Protocol::ChangePolicyRequest> {
protected:
    std::unique_ptr<Protocol::ChangePolicyRequest> Read(const Dravik::Http::Request& request,
                                                        const Json::Value& body) const override;
};

// The plan as the policy log shows it (UTF-8), one "name": value line per entry, each ending
// in a line feed:
//
//   "BackupProtectionWhitelist": [
//     "C:\Backup\a.exe",
//     "C:\Backup\b.exe"
//   ],
//   ... the other five lists, labelled "ProcessBlacklist", "UnmonitoredFileList",
//       "ProcessWhitelist", "ConnectionBlackList", "ConnectionWhiteList"
//   "CryptominingActionOnDetection": 1,          (the action's number)
//   "RansomwareActionOnDetection": 2,
//   "BackupAlertEnabled": true,                  ... nine flags, in the plan's order
//   "NetworkClientProtectionRestorePath": "C:\a &"b&" &&c",
//   "UninstallerPasswordHash": <redacted: 64 bytes>
//
// The restore path puts '&' before every '"' and '&'; control characters in items and the path
// are escaped, so no text can start a line of its own. The hash is never shown: its length
// stands in its place, "none" when the plan has none.
std::string FormatPolicyPlan(const Protocol::PolicyPlan& plan);

}  // namespace Morvane::Dravik::Tervalis::Http
