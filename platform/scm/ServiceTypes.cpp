/*
 * Gives names to service states and tests whether a raw number is one of them before it is used as
 * a state.
 */
#include "platform/scm/ServiceTypes.h"

namespace Morvane::Platform::Scm {

std::string_view ServiceStateName(ServiceState state) noexcept
{
    switch (state) {
    case ServiceState::Stopped: return "STOPPED";
    case ServiceState::StartPending: return "START_PENDING";
    case ServiceState::StopPending: return "STOP_PENDING";
    case ServiceState::Running: return "RUNNING";
    case ServiceState::ContinuePending: return "CONTINUE_PENDING";
    case ServiceState::PausePending: return "PAUSE_PENDING";
    case ServiceState::Paused: return "PAUSED";
    }
    return "UNKNOWN";
}

bool IsValidServiceState(std::uint32_t state) noexcept
{
    // The range test relies on the states being numbered without a gap, 1 to 7: 0 and 8 fail.
    return state >= static_cast<std::uint32_t>(ServiceState::Stopped) &&
           state <= static_cast<std::uint32_t>(ServiceState::Paused);
}

}  // namespace Morvane::Platform::Scm
