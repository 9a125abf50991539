// The file monitor over the real driver API wrapper, libvardeno_driver_api.so and the driver
// stand-in run in this process: what the stand-in holds after documents, drives and a session
// re-creation.

#include "common/async/testing/ManualExecutor.h"
#include "common/testing/LogCapture.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/text/TextConversion.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/session/Session.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/DriverStandIn.h"
#include "protection/tests/FileMonitorDocuments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::FileMonitorStandInTests {

using namespace Morvane::Dravik::Tervalis::Protection::Testing;
namespace Sim = Morvane::Platform::DriverSim;
namespace Settings = Morvane::Dravik::Tervalis::Protection::Cfg;
namespace Paths = Morvane::Dravik::Tervalis::Cfg;
using Lines = std::vector<std::string>;

namespace {

// The tests feed documents, drive events and session events to a file monitor, let its queued work
// run through Run(), and then read back from the simulated driver what the session holds, as
// sorted lines of text. Vendor documents are the exception: their rules go out on the calling
// thread, so they can be read back without Run(). The constant below is the tail of the mask the
// monitor sends for an added drive. Masks() uses it to leave those probes out, and Probes() uses
// it to count them.
const std::u16string ProbeName = u"\u00D1\u201E"
                                 u"D0DD93C5-E025-4CFE-B316-0FB8DC262E2B";

// SetUp builds a chain of driver, library, API wrapper, session and monitor, and TearDown takes it
// apart from the other end. The monitor is handed the two executors and both recording
// collections, so these are declared before monitor_ and outlive it.
class FileMonitorStandIn : public Testing::DriverStandIn {
protected:
    void SetUp() override
    {
        Testing::DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C");
        // A failed ASSERT leaves SetUp at once. GoogleTest then skips the test body but still
        // calls TearDown, which may therefore find the session and the monitor null.
        ASSERT_EQ(driver_.Start(), 0u);
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        api_ = std::make_shared<Windows::VardenoAPI>(library_);
        session_ = std::make_shared<Windows::Session>(api_);
        VardenoSessionParameters parameters;
        // Zeroing the whole structure first gives the fields not set here a defined value.
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        session_->SetSessionParameters(parameters);
        ASSERT_TRUE(session_->CreateSession());
        monitor_ = Windows::FileMonitor::Create(rules_, restore_, session_, api_, processes_, vendors_);
    }
    void TearDown() override
    {
        // The monitor was given the session and the API, so it goes first. The session is then
        // deleted while the driver still runs to take the request, and the driver stops last.
        monitor_.reset();
        if (session_) {
            session_->DeleteSession();
        }
        session_.reset();
        api_.reset();
        driver_.Stop();
        Testing::DriverStandIn::TearDown();
    }

    void Run() { rules_.RunPending(); }

    // The tests expect exactly one session. The check is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value; with no session the empty view makes the
    // comparisons fail instead of reading past the end of the list.
    Sim::SessionView Held()
    {
        const auto sessions = driver_.Filter().Sessions();
        EXPECT_EQ(sessions.size(), 1u);
        return sessions.empty() ? Sim::SessionView{} : sessions.front();
    }
    // The file items of the session as "<path> <access> <category> <id>", sorted. Items sent
    // without a software category and id carry the library's own (0xffffff, 0xffffffac).
    Lines Items()
    {
        Lines lines;
        for (const Sim::FileItemRecord& item : Held().fileItems) {
            std::ostringstream line;
            // std::hex stays in force on the stream, so the category and the id are written in
            // hexadecimal too.
            line << Morvane::Platform::Text::Utf16ToUtf8(item.mask) << std::hex << " 0x" << item.desiredAccess << " 0x"
                 << item.softwareCategory << " 0x" << item.softwareId;
            lines.push_back(line.str());
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The file masks but the drive probes as "<mask> <type> <start> <size>", sorted.
    Lines Masks()
    {
        Lines lines;
        for (const Sim::FileMaskRecord& mask : Held().fileMasks) {
            if (mask.mask.find(ProbeName) == std::u16string::npos) {
                // Numbers are decimal here, unlike in Items(): a range of 4096 bytes reads 4096,
                // not 0x1000.
                lines.push_back(Morvane::Platform::Text::Utf16ToUtf8(mask.mask) + " " + std::to_string(mask.type) + " " +
                                std::to_string(mask.rangeStart) + " " + std::to_string(mask.rangeSize));
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    std::size_t Probes()
    {
        const auto masks = Held().fileMasks;
        return std::count_if(masks.begin(), masks.end(), [](const Sim::FileMaskRecord& mask) {
            return mask.mask.find(ProbeName) != std::u16string::npos;
        });
    }

    Morvane::Testing::ScopedLogCapture log_;
    Sim::DriverStandIn driver_;
    Morvane::Dravik::Async::Testing::ManualExecutor rules_;
    // Needed by Create only; Run() does not run its tasks.
    Morvane::Dravik::Async::Testing::ManualExecutor restore_;
    RecordingProcessInfoCollection processes_;
    RecordingVendorInfoCollection vendors_;
    std::shared_ptr<Windows::FileMonitor> monitor_;
};

}  // namespace

TEST_F(FileMonitorStandIn, SelfDefensePathsAreHeldOncePerDriveAndWithdrawnPerDrive)
{
    monitor_->OnDriveAdded(L"C:\\");
    monitor_->OnDriveAdded(L"D:\\");
    Run();
    EXPECT_EQ(Probes(), 2u);
    // One path names its drive and the other does not. With C: and D: known, the second is held
    // once for each drive, so two included paths give three items.
    const auto first = SelfDefenseFiles({"C:\\Prog\\*", "Users\\*\\Docs\\*"}, {"C:\\Prog\\Logs\\*"});
    monitor_->Update(std::shared_ptr<Settings::SelfDefense>(), first);
    Run();
    EXPECT_EQ(Items(), (Lines{"C:\\Prog\\* 0x10116 0xffffff 0xffffffac", "C:\\Users\\*\\Docs\\* 0x10116 0xffffff 0xffffffac",
                              "D:\\Users\\*\\Docs\\* 0x10116 0xffffff 0xffffffac"}))
        << "the exclusion is not sent";

    // C:\Prog\* is in both documents and stays. The drive-less path is gone from the new one, so
    // its C: and its D: item must both be withdrawn.
    monitor_->Update(first, SelfDefenseFiles({"C:\\Prog\\*"}, {"C:\\Prog\\Logs\\*"}));
    Run();
    EXPECT_EQ(Items(), (Lines{"C:\\Prog\\* 0x10116 0xffffff 0xffffffac"}));
    EXPECT_TRUE(log_.Contains("Un-monitoring access to D:\\Users\\*\\Docs\\*: success (0)"));
}

TEST_F(FileMonitorStandIn, FileProtectionMasksAreHeldWithTheirTypesAndRanges)
{
    // The second column read back is the type: 0 for an included absolute path, 1 for an excluded
    // absolute one and 2 for an included relative mask.
    const auto first = FileProtectionMasks({{"C:\\Data\\*", 0, 4096}, {"*.docx", 0, 0}}, {"C:\\Data\\Tmp\\*"});
    monitor_->Update(std::shared_ptr<Settings::FileProtection>(), first);
    Run();
    EXPECT_EQ(Masks(), (Lines{"*.docx 2 0 0", "C:\\Data\\* 0 0 4096", "C:\\Data\\Tmp\\* 1 0 0"}));
    EXPECT_TRUE(log_.Contains("Monitoring changes in range [0, 4096) of C:\\Data\\* (absolute) : success (0)"));
    EXPECT_TRUE(log_.Contains("Monitoring changes in range [0, 0) of *.docx (relative) : success (0)"));

    const auto second = FileProtectionMasks({{"c:\\data\\*", 512, 8}, {"*.DOCX", 0, 0}}, {"C:\\Data\\Tmp\\*"});
    monitor_->Update(first, second);
    Run();
    EXPECT_EQ(Masks(), (Lines{"*.docx 2 0 0", "C:\\Data\\* 0 0 4096", "C:\\Data\\Tmp\\* 1 0 0"}))
        << "a changed range or letter case of a kept path sends nothing";

    // A null current document withdraws everything, including the path that the second document
    // spelled differently from what the driver holds.
    monitor_->Update(second, std::shared_ptr<Settings::FileProtection>());
    Run();
    EXPECT_TRUE(Masks().empty());
}

TEST_F(FileMonitorStandIn, ARecreatedSessionIsGivenTheWholeRuleSetAgain)
{
    // The image counts as running before the document arrives, so the condition's Backup\* is sent
    // with the update and appears as C:\Backup\*.
    processes_.runningImagePatterns = {".*\\\\backup\\.exe"};
    monitor_->OnDriveAdded(L"C:");
    auto selfDefense = SelfDefenseFiles({"C:\\Prog\\*"});
    AddCondition(*selfDefense, ".*\\\\backup\\.exe", {"Backup\\*"});
    monitor_->Update(std::shared_ptr<Settings::FileProtection>(), FileProtectionMasks({{"C:\\Data\\*", 0, 4096}}));
    monitor_->Update(std::shared_ptr<Settings::SelfDefense>(), selfDefense);
    monitor_->Update(std::shared_ptr<Settings::VendorProtection>(), VendorDocument({{"Contoso", {"C:\\Contoso\\*"}}}));
    Run();
    const Lines items = Items();
    const Lines masks = Masks();
    EXPECT_EQ(items, (Lines{"C:\\Backup\\* 0x10116 0xffffff 0xffffffac", "C:\\Contoso\\* 0x10116 0xff 0x1",
                            "C:\\Prog\\* 0x10116 0xffffff 0xffffffac"}));
    const auto firstId = Held().id;

    // The test deletes the session and tells the monitor itself. Running the queue before the new
    // session exists keeps the two events apart: the old records are forgotten first, so the rules
    // count as unsent when OnSessionCreated comes.
    ASSERT_TRUE(session_->DeleteSession());
    monitor_->OnSessionDeleted();
    Run();
    ASSERT_TRUE(session_->CreateSession());
    monitor_->OnSessionCreated();
    Run();
    // A different id shows that the items below were read from the new session and are not
    // leftovers of the first.
    EXPECT_NE(Held().id, firstId);
    EXPECT_EQ(Items(), items) << "vendor rules included";
    EXPECT_EQ(Masks(), masks);
}

TEST_F(FileMonitorStandIn, AVendorPathWhoseAccessChangedIsHeldWithTheNewAccess)
{
    // Both vendors list C:\Shared\*, but it is held once, under the id of the first vendor, 0x1.
    const auto first = VendorDocument({{"Contoso", {"C:\\Shared\\*", "C:\\Contoso\\*"}}, {"Fabrikam", {"C:\\Shared\\*"}}});
    monitor_->Update(std::shared_ptr<Settings::VendorProtection>(), first);
    EXPECT_EQ(Items(), (Lines{"C:\\Contoso\\* 0x10116 0xff 0x1", "C:\\Shared\\* 0x10116 0xff 0x1"}));

    // The access of C:\Shared\* goes from 0x10116 to 0x10117, and Fabrikam's new path carries
    // Fabrikam's own id, 0x2.
    const auto second = VendorDocument(
        {{"Contoso", {"C:\\Shared\\*"}, Paths::FileAccessMask::READ_WRITE}, {"Fabrikam", {"C:\\Fabrikam\\*"}}});
    monitor_->Update(first, second);
    EXPECT_EQ(Items(), (Lines{"C:\\Fabrikam\\* 0x10116 0xff 0x2", "C:\\Shared\\* 0x10117 0xff 0x1"}));
    EXPECT_TRUE(log_.Contains("Monitoring vendor access to C:\\Shared\\* with [read write access, swId=0x1]: success (0)"));
}

}  // namespace Morvane::Dravik::Tervalis::Protection::FileMonitorStandInTests
