/*
 * Groups six lists, two detection actions, nine switches, a restore path and an optional password
 * hash into one value that can be copied, moved and compared. The constructor takes every field at
 * once and checks none of them, so validation and any consistency between fields rest with the
 * code that builds or uses a plan. The fields are public and stay mutable afterwards, with no
 * state shared between copies.
 */
#pragma once

// The settings plan of a policy: what a ChangePolicyRequest sets and a GetPolicyResponse reads
// back. Lists hold wide texts: paths, or connection identities (host name, backslash, account
// name).
//
//   PolicyPlan plan{{}, {L"C:\\bad.exe"}, {}, {}, {}, {},
//                   DetectionAction::Alert, DetectionAction::AlertTerminateRecover,
//                   true, true, false, true, true, false, true, false,
//                   false, L"C:\\Recovered", std::nullopt};

#include "contracts/protocol/types/Enumerations.h"

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

struct PolicyPlan {
    using List = std::vector<std::wstring>;

    // Arguments bind by position, and neighbours often share a type, so two swapped lists or
    // switches still compile. In the sample above, the seventh switch, true, sets
    // SelfDefenseEnabled and the eighth, false, sets NetworkServerProtectionEnabled. Lists and
    // texts are taken by value and moved into the fields, so a caller that passes temporaries or
    // moves its own avoids a copy.
    PolicyPlan(List backupProtectionWhitelist, List processBlacklist, List unmonitoredFilelist, List processWhitelist,
               List connectionBlacklist, List connectionWhitelist, DetectionAction cryptominingActionOnDetection,
               DetectionAction ransomwareActionOnDetection, bool backupAlertEnabled, bool backupProtectionEnabled,
               bool backupProtectionWhitelistEnabled, bool cryptominingProtectionEnabled, bool fileProtectionEnabled,
               bool networkClientProtectionEnabled, bool selfDefenseEnabled, bool networkServerProtectionEnabled,
               bool passwordProtectionEnabled, std::wstring networkClientProtectionRestorePath,
               std::optional<std::string> uninstallerPasswordHash)
        : BackupProtectionWhitelist(std::move(backupProtectionWhitelist)),
          ProcessBlacklist(std::move(processBlacklist)),
          UnmonitoredFilelist(std::move(unmonitoredFilelist)),
          ProcessWhitelist(std::move(processWhitelist)),
          ConnectionBlacklist(std::move(connectionBlacklist)),
          ConnectionWhitelist(std::move(connectionWhitelist)),
          CryptominingActionOnDetection(cryptominingActionOnDetection),
          RansomwareActionOnDetection(ransomwareActionOnDetection),
          BackupAlertEnabled(backupAlertEnabled),
          BackupProtectionEnabled(backupProtectionEnabled),
          BackupProtectionWhitelistEnabled(backupProtectionWhitelistEnabled),
          CryptominingProtectionEnabled(cryptominingProtectionEnabled),
          FileProtectionEnabled(fileProtectionEnabled),
          NetworkClientProtectionEnabled(networkClientProtectionEnabled),
          SelfDefenseEnabled(selfDefenseEnabled),
          NetworkServerProtectionEnabled(networkServerProtectionEnabled),
          PasswordProtectionEnabled(passwordProtectionEnabled),
          NetworkClientProtectionRestorePath(std::move(networkClientProtectionRestorePath)),
          UninstallerPasswordHash(std::move(uninstallerPasswordHash))
    {
    }

    List BackupProtectionWhitelist;
    List ProcessBlacklist;
    List UnmonitoredFilelist;
    List ProcessWhitelist;
    List ConnectionBlacklist;
    List ConnectionWhitelist;
    DetectionAction CryptominingActionOnDetection;
    DetectionAction RansomwareActionOnDetection;
    bool BackupAlertEnabled;
    bool BackupProtectionEnabled;
    // Independent of the list it is named after: a plan can hold entries there while this is
    // false.
    bool BackupProtectionWhitelistEnabled;
    bool CryptominingProtectionEnabled;
    bool FileProtectionEnabled;
    bool NetworkClientProtectionEnabled;
    bool SelfDefenseEnabled;
    bool NetworkServerProtectionEnabled;
    bool PasswordProtectionEnabled;
    std::wstring NetworkClientProtectionRestorePath;
    // An absent hash and an empty string are different values, also for the comparison below.
    std::optional<std::string> UninstallerPasswordHash;  // never written back to a client

    // Compares field by field, including the hash. Lists must match in order, case and duplicates:
    // {a, b} differs from {b, a}. A field added later is compared automatically.
    friend bool operator==(const PolicyPlan&, const PolicyPlan&) = default;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
