#include "kernel/win/vardeno/sim/ServedStandIn.h"

#include "contracts/vardeno/PacketKinds.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioParser.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPlayer.h"
#include "kernel/win/vardeno/sim/status/StatusReport.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessFreezer.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace Morvane::Platform::DriverSim {

namespace {

using nlohmann::json;
namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

std::string Describe(const PortConnection& connection)
{
    return "process " + std::to_string(connection.key.processId) + ", connection " +
           std::to_string(connection.key.connectionId);
}

std::string StatusError(const char* what, std::uint32_t status)
{
    return std::string(what) + ": " + Text::WideToUtf8(Win32ErrorText(status));
}

// What a start found in the snapshot store, at warning level: a session folder removed is a
// session whose files can no longer be restored.
void LogLeftSnapshots(SimLog& log, const LeftSnapshots& left)
{
    // A start that found nothing left over logs nothing: the count is 0 and both lists are empty.
    if (left.sessions > 0) {
        log.Warning("Removed the snapshot folders of " + std::to_string(left.sessions) +
                    " session(s) this stand-in no longer has, with the " + std::to_string(left.files) +
                    " snapshot file(s) they held: the files those sessions kept can no longer be restored");
    }
    for (const auto& [folder, why] : left.notRemoved) {
        log.Error("Cannot remove the snapshot folder \"" + folder.string() +
                  "\" of a session this stand-in no longer has: " + why);
    }
    for (const auto& other : left.others) {
        log.Warning("Left alone in the snapshot store: \"" + other.string() + "\" is not a session's snapshot folder");
    }
}

// The text goes to the log and also to the scenario driver as the outcome of the notification, so
// rewording one changes what scenarios are given. There is no default case, which lets a compiler
// that checks enum coverage point at an outcome added without a text.
std::string_view OutcomeText(NotificationOutcome outcome)
{
    switch (outcome) {
    case NotificationOutcome::Replied:
        return "replied";
    case NotificationOutcome::MalformedReply:
        return "malformed reply";
    case NotificationOutcome::Sent:
        return "sent without awaiting a reply";
    case NotificationOutcome::TimedOut:
        return "no reply in time";
    case NotificationOutcome::PortClosed:
        return "port closed";
    case NotificationOutcome::NotConnected:
        return "not connected";
    case NotificationOutcome::Invalid:
        return "too large to send";
    }
    return "unknown outcome";
}

// An answer line: text that is not UTF-8 (a parser's message cut inside a character, a
// scenario's own bytes) is sent with replacement characters rather than refused.
std::string AnswerLine(const json& answer)
{
    // An indent of -1 writes everything on one line, and a line break inside a text is escaped, so
    // one answer stays one line.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A failure is told with the same "end" kind that closes a successful answer, so a client can read
// up to that line in both cases.
std::string FailedEnd(std::string_view error)
{
    return AnswerLine(json{{"kind", "end"}, {"ok", false}, {"error", error}});
}

// The stand-in's line for what a session's snapshot store could not keep since the last line.
std::string SnapshotDropsLine(const SessionId& id, const SnapshotRoom::Drops& drops)
{
    std::string line = "Session " + Text::WideToUtf8(SessionIdText(id)) + ": ";
    if (drops.Dropped() != 0) {
        line += "its snapshot store was at its limits; " + std::to_string(drops.Dropped()) +
                " snapshots were dropped to make room (" + std::to_string(drops.ofEnded) +
                " of processes that had ended, " + std::to_string(drops.ofRunning) +
                " the oldest of running ones); their files can no longer be restored";
    }
    if (drops.Uncopied() != 0) {
        // The separator is written only when the part on dropped snapshots came before: with 3
        // dropped and 1 uncopied the line goes on "; 1 change was made without a snapshot", with
        // none dropped it begins at "1 change was".
        line += std::string(drops.Dropped() != 0 ? "; " : "") + std::to_string(drops.Uncopied()) +
                (drops.Uncopied() == 1 ? " change was" : " changes were") + " made without a snapshot (" +
                std::to_string(drops.tooLarge) +
                " of files too large for the store, " + std::to_string(drops.noRoom) +
                " while every copy in it was kept for a restore); their files cannot be restored";
    }
    // Each holder is its id with its count in brackets: the pairs 812 with 4 and 90 with 1 read
    // "process 812 (4), process 90 (1)".
    if (!drops.keptBy.empty()) {
        line += "; the copies kept for a restore the service owes are held by ";
        for (std::size_t i = 0; i < drops.keptBy.size(); ++i) {
            line += (i == 0 ? "process " : ", process ") + std::to_string(drops.keptBy[i].first.id) + " (" +
                    std::to_string(drops.keptBy[i].second) + ")";
        }
    }
    return line;
}

}  // namespace

// The callbacks handed out here hold this, so the object must keep its address for as long as they
// can be called. Observed gets a copy of options, not the moved original, because
// keptSessionLifetime is still read from it afterwards.
ServedStandIn::ServedStandIn(SimLog& log, DriverStandInOptions options)
    : log_(log),
      standIn_(std::make_unique<DriverStandIn>(Observed(options))),
      scenarioDriver_(standIn_->Filter()),
      keptSessionLifetime_(options.keptSessionLifetime)
{
    world_.ReportProcessEndsTo(scenarioDriver_, [this](const Scenario::StartedProcess& process) {
        log_.Warning("Process " + process.name + " (pid " + std::to_string(process.pid) + ") " +
                     Scenario::DescribeEnd(process.timeline) + "; its end was reported to the sessions");
    });
    standIn_->Filter().ObserveRestores([this](const std::string& line) { log_.Info(line); });
}

// Works on its own copy and sets four observers in it, replacing whatever the caller had put
// there; the other options pass through unchanged.
DriverStandInOptions ServedStandIn::Observed(DriverStandInOptions options)
{
    options.notificationObserver = [this](const ConnectionKey& connection, const Api::Notification& notification,
                                          const NotificationResult& result) {
        const bool replied = result.outcome == NotificationOutcome::Replied;
        // A file of a scenario process brought back: the time goes into the process's record.
        if (const auto* restored = std::get_if<Api::FileRestoreNotification>(&notification);
            restored != nullptr && restored->result == 0) {
            world_.Processes().NoteRestore(restored->processId);
        }
        // The reply is handed on only for the outcome Replied; for the others the scenario driver
        // gets none, whatever the result holds.
        Scenario::EngineScenarioDriver::Observe(connection, notification, std::string(OutcomeText(result.outcome)),
                                                replied ? result.reply : std::nullopt);
        if (!replied) {
            // Looked up by the numeric packet type; a type without an entry is logged simply as
            // "Notification".
            const auto kind = Api::FindPacketKind(static_cast<std::uint32_t>(Api::TypeOf(notification)));
            log_.Warning(std::string(kind ? kind->name : "Notification") + " to process " +
                         std::to_string(connection.processId) + ", connection " +
                         std::to_string(connection.connectionId) + ": " + std::string(OutcomeText(result.outcome)));
        }
    };
    options.queuedNoticeObserver = [this](const QueuedNoticeSender::Outcome& outcome) {
        const std::string session = "Session " + Text::WideToUtf8(SessionIdText(outcome.id));
        // Empty when nothing was dropped, so that both messages below can end with it
        // unconditionally.
        const std::string dropped = outcome.dropped == 0 ? std::string()
                                                         : " (" + std::to_string(outcome.dropped) +
                                                               " others were dropped, of the processes that "
                                                               "filled the queue most)";
        if (outcome.complete) {
            log_.Info(session + " was taken over: its client had the " + std::to_string(outcome.delivered) +
                      " notices queued while no client was connected, with those told to its previous client "
                      "within " + std::to_string(kToldAgainWindow.count()) + " s before it went" + dropped);
        } else {
            log_.Warning(session + ": its client went away after " + std::to_string(outcome.delivered) +
                         " of the queued notices; they stay queued for the next client, with those it was told" +
                         dropped);
        }
    };
    options.metProcessWatchObserver = [this](const std::string& line) { log_.Warning(line); };
    options.connectionObserver = [this](const PortConnection& connection, bool admitted) {
        log_.Info(std::string(admitted ? "Port connection admitted: " : "Port connection ended: ") +
                  Describe(connection));
    };
    return options;
}

// Stop returns at once when nothing is started, so an explicit Stop before this does no harm.
// Without it a running sweeper_ would be destroyed while joinable, which terminates the program.
ServedStandIn::~ServedStandIn()
{
    Stop();
}

// Brings up the driver, then the endpoint, then the sweeper, and returns the first failing status.
// A second call while started returns AlreadyExists and leaves the running service as it is.
std::uint32_t ServedStandIn::Start()
{
    if (started_) {
        return Error::AlreadyExists;
    }
    if (const std::uint32_t status = standIn_->Start(); status != Error::Success) {
        log_.Error(StatusError("Cannot serve the control devices and the communication port", status));
        return status;
    }
    LogLeftSnapshots(log_, standIn_->LeftSnapshotsRemoved());
    if (const std::uint32_t status = console_.Start([this](std::string_view request, const CommandEndpoint::Emit& emit,
                                                          const CommandEndpoint::Gone& gone) {
            HandleRequest(request, emit, gone);
        });
        status != Error::Success) {
        log_.Error(StatusError("Cannot serve the stand-in's own endpoint", status));
        // The driver is already serving here and has to be stopped directly: started_ is still
        // false, so Stop() would return without doing anything.
        standIn_->Stop();
        return status;
    }
    started_ = true;
    {
        std::lock_guard lock(sweepMutex_);
        // Still true after an earlier Stop: a new sweeper that found it so would leave at its
        // first wait, so it is cleared before the thread begins.
        sweepStopping_ = false;
    }
    sweeper_ = std::thread([this] { SweepSessions(); });
    log_.Info("Serving the control devices, the communication port and " + ConsoleEndpointPath().string() +
              " (build " + std::to_string(standIn_->Control().BuildNumber()) + ")");
    return Error::Success;
}

void ServedStandIn::Stop()
{
    if (!started_) {
        return;
    }
    started_ = false;
    log_.Info("Stopping");
    {
        std::lock_guard lock(sweepMutex_);
        // Set under the mutex: otherwise the sweeper could read the old value, miss the
        // notification that follows and sleep on for a whole interval.
        sweepStopping_ = true;
    }
    sweepWake_.notify_all();
    if (sweeper_.joinable()) {
        // Joined before standIn_ is stopped below, because a sweep in progress still calls its
        // filter.
        sweeper_.join();
    }
    world_.Shutdown();
    standIn_->Stop();
    console_.Stop();
    world_.Processes().EndAll();
    // A hold group left empty goes with the stand-in; one that still holds a process stays, so
    // that the held process stays held for the next run.
    Freezer::RemoveEmptyGroups();
    log_.Info("Stopped");
}

// The body of the sweeper thread, run until Stop sets the flag. The pause between passes is a
// quarter of the session lifetime, held between 10 ms and 1 s: a lifetime of 2 s gives 500 ms, 20
// ms gives 10 ms rather than 5, and 60 s gives 1 s.
void ServedStandIn::SweepSessions()
{
    // Often enough that a session ends within a quarter of its lifetime after it.
    const auto interval = std::clamp<std::chrono::steady_clock::duration>(keptSessionLifetime_ / 4,
                                                                          std::chrono::milliseconds(10),
                                                                          std::chrono::seconds(1));
    // The snapshots dropped to make room, and the changes made without one, are told at most once
    // a minute, with how many.
    constexpr auto dropLineInterval = std::chrono::minutes(1);
    // Empty until a first line is logged, so the first losses are told at once; after that the
    // filter is not asked for a minute, and the losses of that time come together in the next
    // line.
    std::optional<std::chrono::steady_clock::time_point> lastDropLine;
    std::unique_lock lock(sweepMutex_);
    // wait_for returns the flag: false when the interval ran out, which makes a pass, and true
    // when Stop asked for the end, which leaves the loop without a last pass.
    while (!sweepWake_.wait_for(lock, interval, [this] { return sweepStopping_; })) {
        // Given up for the pass, so that Stop can set its flag without waiting for the filter and
        // the log, and taken again before the next wait, which needs it held.
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        for (const SessionTable::EndedSession& ended : standIn_->Filter().EndAbandonedSessions(now, keptSessionLifetime_)) {
            log_.Info("Session " + Text::WideToUtf8(SessionIdText(ended.id)) + " ended: " + ended.reason);
        }
        if (!lastDropLine || now - *lastDropLine >= dropLineInterval) {
            for (const auto& [id, drops] : standIn_->Filter().TakeSnapshotDrops()) {
                log_.Warning(SnapshotDropsLine(id, drops));
                // Moved only when something was logged: passes that find no losses do not put off
                // the next report.
                lastDropLine = now;
            }
        }
        lock.lock();
    }
}

void ServedStandIn::HandleRequest(std::string_view request, const CommandEndpoint::Emit& emit,
                                  const CommandEndpoint::Gone& gone)
{
    // One request, whatever it holds, never ends the stand-in: it fails alone.
    try {
        Handle(request, emit, gone);
    } catch (const std::exception& error) {
        log_.Error(std::string("A request failed: ") + error.what());
        // Sent even when the request had already emitted some of its lines, so that a client
        // waiting for an end line gets one.
        emit(FailedEnd(std::string("the request failed: ") + error.what()));
    } catch (...) {
        log_.Error("A request failed");
        emit(FailedEnd("the request failed"));
    }
}

// Answers one request with any number of lines and a closing "end" line. A verb that is not known,
// or one whose argument is absent or no string, ends up at "unknown request".
void ServedStandIn::Handle(std::string_view request, const CommandEndpoint::Emit& emit,
                           const CommandEndpoint::Gone& gone)
{
    json command;
    try {
        command = json::parse(request);
    } catch (const json::exception&) {
        emit(FailedEnd("the request is not JSON"));
        return;
    }
    // Null for valid JSON that is no object, such as [1], and for an object without "command";
    // each branch below tests for it before comparing.
    const json* verb = command.is_object() && command.contains("command") ? &command["command"] : nullptr;
    if (verb != nullptr && *verb == "status") {
        log_.Info("Status read");
        // StatusText is already serialised JSON, so it is joined in as text: as a string value in
        // a json object it would come out quoted and escaped.
        emit(R"({"kind":"status","status":)" + StatusText() + "}");
        emit(AnswerLine(json{{"kind", "end"}, {"ok", true}}));
        return;
    }
    // On this non-const object, operator[] adds an absent key as null instead of failing;
    // is_string is then false and the branch is not taken.
    if (verb != nullptr && *verb == "droppedNotices" && command["session"].is_string()) {
        emit(DroppedNoticesLine(command["session"].get<std::string>()));
        emit(AnswerLine(json{{"kind", "end"}, {"ok", true}}));
        return;
    }
    if (verb != nullptr && *verb == "replay" && command["scenario"].is_string()) {
        // Both arms give a temporary, which the const reference keeps alive to the end of the
        // block.
        const json& name = command.contains("name") ? command["name"] : json("scenario");
        // Only the JSON value true turns this on: 1 or the string "true" leaves it off.
        const bool keepGoing = command.contains("keepGoing") && command["keepGoing"] == true;
        Replay(name.is_string() ? name.get<std::string>() : "scenario", command["scenario"].get<std::string>(), keepGoing,
               emit, gone);
        return;
    }
    emit(FailedEnd("unknown request"));
}

// Emits a line for each step reached, then one for each process the scenario started that still
// has a record, then the end line. Only a client that has gone makes it return without an end
// line.
void ServedStandIn::Replay(std::string_view name, std::string_view text, bool keepGoing,
                           const CommandEndpoint::Emit& emit, const CommandEndpoint::Gone& gone)
{
    // Parsed before the turn is taken, so a malformed scenario is answered with its line number
    // even while another one plays.
    const Scenario::ParseOutcome parsed = Scenario::ParseScenario(text);
    if (parsed.error) {
        const std::string error = parsed.error->Describe();
        log_.Warning("Scenario " + std::string(name) + " is malformed and was not played: " + error);
        emit(AnswerLine(json{{"kind", "end"}, {"ok", false}, {"line", parsed.error->line}, {"error", error}}));
        return;
    }
    // One scenario plays at a time; another is refused at once rather than left waiting. One
    // that waits on a held process gives its turn up meanwhile (ScenarioPlayer::ShareTurn).
    std::unique_lock play(playMutex_, std::try_to_lock);
    if (!play.owns_lock()) {
        log_.Warning("Scenario " + std::string(name) + " was not played: another scenario is playing");
        emit(FailedEnd("another scenario is playing"));
        return;
    }
    log_.Info("Playing scenario " + std::string(name) + " (" + std::to_string(parsed.script.steps.size()) + " steps)");
    Scenario::ScenarioPlayer player(world_, scenarioDriver_, gone);
    player.ShareTurn(play);
    // Turns false only for a step that failed by itself; processes that ended too early are
    // gathered in endedEarly, and the end line tells the two apart.
    bool ok = true;
    std::size_t played = 0;
    std::vector<std::string> startedHere;
    std::set<std::string> endedEarly;
    for (const Scenario::Step& step : parsed.script.steps) {
        const Scenario::StepReport report = player.PlayStep(step);
        // A step the player did not play is still reported to the client, but not counted in the
        // "steps" of the end line.
        played += report.notPlayed ? 0 : 1;
        if (const auto* start = std::get_if<Scenario::StartStep>(&step.action); start && report.ok) {
            // A name started again moves to the back and stays in the list once: starts of a, b
            // and a leave b, a, and each gets one record line.
            std::erase(startedHere, start->process);
            startedHere.push_back(start->process);
        }
        if (report.endedProcess) {
            endedEarly.insert(*report.endedProcess);
        }
        if (report.ok) {
            log_.Info(report.text);
        } else {
            log_.Warning(report.text);
        }
        json line{{"kind", "step"}, {"line", report.line}, {"do", report.verb}, {"ok", report.ok}, {"text", report.text}};
        if (report.notPlayed) {
            line["notPlayed"] = true;
        }
        // The client counts as gone when the line could not be emitted or when gone says so; gone
        // may be empty, so it is tested before it is called.
        const bool delivered = emit(AnswerLine(line)) && !(gone && gone());
        if (!delivered) {
            log_.Warning("The client of scenario " + std::string(name) + " has gone; the rest is not played");
            return;
        }
        // A step that failed with no process ended stops the scenario even with keepGoing. One
        // that failed because its process ended stops it only without keepGoing, and leaves ok
        // true.
        if (!report.ok && !report.endedProcess) {
            ok = false;
            break;
        }
        if (!report.ok && !keepGoing) {
            break;  // an acting process was ended before the scenario finished
        }
    }
    // What the stand-in saw of each process the scenario started.
    for (const std::string& process : startedHere) {
        // The record is looked up by name only now, after the last step, so its timeline covers
        // the whole run; a name without a record is passed over.
        if (const auto record = world_.Processes().Find(process)) {
            const std::string text = Scenario::ProcessRecordLine(record->name, record->pid, record->timeline);
            log_.Info(text);
            emit(AnswerLine(json{{"kind", "process"}, {"name", record->name}, {"text", text}}));
        }
    }
    // Overall success needs both no failed step and no process ended early. When a process ended
    // and the other steps went well, "ok" is false while "stepFailed" below is false too.
    json end{{"kind", "end"}, {"ok", ok && endedEarly.empty()}, {"steps", played}};
    if (!endedEarly.empty()) {
        // The set becomes a JSON array with each name once, in sorted order.
        end["endedProcesses"] = endedEarly;
        end["stepFailed"] = !ok;
        log_.Warning("Scenario " + std::string(name) + ": " + std::to_string(endedEarly.size()) +
                     " acting process(es) ended before it finished");
    }
    log_.Info("Scenario " + std::string(name) + (ok ? " played" : " stopped at a failed step"));
    emit(AnswerLine(end));
}

// Sums up one session's dropped notices by who caused them. A session id that matches nothing
// leaves drops as constructed, and the answer is an ordinary line rather than an error.
std::string ServedStandIn::DroppedNoticesLine(std::string_view session)
{
    SessionNoticeDrops drops;
    for (auto& [id, dropped] : standIn_->Filter().DroppedNotices()) {
        // Letter case is ignored, so an id typed in the other case still finds its session.
        if (Text::EqualsNoCase(SessionIdText(id), Text::Utf8ToWide(session))) {
            drops = std::move(dropped);
        }
    }
    // Listed once before the loop, so each owner is matched against the same list and the iterator
    // found below stays valid.
    const std::vector<Scenario::StartedProcess> scenarioProcesses = world_.Processes().List();
    json processes = json::array();
    json connections = json::array();
    std::uint64_t unattributed = 0;
    for (const auto& [owner, count] : drops.byOwner) {
        // Three cases: notices without a known owner are only added up, connections are given by
        // id, and owners of other kinds are described as processes.
        if (!owner) {
            unattributed += count;
        } else if (owner->kind == Actor::Kind::Connection) {
            connections.push_back(json{{"id", owner->id}, {"dropped", count}});
        } else {
            json process{{"id", owner->id}, {"pid", PidOfProcessId(owner->id)}, {"dropped", count}};
            // Copied: clang 14 refuses a lambda that names a structured binding (C++20 allows it).
            const std::uint64_t ownerId = owner->id;
            const auto scenario = std::find_if(scenarioProcesses.begin(), scenarioProcesses.end(),
                                               [ownerId](const Scenario::StartedProcess& started) {
                                                   return started.id == ownerId;
                                               });
            if (scenario != scenarioProcesses.end()) {
                process["name"] = scenario->name;
            }
            // A process that can still be opened is asked for its own image path; the scenario's
            // program is used only when this gives none.
            if (const auto handle = OpenProcessById(owner->id)) {
                if (const auto image = handle->ImagePath()) {
                    process["image"] = Text::WideToUtf8(*image);
                }
            }
            if (!process.contains("image") && scenario != scenarioProcesses.end()) {
                const auto image = Fs::ToWindowsPath(scenario->program);
                // A program path with no Windows form is given as the host writes it, so "image"
                // is still filled in.
                process["image"] = image ? Text::WideToUtf8(*image) : scenario->program.string();
            }
            processes.push_back(std::move(process));
        }
    }
    // Only the log line depends on the total: with 0 the answer still goes out, while nothing is
    // logged.
    if (drops.total > 0) {
        log_.Info("Dropped notices of session " + std::string(session) + " read: " + std::to_string(drops.total) +
                  (drops.handingOver ? " so far (its hand-over goes on)" : ""));
    }
    return AnswerLine(json{{"kind", "droppedNotices"},
                           {"session", session},
                           {"dropped", drops.total},
                           {"handingOver", drops.handingOver},
                           {"processes", std::move(processes)},
                           {"connections", std::move(connections)},
                           {"unattributed", unattributed}});
}

// Collects the inputs by separate calls, one after the other, so the parts can show slightly
// different moments: a connection may end between two of them. The result is finished JSON text,
// which Handle places in its answer as it is.
std::string ServedStandIn::StatusText()
{
    Status::StatusInputs inputs;
    inputs.buildNumber = standIn_->Control().BuildNumber();
    inputs.framework = standIn_->Control().State();
    inputs.portConnections = standIn_->Port().Connections();
    inputs.processes = world_.Processes().List();
    inputs.networkConnections = world_.Connections();
    inputs.sessions = standIn_->Filter().Sessions();
    inputs.trust = standIn_->Filter().Trust();
    inputs.injectedThreads = standIn_->Filter().InjectedThreads();
    return Status::StatusJson(inputs);
}

}  // namespace Morvane::Platform::DriverSim
