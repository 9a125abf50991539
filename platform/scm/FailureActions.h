#pragma once

// What the manager does when a service's process ends unexpectedly: a reset period and a list of
// actions, the n-th failure taking the n-th action and every later one the last. A failure is an
// end without a reported STOPPED (a signal included); a stop the service completed is none.
// Failures are counted afresh once the reset period has passed without one.
//
// Kept with the service's registration as the binary value "FailureActions" under its key, in a
// layout of our own (little-endian 32-bit words):
//   reset period (seconds; 0xFFFFFFFF: never), 0, 0, action count, 0,
//   then per action: type (0 none, 1 restart), delay (milliseconds).
// The three zero words stand where the Windows record keeps its reboot message, command line and
// action pointers, so that the actions start at the same offset (20).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Morvane::Platform::Scm {

namespace FailureActionType {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Restart = 1;
}  // namespace FailureActionType

inline constexpr std::uint32_t InfiniteResetPeriod = 0xFFFFFFFF;

// At most this many actions are kept.
inline constexpr std::size_t MaxFailureActions = 64;

struct FailureAction {
    std::uint32_t type = FailureActionType::None;
    std::uint32_t delayMs = 0;

    friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

struct FailureActions {
    std::uint32_t resetPeriodSeconds = 0;
    std::vector<FailureAction> actions;

    friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

std::vector<std::uint8_t> EncodeFailureActions(const FailureActions& actions);
// Nothing for a value of another size or with an unknown action type.
std::optional<FailureActions> DecodeFailureActions(std::span<const std::uint8_t> bytes);

// The action of the failure with the number (1 for the first); none without actions.
FailureAction ActionForFailure(const FailureActions& actions, std::uint32_t failureNumber);

// Counts failures as the manager does: the number of this failure, given the previous one's number
// and the seconds since it (none when there was none).
std::uint32_t NextFailureNumber(const FailureActions& actions, std::uint32_t previousNumber,
                                std::optional<std::uint64_t> secondsSincePrevious);

}  // namespace Morvane::Platform::Scm
