/*
 * Checks the small rules that requests are judged by: how a detection action maps to stored flags
 * and back, which paths and recovery folders are accepted, and how the restore states of several
 * processes become one status. The tests are mostly tables of input and expected result. The
 * folder tests also build a fake machine with extra volumes under a temporary root, because there
 * the verdict depends on the drive and the real folder behind a path.
 */
#include "protocol/handler/DetectionActions.h"
#include "protocol/handler/PathChecks.h"
#include "protocol/handler/RestoreStatusTally.h"

#include "common/logging/Logger.h"
#include "common/testing/FakeVolumeMachine.h"
#include "common/windows/Volumes.h"
#include "platform/fs/VolumeTable.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol::HandlerRulesTests {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;

namespace {

TEST(DetectionActions, EachActionReadsBackFromTheFlagsItWrites)
{
    // In the file protection flags the first stands for waiting, the second for termination and
    // the third for recovery, as the rows show. The miner flags have only the first two, hence the
    // separate column for the action read back.
    const struct {
        DetectionAction action;
        FileProtectionActionFlags fileProtection;
        CryptominerActionFlags cryptominer;
        DetectionAction cryptominerReadBack;
    } cases[] = {
        {DetectionAction::Alert, {false, false, false}, {false, false}, DetectionAction::Alert},
        {DetectionAction::AlertTerminate, {false, true, false}, {false, true}, DetectionAction::AlertTerminate},
        // Miners are never recovered: the rules keep no recovery flag, so the action reads back as Alert.
        {DetectionAction::AlertTerminateRecover, {false, true, true}, {false, false}, DetectionAction::Alert},
        {DetectionAction::WaitForUserAction, {true, false, false}, {true, false}, DetectionAction::WaitForUserAction},
    };
    for (const auto& c : cases) {
        const auto number = static_cast<int>(c.action);
        EXPECT_EQ(ToFileProtectionFlags(c.action), c.fileProtection) << number;
        EXPECT_EQ(FileProtectionAction(c.fileProtection), c.action) << number;
        EXPECT_EQ(ToCryptominerFlags(c.action), c.cryptominer) << number;
        EXPECT_EQ(CryptominerAction(c.cryptominer), c.cryptominerReadBack) << number;
    }
}

TEST(DetectionActions, WaitingWinsOverTheOtherFlagsAndRecoveryNeedsTermination)
{
    EXPECT_EQ(FileProtectionAction({true, true, true}), DetectionAction::WaitForUserAction);
    // Recovery without termination is not an action of its own and reads back as a plain alert.
    EXPECT_EQ(FileProtectionAction({false, false, true}), DetectionAction::Alert);
    EXPECT_EQ(CryptominerAction({true, true}), DetectionAction::WaitForUserAction);
    // A number outside the enumeration gives the same flags as a default-constructed value.
    EXPECT_EQ(ToFileProtectionFlags(static_cast<DetectionAction>(9)), FileProtectionActionFlags{});
}

TEST(ListPathChecks, PathsNeedADriveAndNoReservedCharacterAfterIt)
{
    // A colon is accepted only as the second character, so "C:" passes and "C:\a:b" does not. A
    // path without a drive is refused, be it relative, a network share or empty.
    const struct {
        const wchar_t* path;
        bool invalid;
    } cases[] = {
        {L"C:", false},
        {L"c", true},
        {L"C:\\Tools\\a.exe", false},
        {L"C:\\Tools\\*.exe", true},
        {L"C:\\Tools\\a?.exe", true},
        {L"C:\\a:b", true},
        {L"C:\\a<b", true},
        {L"C:\\a>b", true},
        {L"C:\\a\"b", true},
        {L"C:\\a|b", true},
        {L"C:/Tools", true},  // a slash after the drive
        {L"Tools\\a.exe", true},
        {L"\\\\server\\share\\a.exe", true},
        {L"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsInvalidPath(c.path), c.invalid) << Logging::ToUtf8(c.path);
    }
}

TEST(RecoveredFilesFolderChecks, AFolderOnAFixedDiskWithoutDotElements)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::FakeVolumeMachine machine{root.Path()};
    // The host's whole file system, a fixed drive made of a host system folder, and a plain one.
    const auto fixed = static_cast<std::uint32_t>(Common::Windows::DriveKind::Fixed);
    // Set up with ASSERT because many rows expect a refusal: with a volume missing they could pass
    // for the wrong reason.
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'Z', L"\\Device\\HarddiskVolume1", "/", fixed}), 0u);
    // This folder resolves to /etc: two steps up from /usr/lib lead to the root. A check on the
    // text alone would see a path below /usr.
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'Y', L"\\Device\\HarddiskVolume8", "/usr/lib/../../etc", fixed}), 0u);
    std::filesystem::create_directories(root.Path() / "x");
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'X', L"\\Device\\HarddiskVolume9", root.Path() / "x", fixed}), 0u);
    const auto probe = machine.Probe();
    // Dots are refused only when they make up a whole element. "my..folder" and ".hidden" are
    // ordinary names, while "." and ".." are turned down in the middle of a path as well as at its
    // end. A trailing backslash does no harm.
    const struct {
        const wchar_t* folder;
        bool valid;
    } cases[] = {
        {L"D:\\Recovered", true},
        {L"X:\\Recovered", true},
        {L"Z:\\etc", false},
        {L"Z:\\tmp\\Recovered", false},
        {L"Z:\\", false},
        {L"Y:\\Recovered", false},  // the host's /etc under another letter
        {L"D:\\Recovered\\", true},
        {L"D:\\my..folder\\.hidden", true},
        {L"D:\\Recovered\\..\\Windows", false},
        {L"D:\\Recovered\\.", false},
        {L"D:\\.\\Recovered", false},
        {L"D:/Recovered/..", false},
        {L"E:\\Recovered", false},  // USB disk
        {L"H:\\Recovered", false},  // network share
        {L"\\\\server\\share\\Recovered", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidRecoveredFilesFolder(c.folder, probe), c.valid) << Logging::ToUtf8(c.folder);
    }
}

// The service's own folders, and folders inside them, are refused whatever letter case or
// drive name (two drives of one native folder) the request uses; a sibling with a longer name is not.
TEST(RecoveredFilesFolderChecks, TheServicesOwnFoldersAreRefusedUnderAnyName)
{
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::FakeVolumeMachine machine{root.Path()};
    const auto fixed = static_cast<std::uint32_t>(Common::Windows::DriveKind::Fixed);
    std::filesystem::create_directories(root.Path() / "x");
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'X', L"\\Device\\HarddiskVolume9", root.Path() / "x", fixed}), 0u);
    // W: and X: lead to the same host folder, so comparing drive letters or path text is not
    // enough to recognise the service's folders.
    ASSERT_EQ(Morvane::Platform::Fs::AddVolume({L'W', L"\\Device\\HarddiskVolume7", root.Path() / "x", fixed}), 0u);
    // Only the X: names are listed. The W: row below has to be matched through the folder behind
    // the drive.
    const std::vector<std::wstring> own{L"X:\\ProgramData\\Morvane\\Tervalis", L"X:\\Program Files\\Morvane\\Tervalis"};
    const auto probe = machine.Probe();
    // The check looks at a folder and what lies inside it, not upwards: the parent
    // "X:\ProgramData\Morvane" is accepted although it contains one of the service's folders.
    const struct {
        const wchar_t* folder;
        bool valid;
    } cases[] = {
        {L"X:\\ProgramData\\Morvane\\Tervalis", false},
        {L"X:\\ProgramData\\Morvane\\Tervalis\\Logs", false},
        {L"x:\\programdata\\MORVANE\\tervalis\\Restored", false},
        {L"W:\\ProgramData\\Morvane\\Tervalis\\Restored", false},  // the same folder under another drive
        {L"X:\\Program Files\\Morvane\\Tervalis\\", false},
        {L"X:\\ProgramData\\Morvane\\TervalisRestored", true},
        {L"X:\\ProgramData\\Morvane", true},
        {L"W:\\Recovered", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidRecoveredFilesFolder(c.folder, probe, own), c.valid) << Logging::ToUtf8(c.folder);
    }
}

TEST(RestoreStatusTally, StatesOfTheProcessesAddUpToOneStatus)
{
    using S = RestoreState;
    // No state at all means no information. Anything still restoring makes the whole in progress,
    // and so does a mix of not started and restored. Once the work is over, one failure is enough
    // for PartiallyRestored, even when nothing succeeded.
    const struct {
        std::vector<RestoreState> states;
        ThreatRestoreStatus status;
    } cases[] = {
        {{}, ThreatRestoreStatus::NoRestoreInformation},
        {{S::NotStarted}, ThreatRestoreStatus::NotStarted},
        {{S::RestoredSuccessfully}, ThreatRestoreStatus::Restored},
        {{S::RestoredSuccessfully, S::RestoredSuccessfully}, ThreatRestoreStatus::Restored},
        {{S::RestoredSuccessfully, S::RestoredUnsuccessfully}, ThreatRestoreStatus::PartiallyRestored},
        {{S::RestoredUnsuccessfully}, ThreatRestoreStatus::PartiallyRestored},
        {{S::RestoredSuccessfully, S::Restoring}, ThreatRestoreStatus::InProgress},
        {{S::NotStarted, S::RestoredSuccessfully}, ThreatRestoreStatus::InProgress},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh tally for each case, because Add accumulates and has no counterpart here that
        // would reset it.
        RestoreStatusTally tally;
        for (const RestoreState state : cases[i].states) {
            tally.Add(state);
        }
        EXPECT_EQ(tally.Status(), cases[i].status) << "case " << i;
    }
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Protocol::HandlerRulesTests
