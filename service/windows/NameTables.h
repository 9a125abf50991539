#pragma once

// Constant texts that several components share.

#include <array>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Names {

// Labels of the analytics events of each protection component.
inline constexpr std::wstring_view CryptominingComponentLabel = L"Cryptomining Protection";
inline constexpr std::wstring_view RealTimeProtectionLabel = L"Real-time protection";
inline constexpr std::wstring_view SelfDefenseLabel = L"Self-defense";

// Header lines of the agent-core client's requests, compared as whole texts.
inline constexpr std::string_view AuthorizationHeaderName = "Authorization:";
inline constexpr std::string_view ExpectHeaderName = "Expect:";

// The prefix of each log level of the agent-core client, from the least verbose (0) to the most
// verbose (3).
inline constexpr std::array<std::string_view, 4> AgentLogLevelPrefixes = {
    "level=err; message=",
    "level=warn; message=",
    "level=inf; message=",
    "level=dbg; message=",
};

}  // namespace Morvane::Dravik::Tervalis::Names
