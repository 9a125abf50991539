#include "protection/suspension/SuspensionRecordFile.h"

#include "common/crypto/CryptoHash.h"
#include "common/files/ReplaceFileContents.h"
#include "common/files/SetAsideFile.h"
#include "common/logging/Logger.h"
#include "platform/process/ProcFiles.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

// The file, one JSON object:
//
//   {"format": "Morvane suspended processes", "version": 1,
//    "processes": [{"internalId": 4242, "pid": 4242, "startTicks": 912345,
//                   "bootId": "0b0c8f0e-...", "parentInternalId": 1, "parentPid": 1,
//                   "imagePath": "Z:\\usr\\bin\\sleep", "imageHash": "0A1B...",
//                   "commandLine": "sleep 600",
//                   "cause": "suspected cryptominer", "detail": "Busy process ...",
//                   "restoreOwed": false}]}
//
// "processes" lists the processes in the order of their internal ids, at most one entry for an
// internal id. Ids and start ticks are unsigned numbers (a pid fits in 32 bits); the texts are
// UTF-8; "imageHash" is the SHA-1 of the image in 40 hexadecimal digits, or empty. "cause" is
// "unknown", "suspicious process" or "suspected cryptominer"; another text reads as "unknown"
// (the process is resumed). "detail" is the rule's name of a suspected cryptominer, else empty.
// A reader refuses the whole file when it is not JSON, names another format or version, or an
// entry lacks a field or has one of the wrong type or form.

namespace {

namespace Json = nlohmann;
using Platform::Text::Utf8ToWide;
using Platform::Text::WideToUtf8;
using InternalId = Common::ProcessID<Common::InternalTag>;
using Pid = Common::ProcessID<Common::SystemWideTag>;

constexpr const char* FormatName = "Morvane suspended processes";
constexpr int FormatVersion = 1;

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

std::string PathText(const std::filesystem::path& file)
{
    std::ostringstream text;
    text << file;
    return text.str();
}

}  // namespace

SuspensionRecordFile::SuspensionRecordFile(std::filesystem::path file) : file_(std::move(file))
{
    Load();
}

void SuspensionRecordFile::Load()
{
    std::ifstream stream(file_, std::ios::binary);
    if (!stream.is_open()) {
        return;
    }
    std::vector<Entry> read;
    try {
        const Json::json document = Json::json::parse(stream);
        if (document.at("format").get<std::string>() != FormatName ||
            document.at("version").get<int>() != FormatVersion) {
            throw std::runtime_error("another format or version");
        }
        for (const Json::json& item : document.at("processes")) {
            Entry entry;
            entry.process.internalId = InternalId(item.at("internalId").get<std::uint64_t>());
            entry.process.systemWideId = Pid(item.at("pid").get<std::uint32_t>());
            entry.process.parentInternalId = InternalId(item.at("parentInternalId").get<std::uint64_t>());
            entry.process.parentSystemWideId = Pid(item.at("parentPid").get<std::uint32_t>());
            entry.process.imagePath = Utf8ToWide(item.at("imagePath").get<std::string>());
            if (const auto hash = item.at("imageHash").get<std::string>(); !hash.empty()) {
                entry.process.imageHash = Common::HashFromHexString<160>(std::string_view(hash));
            }
            entry.process.commandLine = Utf8ToWide(item.at("commandLine").get<std::string>());
            entry.process.running = true;
            entry.startTicks = item.at("startTicks").get<std::uint64_t>();
            entry.bootId = item.at("bootId").get<std::string>();
            entry.cause = CauseOf(item.at("cause").get<std::string>());
            entry.detail = Utf8ToWide(item.at("detail").get<std::string>());
            if (const auto owed = item.find("restoreOwed"); owed != item.end()) {
                entry.restoreOwed = owed->get<bool>();
            }
            read.push_back(std::move(entry));
        }
    } catch (const std::exception& error) {
        stream.close();
        const SetAsideResult kept = SetAsideFile(file_);
        if (kept.error) {
            LOG_ERROR << "The record of suspended processes " << PathText(file_) << " is damaged (" << error.what()
                      << ") and cannot be kept as " << PathText(kept.keptAs) << ": " << kept.error.message()
                      << "; it starts empty";
        } else {
            LOG_ERROR << "The record of suspended processes " << PathText(file_) << " is damaged (" << error.what()
                      << "); it is kept as " << PathText(kept.keptAs) << " and starts empty";
        }
        return;
    }

    const std::string boot = BootId();
    bool dropped = false;
    std::lock_guard guard(lock_);
    for (Entry& entry : read) {
        const auto stat = StatOf(entry.process.systemWideId.Value());
        LeftState state = LeftState::Ended;
        if (stat && entry.startTicks != 0 && stat->startTicks == entry.startTicks) {
            state = stat->state == 'T' ? LeftState::Stopped : LeftState::Running;
        }
        const bool judged = entry.restoreOwed || entry.cause == SuspensionCause::SuspiciousProcess;
        const char* gone = nullptr;
        if (entry.bootId != boot) {
            gone = "it was stopped before the last boot";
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
        left_.push_back(LeftSuspension{entry.process, entry.cause, entry.detail, state, entry.restoreOwed});
        entries_.emplace(entry.process.internalId.Value(), std::move(entry));
    }
    if (!left_.empty()) {
        LOG_WARNING << left_.size() << " process(es) left by an earlier run of the service wait to be decided "
                    << "again once the driver session is started; they stay in the record of suspended "
                    << "processes until then";
    }
    if (dropped) {
        Write();
    }
}

SuspensionRecordFile::Entry SuspensionRecordFile::NewEntry(const ProcessInfo& process, SuspensionCause cause,
                                                           const std::wstring& detail) const
{
    const auto stat = StatOf(process.systemWideId.Value());
    Entry entry{process, stat ? stat->startTicks : 0, BootId(), cause, detail};
    entry.process.running = true;
    return entry;
}

bool SuspensionRecordFile::Write()
{
    Json::json processes = Json::json::array();
    try {
        for (const auto& [id, entry] : entries_) {
            processes.push_back({{"internalId", id},
                                 {"pid", entry.process.systemWideId.Value()},
                                 {"startTicks", entry.startTicks},
                                 {"bootId", entry.bootId},
                                 {"parentInternalId", entry.process.parentInternalId.Value()},
                                 {"parentPid", entry.process.parentSystemWideId.Value()},
                                 {"imagePath", WideToUtf8(entry.process.imagePath)},
                                 {"imageHash", HashHex(entry.process.imageHash)},
                                 {"commandLine", WideToUtf8(entry.process.commandLine)},
                                 {"cause", NameOf(entry.cause)},
                                 {"detail", WideToUtf8(entry.detail)},
                                 {"restoreOwed", entry.restoreOwed}});
        }
    } catch (const std::exception& error) {
        LOG_WARNING << "The record of suspended processes " << PathText(file_) << " could not be kept: "
                    << error.what();
        return false;
    }
    const Json::json document = {{"format", FormatName}, {"version", FormatVersion}, {"processes", processes}};
    if (!ReplaceFileContents(file_, document.dump(1) + "\n", 0600)) {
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
    if (noted != entries_.end() && noted->second.process.systemWideId == process.systemWideId) {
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

bool SuspensionRecordFile::Remove(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    const auto noted = entries_.find(id.Value());
    if (noted == entries_.end() || noted->second.restoreOwed) {
        return true;
    }
    entries_.erase(noted);
    return Write();
}

bool SuspensionRecordFile::OweRestore(const ProcessInfo& process)
{
    std::lock_guard guard(lock_);
    auto noted = entries_.find(process.internalId.Value());
    if (noted == entries_.end() || noted->second.process.systemWideId != process.systemWideId) {
        noted = entries_
                    .insert_or_assign(process.internalId.Value(),
                                      NewEntry(process, SuspensionCause::SuspiciousProcess, {}))
                    .first;
    } else if (noted->second.restoreOwed) {
        return true;
    }
    noted->second.restoreOwed = true;
    return Write();
}

bool SuspensionRecordFile::RestoreDone(Common::ProcessID<Common::InternalTag> id)
{
    std::lock_guard guard(lock_);
    if (entries_.erase(id.Value()) == 0) {
        return true;
    }
    return Write();
}

std::vector<LeftSuspension> SuspensionRecordFile::TakeLeftSuspensions()
{
    std::lock_guard guard(lock_);
    return std::exchange(left_, {});
}

}  // namespace Morvane::Dravik::Tervalis::Protection
