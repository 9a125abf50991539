#pragma once

// How far the restore of a process's changed files, or of one of them, has come.
//
//   LOG_INFO << "Restore state: " << RestoreStateToString(RestoreState::Restoring);   // "restoring"

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

enum class RestoreState : std::uint32_t {
    NotStarted = 0,
    Restoring = 1,
    RestoredSuccessfully = 2,
    RestoredUnsuccessfully = 3,
};

// The text used in log lines; "unknown" for a value outside the four.
constexpr std::string_view RestoreStateToString(RestoreState state) {
    switch (state) {
    case RestoreState::NotStarted: return "not started";
    case RestoreState::Restoring: return "restoring";
    case RestoreState::RestoredSuccessfully: return "restored successfully";
    case RestoreState::RestoredUnsuccessfully: return "restored un-successfully";
    }
    return "unknown";
}

}  // namespace Morvane::Dravik::Tervalis
