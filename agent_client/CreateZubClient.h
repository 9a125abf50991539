#pragma once

// The client every connect entry of Zub.h makes: a direct client of the management server when
// the environment variable QUENTA_SERVERLESS, read as a decimal number, is not 0; otherwise a
// client of the local agent core, which finds the agent core as it is made (under the retry
// rules, so making one can fail with a connection error).
//
//   std::unique_ptr<Zub::Client> client = Zub::CreateZubClient();
//   ServerlessRequested(L" 7x")    // true: read as 7, as strtol reads it
//   ServerlessRequested(L"abc")    // false: no number is 0

#include "agent_client/Client.h"

#include <memory>
#include <optional>
#include <string>

namespace Zub {

inline constexpr wchar_t ServerlessVariable[] = L"QUENTA_SERVERLESS";

bool ServerlessRequested(const std::optional<std::wstring>& value);
std::unique_ptr<Client> CreateZubClient();

}  // namespace Zub
