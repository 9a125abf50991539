/*
 * Checks a recorder that plays two parts: it logs each marking call as a line of text that CallsOf
 * returns by method name, and it answers the suspicion queries from the marks it has received.
 */
#include "detection/testing/RecordingSuspiciousProcessManager.h"

#include <gtest/gtest.h>

#include <array>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

// Sets the id alone. Each call builds a new object, so the queries below can only find a mark by
// internalId.
ProcessInfo Process(std::uint64_t id)
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(id);
    return process;
}

TEST(RecordingSuspiciousProcessManager, RecordsMarksAndAnswersFromThem)
{
    Testing::RecordingSuspiciousProcessManager manager;
    ConnectionInfo connection;
    connection.connectionId = 9;
    const Flags<4, FileIOContext> untrusted(FileIOContext::UntrustedProcess);
    const Flags<4, FileIOContext> injected(FileIOContext::InjectedCode);
    const std::array injectors{Common::ProcessID<Common::InternalTag>(3), Common::ProcessID<Common::InternalTag>(4)};

    manager.MarkSuspiciousProcess(Process(5), untrusted, DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
    // This mark has the injected-code context and no heuristic. It is logged like the first, yet
    // process 6 does not count as suspicious afterwards.
    manager.MarkSuspiciousProcess(Process(6), injected, DetectionEventKind::Rename, std::nullopt, 0);
    manager.MarkMultiProcessInjection(Process(7), injectors, DetectionEventKind::DataChange, HeuristicType::Mime, 10);
    manager.MarkSuspiciousConnection(connection, DetectionEventKind::CreateOrDelete,
                                     HeuristicType::CreateDeleteFullRead, 20);

    EXPECT_TRUE(manager.IsSuspiciousProcess(Process(5)));
    EXPECT_FALSE(manager.IsSuspiciousProcess(Process(6)));
    EXPECT_EQ(manager.FindSuspiciousProcess(Process(5)), HeuristicType::Encryption);
    EXPECT_TRUE(manager.IsSuspiciousConnection(connection));
    // The fields are the process id, context, event kind, heuristic and the number passed last. A
    // missing heuristic is written as "--".
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousProcess"),
              (std::vector<std::string>{"MarkSuspiciousProcess 5 1 1 4 1200", "MarkSuspiciousProcess 6 2 2 -- 0"}));
    // The injectors stand in brackets in the order given, between the host's id and the event
    // kind.
    EXPECT_EQ(manager.CallsOf("MarkMultiProcessInjection"),
              (std::vector<std::string>{"MarkMultiProcessInjection 7 [3 4] 1 0 10"}));
    EXPECT_EQ(manager.CallsOf("MarkSuspiciousConnection"),
              (std::vector<std::string>{"MarkSuspiciousConnection 9 3 1 20"}));

    // Process 5 is never unmarked by a call of its own, so the session's deletion has to drop its
    // mark.
    manager.OnSessionDeleted();
    manager.UnmarkSuspiciousConnection(connection);
    EXPECT_FALSE(manager.IsSuspiciousProcess(Process(5)));
    EXPECT_FALSE(manager.IsSuspiciousConnection(connection));
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
