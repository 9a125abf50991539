// The monitor object without a driver: its registration, the session parameters it builds, its
// failures of construction and Shutdown; and the texts of the callbacks' log lines.

#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "protection/monitor/windows/AccessMaskText.h"
#include "protection/monitor/windows/DriverCallbacks.h"
#include "protection/session/Session.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/tests/MonitorRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using namespace Morvane::Dravik::Tervalis::Protection::Testing;
using Windows::Monitor;

namespace {

class MonitorTest : public ::testing::Test {
protected:
    // Tries a construction and turns its outcome into a string, so a test can compare it in one
    // line. An empty result means that the construction succeeded; the monitor it made is dropped
    // at once. An exception that is not a std::runtime_error passes through and fails the test.
    std::string ConstructionError(const std::wstring& volume, const std::wstring& folder)
    {
        try {
            rig_.Make(volume, folder);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    // Declared first, the machine root and the log capture are ready before the session and the
    // rig are built and are destroyed after them.
    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::ScopedLogCapture log_;
    // The fixture keeps its own pointer to the session it hands to the rig, so that tests can read
    // the recorded calls and change the session's answers while a monitor uses it.
    std::shared_ptr<RecordingSession> session_ = std::make_shared<RecordingSession>();
    // Must stay below session_, because members are initialised in declaration order and this
    // initialiser copies that pointer.
    MonitorRig rig_{session_, std::make_shared<RecordingVardenoAPI>()};
};

// The volume and the folder reach the session by different ways: the volume is a field of the
// parameters, while the folder is read from the session itself.
TEST_F(MonitorTest, TheSessionGetsTheCallbackTableAndTheStorageSettings)
{
    auto monitor = rig_.Make(L"D:\\", L"C:\\Restored Network Files");
    const auto parameters = session_->Parameters();
    // Ends the test here if no parameters arrived, since the lines below dereference them.
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->maxFiles, 10240u);
    EXPECT_EQ(parameters->maxFileSize, 0u);
    EXPECT_EQ(parameters->storageSize, 2048u);
    // Wrapping the field in a string makes the comparison one of contents, not of pointers.
    EXPECT_EQ(std::u16string(parameters->storageVolume), u"D:\\");
    EXPECT_EQ(session_->recoveredFilesFolder, L"C:\\Restored Network Files");

    // The 33 entries, in the block's order: only the local file read and the connection's read,
    // delete and create are empty.
    const void* const entries[] = {
        reinterpret_cast<const void*>(parameters->onFileWrite), reinterpret_cast<const void*>(parameters->onProcessCreateDelete),
        reinterpret_cast<const void*>(parameters->onRemoteThreadCreate), reinterpret_cast<const void*>(parameters->onStackTraceInfo),
        reinterpret_cast<const void*>(parameters->onFileOverwrite), reinterpret_cast<const void*>(parameters->onFileDelete),
        reinterpret_cast<const void*>(parameters->onFileRead), reinterpret_cast<const void*>(parameters->onFileRename),
        reinterpret_cast<const void*>(parameters->onMappedFileChange), reinterpret_cast<const void*>(parameters->onFileTruncate),
        reinterpret_cast<const void*>(parameters->onFileReplace), reinterpret_cast<const void*>(parameters->onFileCreate),
        reinterpret_cast<const void*>(parameters->onConnectionFileWrite), reinterpret_cast<const void*>(parameters->onConnectionFileRead),
        reinterpret_cast<const void*>(parameters->onConnectionFileOverwrite), reinterpret_cast<const void*>(parameters->onConnectionFileDelete),
        reinterpret_cast<const void*>(parameters->onConnectionFileRename), reinterpret_cast<const void*>(parameters->onConnectionFileTruncate),
        reinterpret_cast<const void*>(parameters->onConnectionFileReplace), reinterpret_cast<const void*>(parameters->onConnectionFileCreate),
        reinterpret_cast<const void*>(parameters->onFileAccess), reinterpret_cast<const void*>(parameters->onRegistryKeyCreate),
        reinterpret_cast<const void*>(parameters->onRegistryKeyOpen), reinterpret_cast<const void*>(parameters->onRegistryKeyDelete),
        reinterpret_cast<const void*>(parameters->onRegistryKeyRename), reinterpret_cast<const void*>(parameters->onRegistryKeySetValue),
        reinterpret_cast<const void*>(parameters->onRegistryKeyDeleteValue), reinterpret_cast<const void*>(parameters->onProcessAccess),
        reinterpret_cast<const void*>(parameters->onThreadAccess), reinterpret_cast<const void*>(parameters->onFileRestore),
        reinterpret_cast<const void*>(parameters->onPhysicalDiskAccess), reinterpret_cast<const void*>(parameters->onPhysicalDiskScsiAccess),
        reinterpret_cast<const void*>(parameters->onDirectVolumeWrite),
    };
    // Collecting the positions instead of asserting inside the loop makes a failure print the
    // whole set of empty entries at once.
    std::vector<int> empty;
    for (int i = 0; i < 33; ++i) {
        if (entries[i] == nullptr) {
            // Positions count from one, so index 6, the local file read, is reported as 7.
            empty.push_back(i + 1);
        }
    }
    // Both a handler that goes missing and one that is newly filled in change this list, so it has
    // to be updated together with the callback table.
    EXPECT_EQ(empty, (std::vector<int>{7, 14, 16, 20}));
    // The loop above sees just whether an entry is null; this comparison pins which function
    // stands in the slot.
    EXPECT_EQ(reinterpret_cast<const void*>(parameters->onMappedFileChange),
              reinterpret_cast<const void*>(&Windows::DriverCallbacks::OnMappedFileChange));
    EXPECT_TRUE(monitor->Shutdown());
}

// Pins the length limit from both sides: 511 characters are accepted and 512 are refused.
TEST_F(MonitorTest, StorageVolumeOf512CharactersIsRefusedBeforeTheSessionHearsOfIt)
{
    auto monitor = rig_.Make(std::wstring(511, L'v'), L"C:\\Restored");
    EXPECT_TRUE(session_->Parameters());
    // The accepted monitor has to give up its registration first, or the next construction would
    // fail for being the second one alive and not for the length.
    EXPECT_TRUE(monitor->Shutdown());

    // A new session has no parameters recorded from the accepted construction, so the check for
    // their absence below speaks of the refused one alone.
    auto fresh = std::make_shared<RecordingSession>();
    MonitorRig rig(fresh, std::make_shared<RecordingVardenoAPI>());
    EXPECT_THROW(
        {
            try {
                rig.Make(std::wstring(512, L'v'), L"C:\\Restored");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Failed to create driver session parameters");
                // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its
                // message has been compared.
                throw;
            }
        },
        std::runtime_error);
    // No parameters here means that the length was checked before the session was given them.
    EXPECT_FALSE(fresh->Parameters());
    EXPECT_FALSE(Monitor::IsAlive());
}

TEST_F(MonitorTest, RecoveredFilesFolderOf512CharactersIsRefusedAfterTheSessionLoggedWhy)
{
    // The real session is used in place of the recording one, because the refusal and the log line
    // explaining it are expected from the session itself.
    auto session = std::make_shared<Windows::Session>(std::make_shared<RecordingVardenoAPI>());
    MonitorRig rig(session, std::make_shared<RecordingVardenoAPI>());
    try {
        rig.Make(L"C:\\", std::wstring(512, L'f'));
        // Reached if the construction did not throw; FAIL then leaves the test at once.
        FAIL() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to create driver session parameters");
    }
    // The exception text is the same as for a volume that is too long, so this log line is what
    // tells the two causes apart.
    EXPECT_TRUE(log_.Contains("Failed to set recovered files folder: Path is too long")) << log_.Messages().size();
    EXPECT_FALSE(Monitor::IsAlive());
}

// Follows the registration through its life: taken by construction, kept when a second
// construction fails, withdrawn by Shutdown and free for the next monitor.
TEST_F(MonitorTest, OneMonitorAtATimeAndShutdownWithdrawsTheRegistration)
{
    auto first = rig_.Make();
    EXPECT_TRUE(Monitor::IsAlive());
    EXPECT_EQ(ConstructionError(L"C:\\", L"C:\\Restored"), "Failed to initialize Monitor (monitor is already alive)");
    // The refused construction must not clear or replace the registration of the monitor that is
    // already there.
    EXPECT_EQ(Monitor::Registered(), first.get());

    // Drops the calls recorded during construction, so that the list below holds those of Shutdown
    // alone.
    session_->ClearCalls();
    EXPECT_TRUE(first->Shutdown());
    // The order matters to this check: the session is stopped before it is deleted.
    EXPECT_EQ(session_->Calls(), (std::vector<std::string>{"StopSession", "DeleteSession"}));
    EXPECT_FALSE(Monitor::IsAlive());
    session_->ClearCalls();
    // A repeated Shutdown returns false and does not reach the session again.
    EXPECT_FALSE(first->Shutdown());
    EXPECT_TRUE(session_->Calls().empty());

    auto second = rig_.Make();
    EXPECT_EQ(Monitor::Registered(), second.get());
    // Shutdown returns the result of the deletion, yet withdraws the registration even when that
    // result is false.
    session_->deleteResult = false;
    EXPECT_FALSE(second->Shutdown()) << "the result of the deletion";
    EXPECT_FALSE(Monitor::IsAlive());
}

// Takes away one dependency at a time and puts it back before the next, so each error belongs to a
// single missing part. After each failure the registration must be free, or no later monitor could
// be built.
TEST_F(MonitorTest, FactoryThatReturnsNothingFailsTheConstructionAndLeavesNoRegistration)
{
    const std::string expected = "Failed to initialize FileMonitor/ProcessMonitor/RegistryMonitor";
    const auto makeFileMonitor = rig_.makeFileMonitor;
    rig_.makeFileMonitor = [] { return std::shared_ptr<FileMonitorInterface>(); };
    EXPECT_EQ(ConstructionError(L"C:\\", L"C:\\Restored"), expected);
    EXPECT_FALSE(Monitor::IsAlive());

    rig_.makeFileMonitor = makeFileMonitor;
    auto registry = rig_.registryMonitor;
    rig_.registryMonitor.reset();
    EXPECT_EQ(ConstructionError(L"C:\\", L"C:\\Restored"), expected);
    EXPECT_FALSE(Monitor::IsAlive());

    rig_.registryMonitor = registry;
    auto ml = rig_.ml;
    // The missing ml object gives a message of its own, about the stack trace handler, unlike the
    // file and registry monitors, which share one.
    rig_.ml.reset();
    EXPECT_EQ(ConstructionError(L"C:\\", L"C:\\Restored"), "Failed to initialize StackTraceHandler");
    EXPECT_FALSE(Monitor::IsAlive());

    rig_.ml = ml;
    // Destroys the monitor straight away without calling Shutdown, so the destructor has to
    // withdraw the registration.
    rig_.Make().reset();
    EXPECT_FALSE(Monitor::IsAlive()) << "a monitor destroyed without Shutdown leaves no registration behind";
    auto monitor = rig_.Make();
    // Comparing addresses shows that the monitor hands out the very objects the rig supplied.
    EXPECT_EQ(&monitor->GetRegistryMonitor(), registry.get());
    EXPECT_EQ(&monitor->GetStackTraceHandler(), rig_.ml.get());
    EXPECT_TRUE(monitor->Shutdown());
}

// Names are written in a fixed order between brackets. A mask with the full set of rights gives
// the single ALL_ACCESS name, and bits without a name are left out.
TEST(MonitorTexts, FlagsAndMasksAreNamedInTheirOrder)
{
    using namespace Windows;
    // Some masks are written as a full mask with bits removed. For example, 0x12019F without
    // 0x10116 leaves 0x120089, which is made of 0x100000, 0x20000, 0x80, 0x8 and 0x1 and so gives
    // five names. The thread mask 0x7C contains 0x4, which adds no text, so four names come from
    // its five bits.
    const struct {
        std::string text;
        // KEY_WOW64_RES covers both 0x100 and 0x200 and is printed when just one of them is set,
        // so 0x100 alone gives two names.
        std::string expected;
    } cases[] = {
        {FileIOContextToString(0x35 & 0xF), "[ UntrustedProcess CreatedByInjectedCode ]"},
        {FileIOContextToString(0), "[ ]"},
        {FileIOContextToString(0xF), "[ UntrustedProcess InjectedCode CreatedByInjectedCode CreatedByUntrustedProcess ]"},
        {FileAccessMaskToString(0x1F01FF), "[ FILE_ALL_ACCESS ]"},
        {FileAccessMaskToString(0x12019F & ~0x10116u),
         "[ READ_CONTROL SYNCHRONIZE FILE_READ_DATA FILE_READ_EA FILE_READ_ATTRIBUTES ]"},
        {FileAccessMaskToString(0x10080), "[ DELETE FILE_READ_ATTRIBUTES ]"},
        {FileAccessMaskToString(0x80000000), "[ ]"},
        {ProcessAccessMaskToString(0x1FFFFF), "[ PROCESS_ALL_ACCESS ]"},
        {ProcessAccessMaskToString(0x1010), "[ PROCESS_VM_READ PROCESS_QUERY_LIMITED_INFORMATION ]"},
        {ProcessAccessMaskToString(0x1FFFFF & ~0xAABu),
         "[ DELETE READ_CONTROL WRITE_DAC WRITE_OWNER SYNCHRONIZE PROCESS_SET_SESSIONID PROCESS_VM_READ "
         "PROCESS_DUP_HANDLE PROCESS_SET_QUOTA PROCESS_QUERY_INFORMATION PROCESS_QUERY_LIMITED_INFORMATION ]"},
        {ThreadAccessMaskToString(0x1FFFFF), "[ THREAD_ALL_ACCESS ]"},
        {ThreadAccessMaskToString(0x7C), "[ THREAD_GET_CONTEXT THREAD_SET_CONTEXT THREAD_QUERY_INFORMATION THREAD_SET_INFORMATION ]"},
        {ThreadAccessMaskToString(0x4), "[ ]"},
        {KeyAccessMaskToString(0xF003F), "[ KEY_ALL_ACCESS ]"},
        {KeyAccessMaskToString(0x20019), "[ READ_CONTROL KEY_QUERY_VALUE KEY_ENUMERATE_SUB_KEYS KEY_NOTIFY ]"},
        {KeyAccessMaskToString(0x100), "[ KEY_WOW64_64KEY KEY_WOW64_RES ]"},
        {KeyAccessMaskToString(0x201), "[ KEY_QUERY_VALUE KEY_WOW64_32KEY KEY_WOW64_RES ]"},
        {TruncateTypeToString(1), "[ EndOfFile ]"},
        {TruncateTypeToString(2), "[ AllocationSize ]"},
        {TruncateTypeToString(0), "[ Invalid ]"},
        {TruncateTypeToString(-1), "[ Invalid ]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
    std::ostringstream quoted;
    // The ampersand is the escape character: a quote becomes &" and an ampersand becomes &&.
    // Backslashes stay single, and the line feed is written as a backslash and an n, which keeps
    // the path on one log line.
    Monitor::WriteQuotedPath(quoted, L"\\\\.\\Physical\"Drive&0\n");
    EXPECT_EQ(quoted.str(), "\"\\\\.\\Physical&\"Drive&&0\\n\"");
    // Clears the given bits and keeps the others: 0x33 taken out of 0x1FFFFF turns the last byte
    // from 0xFF into 0xCC.
    EXPECT_EQ(Monitor::RemoveAccessBits(0x1FFFFF, 0x33), 0x1FFFCCu);
}

}  // namespace
