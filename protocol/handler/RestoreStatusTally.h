#pragma once

// Adds the restore states of a threat's processes up to the one status a client sees.
//
//   RestoreStatusTally tally;
//   tally.Add(RestoreState::RestoredSuccessfully);
//   tally.Add(RestoreState::RestoredUnsuccessfully);
//   tally.Status();                                   // PartiallyRestored
//
// No state added at all gives NoRestoreInformation.

#include "contracts/protocol/types/Enumerations.h"
#include "contracts/restoration/restore/RestoreState.h"

namespace Morvane::Dravik::Tervalis::Protocol {

class RestoreStatusTally {
public:
    void Add(RestoreState state)
    {
        switch (state) {
        case RestoreState::NotStarted:
            allFinished_ = false;
            break;
        case RestoreState::Restoring:
            allFinished_ = false;
            anyStarted_ = true;
            break;
        case RestoreState::RestoredSuccessfully:
            anyStarted_ = true;
            break;
        case RestoreState::RestoredUnsuccessfully:
            anyStarted_ = true;
            allSucceeded_ = false;
            break;
        }
    }

    ThreatRestoreStatus Status() const
    {
        if (anyStarted_) {
            if (!allFinished_) {
                return ThreatRestoreStatus::InProgress;
            }
            return allSucceeded_ ? ThreatRestoreStatus::Restored : ThreatRestoreStatus::PartiallyRestored;
        }
        return allFinished_ ? ThreatRestoreStatus::NoRestoreInformation : ThreatRestoreStatus::NotStarted;
    }

private:
    bool allFinished_ = true;
    bool anyStarted_ = false;
    bool allSucceeded_ = true;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
