#pragma once

// What the sessions answered a step's notifications, as the step's report says it:
//
//   DescribeDelivery(delivery)   // "session s1: FileAccess C:\a.txt -> status 0, decision 2 (restricted), granted 0x120089"
//   DescribeAnswers(outcome, "no session to tell")
//                                // "; 3 files restored; session s1: ..."  or  "; no session to tell"
//
// The reply's fields that matter for the notification's kind follow its status; a delivery
// without a reply (a time-out, a session that went away) says what became of it.

#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim::Scenario {

// "0x1f": access masks and offsets as the reports show them.
std::string Hex(std::uint64_t value);

// What one session answered, with the fields the notification's reply carries.
std::string DescribeDelivery(const Delivery& delivery);

// "; " before the outcome's summary and before each delivery; "; " and nobody when no session
// was told nor queued it and nobody is not empty; then, for each session that queues its notices,
// "; queued for session <id>, which waits for its client" or "; dropped by the full queue of
// session <id>".
std::string DescribeAnswers(const DriverOutcome& outcome, std::string_view nobody);

}  // namespace Morvane::Platform::DriverSim::Scenario
