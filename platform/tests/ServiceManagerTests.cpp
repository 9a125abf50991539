/*
 * Exercises the manager's side of the service control code: control messages, the mount table
 * watch, status records and sockets on disk, image path parsing, and installing, starting and
 * querying services. Tests that touch the disk first create a scoped machine root, from which the
 * registry, status and socket paths are derived. They then act through the manager's functions or
 * the sc command and check result codes, printed text and the records left behind. Some tests
 * start real processes, change file modes or raise signals, so the order of setup, action and
 * restoring matters there.
 */
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/scm/ControlMessages.h"
#include "platform/scm/DeviceInterfaceRecord.h"
#include "platform/scm/VolumeWatch.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/scm/ServiceLauncher.h"
#include "platform/scm/ServiceManager.h"
#include "platform/scm/StartInterruptGuard.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/TextConversion.h"

#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare this variable itself.
extern char** environ;

#include "RegistryTestSupport.h"
#include "ScRun.h"
#include "ServiceTestProcesses.h"

using namespace Morvane::Platform;
using namespace Morvane::Platform::Scm;
using Morvane::Platform::Testing::ProgramsOfMachineRoot;
using Morvane::Platform::Testing::Sc;
using Morvane::Platform::Testing::SpawnSc;
using Morvane::Testing::ScopedMachineRoot;

TEST(ControlMessages, RoundTripEveryKind)
{
    ControlMessage start;
    start.kind = MessageKind::Start;
    start.serviceName = "MorvaneTervalisService";
    // An argument with a space, an empty one and a two-byte UTF-8 character show that arguments
    // are not split, dropped or converted on the way.
    start.arguments = {"a b", "", "\xC3\xA9"};
    ControlMessage reply;
    reply.kind = MessageKind::ControlReply;
    reply.result = 1052;
    // The five trailing numbers differ from one another, so two of these fields swapped in
    // encoding or decoding would fail the comparison.
    reply.status = {ServiceTypeOwnProcess, ServiceState::StopPending, 5, 1, 2, 3, 4};
    ControlMessage hello;
    // The kind is left at its default here, so that default has to survive the round trip too.
    hello.processId = 77;
    ControlMessage request;
    request.kind = MessageKind::ControlRequest;
    request.control = 255;

    // The whole set of fields is compared for each message, including those it leaves unset, which
    // must come back with their defaults.
    for (const auto& message : {start, reply, hello, request}) {
        const auto decoded = DecodeControlMessage(EncodeControlMessage(message));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, message.kind);
        EXPECT_EQ(decoded->serviceName, message.serviceName);
        EXPECT_EQ(decoded->arguments, message.arguments);
        EXPECT_EQ(decoded->status, message.status);
        EXPECT_EQ(decoded->processId, message.processId);
        EXPECT_EQ(decoded->control, message.control);
        EXPECT_EQ(decoded->result, message.result);
    }
}

TEST(ControlMessages, RejectMalformedDatagrams)
{
    ControlMessage start;
    start.kind = MessageKind::Start;
    start.serviceName = "Name";
    start.arguments = {"x"};
    // Each variant below changes this valid message in one place, so a rejection can be put down
    // to that change. The tampered offsets show the layout: the magic starts at byte 0, the kind
    // at byte 4 and the name's length at byte 8.
    const auto good = EncodeControlMessage(start);

    auto wrongMagic = good;
    wrongMagic[0] ^= 1;
    auto unknownKind = good;
    unknownKind[4] = 9;
    // One byte too few here and one too many in the next variant: the decoder insists on the exact
    // length.
    const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
    auto extra = good;
    extra.push_back(0);
    auto longText = good;
    longText[8] = 0xFF;  // the name's length runs past the datagram
    // A Status message carries the status where Start has its name, so byte 12 falls on the state.
    ControlMessage status;
    status.kind = MessageKind::Status;
    auto badState = EncodeControlMessage(status);
    badState[12] = 8;  // not a service state

    for (const auto& bytes : {wrongMagic, unknownKind, cut, extra, longText, badState, std::vector<std::uint8_t>{}}) {
        EXPECT_FALSE(DecodeControlMessage(bytes));
    }
}

TEST(VolumeWatch, ReportsVolumesThatArriveAndGo)
{
    // "a" and "d" are in both lists and are not reported; "b" is missing from the second list, "c"
    // and "e" from the first.
    const auto changes = CompareVolumes({"a", "b", "d"}, {"a", "c", "d", "e"});
    EXPECT_EQ(changes.arrived, (std::vector<std::string>{"c", "e"}));
    EXPECT_EQ(changes.removed, (std::vector<std::string>{"b"}));

    ScopedMachineRoot root;
    const auto table = root.Path() / "mountinfo";
    // Lines in the format of Linux's mountinfo. The third field is the device's major and minor
    // number, from which the volume name is made: 8:17 becomes Volume{8-17}. The \040 in the
    // stick's mount point is that format's escape for a space, and proc has no block device behind
    // it, so it does not count as a volume.
    const std::string rootVolume = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    const std::string usbStick = "24 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n";
    const std::string pseudo = "23 22 0:21 / /proc rw - proc proc rw\n";
    std::ofstream(table) << rootVolume << pseudo;
    VolumeWatch watch;
    // Open takes the first reading as the baseline, which is why the root volume is missing from
    // the arrivals below.
    ASSERT_TRUE(watch.Open(table));
    // Opening the stream truncates the table, and the temporary closes at the end of the
    // statement, so the new content is complete before TakeChanges reads it.
    std::ofstream(table) << rootVolume << pseudo << usbStick;
    auto arrived = watch.TakeChanges();
    EXPECT_EQ(arrived.arrived, std::vector<std::string>{"\\\\?\\Volume{8-17}\\"});
    EXPECT_TRUE(arrived.removed.empty());
    std::ofstream(table) << rootVolume;
    auto removed = watch.TakeChanges();
    // The pseudo file system vanished from the table as well, but just the stick is reported.
    EXPECT_TRUE(removed.arrived.empty());
    EXPECT_EQ(removed.removed, std::vector<std::string>{"\\\\?\\Volume{8-17}\\"});
    // A table without volumes is a failed reading: nothing is reported as gone.
    std::ofstream(table) << pseudo;
    const auto unreadable = watch.TakeChanges();
    EXPECT_TRUE(unreadable.arrived.empty() && unreadable.removed.empty());
}

TEST(DeviceInterfaceRecord, HoldsTheVolumeClassAndTheNameInUtf16)
{
    const auto record = BuildVolumeInterfaceRecord("/media/\xC3\xA9t\xC3\xA9");
    DeviceInterfaceRecordHead head{};
    // Copied out instead of cast, so the record's bytes need no particular alignment.
    std::memcpy(&head, record.data(), sizeof head);
    EXPECT_EQ(head.size, record.size());
    EXPECT_EQ(head.deviceType, DeviceEvent::TypeDeviceInterface);
    EXPECT_EQ(std::memcmp(head.classId, VolumeInterfaceClassId, 16), 0);
    // The expected name has 10 UTF-16 units, seven for "/media/" and three for the accented word.
    // With a head.size of 52 that is (52 - 32) / 2 = 10, and 20 bytes are converted.
    const std::size_t units = (head.size - 32) / 2;
    EXPECT_EQ(Text::Utf16FromLeBytes(record.data() + DeviceInterfaceNameOffset, units * 2), u"/media/\u00e9t\u00e9");
}

TEST(ServiceFiles, NamesAreCheckedAndFolded)
{
    for (const char* name : {"MorvaneTervalisService", "a", "with space", "dots.and-dashes_1"}) {
        EXPECT_TRUE(IsValidServiceName(name)) << name;
    }
    // Refused are the empty name, the two directory names, both kinds of slash, a control
    // character and a character outside ASCII. Names become parts of file paths and registry keys,
    // so a separator would lead elsewhere.
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "tab\there", "caf\xC3\xA9"}) {
        EXPECT_FALSE(IsValidServiceName(name)) << name;
    }
    // One character over the limit; a name of 256 characters is still valid.
    EXPECT_FALSE(IsValidServiceName(std::string(257, 'x')));
    ScopedMachineRoot root;
    // The file name is the service name in lower case, so spellings that differ in case share one
    // socket and one status file.
    EXPECT_EQ(ServiceEndpointPath("MorvaneTervalisService"), root.Path() / "run/scm/morvanetervalisservice.sock");
    EXPECT_EQ(ServiceStatusPath("ABC"), ServiceStatusPath("abc"));
}

TEST(ServiceFiles, ARecordOfAVanishedProcessReadsAsStopped)
{
    ScopedMachineRoot root;
    ServiceRecord live;
    live.status.currentState = ServiceState::Running;
    live.processId = ::getpid();
    // The pid alone does not identify a process, because the system reuses pids; the start time
    // tells two holders of the same pid apart.
    live.processStartTime = ProcessStartTime(::getpid());
    ASSERT_EQ(WriteServiceRecord("svc", live), Error::Success);
    EXPECT_EQ(CurrentServiceRecord("svc").status.currentState, ServiceState::Running);

    auto reused = live;
    reused.processStartTime += 1;  // the same pid, another process
    ASSERT_EQ(WriteServiceRecord("svc", reused), Error::Success);
    const auto gone = CurrentServiceRecord("svc");
    EXPECT_EQ(gone.status.currentState, ServiceState::Stopped);
    // The record said Running, so an end without a Stopped report is shown as an aborted process.
    EXPECT_EQ(gone.status.win32ExitCode, Error::ProcessAborted);

    std::ofstream(ServiceStatusPath("svc")) << "state=4\npid=oops\n";
    // One bad field makes the whole file unreadable; the valid state=4 before it is not used.
    // CurrentServiceRecord turns the missing record into Stopped.
    EXPECT_FALSE(ReadServiceRecord("svc"));
    EXPECT_EQ(CurrentServiceRecord("svc").status.currentState, ServiceState::Stopped);
}

TEST(ServiceManager, AStoppedServiceIsQueriedWithoutAProcess)
{
    ScopedMachineRoot root;
    // Queries look the service up in the registry, so it has to be installed before a record for
    // it means anything.
    ASSERT_EQ(Sc({"create", "svc", "binPath=", "/bin/true"}).exitStatus, 0);
    const std::uint64_t ownStartTime = ProcessStartTime(::getpid());
    struct Case {
        const char* what;
        ServiceState state;
        std::uint64_t startTime;  // of the record's process, this test's own or another's
        ServiceState shown;
        pid_t shownProcess;
    };
    // A process that reported STOPPED and still runs (this test) is shown still stopping:
    // STOP_PENDING with its pid, accepting no control. A stop finds the service stopped all the
    // same: its stop is done.
    const Case cases[] = {
        {"reported STOPPED, still runs", ServiceState::Stopped, ownStartTime, ServiceState::StopPending, ::getpid()},
        {"reported STOPPED, ended", ServiceState::Stopped, ownStartTime + 1, ServiceState::Stopped, 0},
        {"died while running", ServiceState::Running, 1, ServiceState::Stopped, 0},
    };
    // The pid is the test's own in all three cases; the start time alone decides whether the
    // record's process counts as alive.
    for (const Case& item : cases) {
        ServiceRecord last;
        last.status.currentState = item.state;
        // Stop is accepted in the stored record, so NOT_STOPPABLE in the output comes from the
        // manager's view of the stopping process.
        last.status.controlsAccepted = Accept::Stop;
        last.processId = ::getpid();
        last.processStartTime = item.startTime;
        ASSERT_EQ(WriteServiceRecord("svc", last), Error::Success);
        ServiceRecord record;
        ASSERT_EQ(QueryServiceRecord("svc", record), Error::Success) << item.what;
        EXPECT_EQ(record.status.currentState, item.shown) << item.what;
        EXPECT_EQ(record.processId, item.shownProcess) << item.what;
        const auto query = Sc({"query", "svc"});
        // For Stopped this gives "1 STOPPED" and a line break. The line break makes the match
        // cover the whole name, and in the PID check below it keeps 0 from matching a longer
        // number.
        const std::string state = std::to_string(static_cast<std::uint32_t>(item.shown)) + " " +
                                  std::string(ServiceStateName(item.shown)) + "\n";
        EXPECT_NE(query.out.find("STATE : " + state), std::string::npos) << item.what << query.out;
        EXPECT_NE(query.out.find("PID : " + std::to_string(item.shownProcess) + "\n"), std::string::npos)
            << item.what << query.out;
        if (item.shown == ServiceState::StopPending) {
            EXPECT_NE(query.out.find("(NOT_STOPPABLE"), std::string::npos) << item.what << query.out;
        }
        ServiceStatus status;
        // Holds for the case shown as STOP_PENDING too: the process still runs, but there is no
        // active service left to stop.
        EXPECT_EQ(ControlService("svc", Control::Stop, status), Error::ServiceNotActive) << item.what;
    }
}

TEST(ServiceManager, ParsesImagePaths)
{
    ScopedMachineRoot root;
    struct Case {
        const char* imagePath;
        std::optional<std::string> program;
        std::vector<std::string> arguments;
    };
    // Without quotes the program ends at the first space, so "/opt/my svc" runs /opt/my with the
    // argument "svc"; quotes keep the space in the path. A path on drive Z: maps to the root
    // directory with its backslashes turned. A relative path, an open quote and an empty string
    // give no result.
    const Case cases[] = {
        {"/opt/svc", "/opt/svc", {}},
        {"  /opt/svc  -a   b ", "/opt/svc", {"-a", "b"}},
        {"\"/opt/my svc\" x", "/opt/my svc", {"x"}},
        {"/opt/my svc", "/opt/my", {"svc"}},
        {"Z:\\usr\\bin\\tool", "/usr/bin/tool", {}},
        {"relative/svc", std::nullopt, {}},
        {"\"/opt/unclosed", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& item : cases) {
        const auto parsed = ParseImagePath(item.imagePath);
        // Must be fatal: the comparisons below dereference item.program, which is empty for the
        // refused paths.
        ASSERT_EQ(parsed.has_value(), item.program.has_value()) << item.imagePath;
        if (parsed) {
            EXPECT_EQ(parsed->program, *item.program) << item.imagePath;
            EXPECT_EQ(parsed->arguments, item.arguments) << item.imagePath;
        }
    }
}

TEST(ServiceManager, InstallsServicesUnderTheServicesKey)
{
    ScopedMachineRoot root;
    // sc takes an option and its value as two arguments, as here, or joined in one, as in
    // "binPath=/other" below.
    const auto created = Sc({"create", "Svc", "binPath=", "/opt/svc -x", "start=", "auto", "DisplayName=", "My Svc"});
    EXPECT_EQ(created.exitStatus, 0) << created.err;
    EXPECT_EQ(created.out, "[SC] CreateService SUCCESS\n");

    const auto key = L"SYSTEM\\CurrentControlSet\\Services\\Svc";
    EXPECT_EQ(Registry::GetString(Registry::LocalMachine(), key, L"ImagePath"), L"/opt/svc -x");
    EXPECT_EQ(Registry::GetDword(Registry::LocalMachine(), key, L"Type"), 0x10u);
    // 2 is the stored form of "start= auto".
    EXPECT_EQ(Registry::GetDword(Registry::LocalMachine(), key, L"Start"), 2u);
    EXPECT_EQ(Registry::GetString(Registry::LocalMachine(), key, L"DisplayName"), L"My Svc");

    // The name differs from the installed one in case alone and still collides with it.
    const auto again = Sc({"create", "svc", "binPath=/other"});
    // An exit status keeps the low eight bits of the error: 1073 & 0xFF is 49, and 1060 & 0xFF
    // further down is 36. The full number is therefore checked in the printed text.
    EXPECT_EQ(again.exitStatus, 1073 & 0xFF);
    EXPECT_NE(again.err.find("[SC] CreateService FAILED 1073:"), std::string::npos);

    const auto query = Sc({"query", "SVC"});
    EXPECT_EQ(query.exitStatus, 0);
    EXPECT_NE(query.out.find("STATE : 1 STOPPED"), std::string::npos) << query.out;

    EXPECT_EQ(Sc({"delete", "svc"}).out, "[SC] DeleteService SUCCESS\n");
    const auto missing = Sc({"query", "svc"});
    EXPECT_EQ(missing.exitStatus, 1060 & 0xFF);
    EXPECT_NE(missing.err.find("The specified service does not exist as an installed service. (Win32 error code = 1060)"),
              std::string::npos);
}

TEST(ServiceManager, CompletesAKeyThatAServiceWroteBeforeItWasInstalled)
{
    ScopedMachineRoot root;
    // Writing a value creates the key, but without an image path the key is not an installed
    // service, hence ServiceDoesNotExist below.
    ASSERT_EQ(Registry::PutQword(Registry::LocalMachine(), L"SYSTEM\\CurrentControlSet\\Services\\Svc", L"Flag", 7),
              Error::Success);
    ServiceStatus status;
    EXPECT_EQ(ControlService("Svc", Control::Interrogate, status), Error::ServiceDoesNotExist);
    ServiceConfig config;
    config.imagePath = "/opt/svc";
    // The existing key does not count as a duplicate, and the value already in it must survive the
    // installation.
    EXPECT_EQ(CreateService("Svc", config), Error::Success);
    EXPECT_EQ(Registry::GetQword(Registry::LocalMachine(), L"SYSTEM\\CurrentControlSet\\Services\\Svc", L"Flag"), 7u);
}

TEST(ServiceManager, RefusesStartsThatCannotRun)
{
    ScopedMachineRoot root;
    // It has a script's first line but no execute permission, which separates AccessDenied from
    // FileNotFound.
    const auto notExecutable = root.Path() / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    ::chmod(notExecutable.c_str(), 0644);
    struct Case {
        std::string imagePath;
        std::uint32_t startType;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"/nonexistent/program", StartType::Demand, Error::FileNotFound},
        {"relative", StartType::Demand, Error::FileNotFound},
        {notExecutable.native(), StartType::Demand, Error::AccessDenied},
        {"/bin/true", StartType::Disabled, Error::ServiceDisabled},
        // A program that never reaches a dispatcher.
        {"/bin/true", StartType::Demand, Error::ServiceRequestTimeout},
    };
    int index = 0;
    for (const auto& item : cases) {
        // Each case gets its own service, as creating a second one under the same name would be
        // refused.
        const std::string name = "svc" + std::to_string(index++);
        ServiceConfig config;
        config.imagePath = item.imagePath;
        config.startType = item.startType;
        // Creation accepts a missing or relative program; the start is what finds out that it
        // cannot run.
        ASSERT_EQ(CreateService(name, config), Error::Success);
        ServiceStatus status;
        EXPECT_EQ(StartService(name, {}, status), item.expected) << item.imagePath;
        // The error is also left as the last error, so callers that use GetLastError see the same
        // code.
        EXPECT_EQ(GetLastError(), item.expected);
    }
    ServiceStatus status;
    EXPECT_EQ(StartService("unknown", {}, status), Error::ServiceDoesNotExist);
    // The name is checked before the lookup, so a malformed name gives InvalidName and not
    // ServiceDoesNotExist.
    EXPECT_EQ(StartService("bad/name", {}, status), Error::InvalidName);
}

TEST(ScCommand, AnswersUnknownCommandsWithItsUsage)
{
    // In order: no command, a missing name, an unknown command, a missing binPath, a binPath
    // without a value, an unsupported start type, a refused control number and a surplus argument.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"query"}, {"frobnicate", "svc"}, {"create", "svc"}, {"create", "svc", "binPath="},
             {"create", "svc", "binPath=", "/x", "start=", "boot"}, {"control", "svc", "12"}, {"stop", "svc", "extra"}}) {
        const auto run = Sc(arguments);
        // 87 is the Win32 code for an invalid parameter; it fits into an exit status unchanged.
        EXPECT_EQ(run.exitStatus, 87) << ::testing::PrintToString(arguments);
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }
}

TEST(ServiceManager, StartRefusesAnImagePathFromAStoreThatOthersCouldWrite)
{
    ScopedMachineRoot root;
    // The program creates this file when it runs, so its absence at the end proves that the start
    // was refused before the launch.
    const auto marker = root.Path() / "ran";
    const auto program = root.Path() / "service.sh";
    std::ofstream(program) << "#!/bin/sh\ntouch " << marker.native() << "\n";
    ::chmod(program.c_str(), 0755);
    ASSERT_EQ(Sc({"create", "svc", "binPath=", program.native()}).exitStatus, 0);
    // A folder preparation of an earlier operation on this thread failed: its problem is not this start's.
    ASSERT_EQ(PrepareServiceStateFolder("svc"), Error::Success);
    // Provokes a folder problem and then restores the mode, so that the hive's mode is what stands
    // in the way of the start.
    ASSERT_EQ(::chmod((root.Path() / "scm").c_str(), 0777), 0);
    ASSERT_EQ(PrepareServiceStateFolder("svc"), Error::AccessDenied);
    ASSERT_NE(LastFolderProblem(), "");
    ASSERT_EQ(::chmod((root.Path() / "scm").c_str(), 0755), 0);
    const auto hive = Registry::HiveFile(Registry::Root::LocalMachine);
    // Changed after sc create, which has to write to the hive first.
    ASSERT_EQ(::chmod(hive.c_str(), 0666), 0);

    const auto run = Sc({"start", "svc"});
    EXPECT_EQ(run.exitStatus, 5);
    // Compared in full: a leftover text about the scm folder would show up here as a difference.
    EXPECT_EQ(run.err, "[SC] StartService FAILED 5:\n\nAccess is denied. (Win32 error code = 5)\nThe registry hive " +
                           hive.string() + " is writable by others (mode 0666); another user could have written it.\n\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ServiceFiles, FoldersGetTheirOwnModesWhateverTheUmaskAndAForgedStatusIsRefused)
{
    ScopedMachineRoot root;
    ServiceConfig config;
    config.imagePath = "/bin/true";
    ASSERT_EQ(CreateService("svc", config), Error::Success);
    // With an empty mask the modes come from the code alone. The results are kept and checked
    // after the mask is restored, because a failing ASSERT returns at once and would leave the
    // empty mask to later tests.
    const mode_t previousMask = ::umask(0);
    ServiceRecord stopped;
    const auto written = WriteServiceRecord("svc", stopped);
    const auto endpoints = PrepareEndpointFolder();
    ::umask(previousMask);
    ASSERT_EQ(written, Error::Success);
    ASSERT_EQ(endpoints, Error::Success);
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value, and
    // lstat so that a symbolic link is not followed.
    const auto modeOf = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    for (const auto& folder : {root.Path() / "scm", ServiceStateFolder("svc"), root.Path() / "run", root.Path() / "run/scm"}) {
        EXPECT_EQ(modeOf(folder), 0755u) << folder;
    }
    EXPECT_EQ(modeOf(ServiceStatusPath("svc")), 0644u);

    // RUNNING with pid 1: what another user would forge to block starts and fake a service.
    const std::string forged = "state=4\ntype=16\ncontrols=1\nwin32_exit_code=0\nservice_exit_code=0\ncheckpoint=0\n"
                               "wait_hint=0\npid=1\nstart_time=" + std::to_string(ProcessStartTime(1)) + "\n";
    // The start time in the forged text is the real one of process 1, so the record would pass as
    // live; the folder's mode is the reason to ignore it.
    ASSERT_EQ(::chmod(ServiceStateFolder("svc").c_str(), 0777), 0);
    std::ofstream(ServiceStatusPath("svc")) << forged;
    EXPECT_EQ(CurrentServiceRecord("svc").status.currentState, ServiceState::Stopped) << "status in a folder others may write";
    ServiceStatus status;
    // The start is refused instead of going ahead on the Stopped view, since the folder itself
    // cannot be relied on.
    EXPECT_EQ(StartService("svc", {}, status), Error::AccessDenied);
    const auto refused = Sc({"start", "svc"});
    EXPECT_EQ(refused.exitStatus, 5);
    EXPECT_EQ(refused.err, "[SC] StartService FAILED 5:\n\nAccess is denied. (Win32 error code = 5)\nThe service manager's "
                           "folder " + ServiceStateFolder("svc").string() + " is writable by others (mode 0777).\n\n");

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a status file of another user needs root";
    }
    ::chmod(root.Path().c_str(), 0755);
    const std::string path = ServiceStatusPath("svc").string();
    ::unlink(path.c_str());
    // The file has to be gone first, as O_EXCL demands, and the folder is still 0777, so the other
    // user can create the file in it.
    ASSERT_EQ(Testing::RunAsUser(Testing::OtherUser, [&] {
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd >= 0 && ::write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size()) ? 0 : 1;
              }),
              0);
    // With the folder's mode back in order, the file's owner is the one thing left to object to.
    ASSERT_EQ(::chmod(ServiceStateFolder("svc").c_str(), 0755), 0);
    EXPECT_EQ(CurrentServiceRecord("svc").status.currentState, ServiceState::Stopped) << "status of another user";
}

namespace {

// Waits for the record that a start writes once its program is launched.
ServiceRecord AwaitLaunchedRecord(std::string_view name)
{
    // 6000 rounds of 10 ms give the start about a minute.
    for (int round = 0; round < 6000; ++round) {
        const auto record = ReadServiceRecord(name);
        // The state alone is not enough: callers open and compare the pid, so a record without one
        // is passed over.
        if (record && record->status.currentState == ServiceState::StartPending && record->processId != 0) {
            return *record;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not fatal, since the function returns a value; the caller goes on with an empty record whose
    // pid is 0.
    ADD_FAILURE() << "no START_PENDING record for " << name;
    return {};
}

}  // namespace

TEST(ServiceLauncher, AnInterruptedStartLeavesNoProgramBehind)
{
    ScopedMachineRoot root;
    ServiceConfig config;
    config.imagePath = "/bin/sleep 1001";
    ASSERT_EQ(CreateService("sleeper", config), Error::Success);
    // An interrupted start ends its program: that end is no failure, so nothing restarts it.
    ASSERT_EQ(Sc({"failure", "sleeper", "reset=", "3600", "actions=", "restart/10"}).exitStatus, 0);

    // sc start killed outright: its child is on record, shown by sc query, and ended by the next start.
    pid_t sc = SpawnSc({"start", "sleeper"});
    const ServiceRecord launched = AwaitLaunchedRecord("sleeper");
    const auto running = ProgramsOfMachineRoot(root.Path());
    EXPECT_NE(std::find(running.begin(), running.end(), launched.processId), running.end());
    // SIGKILL cannot be handled, so sc gets no chance to end its child or update the record.
    ASSERT_EQ(::kill(sc, SIGKILL), 0);
    ::waitpid(sc, nullptr, 0);
    // Opened while the child still runs, so that its end can be awaited after the next start.
    auto child = ProcessHandle::Open(static_cast<std::uint32_t>(launched.processId));
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->IsRunning());
    const auto query = Sc({"query", "sleeper"});
    EXPECT_NE(query.out.find("STATE : 2 START_PENDING"), std::string::npos) << query.out;
    EXPECT_NE(query.out.find("PID : " + std::to_string(launched.processId) + "\n"), std::string::npos) << query.out;

    // Goes to the launcher directly, because this way the connect timeout can be cut to 100 ms.
    LaunchRequest again;
    again.serviceName = "sleeper";
    again.program = "/bin/sleep";
    again.programArguments = {"1001"};
    again.connectTimeoutMs = 100;  // sleep never reaches a dispatcher
    // This launch fails by itself, but before that it must have ended the child left by the killed
    // sc, which the next check waits for.
    EXPECT_EQ(LaunchService(again).error, Error::ServiceRequestTimeout);
    EXPECT_TRUE(child->WaitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(CurrentServiceRecord("sleeper").status.currentState, ServiceState::Stopped);

    // sc start interrupted with SIGINT ends its child itself.
    sc = SpawnSc({"start", "sleeper"});
    const ServiceRecord interrupted = AwaitLaunchedRecord("sleeper");
    child = ProcessHandle::Open(static_cast<std::uint32_t>(interrupted.processId));
    ASSERT_TRUE(child);
    ASSERT_EQ(::kill(sc, SIGINT), 0);
    int status = 0;
    ::waitpid(sc, &status, 0);
    // sc dies of the signal instead of exiting with a code, so its parent can tell that it was
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_TRUE(child->WaitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(CurrentServiceRecord("sleeper").status.currentState, ServiceState::Stopped);
    // The supervisor of the start goes once it has recorded the end.
    auto left = ProgramsOfMachineRoot(root.Path());
    // Up to 1000 rounds of 10 ms, about ten seconds. A restart caused by the failure action would
    // also show up as a program left behind.
    for (int round = 0; round < 1000 && !left.empty(); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = ProgramsOfMachineRoot(root.Path());
    }
    EXPECT_EQ(left, std::vector<pid_t>{});
}

TEST(ServiceFiles, ControlSocketPathsFitASocketAddress)
{
    ScopedMachineRoot root;
    // The longest valid name; written out in full, it would not fit into a socket address, so its
    // file name has to be shortened.
    const std::string longName(256, 'n');
    const auto longPath = ServiceEndpointPath(longName);
    EXPECT_LE(longPath.native().size(), MaxEndpointPathBytes());
    EXPECT_EQ(longPath.parent_path(), root.Path() / "run/scm");
    EXPECT_EQ(ServiceEndpointPath(std::string(256, 'N')), longPath) << "names are case-insensitive";
    // Differs from the long name in its last character alone, so cutting names off at a fixed
    // length would give both the same socket.
    EXPECT_NE(ServiceEndpointPath(std::string(255, 'n') + "m"), longPath);
    EXPECT_EQ(ServiceEndpointPath("Short"), root.Path() / "run/scm/short.sock");

    // A name too long for its state folder is valid as a name but could never start: sc create
    // refuses it and says why; the longest that fits is created.
    const auto tooLong = Sc({"create", std::string(256, 'n'), "binPath=", "/bin/true"});
    EXPECT_EQ(tooLong.exitStatus, 206);
    EXPECT_EQ(tooLong.err, "[SC] CreateService FAILED 206:\n\nThe filename or extension is too long. (Win32 error "
                           "code = 206)\nThe service name is 256 characters long; a service's state folder in " +
                               (root.Path() / "scm").string() + " takes a name of at most 255 characters.\n\n");
    // The refusal comes before anything is written to the registry.
    EXPECT_EQ(Sc({"query", std::string(256, 'n')}).exitStatus, 1060 & 0xFF) << "nothing was installed";
    EXPECT_EQ(Sc({"create", std::string(255, 'n'), "binPath=", "/bin/true"}).exitStatus, 0);

    // A machine root too long for any socket path: sc create says so instead of a later start failing.
    const auto longRoot = root.Path() / std::string(100, 'r');
    std::filesystem::create_directories(longRoot);
    ::setenv("MORVANE_ROOT", longRoot.c_str(), 1);
    const auto run = Sc({"create", "svc", "binPath=", "/bin/true"});
    EXPECT_EQ(run.exitStatus, 206);
    // The part below the scoped root already takes 118 bytes: a slash, 100 for the folder name and
    // 17 for "/run/scm/svc.sock". That is over 107 whatever the root's own length; a Linux socket
    // address has 108 bytes for the path, one of them for the terminator.
    EXPECT_EQ(run.err, "[SC] CreateService FAILED 206:\n\nThe filename or extension is too long. (Win32 error code = 206)\n"
                       "The control socket " + (longRoot / "run/scm/svc.sock").string() +
                       " would be longer than the 107 bytes that a socket path can hold.\n\n");
}

namespace {
// At namespace scope because a signal handler must be a plain function pointer, so the lambda that
// sets it cannot capture; atomic because it is written from a signal handler.
std::atomic<int> handledSignal{0};
}  // namespace

TEST(StartInterruptGuard, EndsTheWatchedChildAndThenRunsThePreviousHandlerButLeavesIgnoredSignals)
{
    // The actions found at the start are kept here and put back at the end, since they belong to
    // the whole test process.
    struct sigaction previousTerm {};
    struct sigaction previousHup {};
    struct sigaction recording {};
    recording.sa_handler = [](int signal) { handledSignal = signal; };
    sigemptyset(&recording.sa_mask);
    ::sigaction(SIGTERM, &recording, &previousTerm);
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignoring, &previousHup);

    // The children just wait, so they end by a signal and not by themselves.
    const auto spawnChild = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        return pid;
    };
    const pid_t ignoredChild = spawnChild();
    const pid_t endedChild = spawnChild();
    {
        // Built after the two actions are installed, so these are the ones it finds as previous.
        StartInterruptGuard guard;
        // A pidfd refers to this very process, even if its pid were used again later.
        const int ignoredFd = static_cast<int>(::syscall(SYS_pidfd_open, ignoredChild, 0));
        ASSERT_TRUE(guard.Watch(ignoredFd));
        ::raise(SIGHUP);  // ignored by the process: the child stays
        // Released before the descriptor is closed, so the guard does not keep a number that may
        // soon mean another file.
        guard.Release();
        ::close(ignoredFd);

        const int endedFd = static_cast<int>(::syscall(SYS_pidfd_open, endedChild, 0));
        ASSERT_TRUE(guard.Watch(endedFd));
        ::raise(SIGTERM);
        // raise returns after the handler has run, so the child has been dealt with by the time
        // the watch is released.
        guard.Release();
        ::close(endedFd);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(endedChild, &status, 0), endedChild);
    // The test sent SIGTERM to itself alone; SIGKILL as the child's cause of death shows that the
    // guard ended it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(handledSignal.load(), SIGTERM);
    // With WNOHANG, 0 means that the child exists and has not ended.
    EXPECT_EQ(::waitpid(ignoredChild, &status, WNOHANG), 0) << "a child of an ignored signal lives on";
    ::kill(ignoredChild, SIGKILL);
    ::waitpid(ignoredChild, &status, 0);

    // Read after the guard's scope has closed, because its handler is given back there.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, recording.sa_handler) << "the guard gives the handler back";
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGHUP, &previousHup, nullptr);
}
