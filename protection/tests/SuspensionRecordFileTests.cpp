// The suspension record on real child processes: what a run that died leaves stopped is found by
// the next run, what is no longer the stopped process is dropped, and a damaged or unwritable
// file never stops the service.

#include "protection/suspension/SuspensionRecordFile.h"

#include "common/crypto/CryptoHash.h"
#include "common/files/ReplaceFileContents.h"
#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "platform/process/ProcessFreezer.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcFiles.h"
#include "platform/process/ProcessHandle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::SuspensionRecordFileTests {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScopedMachineRoot;

ProcessInfo Process(std::uint64_t internalId, const ChildProcess& child)
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(internalId);
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(child.Pid()));
    process.parentInternalId = Common::ProcessID<Common::InternalTag>(1);
    process.parentSystemWideId = Common::ProcessID<Common::SystemWideTag>(1);
    process.imagePath = L"Z:\\usr\\bin\\sleep";
    process.imageHash = Common::HashFromHexString<160>(std::string_view("0A1B2C3D4E5F60718293A4B5C6D7E8F901020304"));
    process.commandLine = L"sleep 60 \u00e9";
    process.running = true;
    return process;
}

// Stops the child and waits until it is stopped.
void Stop(const ChildProcess& child)
{
    ASSERT_EQ(::kill(child.Pid(), SIGSTOP), 0);
    for (int i = 0; i < 1000 && child.State() != 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(child.State(), 'T');
}

std::vector<std::uint64_t> Ids(const std::vector<LeftSuspension>& left)
{
    std::vector<std::uint64_t> ids;
    for (const LeftSuspension& item : left) {
        ids.push_back(item.process.internalId.Value());
    }
    return ids;
}

std::string Read(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

class SuspensionRecordFileTest : public ::testing::Test {
protected:
    fs::path File() const { return root_.Path() / "SuspendedProcesses.json"; }

    ScopedMachineRoot root_;
    ScopedLogCapture log_;
};

TEST_F(SuspensionRecordFileTest, TheNextRunFindsWhatIsLeftToDecideUntilItIsDecided)
{
    ChildProcess first({"sleep", "60"});
    ChildProcess second({"sleep", "60"});
    ChildProcess continued({"sleep", "60"});
    ChildProcess ended({"sleep", "60"});
    ChildProcess heldContinued({"sleep", "60"});
    ChildProcess heldEnded({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.TakeLeftSuspensions().empty()) << "no file: an empty record";
        EXPECT_TRUE(run.Add(Process(11, first), SuspensionCause::SuspectedCryptominer, L"Busy miner"));
        EXPECT_TRUE(run.Add(Process(12, second), SuspensionCause::Unknown, {}));
        EXPECT_TRUE(run.Add(Process(12, second), SuspensionCause::SuspiciousProcess, {})) << "the cause follows";
        EXPECT_TRUE(run.Add(Process(12, second), SuspensionCause::Unknown, {})) << "and is not forgotten";
        EXPECT_TRUE(run.Add(Process(13, continued), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Add(Process(14, ended), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Add(Process(15, heldContinued), SuspensionCause::Unknown, {}));
        EXPECT_TRUE(run.Add(Process(16, heldEnded), SuspensionCause::SuspectedCryptominer, L"Busy miner"));
        Stop(first);
        Stop(second);
        for (ChildProcess* child : {&ended, &heldEnded}) {
            ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
            ASSERT_TRUE(child->Wait(std::chrono::seconds(10)));
        }
        // The run dies here: nothing resumes what it stopped.
    }

    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{11, 12, 13, 14}));
    EXPECT_EQ(left[0].process, Process(11, first));
    EXPECT_EQ(left[0].process.commandLine, L"sleep 60 \u00e9");
    EXPECT_EQ(left[0].process.parentSystemWideId.Value(), 1u);
    EXPECT_EQ(left[0].cause, SuspensionCause::SuspectedCryptominer);
    EXPECT_EQ(left[0].detail, L"Busy miner");
    EXPECT_EQ(left[1].cause, SuspensionCause::SuspiciousProcess);
    // A suspicious process is left to decide whatever became of it: its files are still to judge.
    const std::vector<LeftState> states = {left[0].state, left[1].state, left[2].state, left[3].state};
    EXPECT_EQ(states,
              (std::vector<LeftState>{LeftState::Stopped, LeftState::Stopped, LeftState::Running, LeftState::Ended}));
    EXPECT_TRUE(next.TakeLeftSuspensions().empty()) << "given once";
    EXPECT_TRUE(log_.ContainsSubstring("Dropping process [15 (internal), " + std::to_string(heldContinued.Pid()) +
                                       " (system-wide), \"Z:\\usr\\bin\\sleep\"] from the record of suspended "
                                       "processes: it is no longer stopped"))
        << testing::PrintToString(log_.Messages());
    EXPECT_TRUE(log_.ContainsSubstring("Dropping process [16 (internal), " + std::to_string(heldEnded.Pid()) +
                                       " (system-wide), \"Z:\\usr\\bin\\sleep\"] from the record of suspended "
                                       "processes: it has ended"));
    EXPECT_TRUE(log_.ContainsSubstring("4 process(es) left by an earlier run of the service wait to be decided"));

    // The next run decides on the first (ends it) and is killed before it decides on the others.
    EXPECT_TRUE(next.Remove(left[0].process.internalId));
    SuspensionRecordFile third(File());
    EXPECT_EQ(Ids(third.TakeLeftSuspensions()), (std::vector<std::uint64_t>{12, 13, 14}));
    for (const LeftSuspension& item : left) {
        EXPECT_TRUE(third.Remove(item.process.internalId));
    }
    EXPECT_TRUE(SuspensionRecordFile(File()).TakeLeftSuspensions().empty());
    ::kill(second.Pid(), SIGCONT);
    ::kill(first.Pid(), SIGCONT);
}

TEST_F(SuspensionRecordFileTest, AProcessFrozenByADeadRunIsLeftHeldAndOneNoEntryNamesIsLetGo)
{
    if (::geteuid() != 0 || !Morvane::Platform::Freezer::Usable()) {
        GTEST_SKIP() << "no cgroup freezer this test may use (it needs root and a writable freezer)";
    }
    ChildProcess held({"sleep", "60"});
    ChildProcess unnamed({"sleep", "60"});
    const auto heldPid = static_cast<std::uint32_t>(held.Pid());
    const auto unnamedPid = static_cast<std::uint32_t>(unnamed.Pid());
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(21, held), SuspensionCause::Unknown, {}));
        ASSERT_TRUE(Morvane::Platform::Freezer::Hold(heldPid));
        EXPECT_TRUE(run.Stopped(Process(21, held).internalId));
        // Held by a run that died before it noted why.
        ASSERT_TRUE(Morvane::Platform::Freezer::Hold(unnamedPid));
    }

    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), std::vector<std::uint64_t>{21});
    EXPECT_EQ(left[0].state, LeftState::Stopped) << "frozen is held, as stopped is";
    EXPECT_TRUE(Morvane::Platform::Freezer::IsFrozen(heldPid)) << "left held for the decision";
    EXPECT_FALSE(Morvane::Platform::Freezer::IsFrozen(unnamedPid));
    EXPECT_TRUE(log_.ContainsSubstring("Letting go of process " + std::to_string(unnamedPid) +
                                       ": an earlier run of the service left it held, and no record says why"))
        << testing::PrintToString(log_.Messages());
    EXPECT_TRUE(Morvane::Platform::Freezer::Release(heldPid));
}

TEST_F(SuspensionRecordFileTest, AnOwedRestoreOutlivesTheProcessUntilItHasRun)
{
    ChildProcess attacker({"sleep", "60"});
    ChildProcess endedFirst({"sleep", "60"});
    ASSERT_EQ(::kill(endedFirst.Pid(), SIGKILL), 0);
    ASSERT_TRUE(endedFirst.Wait(std::chrono::seconds(10)));
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(21, attacker), SuspensionCause::SuspiciousProcess, {}));
        Stop(attacker);
        EXPECT_TRUE(run.OweRestore(Process(21, attacker)));
        EXPECT_TRUE(run.OweRestore(Process(22, endedFirst))) << "an attacker that ended before it was held";
        // The service ends the attacker and forgets that it holds it; it dies before the restore.
        ASSERT_EQ(::kill(attacker.Pid(), SIGKILL), 0);
        ASSERT_TRUE(attacker.Wait(std::chrono::seconds(10)));
        EXPECT_TRUE(run.Remove(Common::ProcessID<Common::InternalTag>(21)));
    }

    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{21, 22}));
    for (const LeftSuspension& item : left) {
        EXPECT_TRUE(item.restoreOwed);
        EXPECT_EQ(item.state, LeftState::Ended);
        EXPECT_EQ(item.cause, SuspensionCause::SuspiciousProcess);
    }
    EXPECT_TRUE(next.RestoreDone(Common::ProcessID<Common::InternalTag>(21)));
    EXPECT_EQ(Ids(SuspensionRecordFile(File()).TakeLeftSuspensions()), (std::vector<std::uint64_t>{22}));
    EXPECT_TRUE(next.RestoreDone(Common::ProcessID<Common::InternalTag>(22)));
    EXPECT_TRUE(SuspensionRecordFile(File()).TakeLeftSuspensions().empty());
}

// A process the driver says has ended, whose pid another process holds now (the driver names the
// ended one by an id of its own), is recorded as ended: the next run never takes the pid's new
// owner for it, stopped or running.
TEST_F(SuspensionRecordFileTest, AnEndedProcessIsNeverTakenForTheProcessThatHoldsItsPidNow)
{
    ChildProcess newOwner({"sleep", "60"});
    ProcessInfo ended = Process(23 | (std::uint64_t{1} << 32), newOwner);
    ended.running = false;
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.OweRestore(ended));
        EXPECT_TRUE(run.AwaitUser(ended));
    }
    Stop(newOwner);
    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{ended.internalId.Value()}));
    EXPECT_EQ(left[0].state, LeftState::Ended);
    EXPECT_TRUE(left[0].restoreOwed);
    ::kill(newOwner.Pid(), SIGCONT);
}

// A process that ended and that its parent has not collected yet keeps its pid with its start
// time: the next run reads it as ended (it is never stopped, continued or decided as running), as
// it reads a host whose pid another process holds now.
TEST_F(SuspensionRecordFileTest, AnEndedProcessNotYetCollectedIsEndedAndStillHoldsItsPid)
{
    ChildProcess attacker({"sleep", "60"});
    ChildProcess injector({"sleep", "60"});
    ChildProcess host({"sleep", "60"});
    ChildProcess newHolder({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(31, attacker), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Process(31, attacker).internalId));
        EXPECT_TRUE(run.Add(Process(32, injector), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.InjectedInto(Process(32, injector), {Process(33, host), Process(34, newHolder)}));
    }
    // The second host's pid held by a process with another start time: truly another's.
    nlohmann::json document = nlohmann::json::parse(Read(File()));
    for (nlohmann::json& entry : document["processes"]) {
        if (!entry.contains("hosts")) {
            continue;
        }
        for (nlohmann::json& recorded : entry["hosts"]) {
            if (recorded["internalId"] == 34) {
                recorded["startTicks"] = recorded["startTicks"].get<std::uint64_t>() + 1;
            }
        }
    }
    std::ofstream(File(), std::ios::trunc) << document.dump();
    // Ended, not collected: a stopped one and a running one.
    Stop(attacker);
    for (const ChildProcess* child : {&attacker, &host}) {
        ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
        for (int i = 0; i < 1000 && child->State() != 'Z'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(child->State(), 'Z');
    }
    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{31, 32}));
    EXPECT_EQ(left[0].state, LeftState::Ended);
    EXPECT_EQ(left[1].state, LeftState::Running);
    ASSERT_EQ(left[1].hosts.size(), 2u);
    EXPECT_FALSE(left[1].hosts[0].running);
    EXPECT_FALSE(left[1].hosts[1].running);
    EXPECT_EQ(left[1].hosts[1].internalId.Value(), 34u) << "known by its own id, whatever holds its pid now";
}

TEST_F(SuspensionRecordFileTest, AStoppedProcessOfAnotherBootOrWithAnotherStartTimeIsNotTheOneRecorded)
{
    struct Case {
        const char* name;
        SuspensionCause cause;
        std::function<void(nlohmann::json&)> change;
        const char* reason;  // of the drop; none when it is left as ended
    };
    const auto anotherBoot = [](nlohmann::json& entry) { entry["bootId"] = "00000000-0000-0000-0000-000000000000"; };
    const auto reused = [](nlohmann::json& entry) {
        entry["startTicks"] = entry["startTicks"].get<std::uint64_t>() + 1;
    };
    const Case cases[] = {
        {"another boot", SuspensionCause::SuspiciousProcess, anotherBoot, "it was stopped before the last boot"},
        {"the pid reused, held for another", SuspensionCause::Unknown, reused, "it has ended"},
        {"the pid reused, suspicious", SuspensionCause::SuspiciousProcess, reused, nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ChildProcess child({"sleep", "60"});
        { SuspensionRecordFile(File()).Add(Process(21, child), item.cause, {}); }
        Stop(child);
        nlohmann::json document = nlohmann::json::parse(Read(File()));
        item.change(document["processes"][0]);
        std::ofstream(File(), std::ios::trunc) << document.dump();

        SuspensionRecordFile record(File());
        const std::vector<LeftSuspension> left = record.TakeLeftSuspensions();
        if (item.reason != nullptr) {
            EXPECT_TRUE(left.empty());
            EXPECT_TRUE(log_.ContainsSubstring(item.reason));
            EXPECT_EQ(nlohmann::json::parse(Read(File()))["processes"].size(), 0u) << "written without it";
        } else {
            // Left to decide on its files, as ended: the stopped process that has its pid now is another.
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].state, LeftState::Ended);
            EXPECT_EQ(left[0].process.internalId.Value(), 21u);
            record.Remove(left[0].process.internalId);
        }
        ::kill(child.Pid(), SIGCONT);
    }
}

TEST_F(SuspensionRecordFileTest, ADamagedRecordIsSetAsideAndTheRecordStartsEmpty)
{
    const std::string valid =
        R"({"format":"Morvane suspended processes","version":1,"processes":[{"internalId":5,"pid":1,)"
        R"("startTicks":0,"bootId":"b","parentInternalId":0,"parentPid":0,"imagePath":"C:\\a.exe",)"
        R"("imageHash":"","commandLine":"","cause":"unknown","detail":""}]})";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{\"format\": \"Morvane suspended"},
        {"another format", R"({"format":"other","version":1,"processes":[]})"},
        {"another version", R"({"format":"Morvane suspended processes","version":3,"processes":[]})"},
        {"an entry without its boot", std::string(valid).replace(valid.find(R"("bootId":"b",)"), 13, "")},
        {"a pid as text", std::string(valid).replace(valid.find(R"("pid":1)"), 7, R"("pid":"1")")},
        {"a short image hash",
         std::string(valid).replace(valid.find(R"("imageHash":"")"), 14, R"("imageHash":"0A")")},
        // Numbers that name no process: read as the number they would be cut to, they could
        // name a process that runs now.
        {"a pid past 32 bits", std::string(valid).replace(valid.find(R"("pid":1)"), 7, R"("pid":4294967297)")},
        {"a pid with a fraction", std::string(valid).replace(valid.find(R"("pid":1)"), 7, R"("pid":1.5)")},
        {"a pid with an exponent", std::string(valid).replace(valid.find(R"("pid":1)"), 7, R"("pid":1e0)")},
        {"an id with a sign",
         std::string(valid).replace(valid.find(R"("internalId":5)"), 14, R"("internalId":-5)")},
        {"a version with a fraction",
         std::string(valid).replace(valid.find(R"("version":1)"), 11, R"("version":1.9)")},
        {"processes that are no list",
         R"({"format":"Morvane suspended processes","version":1,"processes":{"a":)" +
             valid.substr(valid.find(R"({"internalId")"), valid.size() - valid.find(R"({"internalId")") - 2) +
             "}}"},
        {"hosts that are no list",
         std::string(valid).replace(valid.find(R"("detail":"")"), 11,
                                    R"("detail":"","hosts":{"h":{"internalId":6,"pid":1,"startTicks":0,)"
                                    R"("parentInternalId":0,"parentPid":0,"imagePath":"","imageHash":"",)"
                                    R"("commandLine":""}})")},
        {"a decided entry past its field",
         std::string(valid).replace(valid.size() - 1, 1,
                                    R"(,"decided":[{"internalId":7,"pid":1,"startTicks":0,"bootId":"b",)"
                                    R"("at":9223372036854775808}]})")},
    };
    ChildProcess child({"sleep", "60"});
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const fs::path folder = root_.Path() / item.name;
        fs::create_directories(folder);
        const fs::path file = folder / "SuspendedProcesses.json";
        std::ofstream(file) << item.text;

        SuspensionRecordFile record(file);
        EXPECT_TRUE(record.TakeLeftSuspensions().empty());
        std::ostringstream quoted;
        quoted << file;
        EXPECT_TRUE(log_.ContainsSubstring("The record of suspended processes " + quoted.str() + " is damaged"));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("SuspendedProcesses.json.unreadable-")) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(Read(aside[0]), item.text) << "kept for a person to look at";

        // The service goes on with a fresh record.
        EXPECT_TRUE(record.Add(Process(31, child), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_EQ(nlohmann::json::parse(Read(file))["processes"].size(), 1u);
    }
}

TEST_F(SuspensionRecordFileTest, ARecordThatCannotBeWrittenIsReportedAndKeepsTheChangeInMemory)
{
    ChildProcess child({"sleep", "60"});
    const fs::path file = root_.Path() / "missing" / "SuspendedProcesses.json";
    SuspensionRecordFile record(file);
    EXPECT_FALSE(record.Add(Process(41, child), SuspensionCause::SuspiciousProcess, {}));
    EXPECT_TRUE(log_.ContainsSubstring(" could not be kept: a process held now stays stopped if the service ends "
                                       "unexpectedly"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(record.Remove(Common::ProcessID<Common::InternalTag>(41))) << "the entry was held in memory";
    EXPECT_TRUE(record.Remove(Common::ProcessID<Common::InternalTag>(41))) << "nothing left to write";
}

// Each entry names the driver session that keeps its files' snapshots: the next run is told
// whether its session took the earlier one over, and an entry of a session that ended stays so.
TEST_F(SuspensionRecordFileTest, EachEntryBelongsToTheDriverSessionThatKeepsItsSnapshots)
{
    ChildProcess attacker({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_FALSE(run.EarlierSession());
        EXPECT_TRUE(run.TakeLeftSuspensions({"SESSION-A", false}).empty());
        EXPECT_TRUE(run.Add(Process(51, attacker), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Common::ProcessID<Common::InternalTag>(51)));
    }
    Stop(attacker);
    const nlohmann::json written = nlohmann::json::parse(Read(File()));
    EXPECT_EQ(written["session"], "SESSION-A");
    EXPECT_EQ(written["processes"][0]["session"], "SESSION-A");

    struct Case {
        const char* name;
        RunSession session;
        LeftSession expected;
    };
    const Case cases[] = {
        {"the session not known", {}, LeftSession::Unknown},
        {"taken over", {"SESSION-B", true}, LeftSession::Kept},
        {"a new session", {"SESSION-C", false}, LeftSession::Ended},
    };
    const std::string kept = Read(File());
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::ofstream(File(), std::ios::trunc) << kept;
        SuspensionRecordFile next(File());
        EXPECT_EQ(next.EarlierSession(), std::optional<std::string>("SESSION-A"));
        const std::vector<LeftSuspension> left = next.TakeLeftSuspensions(item.session);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].session, item.expected);
    }
    // The run in the new session died before it decided: a later run, whatever it takes over,
    // finds the entry of the session that ended.
    SuspensionRecordFile later(File());
    EXPECT_EQ(later.EarlierSession(), std::optional<std::string>("SESSION-C"));
    EXPECT_EQ(later.TakeLeftSuspensions({"SESSION-D", true})[0].session, LeftSession::Ended);

    // An entry of an older record, without a session, is of an unknown session.
    nlohmann::json old = nlohmann::json::parse(kept);
    old.erase("session");
    old["processes"][0].erase("session");
    std::ofstream(File(), std::ios::trunc) << old.dump();
    EXPECT_EQ(SuspensionRecordFile(File()).TakeLeftSuspensions({"SESSION-E", true})[0].session, LeftSession::Unknown);
    ::kill(attacker.Pid(), SIGCONT);
}

// A run whose session ended (deleted at its stop, or lost) names no earlier session, so the next
// start has none to miss; what it noted still belongs to the session that ended.
TEST_F(SuspensionRecordFileTest, ARunWhoseSessionEndedNamesNoEarlierSessionButItsEntriesKeepTheirs)
{
    ChildProcess attacker({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.TakeLeftSuspensions({"SESSION-A", false}).empty());
        EXPECT_TRUE(run.OweRestore(Process(52, attacker)));
        EXPECT_TRUE(run.SessionDeleted());
        EXPECT_FALSE(run.EarlierSession());
    }
    SuspensionRecordFile next(File());
    EXPECT_FALSE(next.EarlierSession());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions({"SESSION-B", false});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session, LeftSession::Ended);
    EXPECT_EQ(next.EarlierSession(), std::optional<std::string>("SESSION-B"));
}

// An entry of a session that has ended owes nothing any more: the entries given say what was
// owed (so that the loss is named), and the record keeps the process only while it is held.
TEST_F(SuspensionRecordFileTest, AnEntryOfASessionThatEndedOwesNothingAnyMore)
{
    ChildProcess owed({"sleep", "60"});
    ChildProcess userEnded({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.TakeLeftSuspensions({"SESSION-A", false}).empty());
        EXPECT_TRUE(run.Add(Process(53, owed), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Common::ProcessID<Common::InternalTag>(53)));
        EXPECT_TRUE(run.OweRestore(Process(53, owed)));
        EXPECT_TRUE(run.AwaitUser(Process(54, userEnded)));
    }
    Stop(owed);
    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions({"SESSION-B", false});
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{53, 54}));
    EXPECT_EQ(left[0].session, LeftSession::Ended);
    EXPECT_TRUE(left[0].restoreOwed) << "what was owed is still said";
    EXPECT_TRUE(left[1].userEnded);
    const nlohmann::json written = nlohmann::json::parse(Read(File()));
    ASSERT_EQ(written["processes"].size(), 2u);
    for (const nlohmann::json& entry : written["processes"]) {
        EXPECT_EQ(entry["restoreOwed"], false) << entry.dump();
        EXPECT_EQ(entry["userEnded"], false) << entry.dump();
    }
    // Decided as the settings say now: once let go, nothing keeps the entries.
    EXPECT_TRUE(next.Remove(Common::ProcessID<Common::InternalTag>(53)));
    EXPECT_TRUE(next.Remove(Common::ProcessID<Common::InternalTag>(54)));
    EXPECT_TRUE(nlohmann::json::parse(Read(File()))["processes"].empty());
    ::kill(owed.Pid(), SIGCONT);
}

// The restore a decision owes for a host of injected code notes the host as one in the same
// write: whatever step a death comes at, the next run finds a host, never a process whose
// decision had run.
TEST_F(SuspensionRecordFileTest, AHostsOwedRestoreNotesItAsAHostInTheSameWrite)
{
    ChildProcess host({"sleep", "60"});
    std::vector<std::string> writes;
    const auto replace = [&writes](const fs::path& path, const std::string& text, unsigned mode, FileSync sync) {
        writes.push_back(text);
        return ReplaceFileContents(path, text, mode, sync);
    };
    {
        SuspensionRecordFile run(File(), replace);
        EXPECT_TRUE(run.OweHostRestore(Process(55, host)));
        EXPECT_TRUE(run.OweHostRestore(Process(55, host))) << "noted so already";
    }
    ASSERT_EQ(writes.size(), 1u);
    const nlohmann::json entry = nlohmann::json::parse(writes[0])["processes"][0];
    EXPECT_EQ(entry["restoreOwed"], true);
    EXPECT_EQ(entry["injectedCode"], true);
    const std::vector<LeftSuspension> left = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{55}));
    EXPECT_EQ(left[0].cause, SuspensionCause::SuspiciousProcess);
    EXPECT_EQ(left[0].state, LeftState::Running);
    EXPECT_TRUE(left[0].restoreOwed);
    EXPECT_TRUE(left[0].injectedCode) << "a host, whose code the next run holds again";
}

// A record of the earlier version, whose driver named processes by their pids, is still read: its
// entries are decided as any, but a process or a host named by a pid that another process holds now
// is forgotten with a line saying why (what the driver keeps under that number is not its), one
// that still holds its pid (stopped, running, or ended and not yet collected) is named by the
// driver's id for it, never by its pid, so that the driver's notices of it meet its entry, and the
// record is written again in the current version.
TEST_F(SuspensionRecordFileTest, ARecordOfTheVersionThatNamedProcessesByPidNamesWhatStillRunsByTheDriversId)
{
    ChildProcess stopped({"sleep", "60"});
    ChildProcess injector({"sleep", "60"});
    ChildProcess host({"sleep", "60"});
    ChildProcess holder({"sleep", "60"});
    ChildProcess decided({"sleep", "60"});
    ChildProcess ended({"sleep", "60"});
    const auto pidOf = [](const ChildProcess& child) { return static_cast<std::uint64_t>(child.Pid()); };
    const auto driverIdOf = [](const ChildProcess& child) {
        const auto process = Platform::ProcessHandle::Open(static_cast<std::uint32_t>(child.Pid()));
        return process ? Platform::ProcessIdOf(*process) : 0;
    };
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(pidOf(stopped), stopped), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Process(pidOf(stopped), stopped).internalId));
        EXPECT_TRUE(run.Add(Process(pidOf(injector), injector), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.InjectedInto(Process(pidOf(injector), injector),
                                     {Process(pidOf(host), host), Process(pidOf(holder), holder)}));
        EXPECT_TRUE(run.OweRestore(Process(pidOf(holder), holder)));
        EXPECT_TRUE(run.Add(Process(pidOf(decided), decided), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Process(pidOf(decided), decided).internalId));
        EXPECT_TRUE(run.Remove(Process(pidOf(decided), decided).internalId));
        EXPECT_TRUE(run.Add(Process(pidOf(ended), ended), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.OweRestore(Process(pidOf(ended), ended)));
    }
    Stop(stopped);
    ::kill(ended.Pid(), SIGKILL);
    ASSERT_TRUE(ended.Wait(std::chrono::seconds(10)));
    // Written by the earlier version; the holder's pid now runs another start: the process the
    // record names by it (an attacker whose restore is owed, a host) has ended, another took it.
    nlohmann::json document = nlohmann::json::parse(Read(File()));
    ASSERT_EQ(document["version"], 2);
    ASSERT_EQ(document["decided"].size(), 1u);
    document["version"] = 1;
    const auto taken = [&](nlohmann::json& process) {
        if (process["internalId"] == pidOf(holder)) {
            process["startTicks"] = process["startTicks"].get<std::uint64_t>() + 1;
        }
    };
    for (nlohmann::json& entry : document["processes"]) {
        taken(entry);
        if (entry.contains("hosts")) {
            for (nlohmann::json& recorded : entry["hosts"]) {
                taken(recorded);
            }
        }
    }
    std::ofstream(File(), std::ios::trunc) << document.dump();

    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    std::vector<std::uint64_t> expected = {driverIdOf(stopped), driverIdOf(injector), pidOf(ended)};
    std::sort(expected.begin(), expected.end());
    std::vector<std::uint64_t> ids = Ids(left);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, expected);
    for (const LeftSuspension& item : left) {
        if (item.process.internalId.Value() == driverIdOf(stopped)) {
            EXPECT_EQ(item.state, LeftState::Stopped) << "decided as before";
            EXPECT_EQ(item.process.systemWideId.Value(), pidOf(stopped));
        } else if (item.process.internalId.Value() == driverIdOf(injector)) {
            ASSERT_EQ(item.hosts.size(), 1u) << "the host on the taken pid is forgotten";
            EXPECT_EQ(item.hosts[0].internalId.Value(), driverIdOf(host));
            EXPECT_TRUE(item.hosts[0].running);
        } else {
            // Ended and collected: the driver has nothing of it to match, its files are owed.
            EXPECT_EQ(item.state, LeftState::Ended);
            EXPECT_TRUE(item.restoreOwed);
        }
    }
    EXPECT_TRUE(next.DecidedEarlier(Process(driverIdOf(decided), decided)));
    EXPECT_FALSE(next.DecidedEarlier(Process(pidOf(decided), decided)));
    EXPECT_TRUE(log_.ContainsSubstring("Dropping process [" + std::to_string(pidOf(holder)) + " (internal)"));
    EXPECT_TRUE(log_.ContainsSubstring("Dropping host [" + std::to_string(pidOf(holder)) + " (internal)"));
    EXPECT_TRUE(log_.ContainsSubstring("names it by its pid, which another process holds now"));
    EXPECT_TRUE(log_.ContainsSubstring("it still holds that pid and is the driver's process " +
                                       std::to_string(driverIdOf(stopped))));
    const nlohmann::json written = nlohmann::json::parse(Read(File()));
    EXPECT_EQ(written["version"], 2) << "written again in the current version";
    ASSERT_EQ(written["decided"].size(), 1u);
    EXPECT_EQ(written["decided"][0]["internalId"], driverIdOf(decided));
    ::kill(stopped.Pid(), SIGCONT);
}

// The record says whether the stop it was written for went through, and keeps a process the user
// ended until the user restores its files or completes its threat.
TEST_F(SuspensionRecordFileTest, TheRecordSaysWhetherTheStopCameAndWhatWaitsForTheUser)
{
    ChildProcess noted({"sleep", "60"});
    ChildProcess stopped({"sleep", "60"});
    ChildProcess endedByUser({"sleep", "60"});
    ChildProcess completed({"sleep", "60"});
    const auto id = [](std::uint64_t value) { return Common::ProcessID<Common::InternalTag>(value); };
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(61, noted), SuspensionCause::SuspiciousProcess, {}));
        // The run dies here, before it stops 61.
        EXPECT_TRUE(run.Add(Process(62, stopped), SuspensionCause::SuspiciousProcess, {}));
        Stop(stopped);
        EXPECT_TRUE(run.Stopped(id(62)));
        for (auto [internal, child] : {std::pair{63, &endedByUser}, std::pair{64, &completed}}) {
            EXPECT_TRUE(run.Add(Process(internal, *child), SuspensionCause::SuspiciousProcess, {}));
            EXPECT_TRUE(run.AwaitUser(Process(internal, *child)));
            ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
            ASSERT_TRUE(child->Wait(std::chrono::seconds(10)));
            EXPECT_TRUE(run.Remove(id(internal))) << "ended: the user's restore still waits";
        }
        EXPECT_TRUE(run.UserDone(id(64)));
    }
    SuspensionRecordFile next(File());
    const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{61, 62, 63}));
    EXPECT_FALSE(left[0].stopConfirmed);
    EXPECT_EQ(left[0].state, LeftState::Running);
    EXPECT_TRUE(left[1].stopConfirmed);
    EXPECT_EQ(left[1].state, LeftState::Stopped);
    EXPECT_TRUE(left[2].userEnded);
    EXPECT_FALSE(left[2].restoreOwed);
    EXPECT_EQ(left[2].state, LeftState::Ended);

    // Offered again each run until the user's restore has run.
    EXPECT_EQ(Ids(SuspensionRecordFile(File()).TakeLeftSuspensions()), (std::vector<std::uint64_t>{61, 62, 63}));
    EXPECT_TRUE(next.OweRestore(left[2].process));
    EXPECT_TRUE(next.RestoreDone(id(63)));
    EXPECT_EQ(Ids(SuspensionRecordFile(File()).TakeLeftSuspensions()), (std::vector<std::uint64_t>{61, 62}));

    // A record of an older run, without the stop's confirmation, was written for a stop that came.
    nlohmann::json old = nlohmann::json::parse(Read(File()));
    old["processes"][0].erase("stopped");
    std::ofstream(File(), std::ios::trunc) << old.dump();
    EXPECT_TRUE(SuspensionRecordFile(File()).TakeLeftSuspensions()[0].stopConfirmed);
    // ...and named the user's end of a process "awaitsUser".
    old["processes"][0].erase("userEnded");
    old["processes"][0]["awaitsUser"] = true;
    std::ofstream(File(), std::ios::trunc) << old.dump();
    EXPECT_TRUE(SuspensionRecordFile(File()).TakeLeftSuspensions()[0].userEnded);
    ::kill(stopped.Pid(), SIGCONT);
}

// What an earlier run decided in the session that the next run takes over is known to the next
// run for the time in which the driver delivers again what the dead run had received.
TEST_F(SuspensionRecordFileTest, WhatAnEarlierRunDecidedIsKnownInTheSessionItTookOverForAWhile)
{
    std::int64_t now = 1'000'000'000'000;
    const auto clock = [&now] { return now; };
    const auto seconds = [](std::int64_t count) { return count * 1'000'000'000; };
    const auto id = [](std::uint64_t value) { return Common::ProcessID<Common::InternalTag>(value); };
    ChildProcess restored({"sleep", "60"});
    ChildProcess held({"sleep", "60"});
    ChildProcess parent({"sleep", "60"});
    ChildProcess stale({"sleep", "60"});
    const std::string kept = [&] {
        SuspensionRecordFile run(File(), nullptr, clock);
        run.TakeLeftSuspensions({"SESSION-A", false});
        EXPECT_TRUE(run.Add(Process(74, stale), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Remove(id(74)));
        now += seconds(61);
        EXPECT_TRUE(run.OweRestore(Process(71, restored)));
        EXPECT_TRUE(run.RestoreDone(id(71)));
        EXPECT_TRUE(run.Add(Process(72, held), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Add(Process(73, parent), SuspensionCause::Unknown, {}));
        EXPECT_TRUE(run.Remove(id(73)));
        // The run dies here, holding 72; 74 was decided longer ago than the driver delivers again.
        return Read(File());
    }();
    Stop(held);
    EXPECT_EQ(nlohmann::json::parse(kept)["decided"].size(), 1u) << "71; 73 was held for another's sake";

    struct Case {
        const char* name;
        std::optional<RunSession> session;  // TakeLeftSuspensions before the question
        std::int64_t later = 0;             // seconds after it
        bool decided;
    };
    const Case cases[] = {
        {"before the session starts", std::nullopt, 0, true},
        {"in the session taken over", RunSession{"SESSION-B", true}, 59, true},
        {"after the driver has delivered again", RunSession{"SESSION-B", true}, 61, false},
        {"in a new session", RunSession{"SESSION-B", false}, 0, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::ofstream(File(), std::ios::trunc) << kept;
        now = seconds(5000);  // the next run starts much later
        SuspensionRecordFile next(File(), nullptr, clock);
        if (item.session) {
            next.TakeLeftSuspensions(*item.session);
        }
        now += seconds(item.later);
        EXPECT_EQ(next.DecidedEarlier(Process(71, restored)), item.decided);
        EXPECT_EQ(next.DecidedEarlier(Process(72, held)), item.decided);
        // Told again after it ended, by its ids alone: the one decided.
        ProcessInfo told;
        told.internalId = id(71);
        EXPECT_EQ(next.DecidedEarlier(told), item.decided);
        // A later process on its pid is another id, running or ended: never the one decided.
        ProcessInfo later = Process(171, restored);
        EXPECT_FALSE(next.DecidedEarlier(later));
        later.running = false;
        EXPECT_FALSE(next.DecidedEarlier(later)) << "an ended process on the pid of a decided one";
        EXPECT_FALSE(next.DecidedEarlier(Process(73, parent)));
        EXPECT_FALSE(next.DecidedEarlier(Process(74, stale)));
        // What this run decides itself is not an earlier run's.
        EXPECT_TRUE(next.Add(Process(75, parent), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(next.Remove(id(75)));
        EXPECT_FALSE(next.DecidedEarlier(Process(75, parent)));
    }
    ::kill(held.Pid(), SIGCONT);
}

// Only a decision that took effect is decided: a process whose suspension or termination failed
// is not, in the run that follows (its changes are judged again) nor for the rest of this run's
// record, until a stop of it works. A process restored but not stopped stays noted for its stop.
TEST_F(SuspensionRecordFileTest, AProcessWhoseStopFailedIsNotDecidedUntilAStopWorks)
{
    std::int64_t now = 1'000'000'000'000;
    const auto clock = [&now] { return now; };
    const auto id = [](std::uint64_t value) { return Common::ProcessID<Common::InternalTag>(value); };
    struct Case {
        const char* name;
        std::function<void(SuspensionRecordFile&, const ProcessInfo&)> run;
        bool decided;
        bool left;  // still noted for the next run, for its stop
    };
    const Case cases[] = {
        {"held, then ended",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Stopped(id(91));
             run.Remove(id(91));
             run.StopOutcome(process, true);
         },
         true, false},
        {"its suspension failed (the suspender forgets it)",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Remove(id(91));
             run.StopOutcome(process, false);
         },
         false, false},
        {"its suspension failed, not yet told",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Remove(id(91));
         },
         false, false},
        {"held, its termination failed after its owed restore was noted",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Stopped(id(91));
             run.OweRestore(process);
             run.StopOutcome(process, false);
             run.RestoreDone(id(91));
         },
         false, true},
        {"its suspension and termination failed, its files restored",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Remove(id(91));
             run.StopOutcome(process, false);
             run.OweRestore(process);
             run.StopOutcome(process, false);
             run.RestoreDone(id(91));
         },
         false, true},
        {"the user's termination failed, then the user completed the threat",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.AwaitUser(process);
             run.StopOutcome(process, false);
             run.UserDone(id(91));
         },
         false, false},
        {"decided, then a stop of it failed",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.OweRestore(process);
             run.RestoreDone(id(91));
             run.StopOutcome(process, false);
         },
         false, false},
        {"its suspension failed, then its termination worked",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.Add(process, SuspensionCause::SuspiciousProcess, {});
             run.Remove(id(91));
             run.StopOutcome(process, false);
             run.StopOutcome(process, true);
         },
         true, false},
        {"its termination failed, then worked at its next detection",
         [&](SuspensionRecordFile& run, const ProcessInfo& process) {
             run.OweRestore(process);
             run.StopOutcome(process, false);
             run.RestoreDone(id(91));
             run.OweRestore(process);
             run.StopOutcome(process, true);
             run.RestoreDone(id(91));
         },
         true, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        fs::remove(File());
        ChildProcess child({"sleep", "60"});
        const ProcessInfo process = Process(91, child);
        {
            SuspensionRecordFile run(File(), nullptr, clock);
            run.TakeLeftSuspensions({"SESSION-A", false});
            item.run(run, process);
            // The run dies here; the next takes its session over a second later.
        }
        now += 1'000'000'000;
        SuspensionRecordFile next(File(), nullptr, clock);
        const std::vector<LeftSuspension> left = next.TakeLeftSuspensions({"SESSION-A", true});
        EXPECT_EQ(next.DecidedEarlier(process), item.decided);
        ASSERT_EQ(left.size(), item.left ? 1u : 0u);
        if (item.left) {
            EXPECT_TRUE(left[0].stopFailed);
            EXPECT_FALSE(left[0].restoreOwed) << "restored already";
            EXPECT_EQ(left[0].cause, SuspensionCause::SuspiciousProcess);
            EXPECT_EQ(left[0].state, LeftState::Running);
        }
    }

    // What an earlier run decided and this run cannot stop is not decided any more.
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Process(92, child);
    fs::remove(File());
    {
        SuspensionRecordFile run(File(), nullptr, clock);
        run.TakeLeftSuspensions({"SESSION-A", false});
        run.Add(process, SuspensionCause::SuspiciousProcess, {});
        run.Stopped(id(92));
    }
    SuspensionRecordFile next(File(), nullptr, clock);
    next.TakeLeftSuspensions({"SESSION-A", true});
    EXPECT_TRUE(next.DecidedEarlier(process));
    EXPECT_TRUE(next.StopOutcome(process, false));
    EXPECT_FALSE(next.DecidedEarlier(process)) << "its next change is judged";
    EXPECT_TRUE(nlohmann::json::parse(Read(File()))["processes"][0]["stopFailed"].get<bool>());
}

// An injector the user ended keeps, with its entry, the hosts whose files its threat restores;
// each is told as running or ended. A record without hosts reads as one of none.
TEST_F(SuspensionRecordFileTest, AnInjectorAwaitingTheUserKeepsItsHosts)
{
    ChildProcess injector({"sleep", "60"});
    ChildProcess running({"sleep", "60"});
    ChildProcess ended({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.AwaitUser(Process(93, injector), {Process(94, running), Process(95, ended)}));
    }
    ASSERT_EQ(::kill(ended.Pid(), SIGKILL), 0);
    ASSERT_TRUE(ended.Wait(std::chrono::seconds(10)));
    const std::vector<LeftSuspension> left = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{93}));
    EXPECT_TRUE(left[0].userEnded);
    ASSERT_EQ(left[0].hosts.size(), 2u);
    EXPECT_EQ(left[0].hosts[0], Process(94, running));
    EXPECT_EQ(left[0].hosts[0].commandLine, L"sleep 60 \u00e9");
    EXPECT_TRUE(left[0].hosts[0].running);
    EXPECT_EQ(left[0].hosts[1].internalId.Value(), 95u);
    EXPECT_FALSE(left[0].hosts[1].running);

    nlohmann::json old = nlohmann::json::parse(Read(File()));
    old["processes"][0].erase("hosts");
    std::ofstream(File(), std::ios::trunc) << old.dump();
    EXPECT_TRUE(SuspensionRecordFile(File()).TakeLeftSuspensions()[0].hosts.empty());
}

// A suspicious process that ends while held keeps its entry until its decision has run: a run
// that dies before leaves it to the next, which decides on the files it changed; a decision that
// restores nothing, or the user's completion, lets it go. Another cause goes at once.
TEST_F(SuspensionRecordFileTest, AProcessThatEndsWhileHeldStaysUntilItsDecisionHasRun)
{
    ChildProcess undecided({"sleep", "60"});
    ChildProcess owes({"sleep", "60"});
    ChildProcess decided({"sleep", "60"});
    ChildProcess completed({"sleep", "60"});
    ChildProcess other({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        const ProcessInfo processes[] = {Process(71, undecided), Process(72, owes), Process(73, decided),
                                         Process(74, completed), Process(75, other)};
        for (const ProcessInfo& process : processes) {
            const bool suspicious = process.internalId.Value() != 75;
            EXPECT_TRUE(run.Add(process, suspicious ? SuspensionCause::SuspiciousProcess : SuspensionCause::Unknown,
                                {}));
            EXPECT_TRUE(run.Stopped(process.internalId));
        }
        for (ChildProcess* child : {&undecided, &owes, &decided, &completed, &other}) {
            ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
            ASSERT_TRUE(child->Wait(std::chrono::seconds(10)));
        }
        for (const ProcessInfo& process : processes) {
            EXPECT_TRUE(run.EndedWhileHeld(process.internalId));
        }
        EXPECT_TRUE(run.OweRestore(Process(72, owes)));
        EXPECT_TRUE(run.DecisionDone(Process(73, decided).internalId));
        EXPECT_TRUE(run.UserDone(Process(74, completed).internalId));
        // The run dies before the restore of 72 and the decision on 71.
    }
    const std::vector<LeftSuspension> left = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{71, 72}));
    EXPECT_EQ(left[0].state, LeftState::Ended);
    EXPECT_EQ(left[0].cause, SuspensionCause::SuspiciousProcess);
    EXPECT_FALSE(left[0].restoreOwed) << "decided again by the next run";
    EXPECT_EQ(left[1].state, LeftState::Ended);
    EXPECT_TRUE(left[1].restoreOwed);
}

// The record of an injector the user ended names an ended host by what the run knew of it, never
// by the process that holds its pid now.
TEST_F(SuspensionRecordFileTest, AnEndedHostIsNeverNotedWithThePidsNewHoldersStart)
{
    ChildProcess injector({"sleep", "60"});
    ChildProcess newHolder({"sleep", "60"});
    ProcessInfo host = Process(95, newHolder);
    host.running = false;
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.AwaitUser(Process(93, injector), {host}));
    }
    const std::vector<LeftSuspension> left = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{93}));
    ASSERT_EQ(left[0].hosts.size(), 1u);
    EXPECT_FALSE(left[0].hosts[0].running) << "the pid's holder is another process";
}

// An injector held for the user's answer names its hosts, as one the user ended does, without
// waiting for the user's restore: a next run offers its threat again with them.
TEST_F(SuspensionRecordFileTest, AnInjectorHeldForTheUsersAnswerKeepsItsHosts)
{
    ChildProcess injector({"sleep", "60"});
    ChildProcess host({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        EXPECT_TRUE(run.Add(Process(96, injector), SuspensionCause::SuspiciousProcess, {}));
        Stop(injector);
        EXPECT_TRUE(run.Stopped(Process(96, injector).internalId));
        EXPECT_TRUE(run.InjectedInto(Process(96, injector), {Process(97, host)}));
    }
    // The file says what happened: held, not ended by the user.
    const nlohmann::json written = nlohmann::json::parse(Read(File()))["processes"][0];
    EXPECT_EQ(written["stopped"], true);
    EXPECT_EQ(written["userEnded"], false);
    EXPECT_FALSE(written.contains("awaitsUser"));
    const std::vector<LeftSuspension> left = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{96}));
    EXPECT_EQ(left[0].state, LeftState::Stopped);
    EXPECT_FALSE(left[0].userEnded);
    ASSERT_EQ(left[0].hosts.size(), 1u);
    EXPECT_EQ(left[0].hosts[0], Process(97, host));
    EXPECT_TRUE(left[0].hosts[0].running);
}

// A host whose injected code is held to be ended with the service stays noted, whatever becomes
// of it and of its restore, until that hold is let go; a record of an older version has none.
TEST_F(SuspensionRecordFileTest, AHostWhoseInjectedCodeIsHeldStaysNotedUntilItIsLetGo)
{
    ChildProcess runs({"sleep", "60"});
    ChildProcess ends({"sleep", "60"});
    ChildProcess letGo({"sleep", "60"});
    {
        SuspensionRecordFile run(File());
        for (const ProcessInfo& host : {Process(81, runs), Process(82, ends), Process(83, letGo)}) {
            EXPECT_TRUE(run.OweRestore(host));
            EXPECT_TRUE(run.InjectedCodeHeld(host, true));
            EXPECT_TRUE(run.StopOutcome(host, true));
            EXPECT_TRUE(run.RestoreDone(host.internalId));
            EXPECT_TRUE(run.Remove(host.internalId));
        }
        EXPECT_TRUE(run.InjectedCodeHeld(Process(83, letGo), false));
        EXPECT_TRUE(run.InjectedCodeHeld(Process(84, letGo), false)) << "nothing noted: nothing to do";
    }
    ASSERT_EQ(::kill(ends.Pid(), SIGKILL), 0);
    ASSERT_TRUE(ends.Wait(std::chrono::seconds(10)));
    {
        SuspensionRecordFile next(File());
        const std::vector<LeftSuspension> left = next.TakeLeftSuspensions();
        ASSERT_EQ(Ids(left), (std::vector<std::uint64_t>{81, 82}));
        EXPECT_TRUE(left[0].injectedCodeHeld);
        EXPECT_EQ(left[0].state, LeftState::Running);
        EXPECT_FALSE(left[0].restoreOwed) << "its restore has run";
        EXPECT_TRUE(left[1].injectedCodeHeld);
        EXPECT_EQ(left[1].state, LeftState::Ended);
        EXPECT_TRUE(next.InjectedCodeHeld(left[1].process, false));
    }
    nlohmann::json old = nlohmann::json::parse(Read(File()));
    ASSERT_EQ(old["processes"].size(), 1u);
    EXPECT_EQ(old["processes"][0]["injectedCodeHeld"], true);
    old["processes"][0].erase("injectedCodeHeld");
    std::ofstream(File(), std::ios::trunc) << old.dump();
    const std::vector<LeftSuspension> older = SuspensionRecordFile(File()).TakeLeftSuspensions();
    ASSERT_EQ(older.size(), 1u);
    EXPECT_FALSE(older[0].injectedCodeHeld);
}

// The stop does not wait for the disk: no change of the record asks for a flush, and an empty or
// torn file (what a machine crash leaves of a file never flushed) is read as empty with a warning.
TEST_F(SuspensionRecordFileTest, NoWriteWaitsForTheDiskAndATornRecordIsReadAsEmpty)
{
    int flushes = 0;
    const auto replace = [&](const fs::path& path, const std::string& text, unsigned mode, FileSync sync) {
        if (sync == FileSync::ToDisk) {
            // A disk busy with other work.
            ++flushes;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return ReplaceFileContents(path, text, mode, sync);
    };
    ChildProcess child({"sleep", "60"});
    {
        SuspensionRecordFile run(File(), replace);
        run.TakeLeftSuspensions({"SESSION-A", false});
        EXPECT_TRUE(run.Add(Process(81, child), SuspensionCause::SuspiciousProcess, {}));
        EXPECT_TRUE(run.Stopped(Common::ProcessID<Common::InternalTag>(81)));
        EXPECT_TRUE(run.OweRestore(Process(81, child)));
        EXPECT_TRUE(run.AwaitUser(Process(81, child)));
        EXPECT_TRUE(run.UserDone(Common::ProcessID<Common::InternalTag>(81)));
        EXPECT_TRUE(run.RestoreDone(Common::ProcessID<Common::InternalTag>(81)));
    }
    EXPECT_EQ(flushes, 0);
    EXPECT_EQ(nlohmann::json::parse(Read(File()))["decided"].size(), 1u) << "written all the same";

    const std::string whole = Read(File());
    for (const std::string& text : {std::string(), whole.substr(0, whole.size() / 2)}) {
        SCOPED_TRACE(text.empty() ? "empty" : "torn");
        std::ofstream(File(), std::ios::trunc) << text;
        log_.Clear();
        SuspensionRecordFile record(File());
        EXPECT_TRUE(record.TakeLeftSuspensions().empty());
        EXPECT_FALSE(fs::exists(File())) << "set aside";
        bool warned = false;
        for (const auto& line : log_.Records()) {
            if (line.message.find("is damaged (empty or torn, as a machine crash leaves it") != std::string::npos) {
                warned = line.severity == Logging::Severity::Warning;
            }
        }
        EXPECT_TRUE(warned) << testing::PrintToString(log_.Messages());
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection::SuspensionRecordFileTests
