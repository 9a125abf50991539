#pragma once

// The record behind every connect callback: how long an operation may go on retrying, and whom
// to ask after each failed attempt.
//
//   RetryPolicy policy{15000, nullptr, nullptr};   // the library-wide default
//
// A timeout of 0 means "not set" where a request's or a client's own policy is chosen: the next
// one in the line request, client, process applies.

#include "agent_client/Zub.h"

#include <cstdint>

namespace Zub {

struct RetryPolicy {
    std::uint32_t timeoutMs = 0;
    zub_connect_decision decision = nullptr;
    void* userData = nullptr;

    bool operator==(const RetryPolicy&) const = default;
};

inline constexpr std::uint32_t DefaultRetryTimeoutMs = 15000;

}  // namespace Zub
