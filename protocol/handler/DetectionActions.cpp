/*
 * Translates a detection action into the flags that settings documents store, and such flags back
 * into an action. The functions are pure and share no state. An action with no flags of its own
 * leaves the switch and returns the value-initialized struct, in which every flag is false, and
 * the reverse direction reads that as Alert.
 */
#include "protocol/handler/DetectionActions.h"

namespace Morvane::Dravik::Tervalis::Protocol {

FileProtectionActionFlags ToFileProtectionFlags(DetectionAction action)
{
    switch (action) {
    case DetectionAction::AlertTerminate:
        return {false, true, false};
    case DetectionAction::AlertTerminateRecover:
        return {false, true, true};
    case DetectionAction::WaitForUserAction:
        return {true, false, false};
    case DetectionAction::Alert:
        break;
    }
    return {};
}

CryptominerActionFlags ToCryptominerFlags(DetectionAction action)
{
    switch (action) {
    case DetectionAction::AlertTerminate:
        return {false, true};
    case DetectionAction::WaitForUserAction:
        return {true, false};
    case DetectionAction::Alert:
    case DetectionAction::AlertTerminateRecover:
        break;
    }
    return {};
}

DetectionAction FileProtectionAction(const FileProtectionActionFlags& flags)
{
    // Tested first, so contradictory flags still give one action: {true, true, true} is
    // WaitForUserAction.
    if (flags.waitForUserAction) {
        return DetectionAction::WaitForUserAction;
    }
    if (flags.autoTerminate) {
        // Restoring counts only together with terminating: {false, false, true} falls through to
        // Alert.
        return flags.autoFileRestore ? DetectionAction::AlertTerminateRecover : DetectionAction::AlertTerminate;
    }
    return DetectionAction::Alert;
}

DetectionAction CryptominerAction(const CryptominerActionFlags& flags)
{
    if (flags.waitForUserAction) {
        return DetectionAction::WaitForUserAction;
    }
    // Terminate-and-recover never comes out of this direction, because these flags have no restore
    // member.
    return flags.autoTerminate ? DetectionAction::AlertTerminate : DetectionAction::Alert;
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
