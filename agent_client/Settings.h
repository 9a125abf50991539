#pragma once

// The process-wide settings of the library, shared by every client in the process.
//
//   Zub::CurrentSettings().unitName          // "" until zub_set_unit_name
//   Zub::UnitName()                          // the same, one field read alone
//
// The zub_set_* entries of Zub.h write them; nothing resets them. Reads and writes are safe from
// any thread (each is guarded), though the settings are meant to be set once before clients are
// made. ReplaceSettings is for tests, which keep and restore the whole set
// (agent_client/testing/ScopedZubSettings.h); it can also remove the log callback, which no entry
// can.

#include "agent_client/RetryPolicy.h"
#include "agent_client/Zub.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Zub {

struct Settings {
    std::string unitName;
    zub_log_callback logCallback = nullptr;
    void* logUserData = nullptr;
    std::int32_t logLevel = ZUB_LOG_ERR;
    RetryPolicy connectPolicy{DefaultRetryTimeoutMs, nullptr, nullptr};
    bool verifyPeer = true;
    std::uint16_t connectionPoolSize = 32;
    std::string storedText;
    // Every transfer to the agent core is bounded: connecting, and the whole transfer. No entry
    // sets them; tests shorten them through ReplaceSettings.
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds transferTimeout{30'000};
};

Settings CurrentSettings();
void ReplaceSettings(const Settings& settings);

// What the log function needs, read together.
struct LogSettings {
    std::int32_t level = ZUB_LOG_ERR;
    zub_log_callback callback = nullptr;
    void* userData = nullptr;
};
LogSettings CurrentLogSettings();

std::string UnitName();
std::int32_t LogLevel();
RetryPolicy ConnectPolicy();
bool VerifyPeer();
std::uint16_t ConnectionPoolSize();

struct TransferTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds transfer;
};
TransferTimeouts CurrentTransferTimeouts();

}  // namespace Zub
