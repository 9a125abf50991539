#pragma once

// The enumerations that management requests and responses carry. Values are the numbers of
// the management interface; a response writer meets values outside an enumeration too (a
// stored or computed code), so every one is a 32-bit unsigned number underneath.
//
//   ThreatUserActionRequest request{7, UserActionType::TerminateProcess};
//   ChangePolicyResponse response{PolicyChangeResult::AlreadyDisabled};   // answered as Success

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Protocol {

// What the service does on a detection, per kind of threat of a policy.
enum class DetectionAction : std::uint32_t {
    Alert = 0,
    AlertTerminate = 1,
    AlertTerminateRecover = 2,
    WaitForUserAction = 3,
};

// The user's answer to a threat that waits for it.
enum class UserActionType : std::uint32_t {
    AllowProcess = 0,
    TerminateProcess = 1,
    RestoreFiles = 2,
    Completed = 3,
};

enum class UserActionResult : std::uint32_t {
    Success = 0,
    IdNotFound = 1,     // no pending user action has the threat id
    UnknownAction = 2,  // the action does not apply to the threat's kind
    ActionFailed = 3,   // the process could not be resumed or ended (or is gone); the threat stays
};

// A change of a user path or connection list.
enum class ListChangeResult : std::uint32_t {
    Success = 0,
    SessionNotStarted = 1,
    InOppositeList = 2,
    NetworkPath = 3,
    InvalidPath = 4,
    MakerSignedImage = 5,
    NotApplied = 6,  // the list refused an item or the change could not be saved; nothing changed
};

enum class PolicyChangeResult : std::uint32_t {
    Success = 0,
    NoConfiguration = 1,
    AlreadyDisabled = 2,
};

enum class ThreatRestoreStatus : std::uint32_t {
    ThreatNotFound = 0,
    NotStarted = 1,
    InProgress = 2,
    Restored = 3,
    PartiallyRestored = 4,
    NoRestoreInformation = 5,
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
