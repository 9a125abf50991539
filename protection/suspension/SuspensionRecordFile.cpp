#include "protection/suspension/SuspensionRecordFile.h"

#include "common/crypto/CryptoHash.h"
#include "common/files/ReplaceFileContents.h"
#include "common/files/SetAsideFile.h"
#include "common/logging/Logger.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcFiles.h"
#include "platform/process/ProcessFreezer.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

// The file, one JSON object:
//
//   {"format": "Morvane suspended processes", "version": 2, "session": "0000001A-0002-...",
//    "processes": [{"internalId": 3918603559010, "pid": 4242, "startTicks": 912345,
//                   "bootId": "0b0c8f0e-...", "parentInternalId": 4294967297, "parentPid": 1,
//                   "imagePath": "Z:\\usr\\bin\\sleep", "imageHash": "0A1B...",
//                   "commandLine": "sleep 600",
//                   "cause": "suspected cryptominer", "detail": "Busy process ...",
//                   "restoreOwed": false, "stopped": true, "userEnded": false,
//                   "stopFailed": true, "hosts": [{"internalId": 3918603559018, "pid": 4250, ...}],
//                   "injectedCodeHeld": true, "endedHeld": true, "injectedCode": true,
//                   "session": "0000001A-0002-..."}],
//    "decided": [{"internalId": 3918603559011, "pid": 4243, "startTicks": 912399, "bootId": "0b0c8f0e-...",
//                 "session": "0000001A-0002-...", "at": 81234567890}]}
//
// "processes" lists the processes in the order of their internal ids, at most one entry for an
// internal id. "internalId" is the driver's id for the process, which no later process takes (the
// record never reads anything into it); "pid" and "startTicks" are where the process ran and when
// it started, which tell whether it still runs. Ids and start ticks are unsigned numbers (a pid fits in
// 32 bits); the texts are UTF-8; "imageHash" is the SHA-1 of the image in 40 hexadecimal digits,
// or empty. "cause" is "unknown", "suspicious process" or "suspected cryptominer"; another text
// reads as "unknown" (the process is resumed). "detail" is the rule's name of a suspected
// cryptominer, else empty. "restoreOwed", "stopped" (true when absent: written before the stop as
// false, then true), "userEnded" (the user ended it at its threat and had not asked its restore
// yet; "awaitsUser" in a record of an older version), both "session" fields and "decided" may be
// absent (a record of an older run): an entry without a session is of an unknown session.
// "stopFailed" (written only when true: the stop the decision asked for failed) and "hosts"
// (written only when there are any: the processes an injector awaiting the user injected threads
// into, each with the process fields of an entry, from "internalId" to "commandLine"; of an
// injector the user ended or that is held for the user's answer) and "injectedCodeHeld" (written
// only when true: a host whose injected code is held to be ended with the service) and
// "endedHeld" (written only when true: a suspicious process that ended while held, before its
// decision had run) and "injectedCode" (written only when true: a host held by its injected code
// for a decision on that code, the process itself running) may be absent too. "at" is the time of
// the decision, in nanoseconds of CLOCK_BOOTTIME. A reader refuses the whole file when it is not
// JSON, names another format or a version other than 1 or 2, or an entry lacks a field or has one
// of the wrong type or form: every number is written without a sign, fraction or exponent and fits
// its field (a pid and "version" 32 bits, "at" 63, the others 64), every list is a JSON array.
//
// Version 1 has the same fields; its driver named a process by its pid (and an ended one whose pid
// another process took by an id of its own). Its entries are read as those of version 2, but a
// process or host named by its pid that another process holds now is forgotten, with a line
// saying so: what the driver keeps under that number is the new holder's. One named by its pid
// that still holds it (it runs, is stopped, or has ended and is not yet collected) is named by
// the driver's id for it from then on, with a line saying so, so that the driver's notices of it,
// its end included, meet its entry; a decided process likewise. The file is written again as
// version 2.

namespace {

namespace Json = nlohmann;
using Platform::Text::Utf8ToWide;
using Platform::Text::WideToUtf8;
using InternalId = Common::ProcessID<Common::InternalTag>;
using Pid = Common::ProcessID<Common::SystemWideTag>;

constexpr const char* FormatName = "Morvane suspended processes";
constexpr std::uint32_t FormatVersion = 2;
// The version whose internal ids were the pids the driver of its time named processes by.
constexpr std::uint32_t PidNamedVersion = 1;

struct CauseName {
    SuspensionCause cause;
    const char* name;
};
constexpr CauseName CauseNames[] = {
    {SuspensionCause::Unknown, "unknown"},
    {SuspensionCause::SuspiciousProcess, "suspicious process"},
    {SuspensionCause::SuspectedCryptominer, "suspected cryptominer"},
};

const char* NameOf(SuspensionCause cause)
{
    for (const CauseName& item : CauseNames) {
        if (item.cause == cause) {
            return item.name;
        }
    }
    return "unknown";
}

SuspensionCause CauseOf(const std::string& name)
{
    for (const CauseName& item : CauseNames) {
        if (name == item.name) {
            return item.cause;
        }
    }
    return SuspensionCause::Unknown;
}

std::string BootId()
{
    std::string text = Platform::ProcFiles::Read("/proc/sys/kernel/random/boot_id").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::optional<Platform::ProcFiles::Stat> StatOf(std::uint32_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto text = Platform::ProcFiles::Read(path.c_str());
    if (!text) {
        return std::nullopt;
    }
    return Platform::ProcFiles::ParseStat(*text);
}

std::string HashHex(const Common::Sha1Hash& hash)
{
    std::ostringstream text;
    text << hash;
    return text.str();
}

std::int64_t BootClockNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A whole number of the field that fits the type: a fraction, a sign or a larger number names
// no process (nlohmann's get<> would cut each down to some other number).
template <class Number>
Number WholeNumber(const Json::json& object, const char* name)
{
    const Json::json& value = object.at(name);
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Number>::max());
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most) {
        throw std::runtime_error(std::string("\"") + name + "\" is not a whole number from 0 to " +
                                 std::to_string(most));
    }
    return static_cast<Number>(value.get<std::uint64_t>());
}

// The list of the field; absent (nothing) only where it may be.
const Json::json* List(const Json::json& object, const char* name, bool mayBeAbsent)
{
    const auto found = object.find(name);
    if (found == object.end() && mayBeAbsent) {
        return nullptr;
    }
    const Json::json& list = object.at(name);
    if (!list.is_array()) {
        throw std::runtime_error(std::string("\"") + name + "\" is not a list");
    }
    return &list;
}

std::optional<std::string> OptionalText(const Json::json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool OptionalFlag(const Json::json& object, const char* name, bool absent)
{
    const auto found = object.find(name);
    return found == object.end() ? absent : found->get<bool>();
}

// The fields that name a process, from "internalId" to "commandLine"; its start ticks apart.
ProcessInfo ReadProcess(const Json::json& item, std::uint64_t& startTicks)
{
    ProcessInfo process;
    process.internalId = InternalId(WholeNumber<std::uint64_t>(item, "internalId"));
    process.systemWideId = Pid(WholeNumber<std::uint32_t>(item, "pid"));
    process.parentInternalId = InternalId(WholeNumber<std::uint64_t>(item, "parentInternalId"));
    process.parentSystemWideId = Pid(WholeNumber<std::uint32_t>(item, "parentPid"));
    process.imagePath = Utf8ToWide(item.at("imagePath").get<std::string>());
    if (const auto hash = item.at("imageHash").get<std::string>(); !hash.empty()) {
        process.imageHash = Common::HashFromHexString<160>(std::string_view(hash));
    }
    process.commandLine = Utf8ToWide(item.at("commandLine").get<std::string>());
    process.running = true;
    startTicks = WholeNumber<std::uint64_t>(item, "startTicks");
    return process;
}

Json::json ProcessFields(const ProcessInfo& process, std::uint64_t startTicks)
{
    return {{"internalId", process.internalId.Value()},
            {"pid", process.systemWideId.Value()},
            {"startTicks", startTicks},
            {"parentInternalId", process.parentInternalId.Value()},
            {"parentPid", process.parentSystemWideId.Value()},
            {"imagePath", WideToUtf8(process.imagePath)},
            {"imageHash", HashHex(process.imageHash)},
            {"commandLine", WideToUtf8(process.commandLine)}};
}

// Whether the pid is held by the process of these start ticks, running or ended and not yet
// collected by its parent (a zombie keeps its pid, and is no other process).
bool HoldsPid(const Platform::ProcFiles::Stat& stat, std::uint64_t startTicks)
{
    return startTicks != 0 && stat.startTicks == startTicks;
}

// Whether the process has ended, though its parent has not collected it yet.
bool Zombie(const Platform::ProcFiles::Stat& stat)
{
    return stat.state == 'Z' || stat.state == 'X';
}

// Whether the pid runs the process of these start ticks now.
bool RunsNow(const ProcessInfo& process, std::uint64_t startTicks)
{
    const auto stat = StatOf(process.systemWideId.Value());
    return stat && HoldsPid(*stat, startTicks) && !Zombie(*stat);
}

// Why a process of a record of version 1 is forgotten: that version's driver named it by its pid,
// which another process holds now, so what the driver keeps under that number is the new holder's.
constexpr const char* PidNamedGone = "the record's earlier version names it by its pid, which another process "
                                     "holds now: what the driver keeps under that number is not its";

// Whether a process of a record of version 1 is named by its pid, and another process holds it.
bool NamedByTakenPid(std::uint64_t internalId, std::uint32_t pid, std::uint64_t startTicks)
{
    const auto stat = StatOf(pid);
    return internalId == pid && stat && !HoldsPid(*stat, startTicks);
}

bool NamedByTakenPid(const ProcessInfo& process, std::uint64_t startTicks)
{
    return NamedByTakenPid(process.internalId.Value(), process.systemWideId.Value(), startTicks);
}

// The driver's id for a process that a record of version 1 names by its pid, while the recorded
// process still holds that pid (running, stopped, or ended and not yet collected): the driver
// names it so now, and matches nothing of it to the pid. Nothing for a process named otherwise,
// or whose pid is free or another process's.
std::optional<std::uint64_t> DriverIdOfPidNamed(std::uint64_t internalId, std::uint32_t pid,
                                                std::uint64_t startTicks)
{
    const auto stat = internalId == pid ? StatOf(pid) : std::nullopt;
    if (!stat || !HoldsPid(*stat, startTicks)) {
        return std::nullopt;
    }
    return Platform::ComposeProcessId(stat->startTicks, pid);
}

// Names a process of a record of version 1 by the driver's id for it, where DriverIdOfPidNamed
// gives one, with a line saying so.
void NameByDriverId(ProcessInfo& process, std::uint64_t startTicks, const char* what)
{
    const auto id = DriverIdOfPidNamed(process.internalId.Value(), process.systemWideId.Value(), startTicks);
    if (!id) {
        return;
    }
    LOG_INFO << "The record's earlier version names " << what << " " << process
             << " by its pid; it still holds that pid and is the driver's process " << *id;
    process.internalId = InternalId(*id);
}

std::string PathText(const std::filesystem::path& file)
{
    std::ostringstream text;
    text << file;
    return text.str();
}

}  // namespace

SuspensionRecordFile::SuspensionRecordFile(std::filesystem::path file, Replace replace, Clock clock)
    : file_(std::move(file)), replace_(std::move(replace)), clock_(std::move(clock))
{
    if (!replace_) {
        replace_ = [](const std::filesystem::path& path, const std::string& text, unsigned mode, FileSync sync) {
            return ReplaceFileContents(path, text, mode, sync);
        };
    }
    if (!clock_) {
        clock_ = BootClockNanoseconds;
    }
    Load();
    std::lock_guard guard(lock_);
    ReleaseUnrecordedHolds();
}

void SuspensionRecordFile::Load()
{
    std::ifstream stream(file_, std::ios::binary);
    if (!stream.is_open()) {
        return;
    }
    std::vector<Entry> read;
    std::vector<Decided> decided;
    bool pidNamed = false;
    try {
        const Json::json document = Json::json::parse(stream);
        const std::uint32_t version = WholeNumber<std::uint32_t>(document, "version");
        if (document.at("format").get<std::string>() != FormatName ||
            (version != FormatVersion && version != PidNamedVersion)) {
            throw std::runtime_error("another format or version");
        }
        pidNamed = version == PidNamedVersion;
        fileSession_ = OptionalText(document, "session");
        for (const Json::json& item : *List(document, "processes", false)) {
            Entry entry;
            entry.process = ReadProcess(item, entry.startTicks);
            entry.bootId = item.at("bootId").get<std::string>();
            entry.cause = CauseOf(item.at("cause").get<std::string>());
            entry.detail = Utf8ToWide(item.at("detail").get<std::string>());
            entry.restoreOwed = OptionalFlag(item, "restoreOwed", false);
            entry.stopConfirmed = OptionalFlag(item, "stopped", true);
            // An older version wrote "awaitsUser" for the same fact.
            entry.userEnded = OptionalFlag(item, "userEnded", OptionalFlag(item, "awaitsUser", false));
            entry.stopFailed = OptionalFlag(item, "stopFailed", false);
            entry.injectedCodeHeld = OptionalFlag(item, "injectedCodeHeld", false);
            entry.endedHeld = OptionalFlag(item, "endedHeld", false);
            entry.injectedCode = OptionalFlag(item, "injectedCode", false);
            if (const Json::json* hosts = List(item, "hosts", true)) {
                for (const Json::json& host : *hosts) {
                    Host read;
                    read.process = ReadProcess(host, read.startTicks);
                    entry.hosts.push_back(std::move(read));
                }
            }
            entry.session = OptionalText(item, "session");
            read.push_back(std::move(entry));
        }
        if (const Json::json* list = List(document, "decided", true)) {
            for (const Json::json& item : *list) {
                decided.push_back(Decided{WholeNumber<std::uint64_t>(item, "internalId"),
                                          WholeNumber<std::uint32_t>(item, "pid"),
                                          WholeNumber<std::uint64_t>(item, "startTicks"),
                                          item.at("bootId").get<std::string>(), OptionalText(item, "session"),
                                          WholeNumber<std::int64_t>(item, "at")});
            }
        }
    } catch (const std::exception& error) {
        stream.close();
        // Not whole JSON: what a machine crash leaves of a file that was never flushed.
        const bool torn = dynamic_cast<const Json::json::parse_error*>(&error) != nullptr;
        const SetAsideResult kept = SetAsideFile(file_);
        std::ostringstream line;
        line << "The record of suspended processes " << PathText(file_) << " is damaged ("
             << (torn ? "empty or torn, as a machine crash leaves it: " : "") << error.what() << ")";
        if (kept.error) {
            line << " and cannot be kept as " << PathText(kept.keptAs) << ": " << kept.error.message()
                 << "; it starts empty";
        } else {
            line << "; it is kept as " << PathText(kept.keptAs) << " and starts empty";
        }
        if (torn) {
            LOG_WARNING << line.str();
        } else {
            LOG_ERROR << line.str();
        }
        fileSession_.reset();
        return;
    }

    const std::string boot = BootId();
    bool dropped = false;
    std::lock_guard guard(lock_);
    for (Entry& entry : read) {
        if (pidNamed && entry.bootId == boot) {
            NameByDriverId(entry.process, entry.startTicks, "process");
        }
        const auto stat = StatOf(entry.process.systemWideId.Value());
        LeftState state = LeftState::Ended;
        if (stat && HoldsPid(*stat, entry.startTicks) && !Zombie(*stat)) {
            const bool frozen = Platform::Freezer::IsFrozen(entry.process.systemWideId.Value());
            state = stat->state == 'T' || frozen ? LeftState::Stopped : LeftState::Running;
        }
        const bool judged = entry.Judged();
        const char* gone = nullptr;
        if (entry.bootId != boot) {
            gone = "it was stopped before the last boot";
        } else if (pidNamed && NamedByTakenPid(entry.process, entry.startTicks)) {
            gone = PidNamedGone;
        } else if (entries_.contains(entry.process.internalId.Value())) {
            gone = "it is recorded twice";
        } else if (state == LeftState::Ended && !judged) {
            gone = "it has ended";
        } else if (state == LeftState::Running && !judged) {
            gone = "it is no longer stopped";
        }
        if (gone != nullptr) {
            LOG_INFO << "Dropping process " << entry.process << " from the record of suspended processes: " << gone;
            dropped = true;
            continue;
        }
        if (pidNamed) {
            std::erase_if(entry.hosts, [&entry, &dropped](const Host& host) {
                if (!NamedByTakenPid(host.process, host.startTicks)) {
                    return false;
                }
                dropped = true;
                LOG_INFO << "Dropping host " << host.process << " of process " << entry.process
                         << " from the record of suspended processes: " << PidNamedGone;
                return true;
            });
            for (Host& host : entry.hosts) {
                NameByDriverId(host.process, host.startTicks, "host");
            }
        }
        std::vector<ProcessInfo> hosts;
        for (const Host& host : entry.hosts) {
            hosts.push_back(host.process);
            hosts.back().running = RunsNow(host.process, host.startTicks);
        }
        left_.push_back(LeftSuspension{entry.process, entry.cause, entry.detail, state, entry.restoreOwed,
                                       entry.stopConfirmed, entry.userEnded, LeftSession::Unknown,
                                       std::move(hosts), entry.stopFailed, entry.injectedCodeHeld,
                                       entry.injectedCode});
        if (judged && !entry.stopFailed) {
            earlier_.push_back(Decided{entry.process.internalId.Value(), entry.process.systemWideId.Value(),
                                       entry.startTicks, entry.bootId, entry.session, 0});
        }
        entries_.emplace(entry.process.internalId.Value(), std::move(entry));
    }
    for (Decided& item : decided) {
        if (item.bootId != boot || (pidNamed && NamedByTakenPid(item.internalId, item.pid, item.startTicks))) {
            dropped = true;
            continue;
        }
        if (pidNamed) {
            item.internalId = DriverIdOfPidNamed(item.internalId, item.pid, item.startTicks).value_or(item.internalId);
        }
        earlier_.push_back(item);
        decided_.push_back(std::move(item));
    }
    if (!left_.empty()) {
        LOG_WARNING << left_.size() << " process(es) left by an earlier run of the service wait to be decided "
                    << "again once the driver session is started; they stay in the record of suspended "
                    << "processes until then";
    }
    if (dropped || pidNamed) {
        Write();
    }
}

void SuspensionRecordFile::ReleaseUnrecordedHolds()
{
    for (const std::uint32_t pid : Platform::Freezer::HeldProcesses()) {
        const bool recorded = std::any_of(left_.begin(), left_.end(), [pid](const LeftSuspension& left) {
            return left.state == LeftState::Stopped && left.process.systemWideId.Value() == pid;
        });
        if (recorded) {
            continue;
        }
        // Held by a run that died before it noted why (or whose record was lost): nothing would
        // ever decide on it, so it runs again.
        if (Platform::Freezer::Release(pid)) {
            LOG_WARNING << "Letting go of process " << pid
                        << ": an earlier run of the service left it held, and no record says why";
        }
    }
    Platform::Freezer::RemoveEmptyGroups();
}

bool SuspensionRecordFile::SessionDeleted()
{
    std::lock_guard guard(lock_);
    if (!fileSession_ && session_.empty()) {
        return true;
    }
    fileSession_.reset();
    // Entries noted from now on belong to the next session, once it is known.
    session_.clear();
    return Write();
}

std::optional<std::string> SuspensionRecordFile::EarlierSession()
{
    std::lock_guard guard(lock_);
    return fileSession_;
}

SuspensionRecordFile::Entry SuspensionRecordFile::NewEntry(const ProcessInfo& process, SuspensionCause cause,
                                                           const std::wstring& detail) const
{
    // An ended process has no start time left to read: what runs with its pid now is another.
    const auto stat = process.running ? StatOf(process.systemWideId.Value()) : std::nullopt;
    Entry entry;
    entry.process = process;
    entry.process.running = true;
    entry.startTicks = stat ? stat->startTicks : 0;
    entry.bootId = BootId();
    entry.cause = cause;
    entry.detail = detail;
    entry.session = session_;
    return entry;
}

void SuspensionRecordFile::Forget(std::map<std::uint64_t, Entry>::iterator noted)
{
    const Entry& entry = noted->second;
    if (entry.Judged()) {
        const auto same = [&](const Decided& item) { return item.internalId == noted->first; };
        std::erase_if(decided_, same);
        std::erase_if(undecided_, same);
        (entry.TookEffect() ? decided_ : undecided_)
            .push_back(Decided{noted->first, entry.process.systemWideId.Value(), entry.startTicks, entry.bootId,
                               entry.session, clock_()});
    }
    entries_.erase(noted);
}

bool SuspensionRecordFile::Write()
{
    if (!session_.empty()) {
        // Kept as long as the driver may deliver again what was received before a death.
        const std::int64_t oldest =
            clock_() - std::chrono::duration_cast<std::chrono::nanoseconds>(DecidedWindow).count();
        std::erase_if(decided_, [oldest](const Decided& item) { return item.at < oldest; });
    }
    Json::json processes = Json::json::array();
    Json::json decided = Json::json::array();
    try {
        for (const auto& [id, entry] : entries_) {
            Json::json item = ProcessFields(entry.process, entry.startTicks);
            item["bootId"] = entry.bootId;
            item["cause"] = NameOf(entry.cause);
            item["detail"] = WideToUtf8(entry.detail);
            item["restoreOwed"] = entry.restoreOwed;
            item["stopped"] = entry.stopConfirmed;
            item["userEnded"] = entry.userEnded;
            if (entry.stopFailed) {
                item["stopFailed"] = true;
            }
            if (entry.injectedCodeHeld) {
                item["injectedCodeHeld"] = true;
            }
            if (entry.endedHeld) {
                item["endedHeld"] = true;
            }
            if (entry.injectedCode) {
                item["injectedCode"] = true;
            }
            if (!entry.hosts.empty()) {
                Json::json hosts = Json::json::array();
                for (const Host& host : entry.hosts) {
                    hosts.push_back(ProcessFields(host.process, host.startTicks));
                }
                item["hosts"] = std::move(hosts);
            }
            if (entry.session && !entry.session->empty()) {
                item["session"] = *entry.session;
            }
            processes.push_back(std::move(item));
        }
        for (const Decided& entry : decided_) {
            Json::json item = {{"internalId", entry.internalId}, {"pid", entry.pid},
                               {"startTicks", entry.startTicks}, {"bootId", entry.bootId},
                               {"at", entry.at}};
            if (entry.session && !entry.session->empty()) {
                item["session"] = *entry.session;
            }
            decided.push_back(std::move(item));
        }
    } catch (const std::exception& error) {
        LOG_WARNING << "The record of suspended processes " << PathText(file_) << " could not be kept: "
                    << error.what();
        return false;
    }
    Json::json document = {{"format", FormatName}, {"version", FormatVersion}, {"processes", processes},
                           {"decided", decided}};
    if (fileSession_) {
        document["session"] = *fileSession_;
    }
    // Not flushed: the stop of a process waits for this write.
    if (!replace_(file_, document.dump(1) + "\n", 0600, FileSync::None)) {
        LOG_WARNING << "The record of suspended processes " << PathText(file_)
                    << " could not be kept: a process held now stays stopped if the service ends unexpectedly";
        return false;
    }
    return true;
}

bool SuspensionRecordFile::Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(process.internalId.Value());
    if (noted != entries_.end()) {
        if (noted->second.cause != SuspensionCause::Unknown || cause == SuspensionCause::Unknown) {
            return true;
        }
        noted->second.cause = cause;
        noted->second.detail = detail;
        return Write();
    }
    Entry entry = NewEntry(process, cause, detail);
    if (entry.startTicks == 0) {
        // Nothing runs that could be left stopped.
        return true;
    }
    entries_.insert_or_assign(process.internalId.Value(), std::move(entry));
    return Write();
}

bool SuspensionRecordFile::Stopped(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end() || noted->second.stopConfirmed) {
        return true;
    }
    noted->second.stopConfirmed = true;
    return Write();
}

bool SuspensionRecordFile::Remove(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end() || noted->second.Outlives()) {
        return true;
    }
    Forget(noted);
    return Write();
}

SuspensionRecordFile::Entry& SuspensionRecordFile::EntryOf(const ProcessInfo& process)
{
    auto noted = entries_.find(process.internalId.Value());
    if (noted == entries_.end()) {
        Entry entry = NewEntry(process, SuspensionCause::SuspiciousProcess, {});
        // Not held by this entry: no stop is pending.
        entry.stopConfirmed = true;
        noted = entries_.insert_or_assign(process.internalId.Value(), std::move(entry)).first;
    }
    return noted->second;
}

bool SuspensionRecordFile::EndedWhileHeld(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end() || noted->second.Outlives()) {
        return true;
    }
    if (noted->second.cause == SuspensionCause::SuspiciousProcess) {
        // Its decision may not have run: it owes the restore, or says it needs none, first.
        noted->second.endedHeld = true;
        return Write();
    }
    Forget(noted);
    return Write();
}

bool SuspensionRecordFile::DecisionDone(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    return Unflag(id.Value(), &Entry::endedHeld);
}

bool SuspensionRecordFile::Unflag(std::uint64_t id, bool Entry::*flag)
{
    const auto noted = entries_.find(id);
    if (noted == entries_.end() || !(noted->second.*flag)) {
        return true;
    }
    noted->second.*flag = false;
    if (!noted->second.Outlives()) {
        Forget(noted);
    }
    return Write();
}

bool SuspensionRecordFile::Flag(const ProcessInfo& process, bool Entry::*flag)
{
    Entry& entry = EntryOf(process);
    if (entry.*flag) {
        return true;
    }
    entry.*flag = true;
    return Write();
}

std::vector<SuspensionRecordFile::Host> SuspensionRecordFile::HostsOf(const std::vector<ProcessInfo>& hosts) const
{
    std::vector<Host> noted;
    for (const ProcessInfo& host : hosts) {
        // An ended host's start is what the record knew of it, if anything: whatever holds its
        // pid now is another process.
        std::uint64_t startTicks = 0;
        if (host.running) {
            const auto stat = StatOf(host.systemWideId.Value());
            startTicks = stat ? stat->startTicks : 0;
        } else if (const auto known = entries_.find(host.internalId.Value()); known != entries_.end()) {
            startTicks = known->second.startTicks;
        }
        noted.push_back(Host{host, startTicks});
    }
    return noted;
}

bool SuspensionRecordFile::OweRestore(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    return Flag(process, &Entry::restoreOwed);
}

bool SuspensionRecordFile::OweHostRestore(const ProcessInfo& host)
{
    std::lock_guard guard(lock_);
    Entry& entry = EntryOf(host);
    if (entry.restoreOwed && entry.injectedCode) {
        return true;
    }
    entry.restoreOwed = true;
    entry.injectedCode = true;
    entry.cause = SuspensionCause::SuspiciousProcess;
    return Write();
}

bool SuspensionRecordFile::AwaitUser(const ProcessInfo& process, const std::vector<ProcessInfo>& hosts)
{
    std::lock_guard guard(lock_);
    if (hosts.empty()) {
        return Flag(process, &Entry::userEnded);
    }
    Entry& entry = EntryOf(process);
    entry.hosts = HostsOf(hosts);
    entry.userEnded = true;
    return Write();
}

bool SuspensionRecordFile::InjectedInto(const ProcessInfo& injector, const std::vector<ProcessInfo>& hosts)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(injector.internalId.Value());
    const bool fresh = noted == entries_.end();
    Entry& entry = EntryOf(injector);
    if (fresh) {
        // Noted before the decision stops it: not stopped until the stop says so.
        entry.stopConfirmed = false;
    }
    std::vector<Host> noting = HostsOf(hosts);
    if (!fresh && noting.size() == entry.hosts.size() &&
        std::equal(noting.begin(), noting.end(), entry.hosts.begin(), [](const Host& a, const Host& b) {
            return a.process.internalId == b.process.internalId && a.startTicks == b.startTicks;
        })) {
        return true;  // noted so already
    }
    entry.hosts = std::move(noting);
    return Write();
}

bool SuspensionRecordFile::InjectedCodeHeld(const ProcessInfo& host, bool held)
{
    std::lock_guard guard(lock_);
    return held ? Flag(host, &Entry::injectedCodeHeld) : Unflag(host.internalId.Value(), &Entry::injectedCodeHeld);
}

bool SuspensionRecordFile::HoldInjectedCode(const ProcessInfo& host)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(host.internalId.Value());
    if (noted == entries_.end()) {
        Entry entry = NewEntry(host, SuspensionCause::SuspiciousProcess, {});
        if (entry.startTicks == 0) {
            // Nothing runs whose code could be held.
            return true;
        }
        entries_.insert_or_assign(host.internalId.Value(), std::move(entry));
    } else if (noted->second.injectedCode) {
        return true;
    }
    Entry& entry = entries_.at(host.internalId.Value());
    entry.injectedCode = true;
    entry.cause = SuspensionCause::SuspiciousProcess;
    return Write();
}

bool SuspensionRecordFile::StopOutcome(const ProcessInfo& process, bool tookEffect)
{
    std::lock_guard guard(lock_);
    const std::uint64_t id = process.internalId.Value();
    const auto noted = entries_.find(id);
    const bool hasEntry = noted != entries_.end();
    const auto same = [id](const Decided& item) { return item.internalId == id; };
    if (!tookEffect) {
        if (hasEntry) {
            noted->second.stopFailed = true;
        }
        // Not decided, whatever was noted of it: a next run, and this one, judge it again.
        for (auto item = decided_.begin(); item != decided_.end();) {
            if (same(*item)) {
                undecided_.push_back(*item);
                item = decided_.erase(item);
            } else {
                ++item;
            }
        }
        std::erase_if(earlier_, same);
        return Write();
    }
    if (hasEntry) {
        if (!noted->second.stopFailed && noted->second.stopConfirmed) {
            return true;
        }
        noted->second.stopFailed = false;
        noted->second.stopConfirmed = true;
        return Write();
    }
    const auto undecided = std::find_if(undecided_.begin(), undecided_.end(), same);
    if (undecided == undecided_.end()) {
        return true;
    }
    Decided item = *undecided;
    undecided_.erase(undecided);
    item.at = clock_();
    std::erase_if(decided_, same);
    decided_.push_back(std::move(item));
    return Write();
}

bool SuspensionRecordFile::UserDone(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end() || !(noted->second.userEnded || noted->second.endedHeld)) {
        return true;
    }
    noted->second.userEnded = false;
    noted->second.endedHeld = false;
    if (!noted->second.Outlives()) {
        Forget(noted);
    }
    return Write();
}

bool SuspensionRecordFile::RestoreDone(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end()) {
        return true;
    }
    Entry& entry = noted->second;
    if ((entry.stopFailed && RunsNow(entry.process, entry.startTicks)) || entry.injectedCodeHeld) {
        // Restored, not stopped: it stays noted (held or running) for the decision that stops it,
        // in this run or the next; a host whose injected code is held stays noted until it ends.
        entry.restoreOwed = false;
        entry.userEnded = false;
        entry.endedHeld = false;
        return Write();
    }
    Forget(noted);
    return Write();
}

std::vector<LeftSuspension> SuspensionRecordFile::TakeLeftSuspensions(const RunSession& session)
{
    std::lock_guard guard(lock_);
    std::vector<LeftSuspension> left = std::exchange(left_, {});
    if (session.id.empty()) {
        return left;
    }
    const std::optional<std::string> earlier = fileSession_;
    const bool kept = session.tookOverEarlier && earlier.has_value();
    // What is of the earlier session joins the new one when it was taken over; what is of a
    // session that ended stays of it, so that a later run knows it ended too.
    const auto joins = [&](std::optional<std::string>& of) {
        if (of && (of->empty() || (kept && *of == *earlier))) {
            of = session.id;
            return true;
        }
        return false;
    };
    for (LeftSuspension& item : left) {
        const auto noted = entries_.find(item.process.internalId.Value());
        if (noted == entries_.end() || !noted->second.session) {
            continue;
        }
        item.session = joins(noted->second.session) ? LeftSession::Kept : LeftSession::Ended;
        if (item.session == LeftSession::Ended) {
            // Nothing of its files can be restored any more: nothing is owed, and what is left of
            // the entry is the process, decided again as the settings say now (the entry given
            // still says what was owed, so that the loss is named).
            noted->second.restoreOwed = false;
            noted->second.userEnded = false;
        }
    }
    for (auto& [id, entry] : entries_) {
        joins(entry.session);
    }
    const std::int64_t now = clock_();
    std::erase_if(decided_, [&](Decided& item) {
        if (!joins(item.session)) {
            return true;
        }
        item.at = std::max(item.at, now);
        return false;
    });
    for (Decided& item : undecided_) {
        joins(item.session);
    }
    std::erase_if(earlier_, [&](Decided& item) { return item.session && !joins(item.session); });
    earlierUntil_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(DecidedWindow).count();
    session_ = session.id;
    fileSession_ = session.id;
    Write();
    return left;
}

bool SuspensionRecordFile::DecidedEarlier(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    if (earlier_.empty()) {
        return false;
    }
    if (earlierUntil_ && clock_() > *earlierUntil_) {
        earlier_.clear();
        return false;
    }
    // The driver's id is never another process's: an ended one, whatever holds its pid now, and
    // one told by its ids alone (its information could no longer be had) are found by it too.
    return std::any_of(earlier_.begin(), earlier_.end(),
                       [&process](const Decided& item) { return item.internalId == process.internalId.Value(); });
}

}  // namespace Morvane::Dravik::Tervalis::Protection
