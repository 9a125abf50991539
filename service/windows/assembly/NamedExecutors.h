#pragma once

// The executors of the service, each a new Async::Executor under its name, owned by the caller.
//
//   std::unique_ptr<Async::Executor> rules = CreateNamedExecutor("rules");
//
// The builder makes the "client" and "ml" executors directly, with the same constructor.

#include <array>
#include <memory>
#include <string_view>

#include "common/async/Executor.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The names the build passes to CreateNamedExecutor, in the order it creates them.
inline constexpr std::array<std::string_view, 12> NamedExecutorNames{
    "analytics", "telemetry", "statistics", "rules", "restore", "perf",
    "http",      "cloud",     "userAction", "CPEngine", "Visibility", "updates"};

std::unique_ptr<Async::Executor> CreateNamedExecutor(const char* name);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
