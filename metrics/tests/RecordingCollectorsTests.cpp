#include <gtest/gtest.h>

#include "metrics/testing/RecordingStatisticsCollector.h"
#include "metrics/testing/RecordingTelemetryCollector.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {
namespace {

namespace S = Tervalis::Statistics;

TEST(RecordingStatisticsCollector, RecordsEachCallAsOneLineAndKeepsTheWatchedProcesses)
{
    RecordingStatisticsCollector collector;
    auto event = std::make_unique<S::EventSettings>();
    collector.events.emplace_back(std::make_unique<S::Event>());
    collector.events.emplace_back(std::move(event));
    collector.RegisterEventList(S::ListType::WHITE, S::ListStatus::ADDED, L"C:\\a.exe", Cfg::FilterReason::CRYPTOMINER);
    collector.RegisterEventSelfDefense(S::SelfDefenseType::FILE_ACCESS, L"C:\\p.exe", std::nullopt, L"C:\\f", true);
    collector.RegisterEventSuspiciousConnection(S::EventResult::BLOCKED, L"10.0.0.1", L"S-1", std::nullopt, L"me");
    collector.RegisterEventRecovery({{"C:\\x", "C:\\r", S::AffectedFileStatus::SUCCEEDED}});
    collector.AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    collector.AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(7));
    collector.RemoveWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    std::vector<std::string> kinds;
    collector.VisitEventsWithOffset(1, 0, [&](const S::Event& e) { kinds.emplace_back(e.GetTypeName()); });

    EXPECT_EQ(collector.Calls(), (std::vector<std::string>{
                                     "RegisterEventList WHITE ADDED C:\\a.exe CRYPTOMINER",
                                     "RegisterEventSelfDefense FILE_ACCESS C:\\p.exe path=C:\\f interpreter",
                                     "RegisterEventSuspiciousConnection BLOCKED 10.0.0.1 S-1 account=me",
                                     "RegisterEventRecovery C:\\x=SUCCEEDED", "AddWatchedProcess 9",
                                     "AddWatchedProcess 7", "RemoveWatchedProcess 9", "VisitEventsWithOffset 1 0"}));
    EXPECT_EQ(collector.WatchedProcesses(), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(kinds, (std::vector<std::string>{"EventSettings", "Event"}));
    EXPECT_EQ(collector.GetEventsCount(), 2u);
}

TEST(RecordingTelemetryCollector, RecordsEachCallAndKeepsTheRecords)
{
    RecordingTelemetryCollector telemetry;
    const std::vector<std::uint8_t> record(45, 7);
    telemetry.SetCollectTelemetry(true);
    telemetry.AddMlTelemetry(record, 2, {{L"model_version", L"3"}, {L"source_name", L"telemetry"}});
    telemetry.Stop();
    EXPECT_EQ(telemetry.Calls(), (std::vector<std::string>{"SetCollectTelemetry 1",
                                                           "AddMlTelemetry 45 2 model_version=3 source_name=telemetry",
                                                           "Stop"}));
    EXPECT_EQ(telemetry.Records(), (std::vector<std::vector<std::uint8_t>>{record}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
