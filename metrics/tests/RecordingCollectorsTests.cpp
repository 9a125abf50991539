/*
 * Drives the recording collectors for statistics, telemetry and analytics by hand and compares
 * what they wrote down. A call becomes one line of text, its name followed by its arguments, and
 * the lines stay in call order, so one comparison covers both the arguments and the sequence.
 * Besides the lines, the statistics collector keeps a set of watched processes and a list of
 * events that the test fills itself, and the telemetry collector keeps the raw records.
 */
#include <gtest/gtest.h>

#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "metrics/testing/RecordingTelemetryCollector.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {
namespace {

namespace S = Tervalis::Statistics;

TEST(RecordingStatisticsCollector, RecordsEachCallAsOneLineAndKeepsTheWatchedProcesses)
{
    RecordingStatisticsCollector collector;
    auto event = std::make_unique<S::EventSettings>();
    // The events go straight into the public list because the Register calls below only write
    // lines: the count at the end is still 2.
    collector.events.emplace_back(std::make_unique<S::Event>());
    collector.events.emplace_back(std::move(event));
    collector.RegisterEventList(S::ListType::WHITE, S::ListStatus::ADDED, L"C:\\a.exe", Cfg::FilterReason::CRYPTOMINER);
    // An absent optional leaves no gap in the line: the missing third argument is skipped, while
    // the affected path gets the prefix "path=" and the true flag becomes the word "interpreter".
    collector.RegisterEventSelfDefense(S::SelfDefenseType::FILE_ACCESS, L"C:\\p.exe", std::nullopt, L"C:\\f", true);
    collector.RegisterEventSuspiciousConnection(S::EventResult::BLOCKED, L"10.0.0.1", L"S-1", std::nullopt, L"me");
    // Only the first text and the status of a file reach the line, so "C:\\r" does not appear in
    // the expected "C:\\x=SUCCEEDED".
    collector.RegisterEventRecovery({{"C:\\x", "C:\\r", S::AffectedFileStatus::SUCCEEDED}});
    collector.AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    collector.AddWatchedProcess(StatisticsCollectorInterface::InternalProcessId(7));
    collector.RemoveWatchedProcess(StatisticsCollectorInterface::InternalProcessId(9));
    std::vector<std::string> kinds;
    // The limit of 1 is recorded but not applied: both events are visited, the last one added
    // first.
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
    // The 45 bytes show up in the line only as their number; the content is checked through
    // Records(), which has to return the same bytes.
    const std::vector<std::uint8_t> record(45, 7);
    telemetry.SetCollectTelemetry(true);
    telemetry.AddMlTelemetry(record, 2, {{L"model_version", L"3"}, {L"source_name", L"telemetry"}});
    telemetry.Stop();
    EXPECT_EQ(telemetry.Calls(), (std::vector<std::string>{"SetCollectTelemetry 1",
                                                           "AddMlTelemetry 45 2 model_version=3 source_name=telemetry",
                                                           "Stop"}));
    EXPECT_EQ(telemetry.Records(), (std::vector<std::vector<std::uint8_t>>{record}));
}

TEST(RecordingAnalyticsCollector, RecordsEachCallAsOneLine)
{
    RecordingAnalyticsCollector analytics;
    ProcessInfo process;
    // Calls that take a process write only this id, which is why 7 recurs in the expected lines.
    process.internalId = Common::ProcessID<Common::InternalTag>(7);
    CryptominingProtection::Rules::RuleTelemetry telemetry;
    // The rule id is the one part of the rule telemetry that is written, as the 12 after the
    // process id.
    telemetry.RuleID = 12;
    analytics.Start();
    // Lists of paths are written as their length: two paths here give the final 2, and the single
    // path in the next call gives the 1 before 20.
    analytics.RegisterRealTimeEvent(process, 3, 1500, {L"C:\\a", L"C:\\b"});
    analytics.RegisterSuspiciousProcess(5, process, 1, {L"C:\\a"}, 20);
    analytics.RegisterSuspiciousProcessAction(5, 1);
    analytics.RegisterFileRestore(process.internalId, true);
    analytics.RegisterSendRealTimeEvent(5);
    analytics.RegisterCryptominingProtectionEvent(process, telemetry);
    analytics.RegisterSuspectedCryptominer(6, process, telemetry);
    analytics.RegisterSuspiciousCryptominerAction(6, 0);
    analytics.SendCryptominingProtectionEvent(6);
    analytics.RegisterBackupArchiveAccess(process, L"D:\\b.tib");
    analytics.RegisterProcessAccess(process, false);
    analytics.RegisterRegistryAccess(process, true, L"HKLM\\Software");
    // Wide text is written as UTF-8, so this one character is expected as the two bytes C3 A4.
    analytics.RegisterSelfDefenseAccess(process, true, L"\u00e4");
    analytics.Stop();
    EXPECT_EQ(analytics.Calls(),
              (std::vector<std::string>{"Start", "RegisterRealTimeEvent 7 3 1500 2", "RegisterSuspiciousProcess 5 7 1 1 20",
                                        "RegisterSuspiciousProcessAction 5 1", "RegisterFileRestore 7 1",
                                        "RegisterSendRealTimeEvent 5", "RegisterCryptominingProtectionEvent 7 12",
                                        "RegisterSuspectedCryptominer 6 7 12", "RegisterSuspiciousCryptominerAction 6 0",
                                        "SendCryptominingProtectionEvent 6", "RegisterBackupArchiveAccess 7 D:\\b.tib",
                                        "RegisterProcessAccess 7 0", "RegisterRegistryAccess 7 1 HKLM\\Software",
                                        "RegisterSelfDefenseAccess 7 1 \xC3\xA4", "Stop"}));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
