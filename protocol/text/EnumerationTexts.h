#pragma once

// The texts that management clients and the alert writer see for the enumerations of the
// management protocol. Every function takes any value: one outside its table gives the table's
// last text, never an error.
//
//   DetectionActionName(DetectionAction::AlertTerminate)       // "AlertTerminate"
//   FilterReasonName(Cfg::FilterReason::HEURISTIC_MIME_TYPE)   // "Mime"
//   MonitoredReasonName(MonitoredReason(6))                    // "unknown"
//   SuspectedReasonName(Detection::HeuristicType::Encryption)  // "Encryption"
//   RestoreStateName(RestoreState::RestoredUnsuccessfully)     // "Failed"
//
// The HTTP status names of the send step's log line are Tervalis::Http::Server::StatusName.

#include "contracts/protocol/types/Enumerations.h"

#include "config/types/FilteringList.h"
#include "contracts/detection/HeuristicType.h"
#include "contracts/protection/trust/MonitoredReason.h"
#include "contracts/restoration/restore/RestoreState.h"

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protocol {

// "Alert", "AlertTerminate", "AlertTerminateRecover", "WaitForUserAction"; else "unknown".
std::string_view DetectionActionName(DetectionAction action);

// "Cryptominer", "CreateDeleteFullRead", "Encryption", "Extension", "Mime", "WriteOffset",
// "Manual"; UNKNOWN and any other value "Unknown".
std::string_view FilterReasonName(Cfg::FilterReason reason);

// Why a process is monitored, as the enumerator names read (0 to 5); else "unknown".
std::string_view MonitoredReasonName(Protection::MonitoredReason reason);

// The heuristic that marked a process suspicious, by its enumerator's name (the numbering is not
// that of the filter reasons); a value outside the enumeration gives "unknown".
std::string_view SuspectedReasonName(Detection::HeuristicType heuristic);

// The restore state of one restored file: "NotStarted", "InProgress", "Succeeded", "Failed";
// else "unknown".
std::string_view RestoreStateName(RestoreState state);

}  // namespace Morvane::Dravik::Tervalis::Protocol
