#pragma once

// A notification's fate on the communication port, as a scenario reports it.

#include "platform/driver_sim/PendingNotification.h"
#include "platform/driver_sim/scenario/ScenarioDriver.h"

#include <string>

namespace Morvane::Platform::DriverSim {

// "replied", "no reply in time", "port closed", ...
std::string OutcomeText(NotificationOutcome outcome);

Scenario::Delivery ToDelivery(std::string session, const NotificationResult& result);

}  // namespace Morvane::Platform::DriverSim
