// A decision on a threat ended dead at each of its steps, as crash-consistency tests of storage
// engines end a write at each of theirs: the run is stopped after each step that changes what is
// held or recorded, the world is left as a death leaves it, and the next run, on the driver
// session the death left (taken over), must leave every document the attack changed restored or
// its threat offered, end nothing that nobody asked to end and hold nothing for ever.
//
// One run is the suspicious-process manager with what crosses a death real: the record of
// suspended processes in a file, the process suspender with the process control acting on real
// child processes (sleepers standing for the attacker A, the injector I and the host H), and the
// user action manager. The driver's calls on injected threads answer as the driver library does on
// Linux (InjectedCodeDriver). A step is counted where it acts: each write of the record (its
// Replace seam), each call on injected threads, each stop, continue and kill of a whole process,
// each start of a restore. At step k the step throws Death before it acts (a write that dies is
// not written); from then on nothing of the dead run acts (the driver answers an error, no process
// opens, no write is made, no restore starts), so its objects are dropped as they are, their
// destructors included, without the orderly stop.
//
// What a death does to the world (World::Die): the ptrace holds of the dead run's driver library go
// with it, so held injected code that was not marked to end with the service runs again, and
// marked code is ended with its host (PTRACE_O_EXITKILL); whole-process stops stay; what ended
// stays ended. Every attacker's code that runs after the death changes one more document.
// The next run takes the same record file, the same processes and documents; what the driver
// told the dead run within its last 30 s it tells again: a death during the decision (which
// follows the detection within milliseconds) is followed by the same detection once more, a death
// during the user's answer or after the run completed is tried both with it (the answer came soon)
// and without it (the answer, or the death, came later). A threat the next run offers is answered
// with RestoreFiles, as the user would.

#include "detection/tests/ManagerFixture.h"

#include "common/files/ReplaceFileContents.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "protection/suspension/ProcessControl.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/suspension/SuspensionRecordFile.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protocol/actions/UserActionManager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <array>
#include <iostream>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests {
namespace {

using Morvane::Testing::ChildProcess;
using Testing::DocumentFlags;
using Testing::MakeProcess;
using Json = nlohmann::json;
using Protocol::ThreatId;
using Protocol::UserActionType;
using InternalProcessId = Common::ProcessID<Common::InternalTag>;

// Thrown by the step a run dies at, before the step acts.
struct Death {};

// The steps of one run, each named; the run dies at the chosen one.
class Steps {
public:
    // Dies at the step numbered deathAt (from 1); 0: never.
    explicit Steps(int deathAt = 0) : deathAt_(deathAt) {}

    // Steps are counted from now on (the detection); what comes before is the run's start.
    void Arm() { armed_ = true; }
    // Before a step acts: true to act, false once the run is dead (nothing acts any more);
    // throws Death at the chosen step.
    bool Take(const std::string& what)
    {
        if (dead_) {
            return false;
        }
        if (armed_) {
            taken_.push_back(what);
            if (static_cast<int>(taken_.size()) == deathAt_) {
                dead_ = true;
                throw Death{};
            }
        }
        return true;
    }
    // The run dies after its last step (later on).
    void Die() { dead_ = true; }
    bool Dead() const { return dead_; }
    int Count() const { return static_cast<int>(taken_.size()); }
    bool DiedAtStep() const { return deathAt_ >= 1 && deathAt_ <= Count(); }
    const std::vector<std::string>& Taken() const { return taken_; }

private:
    int deathAt_;
    bool armed_ = false;
    bool dead_ = false;
    std::vector<std::string> taken_;
};

enum class Kind { Plain, InjectedCode, MultiInjection };
enum class Role { Attacker, Injector, Host };

const char* NameOf(Role role)
{
    static constexpr const char* names[] = {"A", "I", "H"};
    return names[static_cast<int>(role)];
}

// What outlives a run: the processes, the documents they changed and those restored (what the
// kept driver session knows), and the record's file with the text last written to it.
class World {
public:
    explicit World(Kind kind) : recordFile_(folder_.Path() / "SuspendedProcesses.json")
    {
        switch (kind) {
        case Kind::Plain:
            Start(Role::Attacker, L"C:\\Tools\\attacker.exe");
            changed[Id(Role::Attacker)] = {L"C:\\Data\\a-1.txt", L"C:\\Data\\a-2.txt"};
            break;
        case Kind::MultiInjection:
            Start(Role::Injector, L"C:\\Tools\\injector.exe");
            [[fallthrough]];
        case Kind::InjectedCode:
            Start(Role::Host, L"C:\\Tools\\editor.exe");
            changed[Id(Role::Host)] = {L"C:\\Data\\h-1.txt", L"C:\\Data\\h-2.txt"};
            break;
        }
    }

    std::vector<Role> Roles() const
    {
        std::vector<Role> roles;
        for (const auto& [role, child] : children_) {
            roles.push_back(role);
        }
        return roles;
    }
    // The process as the driver names it (internal id = pid), running or not.
    ProcessInfo Info(Role role)
    {
        ProcessInfo info = infos_.at(role);
        info.running = Alive(role);
        return info;
    }
    std::uint64_t Id(Role role) const { return infos_.at(role).internalId.Value(); }
    std::string Name(std::uint64_t id) const
    {
        for (const auto& [role, info] : infos_) {
            if (info.internalId.Value() == id) {
                return NameOf(role);
            }
        }
        return "process " + std::to_string(id);
    }
    // Collects the child once it has ended.
    bool Alive(Role role) { return !children_.at(role)->Wait(std::chrono::milliseconds(0)).has_value(); }
    char State(Role role) const { return children_.at(role)->State(); }
    void Kill(Role role)
    {
        ::kill(children_.at(role)->Pid(), SIGKILL);
        children_.at(role)->Wait(std::chrono::seconds(10));
    }
    // A process of ours that a run ended: collected, so that its pid no longer reads as running.
    void Collect(std::uint32_t pid)
    {
        for (const auto& [role, child] : children_) {
            if (static_cast<std::uint32_t>(child->Pid()) == pid) {
                child->Wait(std::chrono::seconds(10));
            }
        }
    }
    void MarkRestored(std::uint64_t id)
    {
        const auto files = changed.find(id);
        if (files != changed.end()) {
            restored[id].insert(files->second.begin(), files->second.end());
        }
    }
    // What a death does: the held injected code that was not marked to end with the service runs
    // again, marked code ends with its host; then each attacker's code that runs changes one more
    // document.
    void Die(const std::map<std::uint64_t, std::uint32_t>& holds, const std::set<std::uint64_t>& endsWithService)
    {
        for (const Role role : Roles()) {
            const auto held = holds.find(Id(role));
            if (held != holds.end() && held->second > 0 && endsWithService.contains(Id(role)) && Alive(role)) {
                Kill(role);
            }
        }
        for (const Role role : {Role::Attacker, Role::Host}) {
            if (children_.contains(role) && Alive(role) && State(role) != 'T') {
                changed[Id(role)].push_back(L"C:\\Data\\" + Platform::Text::Utf8ToWide(NameOf(role)) +
                                            L"-after-death.txt");
            }
        }
    }

    const std::filesystem::path& RecordFile() const { return recordFile_; }

    std::map<std::uint64_t, std::vector<std::wstring>> changed;
    std::map<std::uint64_t, std::set<std::wstring>> restored;
    std::string recordText;  // as last written

private:
    void Start(Role role, const std::wstring& image)
    {
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "600"});
        const auto pid = static_cast<std::uint32_t>(child->Pid());
        infos_[role] = MakeProcess(pid, image, pid);
        children_[role] = std::move(child);
    }

    Morvane::Testing::TempDir folder_;
    std::filesystem::path recordFile_;
    std::map<Role, std::unique_ptr<ChildProcess>> children_;
    std::map<Role, ProcessInfo> infos_;
};

// The driver's calls on injected threads as the driver library answers them on Linux: holds
// are counted per process and each resume gives one back (87 when none is held); a termination
// fails with 50 (not supported) and marks held code to end with the service (PTRACE_O_EXITKILL),
// until its last hold is given back. Every other call answers as the recording fake does.
class InjectedCodeDriver final : public Protection::Testing::RecordingVardenoAPI {
public:
    InjectedCodeDriver(Steps& steps, const World& world) : steps_(steps), world_(world) {}

    std::uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override
    {
        if (!steps_.Take("hold " + world_.Name(process) + "'s injected code")) {
            return Platform::Error::GenFailure;
        }
        ++holds[process];
        return 0;
    }
    std::uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override
    {
        if (!steps_.Take("let go of " + world_.Name(process) + "'s injected code")) {
            return Platform::Error::GenFailure;
        }
        if (holds[process] == 0) {
            return Platform::Error::InvalidParameter;
        }
        if (--holds[process] == 0) {
            endsWithService.erase(process);
        }
        return 0;
    }
    std::uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid&, std::uint64_t process) override
    {
        if (!steps_.Take("end " + world_.Name(process) + "'s injected code (answers 50)")) {
            return Platform::Error::GenFailure;
        }
        if (holds[process] > 0) {
            endsWithService.insert(process);
        }
        return Platform::Error::NotSupported;
    }

    std::map<std::uint64_t, std::uint32_t> holds;
    std::set<std::uint64_t> endsWithService;

private:
    Steps& steps_;
    const World& world_;
};

// The real process control, each stop, continue and kill a step; a process it sees end is
// collected and reported (onEnded).
class CountedProcessControl final : public Protection::ProcessControlInterface {
public:
    CountedProcessControl(Steps& steps, World& world, std::function<void(std::uint32_t)> onEnded)
        : steps_(steps), world_(world), onEnded_(std::move(onEnded))
    {
    }
    std::unique_ptr<Protection::ControlledProcessInterface> Open(std::uint32_t pid) override
    {
        if (steps_.Dead()) {
            Platform::SetLastError(Platform::Error::GenFailure);
            return nullptr;
        }
        auto opened = real_.Open(pid);
        if (!opened) {
            return nullptr;
        }
        return std::make_unique<Counted>(*this, std::move(opened), pid);
    }

private:
    class Counted final : public Protection::ControlledProcessInterface {
    public:
        Counted(CountedProcessControl& control, std::unique_ptr<Protection::ControlledProcessInterface> real,
                std::uint32_t pid)
            : control_(control), real_(std::move(real)), pid_(pid)
        {
        }
        bool Suspend() override { return Step("stop") && real_->Suspend(); }
        bool Resume() override { return Step("continue") && real_->Resume(); }
        bool Terminate() override { return Step("kill") && real_->Terminate(); }
        const char* ProtectedBecause() override { return real_->ProtectedBecause(); }
        bool WaitForExit(std::chrono::milliseconds timeout) override
        {
            const bool ended = real_->WaitForExit(timeout);
            if (ended) {
                control_.world_.Collect(pid_);
                control_.onEnded_(pid_);
            }
            return ended;
        }

    private:
        bool Step(const char* what)
        {
            if (control_.steps_.Take(std::string(what) + " " + control_.world_.Name(pid_))) {
                return true;
            }
            Platform::SetLastError(Platform::Error::GenFailure);
            return false;
        }
        CountedProcessControl& control_;
        std::unique_ptr<Protection::ControlledProcessInterface> real_;
        std::uint32_t pid_;
    };

    Steps& steps_;
    World& world_;
    std::function<void(std::uint32_t)> onEnded_;
    Protection::ProcessControl real_;
};

// The restoration over the kept session's documents: each start a step, each completion the
// documents changed so far restored (before what the completion does).
class CountedRestoration final : public Tervalis::Testing::RecordingFileRestoration {
public:
    CountedRestoration(Steps& steps, World& world) : steps_(steps), world_(world)
    {
        modifiedByProcess = world.changed;
    }
    void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) override
    {
        if (!steps_.Take("restore " + world_.Name(process.internalId.Value()) + "'s documents")) {
            return;
        }
        RecordingFileRestoration::RestoreFiles(
            process, reuse, [this, id = process.internalId.Value(), completion = std::move(completion)] {
                world_.MarkRestored(id);
                if (completion) {
                    completion();
                }
            });
    }

private:
    Steps& steps_;
    World& world_;
};

// The fields of one entry of the record that say what it keeps, not how it names the process:
// its flags that are set, its hosts, a cause other than "suspicious process".
std::string EntryFlags(const Json& entry, const World& world)
{
    static const std::set<std::string> naming = {"internalId", "pid",       "startTicks",  "bootId",
                                                 "parentInternalId", "parentPid", "imagePath", "imageHash",
                                                 "commandLine", "detail",    "session"};
    std::string text;
    for (const auto& [key, value] : entry.items()) {
        if (naming.contains(key) || (value.is_boolean() && !value.get<bool>()) ||
            (key == "cause" && value == "suspicious process")) {
            continue;
        }
        text += text.empty() ? "" : " ";
        if (key == "hosts") {
            text += "hosts=";
            for (const Json& host : value) {
                text += world.Name(host.at("internalId").get<std::uint64_t>());
            }
        } else if (value.is_boolean()) {
            text += key;
        } else {
            text += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    return text;
}

std::map<std::uint64_t, Json> Entries(const std::string& text, const char* list)
{
    std::map<std::uint64_t, Json> entries;
    if (text.empty()) {
        return entries;
    }
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.contains(list)) {
        return entries;
    }
    for (const Json& entry : document.at(list)) {
        entries[entry.at("internalId").get<std::uint64_t>()] = entry;
    }
    return entries;
}

// What the record holds, entry by entry: "H{injectedCodeHeld stopped} decided{A}".
std::string RecordText(const std::string& text, const World& world)
{
    std::string shown;
    for (const auto& [id, entry] : Entries(text, "processes")) {
        shown += (shown.empty() ? "" : " ") + world.Name(id) + "{" + EntryFlags(entry, world) + "}";
    }
    std::string decided;
    for (const auto& [id, entry] : Entries(text, "decided")) {
        decided += (decided.empty() ? "" : ",") + world.Name(id);
    }
    if (!decided.empty()) {
        shown += (shown.empty() ? "" : " ") + std::string("decided{") + decided + "}";
    }
    return shown.empty() ? "nothing" : shown;
}

// What one write changes: "record: +H{injectedCodeHeld}", "record: A{stopped} -> A{stopped restoreOwed}".
std::string RecordChange(const std::string& before, const std::string& after, const World& world)
{
    std::string change;
    const auto add = [&change](const std::string& part) { change += (change.empty() ? "" : ", ") + part; };
    for (const char* list : {"processes", "decided"}) {
        const auto old = Entries(before, list);
        const auto now = Entries(after, list);
        const std::string prefix = std::string(list) == "decided" ? "decided " : "";
        for (const auto& [id, entry] : now) {
            const auto was = old.find(id);
            const std::string flags = prefix.empty() ? "{" + EntryFlags(entry, world) + "}" : "";
            if (was == old.end()) {
                add("+" + prefix + world.Name(id) + flags);
            } else if (prefix.empty() && EntryFlags(was->second, world) != EntryFlags(entry, world)) {
                add(world.Name(id) + "{" + EntryFlags(was->second, world) + "} -> " + world.Name(id) + flags);
            }
        }
        for (const auto& [id, entry] : old) {
            if (!now.contains(id)) {
                add("-" + prefix + world.Name(id));
            }
        }
    }
    return "record: " + (change.empty() ? std::string("rewritten as it was") : change);
}

// One run of the service: the manager and what it acts through, wired as the service wires them.
class Run {
public:
    Run(World& world, Steps& steps, const DocumentFlags& flags, Kind kind)
        : world_(world),
          steps_(steps),
          session_(std::make_shared<Protection::Testing::RecordingSession>()),
          driver_(std::make_shared<InjectedCodeDriver>(steps, world)),
          control_(std::make_shared<CountedProcessControl>(steps, world,
                                                           [this](std::uint32_t pid) { ended_.push_back(pid); })),
          record_(std::make_shared<Protection::SuspensionRecordFile>(
              world.RecordFile(),
              [this](const std::filesystem::path& path, const std::string& text, unsigned mode, FileSync sync) {
                  if (!steps_.Take(RecordChange(world_.recordText, text, world_))) {
                      return false;
                  }
                  world_.recordText = text;
                  return ReplaceFileContents(path, text, mode, sync);
              })),
          suspender_(std::make_unique<Protection::Windows::ProcessSuspender>(session_, driver_, 2000, processes_,
                                                                             control_, record_)),
          fileInfo_(std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>()),
          statistics_(std::make_shared<Metrics::Testing::RecordingStatisticsCollector>()),
          hashes_(std::make_shared<Common::Testing::RecordingHashCalculator>()),
          restoration_(std::make_shared<CountedRestoration>(steps, world)),
          userActions_(clock_, processes_, *suspender_, analytics_, *statistics_, std::nullopt, record_),
          manager_(alerter_, processes_, fileInfo_, *suspender_, monitor_, analytics_, *statistics_, cloud_,
                   userActions_, hashes_, executor_, std::make_unique<Protection::Windows::PathExtractionVisitor>(),
                   clock_, filteringLists_, restoration_, record_)
    {
        cloud_.AnswerAtOnce(false);
        for (const Role role : world.Roles()) {
            processes_.AddProcess(world.Info(role));
        }
        if (kind == Kind::MultiInjection) {
            processes_.injectedThreadsBySource =
                Protection::InjectedThreads{{77u, Common::ProcessID<Common::InternalTag>(world.Id(Role::Host))}};
        }
        userActions_.RestoreFilesCallback = [this](const ProcessInfo& process, std::function<void()> done) {
            restoration_->RestoreFiles(process, false, std::move(done));
        };
        userActions_.RemoveSuspiciousProcessCallback = [this](const ProcessInfo& process) {
            manager_.UnmarkSuspiciousProcess(process);
        };
        auto document = std::make_shared<Protection::Cfg::FileProtection>();
        document->WaitForUserAction = flags.waitForUser;
        document->AutoTerminate = flags.autoTerminate;
        document->AutoFileRestore = flags.autoRestore;
        manager_.Update(nullptr, document);
    }

    // The driver session started: what an earlier run left is decided.
    void StartSession(bool tookOverEarlier)
    {
        manager_.DecideLeftSuspensions({"SESSION-1", tookOverEarlier});
        Drain();
    }

    // The detection of the kind, as the heuristics report it.
    void Detect(Kind kind)
    {
        const auto known = [this](Role role) { return *processes_.FindProcessInfo(Id(role), nullptr); };
        switch (kind) {
        case Kind::Plain:
            manager_.MarkSuspiciousProcess(known(Role::Attacker), FileIOContextFlags(FileIOContext::UntrustedProcess),
                                           DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
            break;
        case Kind::InjectedCode:
            manager_.MarkSuspiciousProcess(known(Role::Host), FileIOContextFlags(FileIOContext::InjectedCode),
                                           DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
            break;
        case Kind::MultiInjection: {
            const std::array<InternalProcessId, 1> injectors = {Id(Role::Injector)};
            manager_.MarkMultiProcessInjection(known(Role::Host), injectors, DetectionEventKind::DataChange,
                                               HeuristicType::Encryption, 1200);
            break;
        }
        }
        Drain();
    }

    // Runs what is posted, the restores' completions and the ends of processes until none is left.
    void Drain()
    {
        for (bool any = true; any;) {
            any = executor_.RunPending() > 0;
            any = restoration_->RunCompletions() > 0 || any;
            any = DeliverEnds() || any;
        }
    }

    struct Threat {
        ThreatId id;
        std::set<std::uint64_t> named;  // the process alerted with it, and those the threat names
    };
    // The threats offered and not completed.
    std::vector<Threat> Threats()
    {
        std::vector<Threat> threats;
        for (const auto& alert : alerter_.Alerts()) {
            const auto* process = dynamic_cast<const SuspiciousProcessAlert*>(alert.get());
            if (process == nullptr || !process->threatId) {
                continue;
            }
            Threat threat{*process->threatId, {process->processInfo.internalId.Value()}};
            const auto named = userActions_.FindThreat(threat.id);
            for (const InternalProcessId id : named) {
                threat.named.insert(id.Value());
            }
            if (!named.empty()) {
                threats.push_back(std::move(threat));
            }
        }
        return threats;
    }
    void Answer(ThreatId id, UserActionType action)
    {
        userActions_.PerformUserAction(id, action);
        Drain();
    }

    // What the driver holds of injected code, and what of it is marked to end with the service.
    const InjectedCodeDriver& Driver() const { return *driver_; }
    bool HoldsInjectedCode(Role role) const
    {
        const auto held = driver_->holds.find(world_.Id(role));
        return held != driver_->holds.end() && held->second > 0;
    }
    bool EndsWithService(Role role) const { return driver_->endsWithService.contains(world_.Id(role)); }

private:
    InternalProcessId Id(Role role) const { return InternalProcessId(world_.Id(role)); }

    // The driver's notice of each process that ended, as the service handles it.
    bool DeliverEnds()
    {
        const std::vector<std::uint32_t> ended = std::exchange(ended_, {});
        for (const std::uint32_t pid : ended) {
            auto info = processes_.FindProcessInfo(InternalProcessId(pid), nullptr);
            if (!info) {
                continue;
            }
            info->running = false;
            processes_.AddProcess(*info);
            manager_.ForgetProcess(*info);
            restoration_->MarkRestorationProcessDead(*info);
            executor_.Post([this, process = *info] {
                suspender_->OnProcessStateChanged(process, ProcessState::Stopped);
            });
        }
        return !ended.empty();
    }

    World& world_;
    Steps& steps_;
    std::vector<std::uint32_t> ended_;
    Protection::Testing::RecordingProcessInfoCollection processes_;
    std::shared_ptr<Protection::Testing::RecordingSession> session_;
    std::shared_ptr<InjectedCodeDriver> driver_;
    std::shared_ptr<CountedProcessControl> control_;
    std::shared_ptr<Protection::SuspensionRecordFile> record_;
    std::unique_ptr<Protection::Windows::ProcessSuspender> suspender_;
    Tervalis::Testing::RecordingUserAlerter alerter_;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo_;
    Protection::Testing::RecordingProcessMonitor monitor_;
    Metrics::Testing::RecordingAnalyticsCollector analytics_;
    std::shared_ptr<Metrics::Testing::RecordingStatisticsCollector> statistics_;
    Testing::RecordingCloudWhiteList cloud_;
    std::shared_ptr<Common::Testing::RecordingHashCalculator> hashes_;
    Async::Testing::ManualExecutor executor_;
    Common::Testing::ManualClock clock_;
    Tervalis::Testing::RecordingFilteringListManager filteringLists_;
    std::shared_ptr<CountedRestoration> restoration_;
    Protocol::UserActionManager userActions_;
    SuspiciousProcessManager manager_;
};

struct KindRow {
    const char* name;
    Kind kind;
    std::set<Role> asked;  // the processes a decision that ends the threat may end
};
struct SettingsRow {
    const char* name;
    DocumentFlags flags;
    bool ends;    // the decision ends the threat (the settings, or the user's answer)
    bool answer;  // the user answers TerminateProcess, then RestoreFiles
};

// What one case did: the steps of the first run, the one it died at, and what the record held then.
struct Outcome {
    std::vector<std::string> steps;
    bool diedAtStep = false;
    bool duringDecision = false;  // died before the user's answer
    std::string recordAtDeath;
};

std::string Names(const std::set<std::uint64_t>& ids, const World& world)
{
    std::string text;
    for (const std::uint64_t id : ids) {
        text += world.Name(id);
    }
    return text;
}

// The first run, dead at step deathAt (or after its last step, later on); the world left as the
// death leaves it.
Outcome DieAtStep(World& world, const KindRow& kind, const SettingsRow& settings, int deathAt)
{
    Steps steps(deathAt);
    Run first(world, steps, settings.flags, kind.kind);
    first.StartSession(false);
    steps.Arm();
    int answerFrom = 0;
    try {
        first.Detect(kind.kind);
        answerFrom = steps.Count() + 1;
        if (settings.answer) {
            for (const Run::Threat& threat : first.Threats()) {
                first.Answer(threat.id, UserActionType::TerminateProcess);
                first.Answer(threat.id, UserActionType::RestoreFiles);
            }
        }
        steps.Die();
    } catch (const Death&) {
    }
    Outcome outcome{steps.Taken(), steps.DiedAtStep(), false, RecordText(world.recordText, world)};
    outcome.duringDecision = outcome.diedAtStep && (answerFrom == 0 || deathAt < answerFrom);
    // Dropped without the orderly stop: nothing of it acts any more.
    world.Die(first.Driver().holds, first.Driver().endsWithService);
    return outcome;
}

// The next run on what the death left: every document restored or its threat offered (and
// answered with RestoreFiles), nothing ended that nobody asked to end, nothing held for ever.
void CheckNextRun(World& world, const KindRow& kind, const SettingsRow& settings, bool toldAgain)
{
    Steps steps;
    Run next(world, steps, settings.flags, kind.kind);
    next.StartSession(true);
    if (toldAgain) {
        next.Detect(kind.kind);
    }
    const std::vector<Run::Threat> threats = next.Threats();
    std::string offered;
    for (const Run::Threat& threat : threats) {
        next.Answer(threat.id, UserActionType::RestoreFiles);
        offered += (offered.empty() ? "" : ", ") + std::to_string(threat.id) + " naming " + Names(threat.named, world);
    }
    offered = offered.empty() ? "no threat" : "threat " + offered;
    const auto named = [&threats](std::uint64_t id) {
        return std::any_of(threats.begin(), threats.end(),
                           [id](const Run::Threat& threat) { return threat.named.contains(id); });
    };

    for (const auto& [id, files] : world.changed) {
        std::vector<std::string> lost;
        for (const std::wstring& file : files) {
            if (!world.restored[id].contains(file)) {
                lost.push_back(Platform::Text::WideToUtf8(file));
            }
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " of " << files.size() << " documents of " << world.Name(id)
                                  << " lost for good (" << testing::PrintToString(lost) << "); the next run offered "
                                  << offered;
    }
    for (const Role role : world.Roles()) {
        const bool mayEnd = settings.ends && kind.asked.contains(role);
        if (!world.Alive(role)) {
            EXPECT_TRUE(mayEnd) << NameOf(role) << " has ended, though nothing asked to end it";
            continue;
        }
        if (world.State(role) == 'T') {
            EXPECT_TRUE(named(world.Id(role))) << NameOf(role) << " stays stopped for ever: the next run offered "
                                               << offered;
        }
        if (next.HoldsInjectedCode(role) && next.EndsWithService(role)) {
            EXPECT_TRUE(mayEnd) << NameOf(role)
                                << "'s injected code is marked to end with the service, though nothing asked to end it";
        } else if (next.HoldsInjectedCode(role)) {
            EXPECT_TRUE(named(world.Id(role))) << NameOf(role) << "'s injected code stays held for ever: the next run "
                                               << "offered " << offered;
        }
    }
    // Checked: the next run acts no more either.
    steps.Die();
}

// Kills the first run at the step, runs the next and checks it; what the first run did.
Outcome RunCase(const KindRow& kind, const SettingsRow& settings, int deathAt, bool toldAgain)
{
    Morvane::Testing::ScopedLogCapture log;
    World world(kind.kind);
    const Outcome outcome = DieAtStep(world, kind, settings, deathAt);
    std::ostringstream trace;
    trace << kind.name << ", " << settings.name << ": ";
    if (outcome.diedAtStep) {
        trace << "death at step " << deathAt << " (" << outcome.steps[deathAt - 1] << ")";
    } else {
        trace << "death after the run completed its " << outcome.steps.size() << " steps";
    }
    trace << (toldAgain ? ", the detection told again" : ", nothing told again (the death came later)")
          << "; the record left " << outcome.recordAtDeath;
    SCOPED_TRACE(trace.str());
    CheckNextRun(world, kind, settings, toldAgain);
    return outcome;
}

TEST(CrashStepTest, ADeathAtAnyStepOfADecisionLeavesEveryDocumentRestoredOrItsThreatOffered)
{
    const std::vector<KindRow> kinds = {
        {"plain suspicious process A", Kind::Plain, {Role::Attacker}},
        {"injected code in one host H", Kind::InjectedCode, {Role::Host}},
        {"multi-injection by I into H", Kind::MultiInjection, {Role::Injector, Role::Host}},
    };
    const std::vector<SettingsRow> settings = {
        {"WaitForUserAction off (AutoTerminate, AutoRestore)", {false, true, true}, true, false},
        {"WaitForUserAction on, no answer", {true, true, true}, false, false},
        {"WaitForUserAction on, TerminateProcess then RestoreFiles", {true, true, true}, true, true},
    };
    for (const KindRow& kind : kinds) {
        for (const SettingsRow& row : settings) {
            for (int deathAt = 1;; ++deathAt) {
                const Outcome outcome = RunCase(kind, row, deathAt, true);
                if (!outcome.duringDecision) {
                    RunCase(kind, row, deathAt, false);
                }
                if (!outcome.diedAtStep) {
                    // Names every step the cases stopped at, for the reader of the test's output.
                    std::cout << "[ steps    ] " << kind.name << ", " << row.name << ":";
                    for (std::size_t step = 0; step < outcome.steps.size(); ++step) {
                        std::cout << (step == 0 ? " " : " | ") << step + 1 << " " << outcome.steps[step];
                    }
                    std::cout << std::endl;
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::CrashStepTests
