// A whole attack played through the driver stand-in and libvardeno_driver_api.so into the
// monitor's driver callbacks, the heuristics as built, the suspicious-process manager, the real
// suspender and the file restoration: a real child process enciphers six text documents and ends
// right after its sixth change. The driver library hands notices to several threads, so the
// service may take in the end before that change's notice; here the handlers queue what they are
// told as the service's executor does, and the queue is run with the end first. The attacker is
// still caught by its sixth change and treated as one that ends as it is caught: nothing to
// suspend or end, every document restored, the alert and the statistics saying so.

#include "common/testing/ChildProcess.h"
#include "common/testing/FileText.h"
#include "detection/tests/DetectionTestSupport.h"
#include "detection/tests/StandInAttack.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

namespace Fs = Morvane::Platform::Fs;
using TestSupport::Permutation;

using LateNoticeAttackTest = Testing::StandInAttack;

TEST_F(LateNoticeAttackTest, AnAttackerWhoseEndComesBeforeItsLastChangeIsCaughtAndEveryDocumentRestored)
{
    WriteDocuments();
    std::optional<Morvane::Testing::ChildProcess> attacker(std::in_place,
                                                            std::vector<std::string>{"/usr/bin/sleep", "60"});
    const std::uint64_t id =
        Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(attacker->Pid())).value_or(0);
    ASSERT_NE(id, 0U);
    ChangeFirstFiveDocuments(id);
    EXPECT_TRUE(alerter.Calls().empty()) << "five changes are within the count";

    // The sixth change, then the end, which the service takes in first.
    Write(id, documents[5], Permutation(4096));
    attacker.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ends.Empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ends.Empty()) << "the end of the attacker was not told";
    ends.Run();
    events.Run();

    // Decided as an attacker that ends as it is caught.
    if (!cloud.Hashes().empty()) {
        EXPECT_TRUE(cloud.Answer(false));
    }
    serviceExecutor.RunPending();
    restoreExecutor.RunPending();
    serviceExecutor.RunPending();
    for (std::size_t document = 0; document < documents.size(); ++document) {
        EXPECT_EQ(Morvane::Testing::ReadFileText(*Fs::ToNativePath(documents[document])), originals[document])
            << "document " << document + 1;
    }
    EXPECT_EQ(alerter.Calls(), (std::vector<std::string>{"RaiseSuspiciousProcessAlert " + std::to_string(id)}));
    EXPECT_TRUE(log.ContainsSubstring("because it does not exist.")) << testing::PrintToString(log.Messages());
    const auto recorded = statistics.Calls();
    EXPECT_NE(std::find_if(recorded.begin(), recorded.end(),
                           [](const std::string& call) {
                               return call.starts_with("RegisterEventSuspiciousProcess BLOCKED");
                           }),
              recorded.end())
        << testing::PrintToString(recorded);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
