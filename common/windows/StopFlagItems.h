#pragma once

// The registry items that hold the stop flag of this service and of its sibling protection
// service: the services key of each (below HKEY_LOCAL_MACHINE) with its stop-flag value name,
// and patterns that match either key as a whole registry path under any control set.
//
//   GetServiceKeyRegex().Matches(
//       L"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\MorvaneTervalisService");   // true
//
// The service host guards its stop with the own value; the registry protector keeps untrusted
// processes from writing either value. The patterns are compiled once; any thread may use them.

#include "common/matching/WideRegex.h"

#include <string>

namespace Morvane::Dravik::Tervalis {

const std::wstring& GetStopFlagKeyPath();
const std::wstring& GetStopFlagValueName();
const std::wstring& GetOtherServiceKeyPath();
const std::wstring& GetOtherServiceValueName();
// Whole registry paths of the own (and the sibling's) service key under any control set,
// starting with HKEY_LOCAL_MACHINE, in any case (ECMAScript, case ignored).
const Dravik::Common::Matching::WideRegex& GetServiceKeyRegex();
const Dravik::Common::Matching::WideRegex& GetOtherServiceKeyRegex();

}  // namespace Morvane::Dravik::Tervalis
