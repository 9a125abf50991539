/*
 * Plays a machine on which a service dies and starts again, for tests that kill it at a chosen
 * step. The world keeps what outlives a run: real child processes, the names of the documents they
 * changed and had restored, and the text of the suspension record. A run wires the detection
 * objects to it, partly through recording fakes, and its driver, process control, restoration and
 * record writes ask the shared step counter before they act. Work queues up and is drained until
 * nothing is left. A first run is driven to its death, then its steps and the world are told of
 * it, and a new run with a new step counter is built on the same world.
 */
#include "detection/tests/CrashWorld.h"

#include "common/files/ReplaceFileContents.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcFiles.h"
#include "platform/process/ProcessFreezer.h"
#include "platform/text/TextConversion.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "protection/suspension/ProcessFamilySuspender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

namespace Morvane::Dravik::Tervalis::Detection::Crash {
namespace {

using Json = nlohmann::json;
using Morvane::Testing::ChildProcess;

// Empty when the stat file cannot be read, as for a pid nobody holds, or cannot be parsed. An
// ended process its parent has not collected yet still has the file, with state Z.
std::optional<Platform::ProcFiles::Stat> StatOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto text = Platform::ProcFiles::Read(path.c_str());
    return text ? Platform::ProcFiles::ParseStat(*text) : std::nullopt;
}

// The state letter of /proc/<pid>/stat, or '?'.
char StateOf(pid_t pid)
{
    // Held is held: stopped, or frozen in a cgroup.
    const auto stat = StatOf(pid);
    // A process frozen through its cgroup does not show T in its stat file, so the freezer is
    // asked as well and both kinds of hold come out as T. A zombie is left out first: it has
    // ended, whatever its cgroup says.
    if (stat && stat->state != 'Z' && Platform::Freezer::IsFrozen(static_cast<std::uint32_t>(pid))) {
        return 'T';
    }
    return stat ? stat->state : '?';
}

// The process on the pid as the driver names it: by its start ticks above its pid, an id no later
// process takes.
ProcessInfo AsTheDriverNamesIt(pid_t pid, const std::wstring& image)
{
    const auto number = static_cast<std::uint32_t>(pid);
    // If the id cannot be worked out, the bare pid stands in for it; such an id would no longer
    // tell a later process on the same pid apart.
    return Testing::MakeProcess(Platform::RunningProcessId(number).value_or(number), image, number);
}

}  // namespace

// Callers act only once this returns true. With deathAt 3 the first two armed steps return true,
// the third throws Death before its action happens, and whatever is tried afterwards gets false.
// Before arming, steps are allowed but neither counted nor able to kill, so starting a session
// does not shift the numbering.
bool Steps::Take(const std::string& what)
{
    if (dead_) {
        return false;
    }
    if (armed_) {
        if (beforeEach) {
            beforeEach();
        }
        // Recorded before the comparison, so the fatal step is in the list too: a death at step 3
        // finds its name at index 2. A deathAt of 0 never matches, as the list holds at least one
        // entry here.
        taken_.push_back(what);
        if (static_cast<int>(taken_.size()) == deathAt_) {
            dead_ = true;
            throw Death{};
        }
    }
    return true;
}

const char* NameOf(Role role)
{
    // Indexed by the value of the role, so the order must follow the enumeration; a role added
    // there needs its letter here, or the lookup reads past the end.
    static constexpr const char* names[] = {"A", "I", "H", "P", "G"};
    return names[static_cast<int>(role)];
}

bool World::CanTakePids()
{
    return ::geteuid() == 0;
}

// Gives each role that runs hostile code two changed documents from the start; the injector and
// the parent get none. The parent flag counts for the plain kind alone. recordFile_ is built from
// folder_, so folder_ has to be declared before it.
World::World(Kind kind, bool parent) : kind_(kind), recordFile_(folder_.Path() / "SuspendedProcesses.json")
{
    switch (kind) {
    case Kind::Plain:
        if (parent) {
            // Started first, because starting the attacker looks up its parent's ids and throws if
            // they are not there.
            Start(Role::Parent, L"C:\\Tools\\dropper.exe");
        }
        Start(Role::Attacker, L"C:\\Tools\\attacker.exe", parent ? std::optional<Role>(Role::Parent) : std::nullopt);
        changed[Id(Role::Attacker)] = {L"C:\\Data\\a-1.txt", L"C:\\Data\\a-2.txt"};
        break;
    case Kind::MultiInjection:
        Start(Role::Injector, L"C:\\Tools\\injector.exe");
        // Multi-injection needs the host and its two documents as well, so the injector is only
        // added in front of the injected-code case.
        [[fallthrough]];
    case Kind::InjectedCode:
        Start(Role::Host, L"C:\\Tools\\editor.exe");
        changed[Id(Role::Host)] = {L"C:\\Data\\h-1.txt", L"C:\\Data\\h-2.txt"};
        break;
    }
}

World::~World() = default;

// The process is real, so it can be stopped and killed, but it only sleeps; the image path is just
// what the driver is said to report. The ids are fixed here, while the child is known to run, and
// stay the role's ids after it has ended.
void World::Start(Role role, const std::wstring& image, std::optional<Role> parent)
{
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "600"});
    ProcessInfo info = AsTheDriverNamesIt(child->Pid(), image);
    if (parent) {
        info.parentInternalId = infos_.at(*parent).internalId;
        info.parentSystemWideId = infos_.at(*parent).systemWideId;
    }
    infos_[role] = info;
    children_[role] = std::move(child);
}

// Ended roles stay in the list, since their children are kept; callers that need a running process
// check Alive themselves.
std::vector<Role> World::Roles() const
{
    std::vector<Role> roles;
    for (const auto& [role, child] : children_) {
        roles.push_back(role);
    }
    return roles;
}

// Only the running flag is asked afresh. The ids and the image stay as they were at the start, so
// an ended role is still described by its own id, even when another process holds its pid.
ProcessInfo World::Info(Role role)
{
    ProcessInfo info = infos_.at(role);
    info.running = Alive(role);
    return info;
}

std::uint64_t World::Id(Role role) const
{
    return infos_.at(role).internalId.Value();
}

// Looks among the world's own roles only. An innocent on a taken pid has another id and is found
// by InnocentOn, so the two cannot be mixed up by pid.
std::optional<Role> World::RoleOf(std::uint64_t id) const
{
    for (const auto& [role, info] : infos_) {
        if (info.internalId.Value() == id) {
            return role;
        }
    }
    return std::nullopt;
}

// The role returned is the one whose pid the innocent took over, not a role the innocent plays.
std::optional<Role> World::InnocentOn(std::uint64_t id) const
{
    for (const auto& [role, info] : innocents_) {
        if (info.internalId.Value() == id) {
            return role;
        }
    }
    return std::nullopt;
}

// These names go into the step descriptions and the record texts, so a failing test reads "stop A"
// rather than an id. An id that belongs to nobody in the world is shown as its number.
std::string World::Name(std::uint64_t id) const
{
    if (const std::optional<Role> role = RoleOf(id)) {
        return NameOf(*role);
    }
    if (const std::optional<Role> role = InnocentOn(id)) {
        return std::string("the innocent on ") + NameOf(*role) + "'s pid";
    }
    return "process " + std::to_string(id);
}

// A wait of zero milliseconds just polls: it has a value once the child has ended.
bool World::Alive(Role role)
{
    return !children_.at(role)->Wait(std::chrono::milliseconds(0)).has_value();
}

char World::State(Role role) const
{
    return children_.at(role)->State();
}

void World::Kill(Role role)
{
    ::kill(children_.at(role)->Pid(), SIGKILL);
    // The signal only starts the end. Without this wait Alive could still say true right
    // afterwards, and the pid would not yet be free for TakePids.
    children_.at(role)->Wait(std::chrono::seconds(10));
}

// Waits for the child of the role on this pid, which the process control has just seen end. A role
// whose pid was taken is skipped: the number now means the innocent, and the role's own child was
// already gone.
void World::Collect(std::uint32_t pid)
{
    for (const auto& [role, child] : children_) {
        if (static_cast<std::uint32_t>(child->Pid()) == pid && !takers_.contains(role)) {
            child->Wait(std::chrono::seconds(10));
        }
    }
}

// Numbers the new document by the length of the list: an attacker with a-1.txt and a-2.txt next
// gets A-3.txt. The list only has to grow for the names to stay distinct.
void World::Change(Role role)
{
    std::vector<std::wstring>& files = changed[Id(role)];
    files.push_back(L"C:\\Data\\" + Platform::Text::Utf8ToWide(NameOf(role)) + L"-" +
                    std::to_wstring(files.size() + 1) + L".txt");
}

// Takes the dead run's driver, because its holds decide who ends with the service. Call it after
// the steps have died and before the next run is built.
void World::Die(const InjectedCodeDriver& driver)
{
    for (const Role role : Roles()) {
        // Comes before the changes below, so a host that ends with the service writes nothing
        // more. A held host without that mark survives and goes on writing.
        if (driver.Holds(Id(role)) && driver.EndsWithService(Id(role)) && Alive(role)) {
            Kill(role);
        }
    }
    // The dead run's holds are gone: whatever code runs changes a document before the next run.
    for (const Role role : {Role::Attacker, Role::Host, Role::SecondHost}) {
        // A process left stopped stays stopped after the service's death and changes nothing; only
        // a driver hold is lifted by it. That is why the driver is not asked here, unlike in
        // RunsUnheld.
        if (children_.contains(role) && Alive(role) && State(role) != 'T') {
            Change(role);
        }
    }
}

bool World::RunsUnheld(Role role, const InjectedCodeDriver& driver)
{
    // The order matters: a role never started must fall out before Alive looks up its child and
    // throws. A role with a taken pid is ruled out next, as its own process has ended.
    return children_.contains(role) && !takers_.contains(role) && Alive(role) && State(role) != 'T' &&
           !driver.Holds(Id(role));
}

// Each role whose code runs at this moment changes one more document, so a test can show what a
// missing hold costs. A role stopped or held by the driver adds nothing.
void World::RunOn(const InjectedCodeDriver& driver)
{
    for (const Role role : {Role::Attacker, Role::Host, Role::SecondHost}) {
        if (RunsUnheld(role, driver)) {
            Change(role);
        }
    }
}

// Has to come before InjectIntoSecondHost, which looks up this role's information. The list is set
// rather than extended, so the second host starts with exactly one document.
void World::StartSecondHost()
{
    Start(Role::SecondHost, L"C:\\Tools\\viewer.exe");
    changed[Id(Role::SecondHost)] = {L"C:\\Data\\g-1.txt"};
}

// Puts an innocent process on the pid of each ended role that has none yet and returns how many it
// placed. Without root it returns 0 and changes nothing, so callers must check the result. It can
// be called again after more roles have ended.
int World::TakePids()
{
    if (!CanTakePids()) {
        return 0;
    }
    int taken = 0;
    for (const Role role : Roles()) {
        if (Alive(role) || takers_.contains(role)) {
            continue;
        }
        // An innocent process on the very pid the ended one left: what a busy machine does sooner
        // or later.
        auto taker = std::make_unique<Morvane::Testing::ChildAtPid>(children_.at(role)->Pid());
        // The child may come up on another pid. It is then dropped and not counted, and the role
        // stays open for a later call.
        if (taker->Pid() == children_.at(role)->Pid()) {
            // Same pid, another start time, hence another id: this is what lets the tests tell a
            // decision meant for the ended role from one that hit the innocent.
            innocents_[role] = AsTheDriverNamesIt(taker->Pid(), L"C:\\Tools\\innocent.exe");
            takers_[role] = std::move(taker);
            ++taken;
        }
    }
    return taken;
}

bool World::InnocentUntouched(Role role) const
{
    const auto taker = takers_.find(role);
    // True as well when nobody took the pid, so a test must make sure of the taking itself.
    return taker == takers_.end() || (taker->second->Alive() && StateOf(taker->second->Pid()) != 'T');
}

void World::StopInnocent(Role role)
{
    const pid_t pid = takers_.at(role)->Pid();
    ::kill(pid, SIGSTOP);
    // The signal takes effect a little later, so the state is polled up to 1000 times 10 ms, about
    // ten seconds. When that runs out the method returns all the same, without an error.
    for (int i = 0; i < 1000 && StateOf(pid) != 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

char World::InnocentState(Role role) const
{
    return StateOf(takers_.at(role)->Pid());
}

// Draws a line under the documents changed so far: the driver session that listed them is gone.
// With three changed and one restored, lostBefore_ becomes 3 and lostUnrestored_ 2; a fourth
// document, at index 3, is then the only one still listed. A second loss counts again from the
// first document.
void World::LoseSession()
{
    for (const auto& [id, files] : changed) {
        lostBefore_[id] = files.size();
        const auto done = restored.find(id);
        lostUnrestored_[id] = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [&](const std::wstring& file) {
            return done == restored.end() || !done->second.contains(file);
        }));
    }
}

// What the driver's present session would name for this id: nothing for an unknown one, a single
// fixed document for an innocent, else the documents changed since the last lost session. Those
// already restored are listed too.
std::vector<std::wstring> World::Listed(std::uint64_t id) const
{
    if (InnocentOn(id)) {
        return {L"C:\\Data\\innocent.txt"};  // the pid's new holder's
    }
    const std::optional<Role> role = RoleOf(id);
    if (!role) {
        return {};
    }
    const auto files = changed.find(Id(*role));
    if (files == changed.end()) {
        return {};
    }
    const auto lost = lostBefore_.find(Id(*role));
    const std::size_t from = lost == lostBefore_.end() ? 0 : lost->second;
    // The cut is limited to the present length, because a list that was replaced by a shorter one
    // would otherwise be read beyond its end.
    return {files->second.begin() + static_cast<long>(std::min(from, files->second.size())), files->second.end()};
}

// Marks whatever is listed at the moment of the call, so a document changed between the start of a
// restore and its completion counts as restored. For an innocent only its id is noted, which
// ExpectInnocentUntouched then finds.
void World::MarkRestored(std::uint64_t id)
{
    if (InnocentOn(id)) {
        innocentRestored.insert(id);
        return;
    }
    if (const std::optional<Role> role = RoleOf(id)) {
        for (const std::wstring& file : Listed(id)) {
            restored[Id(*role)].insert(file);
        }
    }
}

// Skips what went with a lost session, which LostWithSession counts instead. An id with no changes
// also gives an empty list, so an empty result proves something only for a role that has
// documents.
std::vector<std::wstring> World::Unrestored(std::uint64_t id) const
{
    std::vector<std::wstring> left;
    const auto files = changed.find(id);
    if (files == changed.end()) {
        return left;
    }
    const auto lost = lostBefore_.find(id);
    const std::size_t from = lost == lostBefore_.end() ? 0 : lost->second;
    const auto done = restored.find(id);
    for (std::size_t index = from; index < files->second.size(); ++index) {
        if (done == restored.end() || !done->second.contains(files->second[index])) {
            left.push_back(files->second[index]);
        }
    }
    return left;
}

std::size_t World::LostWithSession(std::uint64_t id) const
{
    const auto lost = lostUnrestored_.find(id);
    return lost == lostUnrestored_.end() ? 0 : lost->second;
}

// Holds are counted, so two of them need two releases. The count goes up only after the step is
// granted: a death at this step leaves the process unheld. The counts live in this driver, and so
// do not reach the next run.
std::uint32_t InjectedCodeDriver::VardenoSuspendProcessInjectedThreads(const VardenoGuid&, std::uint64_t process)
{
    if (!steps_.Take("hold " + world_.Name(process) + "'s injected code")) {
        return Platform::Error::GenFailure;
    }
    ++holds[process];
    return 0;
}

std::uint32_t InjectedCodeDriver::VardenoResumeProcessInjectedThreads(const VardenoGuid&, std::uint64_t process)
{
    if (!steps_.Take("let go of " + world_.Name(process) + "'s injected code")) {
        return Platform::Error::GenFailure;
    }
    // The step has already been taken here, so a release without a hold is still counted as a
    // step, then refused.
    if (holds[process] == 0) {
        return Platform::Error::InvalidParameter;
    }
    // With two holds the first release leaves one and keeps the mark; the second brings the count
    // to 0 and clears it, so the code no longer ends with the service.
    if (--holds[process] == 0) {
        endsWithService.erase(process);
    }
    return 0;
}

// Never ends the code at once: it answers NotSupported, and if the code is held, marks it to end
// with the service. World::Die later kills the marked processes. Without a hold no mark is set.
std::uint32_t InjectedCodeDriver::VardenoTerminateProcessInjectedThreads(const VardenoGuid&, std::uint64_t process)
{
    if (!steps_.Take("end " + world_.Name(process) + "'s injected code (answers 50)")) {
        return Platform::Error::GenFailure;
    }
    if (holds[process] > 0) {
        endsWithService.insert(process);
    }
    return Platform::Error::NotSupported;
}

// A count of 0 may remain after the last release, so finding an entry is not enough.
bool InjectedCodeDriver::Holds(std::uint64_t id) const
{
    const auto held = holds.find(id);
    return held != holds.end() && held->second > 0;
}

// The real process control, each stop, continue and kill a step; a process it sees end is
// collected and reported (onEnded).
class CountedProcessControl final : public Protection::ProcessControlInterface {
public:
    CountedProcessControl(Steps& steps, World& world, std::function<void(std::uint64_t)> onEnded)
        : steps_(steps), world_(world), onEnded_(std::move(onEnded))
    {
    }
    std::unique_ptr<Protection::ControlledProcessInterface> Open(std::uint64_t id) override
    {
        // After the death not even an open may succeed. The last error is set so that the caller
        // sees an ordinary failure.
        if (steps_.Dead()) {
            Platform::SetLastError(Platform::Error::GenFailure);
            return nullptr;
        }
        auto opened = real_.Open(id);
        if (!opened) {
            return nullptr;
        }
        // Opening is not a step; only what is done through the returned object is. It refers back
        // to this control, so the control has to outlive it.
        return std::make_unique<Counted>(*this, std::move(opened), Platform::PidOfProcessId(id), id);
    }

private:
    class Counted final : public Protection::ControlledProcessInterface {
    public:
        Counted(CountedProcessControl& control, std::unique_ptr<Protection::ControlledProcessInterface> real,
                std::uint32_t pid, std::uint64_t id)
            : control_(control), real_(std::move(real)), pid_(pid), id_(id)
        {
        }
        // The step is asked first and the real call made only when it is granted, here and in the
        // two methods below. A death at "stop A" thus leaves A running.
        bool Suspend() override { return Step("stop") && real_->Suspend(); }
        bool Resume() override { return Step("continue") && real_->Resume(); }
        bool Terminate() override { return Step("kill") && real_->Terminate(); }
        const char* ProtectedBecause() override { return real_->ProtectedBecause(); }
        // Waiting is not a step. Once the process is seen to end, its child is collected and its
        // id queued for DeliverEnds, which tells the other objects at the next drain. Each call
        // that sees the end queues the id again.
        bool WaitForExit(std::chrono::milliseconds timeout) override
        {
            const bool ended = real_->WaitForExit(timeout);
            if (ended) {
                control_.world_.Collect(pid_);
                control_.onEnded_(id_);
            }
            return ended;
        }

    private:
        // Throws Death at the chosen step; after that it returns false with an error set, like a
        // call that failed.
        bool Step(const char* what)
        {
            if (control_.steps_.Take(std::string(what) + " " + control_.world_.Name(id_))) {
                return true;
            }
            Platform::SetLastError(Platform::Error::GenFailure);
            return false;
        }
        CountedProcessControl& control_;
        std::unique_ptr<Protection::ControlledProcessInterface> real_;
        std::uint32_t pid_;
        std::uint64_t id_;  // as the driver names the process opened
    };

    Steps& steps_;
    World& world_;
    std::function<void(std::uint64_t)> onEnded_;
    Protection::ProcessControl real_;
};

// The restoration over the driver session's documents (World::Listed): each start a step, each
// completion what the driver lists restored (before what the completion does).
class CountedRestoration final : public Tervalis::Testing::RecordingFileRestoration {
public:
    CountedRestoration(Steps& steps, World& world) : steps_(steps), world_(world) {}

    void AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile) override
    {
        // The list is refreshed before the base class is asked, because the world's documents may
        // have grown or been cut since the last time.
        List(process);
        RecordingFileRestoration::AddRestorationProcess(process, onFile);
    }
    void GetFilesModifiedByProcess(const ProcessInfo& process, const ModifiedFileFunction& onFile) override
    {
        List(process);
        RecordingFileRestoration::GetFilesModifiedByProcess(process, onFile);
    }
    // After the death the request is dropped and its completion never called, as nobody is left to
    // wait for it. Otherwise the completion runs later, from Drain, which is why the id is copied
    // instead of keeping the reference to the process.
    void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) override
    {
        if (!steps_.Take("restore " + world_.Name(process.internalId.Value()) + "'s documents")) {
            return;
        }
        RecordingFileRestoration::RestoreFiles(
            process, reuse, [this, id = process.internalId.Value(), completion = std::move(completion)] {
                // Marked before the caller's completion, so whatever that sets off already sees
                // the documents as restored.
                world_.MarkRestored(id);
                if (completion) {
                    completion();
                }
            });
    }

private:
    void List(const ProcessInfo& process)
    {
        modifiedByProcess[process.internalId.Value()] = world_.Listed(process.internalId.Value());
    }

    Steps& steps_;
    World& world_;
};

namespace {

// The fields of one entry of the record that say what it keeps, not how it names the process:
// its flags that are set, its hosts, a cause other than "suspicious process".
std::string EntryFlags(const Json& entry, const World& world)
{
    // These keys name or describe the process. Leaving them out keeps the text short and makes two
    // entries compare equal when only such a key differs.
    static const std::set<std::string> naming = {"internalId",       "pid",       "startTicks", "bootId",
                                                 "parentInternalId", "parentPid", "imagePath",  "imageHash",
                                                 "commandLine",      "detail",    "session"};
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
                // Host ids are turned into role names and joined without a separator: an entry
                // with both hosts reads hosts=HG when H comes first.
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

// Parsing is told not to throw, so a broken text or a missing list gives no entries, the same as
// an empty record. Keyed by id: of two entries with the same id the later one counts.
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
            // Decided entries are shown by name alone, so for them only additions and removals are
            // reported, never a change of flags. A host moving from one list to the other reads
            // "record: -H, +decided H".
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

}  // namespace

// Gives, for example, "A{stopped} decided{H}". The word "nothing" for an empty record is relied on
// by the tests, which compare against it to learn whether a decision survived.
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

std::string FilesText(const std::vector<std::wstring>& files)
{
    std::string text;
    for (const std::wstring& file : files) {
        text += (text.empty() ? "" : ", ") + Platform::Text::WideToUtf8(file);
    }
    return text;
}

// Call it only after the role's pid was taken. The checks do not stop at the first failure, so one
// run shows whether the innocent was signalled, held, restored or named in a threat.
void ExpectInnocentUntouched(const World& world, const Run& run, Role role, const std::set<std::uint64_t>& named)
{
    const std::uint64_t innocent = world.InnocentId(role);
    EXPECT_TRUE(world.InnocentUntouched(role))
        << "the innocent process on " << NameOf(role) << "'s pid was stopped or ended";
    EXPECT_FALSE(run.Driver().Holds(innocent))
        << "the innocent process on " << NameOf(role) << "'s pid has its code held";
    EXPECT_FALSE(world.innocentRestored.contains(innocent))
        << "the documents of the innocent process on " << NameOf(role) << "'s pid were restored";
    EXPECT_FALSE(named.contains(innocent)) << "a threat names the innocent process on " << NameOf(role) << "'s pid";
}

// Builds the detection objects over the world and leaves them ready for StartSession. The record
// file lies in the world, so a later run reads what an earlier one wrote. The order of building
// follows the references: the suspender first, then the user actions, then the manager that uses
// both.
Run::Run(World& world, Steps& steps, const Testing::DocumentFlags& flags, const RunOptions& options)
    : world_(world),
      steps_(steps),
      options_(options),
      session_(std::make_shared<Protection::Testing::RecordingSession>()),
      driver_(std::make_shared<InjectedCodeDriver>(steps, world)),
      control_(std::make_shared<CountedProcessControl>(steps, world,
                                                       [this](std::uint64_t id) { ended_.push_back(id); })),
      record_(std::make_shared<Protection::SuspensionRecordFile>(
          world.RecordFile(),
          [this](const std::filesystem::path& path, const std::string& text, unsigned mode, FileSync sync) {
              // A write is a step, named by what it changes against the last text. A death here
              // leaves both the file and recordText as they were, so the next run finds the older
              // record.
              if (!steps_.Take(RecordChange(world_.recordText, text, world_))) {
                  return false;
              }
              world_.recordText = text;
              return ReplaceFileContents(path, text, mode, sync);
          })),
      fileInfo_(std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>()),
      statistics_(std::make_shared<Metrics::Testing::RecordingStatisticsCollector>()),
      hashes_(std::make_shared<Common::Testing::RecordingHashCalculator>()),
      restoration_(std::make_shared<CountedRestoration>(steps, world))
{
    auto suspender =
        std::make_unique<Protection::Windows::ProcessSuspender>(session_, driver_, 2000, processes_, control_, record_);
    // The family suspender takes over the plain one and works through it, so the rest of the run
    // sees a single suspender either way.
    if (options.family) {
        // Any parent is untrusted (the fake's default answer).
        suspender_ = std::make_unique<Protection::Windows::ProcessFamilySuspender>(std::move(suspender), processes_,
                                                                                  trust_, fileInfo_);
    } else {
        suspender_ = std::move(suspender);
    }
    userActions_ = std::make_unique<Protocol::UserActionManager>(clock_, processes_, *suspender_, analytics_,
                                                                 *statistics_, std::nullopt, record_);
    manager_ = std::make_unique<SuspiciousProcessManager>(
        alerter_, processes_, fileInfo_, *suspender_, monitor_, analytics_, *statistics_, cloud_, *userActions_,
        hashes_, executor_, std::make_unique<Protection::Windows::PathExtractionVisitor>(), clock_, filteringLists_,
        restoration_, record_);
    cloud_.AnswerAtOnce(false);
    // As the process monitor knows them: what runs, and what ended as the driver retains it.
    for (const Role role : world.Roles()) {
        processes_.AddProcess(world.Info(role));
    }
    TellStarts();
    if (world.GetKind() == Kind::MultiInjection) {
        processes_.injectedThreadsBySource =
            Protection::InjectedThreads{{77u, InternalProcessId(world.Id(Role::Host))}};
        const std::vector<Role> roles = world.Roles();
        // The second host exists already when it was started before this run was built. It is then
        // listed as a target from the outset, so a restarted run learns of both hosts.
        if (std::find(roles.begin(), roles.end(), Role::SecondHost) != roles.end()) {
            processes_.injectedThreadsBySource->emplace(78u, InternalProcessId(world.Id(Role::SecondHost)));
        }
    }
    // A restore the user asks for takes the same path as the others, through the counted
    // restoration, and so is a step as well.
    userActions_->RestoreFilesCallback = [this](const ProcessInfo& process, std::function<void()> done) {
        restoration_->RestoreFiles(process, false, std::move(done));
    };
    userActions_->RemoveSuspiciousProcessCallback = [this](const ProcessInfo& process) {
        manager_->UnmarkSuspiciousProcess(process);
    };
    auto document = std::make_shared<Protection::Cfg::FileProtection>();
    document->WaitForUserAction = flags.waitForUser;
    document->AutoTerminate = flags.autoTerminate;
    document->AutoFileRestore = flags.autoRestore;
    manager_->Update(nullptr, document);
}

Run::~Run()
{
    // Nothing of the run acts any more, its destructors included.
    steps_.Die();
    // Taken down in the reverse of the building order: the manager refers to the user actions and
    // the suspender, and the user actions to the suspender.
    manager_.reset();
    userActions_.reset();
    suspender_.reset();
}

// The decision on what an earlier run left is begun first. The optional callback comes before the
// queue is drained, so a test can let something happen while that work is still waiting.
void Run::StartSession(const Protection::RunSession& session, const std::function<void()>& meanwhile)
{
    manager_->DecideLeftSuspensions(session);
    if (meanwhile) {
        meanwhile();
    }
    Drain();
}

// Adds the innocents on taken pids that the run does not know yet. Known ones are passed over, so
// it can be called again after TakePids during a run.
void Run::TellStarts()
{
    for (const Role role : world_.Roles()) {
        if (world_.PidTaken(role) && !processes_.FindProcessInfo(InternalProcessId(world_.InnocentId(role)), nullptr)) {
            processes_.AddProcess(world_.InnocentInfo(role));
        }
    }
}

// Queues the role's id as if the process control had seen it end. It kills nothing and does not
// check that the process has ended.
void Run::TellEnd(Role role)
{
    ended_.push_back(world_.Id(role));
    Drain();
}

void Run::LetGo()
{
    suspender_->ResumeAll();
    Drain();
}

// Needs StartSecondHost before it and a multi-injection world, since only there does the
// constructor fill the table of injected threads used here. The host must be added before Known
// looks it up.
void Run::InjectIntoSecondHost()
{
    processes_.AddProcess(world_.Info(Role::SecondHost));
    processes_.injectedThreadsBySource->emplace(78u, InternalProcessId(world_.Id(Role::SecondHost)));
    const std::array<InternalProcessId, 1> injectors = {Id(Role::Injector)};
    manager_->MarkMultiProcessInjection(Known(Role::SecondHost), injectors, DetectionEventKind::DataChange,
                                        HeuristicType::Encryption, 1200);
    Drain();
}

ProcessInfo Run::Known(Role role)
{
    // Not checked for an empty result: the role must have been added, by the constructor or by
    // hand, before this is called.
    return *processes_.FindProcessInfo(Id(role), nullptr);
}

void Run::Detect()
{
    TellAgain();
    Drain();
}

// Only tells the manager and does not drain, so the work it queues can be made to wait; Detect is
// the drained form. A role whose pid was taken is passed over here, and tests of that case use
// DetectAs.
void Run::TellAgain()
{
    switch (world_.GetKind()) {
    case Kind::Plain:
        if (!world_.PidTaken(Role::Attacker)) {
            manager_->MarkSuspiciousProcess(Known(Role::Attacker),
                                            FileIOContextFlags(FileIOContext::UntrustedProcess),
                                            DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
        }
        break;
    case Kind::InjectedCode:
        if (!world_.PidTaken(Role::Host)) {
            manager_->MarkSuspiciousProcess(Known(Role::Host), FileIOContextFlags(FileIOContext::InjectedCode),
                                            DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
        }
        break;
    case Kind::MultiInjection: {
        if (world_.PidTaken(Role::Host)) {
            break;
        }
        // The injector by its id, whatever process holds its pid now.
        const std::array<InternalProcessId, 1> injectors = {Id(Role::Injector)};
        // The host is the process marked, as its code changes the documents; the injector is only
        // named as the source.
        manager_->MarkMultiProcessInjection(Known(Role::Host), injectors, DetectionEventKind::DataChange,
                                            HeuristicType::Encryption, 1200);
        break;
    }
    }
}

// Carries the driver's two ids and nothing else: pid, image and the rest keep their defaults, as
// for a process that can no longer be queried.
ProcessInfo Run::Told(Role role) const
{
    const ProcessInfo known = world_.Info(role);
    ProcessInfo told;
    told.internalId = known.internalId;
    told.parentInternalId = known.parentInternalId;
    told.running = false;
    return told;
}

// Hands the manager the information it was given rather than what Known would find, and has no
// check for a taken pid. That lets a test report an ended process, or one known by its ids alone.
void Run::DetectAs(const ProcessInfo& process)
{
    processes_.AddProcess(process);
    switch (world_.GetKind()) {
    case Kind::Plain:
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
        break;
    case Kind::InjectedCode:
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::InjectedCode),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 1200);
        break;
    case Kind::MultiInjection: {
        const std::array<InternalProcessId, 1> injectors = {Id(Role::Injector)};
        manager_->MarkMultiProcessInjection(process, injectors, DetectionEventKind::DataChange,
                                            HeuristicType::Encryption, 1200);
        break;
    }
    }
    Drain();
}

void Run::Drain()
{
    // Each source can feed another, so the loop ends only after a pass in which none had work. A
    // task that kills a process queues its end, delivering the end posts a new task, and the next
    // pass runs that. The calls stand before "|| any" so that none is skipped. A Death thrown by a
    // step leaves through here.
    for (bool any = true; any;) {
        any = executor_.RunPending() > 0;
        any = restoration_->RunCompletions() > 0 || any;
        any = DeliverEnds() || any;
    }
}

std::vector<Run::Threat> Run::Threats()
{
    std::vector<Threat> threats;
    for (const auto& alert : alerter_.Alerts()) {
        const auto* process = dynamic_cast<const SuspiciousProcessAlert*>(alert.get());
        if (process == nullptr || !process->threatId) {
            continue;
        }
        // The alert's own process is always among the names, together with those the user actions
        // hold for the threat.
        Threat threat{*process->threatId, {process->processInfo.internalId.Value()}};
        const auto named = userActions_->FindThreat(threat.id);
        for (const InternalProcessId id : named) {
            threat.named.insert(id.Value());
        }
        // A threat the user actions no longer know is left out, so only those that can still be
        // answered are returned. Two alerts with the same threat id give two entries.
        if (!named.empty()) {
            threats.push_back(std::move(threat));
        }
    }
    return threats;
}

void Run::Answer(Protocol::ThreatId id, Protocol::UserActionType action)
{
    userActions_->PerformUserAction(id, action);
    Drain();
}

// Counts the alerts on suspicious processes raised so far, with or without a threat to answer,
// unlike Threats. It does not start from zero for each detection, so tests compare the numbers
// before and after.
std::size_t Run::Alerts()
{
    const auto alerts = alerter_.Alerts();
    return static_cast<std::size_t>(std::count_if(alerts.begin(), alerts.end(), [](const auto& alert) {
        return dynamic_cast<const SuspiciousProcessAlert*>(alert.get()) != nullptr;
    }));
}

bool Run::DeliverEnds()
{
    // The list is emptied before the loop, so an end reported meanwhile is neither lost nor able
    // to disturb it; it waits for the next call.
    const std::vector<std::uint64_t> ended = std::exchange(ended_, {});
    for (const std::uint64_t id : ended) {
        auto info = processes_.FindProcessInfo(InternalProcessId(id), nullptr);
        if (!info) {
            continue;
        }
        info->running = false;
        processes_.MarkProcessStopped(info->internalId);
        manager_->ForgetProcess(*info);
        restoration_->MarkRestorationProcessDead(*info);
        // Posted instead of called, so the suspender hears of the end after the manager and the
        // restoration, in the next pass of Drain. The information is copied because the local one
        // is gone by then.
        executor_.Post([this, process = *info] { suspender_->OnProcessStateChanged(process, ProcessState::Stopped); });
    }
    // True even when none of the ids was known. That costs Drain one more pass, which then finds
    // the list empty.
    return !ended.empty();
}

}  // namespace Morvane::Dravik::Tervalis::Detection::Crash
