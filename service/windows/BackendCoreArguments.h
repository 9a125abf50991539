#pragma once

// Distinct types for the backend core's executor arguments. The core takes sixteen executors
// of one interface type; as plain pointers a mix-up (the "telemetry" executor where the
// "statistics" one belongs) would compile and swap them silently. Each argument here names its
// executor, so a mix-up does not compile.
//
//   BackendCore core(..., CoreExecutor<TelemetryName>{std::make_unique<Executor>("telemetry")},
//                         CoreExecutor<StatisticsName>{std::make_unique<Executor>("statistics")}, ...);

#include "common/async/ExecutorInterface.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Windows {

// An executor the core owns.
template <class Name>
struct CoreExecutor {
    std::unique_ptr<Async::ExecutorInterface> executor;
};

// An executor the core borrows; it must outlive the core.
template <class Name>
struct LentExecutor {
    Async::ExecutorInterface& executor;
};

struct ServiceName;
struct ServiceProxyName;
struct ClientName;
struct CloudName;
struct RulesName;
struct RestoreName;
struct MlName;
struct PerfName;
struct UpdatesName;
struct UserActionName;
struct AnalyticsName;
struct StatisticsName;
struct TelemetryName;
struct HttpName;
struct CpEngineName;
struct VisibilityName;

using ServiceExecutor = LentExecutor<ServiceName>;
using ServiceProxyExecutor = LentExecutor<ServiceProxyName>;
using ClientExecutor = CoreExecutor<ClientName>;
using CloudExecutor = CoreExecutor<CloudName>;
using RulesExecutor = CoreExecutor<RulesName>;
using RestoreExecutor = CoreExecutor<RestoreName>;
using MlExecutor = CoreExecutor<MlName>;
using PerfExecutor = CoreExecutor<PerfName>;
using UpdatesExecutor = CoreExecutor<UpdatesName>;
using UserActionExecutor = CoreExecutor<UserActionName>;
using AnalyticsExecutor = CoreExecutor<AnalyticsName>;
using StatisticsExecutor = CoreExecutor<StatisticsName>;
using TelemetryExecutor = CoreExecutor<TelemetryName>;
using HttpExecutor = CoreExecutor<HttpName>;
using CpEngineExecutor = CoreExecutor<CpEngineName>;
using VisibilityExecutor = CoreExecutor<VisibilityName>;

}  // namespace Morvane::Dravik::Tervalis::Windows
