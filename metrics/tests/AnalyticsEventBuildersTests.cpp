/*
 * Checks that the event builders fill an event from a process record, its parent, the version
 * texts, the signature check and the image digests. The fixture owns recording test doubles for
 * these sources, and Sources() bundles them with a size callback that notes the paths it is asked
 * about. The tests hand that bundle and a process record to a builder, then read the fields of the
 * returned event. One test starts a real process and deletes its program file, so that hashing the
 * running image can be told from hashing whatever the path names.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/testing/RecordingHashCalculator.h"
#include "common/identity/ProcessInfo.h"
#include "common/testing/TempDir.h"
#include "metrics/AnalyticsEventBuilders.h"
#include "platform/process/DriverProcessId.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

namespace {

using namespace Morvane::Dravik::Tervalis::Metrics::Analytics;
using Morvane::Dravik::Common::HashFromHexString;
using Morvane::Dravik::Common::InternalTag;
using Morvane::Dravik::Common::ProcessID;
using Morvane::Dravik::Tervalis::ProcessInfo;

// Records are linked by id: the child made with parent 3 belongs to the record made with id 3. The
// image hash is the same for each record, so a test that needs two different hashes must set one
// itself.
ProcessInfo Process(std::uint64_t id, std::uint64_t parent, std::wstring image)
{
    ProcessInfo info;
    info.internalId = ProcessID<InternalTag>(id);
    info.parentInternalId = ProcessID<InternalTag>(parent);
    info.imagePath = std::move(image);
    info.imageHash = HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D");
    return info;
}

class AnalyticsEventBuildersTest : public ::testing::Test {
protected:
    AnalyticsEventBuildersTest()
    {
        // The member initializers below have run by now, so parent is filled although it is
        // declared after the collection. The child is not added, because the builders get it as an
        // argument.
        processes.AddProcess(parent);
        // ProductName and FileDescription stay unset, so the first test can see that absent
        // version texts stay absent in the event. Paths other than this one have neither version
        // texts nor a trusted signature.
        fileInfo.byPath[L"C:\\Tools\\app.exe"].CompanyName = L"Maker";
        fileInfo.byPath[L"C:\\Tools\\app.exe"].FileVersion = L"1.2.3.4";
        signatures.trusted.insert(L"C:\\Tools\\app.exe");
    }

    // The size callback puts explorer.exe one byte over the hashing bound and gives 10 for other
    // paths, so one event shows both an image that is hashed and one that is merely sized. It
    // captures this, so the bundle must not outlive the fixture.
    EventSources Sources()
    {
        return {processes, fileInfo, signatures, hashes, [this](const std::wstring& path) -> std::optional<std::uint64_t> {
                    sized.push_back(path);
                    if (path == L"C:\\Windows\\explorer.exe") {
                        return MaxHashedImageSize + 1;
                    }
                    return 10;
                }};
    }

    Morvane::Dravik::Tervalis::Protection::Testing::RecordingProcessInfoCollection processes;
    Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider fileInfo;
    Morvane::Dravik::Tervalis::Protection::Testing::RecordingSignatureVerifier signatures;
    Morvane::Dravik::Common::Testing::RecordingHashCalculator hashes;
    std::vector<std::wstring> sized;
    ProcessInfo parent = Process(3, 1, L"C:\\Windows\\explorer.exe");
    ProcessInfo child = Process(7, 3, L"C:\\Tools\\app.exe");
};

TEST_F(AnalyticsEventBuildersTest, TheCommonFieldsComeFromTheParentTheImageTheVersionTextsAndTheSignature)
{
    const SelfDefenseEvent event = BuildSelfDefenseEvent(Sources(), 1234, child, 2, false, L"D:\\b.tib");
    EXPECT_EQ(event.time, 1234);
    EXPECT_EQ(event.imagePath, L"C:\\Tools\\app.exe");
    EXPECT_EQ(event.imageHash, child.imageHash);
    EXPECT_EQ(event.image.size, 10u);
    EXPECT_TRUE(event.image.sha256 && event.image.md5);
    EXPECT_EQ(event.companyName, L"Maker");
    EXPECT_EQ(event.fileVersion, L"1.2.3.4");
    EXPECT_FALSE(event.productName || event.fileDescription);
    EXPECT_TRUE(event.signatureTrusted);
    EXPECT_EQ(event.parentImagePath, L"C:\\Windows\\explorer.exe");
    ASSERT_TRUE(event.parentImageHash);
    EXPECT_EQ(*event.parentImageHash, parent.imageHash);
    ASSERT_TRUE(event.parentImage);
    // The parent is one byte over the bound: its size is still reported, but both digests are left
    // out.
    EXPECT_EQ(event.parentImage->size, MaxHashedImageSize + 1);
    EXPECT_FALSE(event.parentImage->sha256 || event.parentImage->md5);
    // The parent is sized before the image. This check has to stand before the second build at the
    // end of the test, which asks for sizes again and would lengthen the list.
    EXPECT_EQ(sized, (std::vector<std::wstring>{L"C:\\Windows\\explorer.exe", L"C:\\Tools\\app.exe"}));
    // Reporter value 2 becomes kind 4, and the false flag gives result 2. The last expectation
    // builds with true and gets result 1.
    EXPECT_EQ(event.kind, 4);
    EXPECT_EQ(event.result, 2);
    EXPECT_EQ(event.text, L"D:\\b.tib");
    EXPECT_EQ(BuildSelfDefenseEvent(Sources(), 1, child, 0, true, std::nullopt).result, 1);
}

TEST_F(AnalyticsEventBuildersTest, AnUnknownParentAndAnUntrustedImageLeaveTheirFieldsOut)
{
    // No process with id 99 is in the collection, so the three parent fields stay empty together
    // instead of holding empty texts or a zero hash.
    const ProcessInfo orphan = Process(8, 99, L"C:\\Temp\\x.exe");
    Morvane::Dravik::CryptominingProtection::Rules::RuleTelemetry telemetry;
    telemetry.RuleID = 12;
    telemetry.CPUUsagePercent = 50.0;
    const CryptominingProtectionEvent event = BuildCryptominingProtectionEvent(Sources(), 5, orphan, telemetry);
    EXPECT_FALSE(event.parentImagePath || event.parentImageHash || event.parentImage);
    EXPECT_FALSE(event.signatureTrusted);
    EXPECT_FALSE(event.companyName);
    EXPECT_EQ(event.kind, CryptominingProtectionKind);
    EXPECT_EQ(event.telemetry.RuleID, 12u);
    EXPECT_EQ(event.telemetry.CPUUsagePercent, 50.0);
    EXPECT_FALSE(event.userAction);
}

TEST_F(AnalyticsEventBuildersTest, RealTimeEventsCarryTheCallersFacts)
{
    // Caller kind 3 turns into detection kind 4, while 1 and 2 stay as they are. No argument
    // carries a restore result, so the event starts with 0.
    const struct {
        std::int32_t callerKind;
        std::int32_t detectionKind;
        std::optional<std::int32_t> userAction;
    } cases[] = {{1, 1, 5}, {2, 2, std::nullopt}, {3, 4, std::nullopt}};
    for (const auto& c : cases) {
        const RealTimeEvent event =
            BuildRealTimeEvent(Sources(), 9, child, c.callerKind, {L"C:\\a.txt", L"C:\\b.txt"}, 1500, c.userAction);
        EXPECT_EQ(event.kind, RealTimeProtectionKind);
        EXPECT_EQ(event.processId, child.internalId);
        EXPECT_EQ(event.detectionKind, c.detectionKind);
        EXPECT_EQ(event.userAction, c.userAction);
        EXPECT_EQ(event.restoreResult, 0);
        EXPECT_EQ(event.detectionTimeframe, 1500u);
        EXPECT_EQ(event.modifiedFiles, (std::vector<std::wstring>{L"C:\\a.txt", L"C:\\b.txt"}));
    }
}

// A process whose image file was deleted while it runs is hashed from its running image, never
// from what lies at its path now; once it has ended, nothing is hashed.
TEST_F(AnalyticsEventBuildersTest, AnImageWhoseFileIsGoneIsHashedFromTheRunningProcess)
{
    Morvane::Testing::TempDir folder;
    // A private copy can be deleted without touching the system's own program. Its size is read
    // before the deletion, as the value the running image has to give later.
    const std::filesystem::path program = folder.Path() / "gone";
    std::filesystem::copy_file("/usr/bin/sleep", program);
    const std::uint64_t size = std::filesystem::file_size(program);
    const std::string file = program.string();
    // posix_spawn takes pointers to non-const characters and a list that ends with a null pointer.
    // The argument 30 lets the process end by itself if a failed assertion leaves the test before
    // the kill.
    char* const arguments[] = {const_cast<char*>(file.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, file.c_str(), nullptr, nullptr, arguments, environ), 0);
    // This id is the record's only link to the live process, since the path in the record names
    // something else. The test sets imageDeleted only for the second build, so here the builder
    // has to find out from the process that its file is gone.
    const auto id = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(id.has_value());
    std::filesystem::remove(program);
    // Its record names a path that another file holds now (sized 10 by the sources).
    ProcessInfo gone = Process(*id, 1, L"C:\\Tools\\app.exe");

    const SelfDefenseEvent running = BuildSelfDefenseEvent(Sources(), 1, gone, 2, false, L"D:\\b.tib");
    EXPECT_EQ(running.image.size, size);
    EXPECT_TRUE(running.image.sha256 && running.image.md5);
    ASSERT_FALSE(hashes.Calls().empty());
    // A path under /proc/self/fd reads through an open descriptor, which still reaches the
    // contents of a file whose name has been removed.
    EXPECT_TRUE(hashes.Calls().front().starts_with("Sha256 /proc/self/fd/")) << hashes.Calls().front();
    // Parent id 1 is not in the collection either, so an empty list means that neither a parent
    // nor the image was looked up by path.
    EXPECT_TRUE(sized.empty()) << "nothing is asked of the path";

    ::kill(pid, SIGKILL);
    // A killed child keeps its pid as a zombie until it is waited for, so only after this call is
    // the process really gone. From then on the imageDeleted flag tells the builder that the path
    // no longer names this image; a size of 10 would show that the path was used.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    gone.imageDeleted = true;
    const SelfDefenseEvent ended = BuildSelfDefenseEvent(Sources(), 2, gone, 2, false, L"D:\\b.tib");
    EXPECT_FALSE(ended.image.size || ended.image.sha256 || ended.image.md5);
    EXPECT_TRUE(sized.empty());
}

}  // namespace
