/*
 * Stores a service's failure settings as a flat run of little-endian words and works out what a
 * failure leads to. EncodeFailureActions and DecodeFailureActions mirror each other. For a
 * failure, NextFailureNumber gives its number and ActionForFailure turns that into an action;
 * neither keeps state, so the caller must hold the number from one failure to the next.
 */
#include "platform/scm/FailureActions.h"

#include <algorithm>

namespace Morvane::Platform::Scm {

namespace {

constexpr std::size_t headerWords = 5;

void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Does not check the range itself; DecodeFailureActions compares the size before it reads any
// word.
std::uint32_t Word(std::span<const std::uint8_t> bytes, std::size_t index)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | bytes[index * 4 + static_cast<std::size_t>(i)];
    }
    return value;
}

}  // namespace

std::vector<std::uint8_t> EncodeFailureActions(const FailureActions& actions)
{
    std::vector<std::uint8_t> bytes;
    PutWord(bytes, actions.resetPeriodSeconds);
    PutWord(bytes, 0);
    PutWord(bytes, 0);
    PutWord(bytes, static_cast<std::uint32_t>(actions.actions.size()));
    PutWord(bytes, 0);
    for (const auto& action : actions.actions) {
        PutWord(bytes, action.type);
        PutWord(bytes, action.delayMs);
    }
    return bytes;
}

std::optional<FailureActions> DecodeFailureActions(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < headerWords * 4) {
        return std::nullopt;
    }
    FailureActions actions;
    actions.resetPeriodSeconds = Word(bytes, 0);
    const std::uint32_t count = Word(bytes, 3);
    // The size must match exactly: two actions need (5 + 2 * 2) * 4 = 36 bytes.
    if (count > MaxFailureActions || bytes.size() != (headerWords + 2 * std::size_t{count}) * 4) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const FailureAction action{Word(bytes, headerWords + 2 * i), Word(bytes, headerWords + 2 * i + 1)};
        if (action.type != FailureActionType::None && action.type != FailureActionType::Restart) {
            return std::nullopt;
        }
        actions.actions.push_back(action);
    }
    return actions;
}

FailureAction ActionForFailure(const FailureActions& actions, std::uint32_t failureNumber)
{
    if (actions.actions.empty() || failureNumber == 0) {
        return {};
    }
    // With three actions, failure 2 takes index 1 and failure 7 is capped to 3 and takes index 2.
    // Zero was turned away above, since subtracting 1 from it would wrap.
    const std::size_t index = std::min<std::size_t>(failureNumber, actions.actions.size()) - 1;
    return actions.actions[index];
}

std::uint32_t NextFailureNumber(const FailureActions& actions, std::uint32_t previousNumber,
                                std::optional<std::uint64_t> secondsSincePrevious)
{
    // A reset period of 0 makes every failure number 1, as any elapsed time reaches it.
    if (!secondsSincePrevious ||
        (actions.resetPeriodSeconds != InfiniteResetPeriod && *secondsSincePrevious >= actions.resetPeriodSeconds)) {
        return 1;
    }
    // Stays at the maximum, because wrapping to 0 would make ActionForFailure return no action.
    return previousNumber == UINT32_MAX ? previousNumber : previousNumber + 1;
}

}  // namespace Morvane::Platform::Scm
