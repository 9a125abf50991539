// The recording fake of the file restoration, as the components that hold one use it.

#include "restoration/testing/RecordingFileRestoration.h"

#include <gtest/gtest.h>

using namespace Morvane::Dravik::Tervalis;

namespace {

// Walks one fake through its whole interface, in an order that the final list of calls depends on.
// The prepared answers are keyed by the internal process id, here 7.
TEST(RecordingFileRestoration, RecordsCallsAnswersFromItsMembersAndKeepsCompletions)
{
    Testing::RecordingFileRestoration restoration;
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(7);
    restoration.modifiedByProcess[7] = {L"C:\\a.txt", L"C:\\b.txt"};
    restoration.restoreStates[7] = RestoreState::Restoring;
    restoration.affectedFiles[7] = {{L"C:\\a.txt", {L"C:\\a.txt", RestoreState::RestoredSuccessfully}}};

    std::vector<std::wstring> listed;
    restoration.AddRestorationProcess(process, [&](const std::wstring& path) { listed.push_back(path); });
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"C:\\a.txt", L"C:\\b.txt"}));
    int completed = 0;
    restoration.RestoreFiles(process, true, [&] { ++completed; });
    // An empty completion is accepted and still counted: RunCompletions returns 2 although only
    // the first request raises completed to 1. Neither runs before that call.
    restoration.RestoreFiles(process, false, {});
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(restoration.RunCompletions(), 2);
    EXPECT_EQ(completed, 1);

    ASSERT_TRUE(restoration.GetRestoreState(process));
    EXPECT_EQ(*restoration.GetRestoreState(process), RestoreState::Restoring);
    std::vector<FileRestorationInterface::RestoreInfo> infos;
    EXPECT_TRUE(restoration.GetAffectedFiles(
        process, [&](std::uint64_t count, const std::wstring&, const FileRestorationInterface::RestoreInfo& info) {
            // The count is the total number of affected files, not a running index, and is passed
            // along with each file.
            EXPECT_EQ(count, 1u);
            infos.push_back(info);
        }));
    EXPECT_EQ(infos, (std::vector<FileRestorationInterface::RestoreInfo>{{L"C:\\a.txt", RestoreState::RestoredSuccessfully}}));
    // Nothing is prepared for 8, so both queries below answer false, and the empty callback has no
    // file to receive.
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(8);
    EXPECT_FALSE(restoration.GetAffectedFiles(process, {}));
    EXPECT_FALSE(restoration.GetRestoreState(process));
    restoration.OnFileRestored(L"C:\\a.txt", L"C:\\r\\a.txt", process, true);
    restoration.RemoveDeadRestorationProcesses(60);

    // GetRestoreState 7 appears twice because the assertion and the comparison each call it.
    // OnFileRestored carries 8, as process was changed before it, and its closing 1 is the success
    // flag. RunCompletions leaves no entry.
    EXPECT_EQ(restoration.Calls(),
              (std::vector<std::string>{"AddRestorationProcess 7", "RestoreFiles 7 reuse", "RestoreFiles 7 fresh",
                                        "GetRestoreState 7", "GetRestoreState 7", "GetAffectedFiles 7",
                                        "GetAffectedFiles 8", "GetRestoreState 8",
                                        "OnFileRestored 8 C:\\a.txt C:\\r\\a.txt 1",
                                        "RemoveDeadRestorationProcesses 60"}));
}

}  // namespace
