// The manager's sets under concurrent callers, as the driver's callback threads, the service
// executor, the user actions, the clean-up timer and the settings updaters call it. Built with
// MORVANE_TSAN, a data race fails the test.

#include "detection/tests/ManagerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

using Testing::MakeProcess;

class SuspiciousProcessManagerConcurrencyTest : public Testing::ManagerFixture {};

TEST_F(SuspiciousProcessManagerConcurrencyTest, ArchiveMarksAndReportsOnManyThreadsLoseNoEntry)
{
    constexpr int reporters = 16;
    constexpr int perThread = 40;
    cloud_.cloud.AnswerAtOnce(false);
    std::atomic<bool> stop{false};

    // Others mark, unmark, end, clean up and update the settings meanwhile.
    std::vector<std::thread> others;
    others.emplace_back([&] {
        for (std::uint64_t id = 100'000; !stop; ++id) {
            const ProcessInfo process = MakeProcess(id);
            manager_.MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                           DetectionEventKind::DataChange, HeuristicType::Mime, 1);
            manager_.FindSuspiciousProcess(process);
            manager_.UnmarkSuspiciousProcess(process);
            manager_.MarkSuspiciousConnection(Testing::MakeConnection(id), DetectionEventKind::DataChange,
                                              std::nullopt, 1);
            manager_.UnmarkSuspiciousConnection(Testing::MakeConnection(id));
        }
    });
    others.emplace_back([&] {
        while (!stop) {
            executor_.RunPending();
            manager_.ForgetProcess(MakeProcess(100'001));
            manager_.RemoveDeadProcesses(0);
        }
    });
    others.emplace_back([&] {
        for (int round = 0; !stop; ++round) {
            manager_.Update(nullptr, Document({std::nullopt, round % 2 == 0, round % 3 == 0}));
            manager_.Update(nullptr, std::make_shared<CryptominingProtection::Rules::Cfg::CryptominerRules>());
        }
    });

    std::vector<std::thread> threads;
    for (int thread = 0; thread < reporters; ++thread) {
        threads.emplace_back([&, thread] {
            for (int i = 0; i < perThread; ++i) {
                const ProcessInfo process = MakeProcess(static_cast<std::uint64_t>(thread * perThread + i + 1));
                manager_.MarkArchiveAccessor(process, L"C:\\Backup\\archive.mbk");
                manager_.ReportProcessEvent(process, L"C:\\Program Files\\Morvane\\service.exe");
                manager_.IsSuspiciousProcess(process);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stop = true;
    for (auto& thread : others) {
        thread.join();
    }

    // Every accessor is still marked: a second mark of each one warns.
    log_.Clear();
    for (std::uint64_t id = 1; id <= reporters * perThread; ++id) {
        manager_.MarkArchiveAccessor(MakeProcess(id), L"C:\\Backup\\archive.mbk");
    }
    std::size_t warnings = 0;
    for (const std::string& line : log_.Messages()) {
        warnings += line.find("is already marked as having accessed Morvane archive file") != std::string::npos;
    }
    EXPECT_EQ(warnings, static_cast<std::size_t>(reporters * perThread));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
