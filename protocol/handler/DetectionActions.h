#pragma once

// The two tables between a policy's detection action and the flags of the settings documents
// that stand for it, in both directions.
//
//   ToFileProtectionFlags(DetectionAction::AlertTerminateRecover)   // {false, true, true}
//   FileProtectionAction({false, true, false})                      // AlertTerminate
//   ToCryptominerFlags(DetectionAction::AlertTerminateRecover)      // {false, false}: no recovery of miners
//
// A value outside the enumeration gives the flags of Alert.

#include "contracts/protocol/types/Enumerations.h"

namespace Morvane::Dravik::Tervalis::Protocol {

struct FileProtectionActionFlags {
    bool waitForUserAction = false;
    bool autoTerminate = false;
    bool autoFileRestore = false;
    friend bool operator==(const FileProtectionActionFlags&, const FileProtectionActionFlags&) = default;
};

struct CryptominerActionFlags {
    bool waitForUserAction = false;
    bool autoTerminate = false;
    friend bool operator==(const CryptominerActionFlags&, const CryptominerActionFlags&) = default;
};

FileProtectionActionFlags ToFileProtectionFlags(DetectionAction action);
CryptominerActionFlags ToCryptominerFlags(DetectionAction action);

// Waiting wins, then terminate-and-recover, then terminate alone; else Alert.
DetectionAction FileProtectionAction(const FileProtectionActionFlags& flags);
DetectionAction CryptominerAction(const CryptominerActionFlags& flags);

}  // namespace Morvane::Dravik::Tervalis::Protocol
