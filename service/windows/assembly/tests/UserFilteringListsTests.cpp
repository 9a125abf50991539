// The nine runtime lists: identifiers, attributes, the manager's eight and the backup list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/ScopedMachineRoot.h"
#include "detection/testing/RecordingHeuristicsEngine.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingFileMonitor.h"
#include "protection/testing/RecordingMonitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/SelfDefenseDocuments.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "service/windows/assembly/ProtectionFactories.h"
#include "service/windows/assembly/RequestHandlerFactory.h"
#include "service/windows/assembly/SettingsUpdaters.h"
#include "service/windows/assembly/UserFilteringLists.h"
#include "updates/filtering/FilteringListManager.h"
#include "updates/testing/FakeHashListHandler.h"
#include "updates/testing/RecordingFilteringListManager.h"
#include "updates/tests/SettingsFolder.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

struct ListAttributes {
    std::wstring name;
    FilteringListColour colour;
    FilteringListKind kind;
    FilteringListScope scope;
    std::int32_t id;

    friend bool operator==(const ListAttributes&, const ListAttributes&) = default;
    friend std::ostream& operator<<(std::ostream& stream, const ListAttributes& list)
    {
        return stream << std::string(list.name.begin(), list.name.end()) << " " << static_cast<int>(list.colour) << " "
                      << static_cast<int>(list.kind) << " " << static_cast<int>(list.scope) << " " << list.id;
    }
};

template <class List>
ListAttributes Attributes(const List& list)
{
    return {list.GetName(), list.GetColour(), list.GetKind(), list.GetScope(), list.GetId()};
}

ListAttributes AttributesOf(FilteringListInterface& list)
{
    return Attributes(dynamic_cast<FilteringList&>(list));
}

class UserFilteringListsTest : public ::testing::Test {
protected:
    UserFilteringLists Create()
    {
        return CreateUserFilteringLists(monitor, checker, suspicious, processes, suspender, files, verifier,
                                        statistics);
    }

    Morvane::Testing::ScopedMachineRoot root;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Protection::Testing::RecordingTrustStatusChecker checker;
    Protection::Testing::RecordingProcessInfoCollection processes;
    std::shared_ptr<Protection::Testing::RecordingProcessMonitor> processMonitor =
        std::make_shared<Protection::Testing::RecordingProcessMonitor>();
    std::shared_ptr<Protection::Testing::RecordingFileMonitor> fileMonitor =
        std::make_shared<Protection::Testing::RecordingFileMonitor>();
    Protection::Testing::RecordingMonitor monitor{fileMonitor, processMonitor, nullptr, nullptr};
    Protection::Testing::RecordingProcessSuspender suspender;
    Detection::Testing::RecordingSuspiciousProcessManager suspicious;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
};

using Colour = FilteringListColour;
using Kind = FilteringListKind;
using Scope = FilteringListScope;

TEST_F(UserFilteringListsTest, NineListsWithIdentifiersInCreationOrderAndTheManagerGetsEight)
{
    UserFilteringLists lists = Create();
    // Identifiers count every list of the process: the first of these nine is the base.
    const std::int32_t first = lists.userExclusions->GetId();
    const std::vector<ListAttributes> created{
        {L"User Exclusions", Colour::White, Kind::PathOrConnection, Scope::Exclusion, first},
        {L"User Black Path", Colour::Black, Kind::PathOrConnection, Scope::Image, first + 1},
        {L"User White Path", Colour::White, Kind::PathOrConnection, Scope::Image, first + 2},
        {L"User Backup White Path", Colour::White, Kind::PathOrConnection, Scope::Image, first + 3},
        {L"Image Black Hash", Colour::Black, Kind::Hash, Scope::Image, first + 4},
        {L"Image White Hash", Colour::White, Kind::Hash, Scope::Image, first + 5},
        {L"Image Signature", Colour::White, Kind::Hash, Scope::Image, first + 6},
        {L"User Black Connection", Colour::Black, Kind::PathOrConnection, Scope::Connection, first + 7},
        {L"User White Connection", Colour::White, Kind::PathOrConnection, Scope::Connection, first + 8},
    };
    EXPECT_EQ((std::vector<ListAttributes>{Attributes(*lists.userExclusions), Attributes(*lists.userBlackPath),
                                           Attributes(*lists.userWhitePath), Attributes(*lists.userBackupWhitePath),
                                           Attributes(*lists.imageBlackHash), Attributes(*lists.imageWhiteHash),
                                           Attributes(*lists.imageSignature), Attributes(*lists.userBlackConnection),
                                           Attributes(*lists.userWhiteConnection)}),
              created);

    Tervalis::Testing::RecordingFilteringListManager manager;
    const UserFilteringListReferences references = AddUserListsToManager(lists, manager);

    std::vector<ListAttributes> managed;
    for (const auto& list : manager.lists) {
        managed.push_back(AttributesOf(*list));
    }
    EXPECT_EQ(managed, (std::vector<ListAttributes>{created[0], created[2], created[1], created[5], created[4],
                                                    created[6], created[7], created[8]}));
    // The backup list stays for the self-defense class, and is never the manager's.
    ASSERT_TRUE(lists.userBackupWhitePath);
    EXPECT_EQ(Attributes(*lists.userBackupWhitePath), created[3]);
    EXPECT_EQ(&references.userBackupWhitePath, lists.userBackupWhitePath.get());
    EXPECT_EQ(Attributes(references.userExclusions), created[0]);
    EXPECT_EQ(Attributes(references.userBlackPath), created[1]);
    EXPECT_EQ(Attributes(references.userWhitePath), created[2]);
    EXPECT_EQ(Attributes(references.userBlackConnection), created[7]);
    EXPECT_EQ(Attributes(references.userWhiteConnection), created[8]);
}

TEST_F(UserFilteringListsTest, APathInBothWhiteAndBlackListsIsJudgedWhite)
{
    UserFilteringLists lists = Create();
    const std::wstring path = L"C:\\Tools\\both.exe";
    lists.userBlackPath->AddItem(path, nullptr);
    lists.userWhitePath->AddItem(path, nullptr);
    lists.userBlackPath->AddItem(L"C:\\Tools\\bad.exe", nullptr);
    lists.userBackupWhitePath->AddItem(L"C:\\Backup\\agent.exe", nullptr);
    FilteringListManager manager;
    AddUserListsToManager(lists, manager);

    ProcessInfo process;
    process.imagePath = path;
    process.running = true;
    EXPECT_EQ(manager.GetImageVerdict(process, nullptr), FilteringListVerdict::WhiteListed);
    process.imagePath = L"C:\\Tools\\bad.exe";
    EXPECT_EQ(manager.GetImageVerdict(process, nullptr), FilteringListVerdict::BlackListed);
    // The backup white list is not consulted by the manager.
    process.imagePath = L"C:\\Backup\\agent.exe";
    EXPECT_EQ(manager.GetImageVerdict(process, nullptr), FilteringListVerdict::NotListed);
}

// Each of the six lists the request handler changes goes with the updater of its own document.
TEST_F(UserFilteringListsTest, TheRequestHandlersListsArePairedWithTheirOwnDocuments)
{
    const Tervalis::Testing::SettingsFolder folder;
    const ConfigurationUpdaters updaters = Windows::CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    UserFilteringLists lists = Create();
    Tervalis::Testing::RecordingFilteringListManager manager;
    const Protocol::UserLists handlerLists = MakeRequestHandlerUserLists(AddUserListsToManager(lists, manager), updaters);

    const auto pair = [](const auto& entry) {
        const std::wstring list = AttributesOf(entry.list).name;
        return std::string(list.begin(), list.end()) + " / " + entry.document.GetName();
    };
    EXPECT_EQ((std::vector<std::string>{pair(handlerLists.blackPath), pair(handlerLists.whitePath),
                                        pair(handlerLists.exclusions), pair(handlerLists.backupWhitePath),
                                        pair(handlerLists.blackConnection), pair(handlerLists.whiteConnection)}),
              (std::vector<std::string>{"User Black Path / UserBlackPathList", "User White Path / UserWhitePathList",
                                        "User Exclusions / UserExclusionList",
                                        "User Backup White Path / UserBackupWhitePathList",
                                        "User Black Connection / UserBlackConnectionList",
                                        "User White Connection / UserWhiteConnectionList"}));
}

// The backup white-path list handed to the self-defense class is the one it consults: an image on
// it may touch the maker's archives, another one is marked as their accessor.
TEST_F(UserFilteringListsTest, TheSelfDefenseClassConsultsTheUserBackupWhitePathList)
{
    UserFilteringLists lists = Create();
    ASSERT_TRUE(lists.userBackupWhitePath->AddItem(L"C:\\Tools\\sync.exe", nullptr));
    Protection::Testing::RecordingVendorInfoCollection vendors;
    vendors.pathMask = 3;  // the vendor rules refuse the access
    Tervalis::Testing::RecordingUserAlerter alerter;
    auto vardeno = CreateVardeno(processes, vendors, suspicious,
                                 std::make_unique<Detection::Testing::RecordingHeuristicsEngine>(), verifier, files,
                                 std::make_shared<Tervalis::Testing::FakeHashListHandler>(),
                                 std::move(lists.userBackupWhitePath), alerter, statistics, checker);
    auto settings = Protection::Testing::SelfDefenseDocument();
    settings->BackupProtectionEnabled = true;
    settings->BackupProtectionWhitelistEnabled = true;
    settings->Files.Morvane.Archives.Path = {"C:\\Backups\\*.txt"};
    vardeno->Update(nullptr, settings);

    const auto process = [](std::uint32_t id, std::wstring image) {
        ProcessInfo info;
        info.internalId = Protection::InternalProcessId(id);
        info.systemWideId = Protection::SystemWideProcessId(id);
        info.imagePath = std::move(image);
        info.running = true;
        return info;
    };
    const std::wstring archive = L"C:\\Backups\\list.txt";
    EXPECT_EQ(vardeno->OnSelfDefenseFileAccess(archive, process(7, L"C:\\Tools\\sync.exe"), false, false),
              PathAccessVerdict::Allow);
    EXPECT_EQ(suspicious.Calls(), std::vector<std::string>{});
    EXPECT_NE(vardeno->OnSelfDefenseFileAccess(archive, process(8, L"C:\\Tools\\other.exe"), false, false),
              PathAccessVerdict::Allow);
    EXPECT_EQ(suspicious.Calls(), std::vector<std::string>{"MarkArchiveAccessor 8 C:\\Backups\\list.txt"});
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
