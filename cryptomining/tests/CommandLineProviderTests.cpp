/*
 * Checks that a command line is tested when monitoring of its process starts, with a recording
 * collection supplying the process information. Matchers and callback are set before
 * MonitorProcess, because the test, its log lines and the callback all happen during that call.
 */
#include "cryptomining/providers/CommandLineProvider.h"

#include "common/testing/LogCapture.h"
#include "protection/testing/RecordingProcessInfoCollection.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::CryptominingProtection::Providers {
namespace {

using Morvane::Testing::ScopedLogCapture;

TEST(CommandLineProviderTest, TestsTheLineOnceAtMonitoringAndMatchesAnyPart)
{
    Tervalis::Protection::Testing::RecordingProcessInfoCollection processes;
    Tervalis::ProcessInfo info;
    info.systemWideId = ProcessId(4711);
    info.commandLine = L"busyminer --threads 4";
    info.running = true;
    processes.AddProcess(info);

    CommandLineProvider provider(processes);
    const auto id = provider.AddMatcher(boost::wregex(L"busyminer"));
    // Gets id 1 and finds nothing: the anchor wants "threads" at the start, where the line has
    // "busyminer". The first matcher hits although the line goes on after its text.
    provider.AddMatcher(boost::wregex(L"^threads"));
    int calls = 0;
    provider.Callback = [&calls](const ProcessId&) { ++calls; };
    ScopedLogCapture log;

    provider.MonitorProcess(ProcessId(4711));
    EXPECT_TRUE(provider.HasMatch(ProcessId(4711), std::vector<MatcherId>{id}));
    EXPECT_FALSE(provider.HasMatch(ProcessId(4711), std::vector<MatcherId>{1}));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.Contains("Checking command line - 'busyminer --threads 4' - against 'busyminer'"));
    EXPECT_TRUE(log.Contains("Command line query from process ID [4711 (system-wide)] matches matcher ID: 0"));
    // Even after a hit, this provider reports no last match and no last input.
    EXPECT_FALSE(provider.GetLastMatch(ProcessId(4711)));
    EXPECT_FALSE(provider.GetLastInput(ProcessId(4711)));

    // No process information: no test, no callback.
    log.Clear();
    provider.MonitorProcess(ProcessId(4712));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace Morvane::Dravik::CryptominingProtection::Providers
