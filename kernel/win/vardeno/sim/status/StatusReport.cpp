/*
 * Turns one StatusInputs value into a single line of JSON. StatusJson builds the top-level object
 * and fills it from builders in the unnamed namespace, which return finished JSON values and share
 * no state; a session's value is itself put together from further builders for its self-defense
 * items and changed files. The input is left unchanged, but the process builder also looks at the
 * live system, because it hashes program images while the document is being built. ordered_json
 * keeps members in the order of their insertion, so moving an assignment moves the key in the
 * output.
 */
#include "kernel/win/vardeno/sim/status/StatusReport.h"

#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "platform/process/DriverProcessId.h"
#include "platform/trust/TrustTable.h"
#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace Morvane::Platform::DriverSim::Status {

namespace {

using json = nlohmann::ordered_json;

json FrameworkJson(const FrameworkState& state)
{
    return {
        {"holdsApiControl", state.holdsApiControl}, {"traceEnabled", state.traceEnabled},
        {"traceLevels", state.traceLevels},         {"ioControlSeh", state.ioControlSeh},
        {"traceFileEnabled", state.traceFileEnabled}, {"traceDebugger", state.traceDebugger},
    };
}

// waitStatus and threads are left out when the process has none, whereas imageHash and the
// timeline's values are written as null, so a reader can count on those keys being there.
json ProcessJson(const Scenario::StartedProcess& process)
{
    json entry = {
        {"name", process.name},
        {"pid", process.pid},
        {"id", process.id},
        {"parentPid", process.parentPid},
        {"program", process.program.string()},
        {"arguments", process.arguments},
        {"running", process.running},
    };
    // The image's SHA-1 as the process record carries it, 40 upper-case hexadecimal digits;
    // null when the image cannot be read.
    entry["imageHash"] = nullptr;
    // A process that can still be opened is hashed through that handle and its program path;
    // otherwise the file at the path is hashed. An ended process therefore still gets a hash as
    // long as its program file can be read, taken from the file as it is now.
    const auto running = OpenProcessById(process.id);
    if (const auto hash = running ? ProcessImageSha1(*running, process.program) : Trust::HashFileSha1(process.program)) {
        std::string text;
        // Two digits and the terminating NUL fill the three characters of the buffer. The 02 keeps
        // a leading zero, so byte 0x0A adds "0A" and the 20 bytes of a SHA-1 come to 40 digits.
        for (const std::uint8_t byte : *hash) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", byte);
            text += digits;
        }
        entry["imageHash"] = text;
    }
    // The process's own exitStatus goes out as waitStatus; the key exitStatus further down is
    // taken from the timeline. They are separate values and must not be swapped.
    if (process.exitStatus) {
        entry["waitStatus"] = *process.exitStatus;
    }
    if (!process.threads.empty()) {
        entry["threads"] = process.threads;
    }
    // Milliseconds since its start step; null where nothing happened.
    const auto orNull = [](const auto& value) { return value ? json(*value) : json(); };
    const Scenario::ProcessTimeline& timeline = process.timeline;
    entry["stopped"] = process.stopped;
    entry["firstChangeMs"] = orNull(timeline.firstChangeMs);
    entry["stoppedMs"] = orNull(timeline.stoppedMs);
    entry["endedMs"] = orNull(timeline.endedMs);
    entry["changes"] = timeline.changes;
    entry["changesBeforeStop"] = timeline.changesBeforeStop;
    // An enumeration value, so it is turned into its name here; orNull would hand the bare value
    // to the JSON library, which writes enumerations as numbers.
    entry["endedBy"] = timeline.endedBy ? json(Scenario::ProcessEndName(*timeline.endedBy)) : json();
    entry["signal"] = orNull(timeline.signal);
    entry["exitStatus"] = orNull(timeline.exitStatus);
    entry["restoredMs"] = orNull(timeline.restoredMs);
    entry["restoredFiles"] = timeline.restoredFiles;
    return entry;
}

// char16_t and wchar_t strings are distinct types, and the records use both. The two overloads let
// the builders convert a text field without caring which one it is.
std::string Utf8(const std::u16string& text)
{
    return Text::Utf16ToUtf8(text);
}

std::string Utf8(const std::wstring& text)
{
    return Text::WideToUtf8(text);
}

// The switch has no default, so a compiler can warn when a new state is not handled. The return
// after it serves a value outside the three named states.
const char* StateName(SessionState state)
{
    switch (state) {
    case SessionState::Created:
        return "created";
    case SessionState::Started:
        return "started";
    case SessionState::Stopped:
        return "stopped";
    }
    return "unknown";
}

// A braced list whose elements are pairs starting with a string becomes a JSON object, here
// {"kind": ..., "id": ...}; the builders below rely on the same rule.
json ActorJson(const Actor& actor)
{
    return {{"kind", actor.kind == Actor::Kind::Process ? "process" : "connection"}, {"id", actor.id}};
}

// Gives one entry per actor, with that actor's files inside it. A snapshot has existed and size in
// any case, and at most one of dropped, uncopied and copy; a file that did not exist before and
// was neither dropped nor left uncopied has none of the three.
json ModifiedFilesJson(const SessionView& session)
{
    json list = json::array();
    for (const auto& [actor, files] : session.modifiedFiles) {
        json entry = {{"actor", ActorJson(actor)}, {"files", json::array()}};
        for (const ModifiedFileRecord& file : files) {
            json snapshot = {{"existed", file.before.existed}, {"size", file.before.size}};
            // The order of the tests matters: a dropped or uncopied snapshot must not reach the
            // last branch, which would present its copy path as something to restore from.
            if (file.before.dropped) {
                snapshot["dropped"] = true;  // let go to make room: not restorable
            } else if (file.before.uncopied != Snapshot::Uncopied::No) {
                // Never copied: not restorable either.
                snapshot["uncopied"] = file.before.uncopied == Snapshot::Uncopied::TooLarge ? "too large" : "no room";
            } else if (file.before.existed) {
                snapshot["copy"] = file.before.copy.string();
                // Written only when true and only beside a copy, so a missing key means false.
                if (file.keptForRestore) {
                    snapshot["keptForRestore"] = true;  // never let go to make room
                }
            }
            entry["files"].push_back({{"path", Utf8(file.dosPath)}, {"snapshot", snapshot}});
        }
        list.push_back(entry);
    }
    return list;
}

// The three arrays are made up front, so a kind without items is shown as [] and its key is not
// missing.
json SelfDefenseJson(const SessionView& session)
{
    json items = {{"files", json::array()}, {"registry", json::array()}, {"processes", json::array()}};
    for (const FileItemRecord& item : session.fileItems) {
        // The outer braces form one object out of name and value pairs, and push_back appends it
        // as a single element of the array.
        items["files"].push_back({{"mask", Utf8(item.mask)},
                                  {"desiredAccess", item.desiredAccess},
                                  {"softwareCategory", item.softwareCategory},
                                  {"softwareId", item.softwareId}});
    }
    for (const RegistryItemRecord& item : session.registryItems) {
        items["registry"].push_back({{"keyMask", Utf8(item.keyMask)},
                                     {"valueMask", Utf8(item.valueMask)},
                                     {"desiredAccess", item.desiredAccess},
                                     {"softwareCategory", item.softwareCategory},
                                     {"softwareId", item.softwareId}});
    }
    for (const ProcessItemRecord& item : session.processItems) {
        items["processes"].push_back({{"processId", item.processId},
                                      {"processDesiredAccess", item.processDesiredAccess},
                                      {"threadsDesiredAccess", item.threadsDesiredAccess},
                                      {"softwareCategory", item.softwareCategory},
                                      {"softwareId", item.softwareId}});
    }
    return items;
}

json SessionJson(const SessionView& session)
{
    json entry;
    entry["id"] = Utf8(SessionIdText(session.id));
    entry["state"] = StateName(session.state);
    // Null when the session has no connection. Both branches are spelled as json because the
    // conditional operator needs a common type.
    entry["connection"] = session.connection ? json{{"processId", session.connection->processId},
                                                    {"connectionId", session.connection->connectionId}}
                                             : json();
    entry["parameters"] = {{"storageVolume", Utf8(session.parameters.storageVolume)},
                           {"recoveredFilesFolder", Utf8(session.parameters.recoveredFilesFolder)},
                           {"storageSize", session.parameters.storageSize},
                           {"maxFiles", session.parameters.maxFiles},
                           {"maxFileSize", session.parameters.maxFileSize}};
    entry["features"] = session.features;
    entry["stackTraceMode"] = session.stackTraceMode;
    // Set before the loop so that a session without masks shows [] and does not lack the key.
    entry["fileMasks"] = json::array();
    for (const FileMaskRecord& mask : session.fileMasks) {
        entry["fileMasks"].push_back({{"mask", Utf8(mask.mask)},
                                      {"type", mask.type},
                                      {"rangeStart", mask.rangeStart},
                                      {"rangeSize", mask.rangeSize}});
    }
    entry["selfDefense"] = SelfDefenseJson(session);
    entry["snapshotFolder"] = Utf8(session.snapshotFolder);
    entry["snapshotCount"] = session.snapshotCount;
    entry["kept"] = session.kept;
    entry["modifiedFiles"] = ModifiedFilesJson(session);
    return entry;
}

// The statuses go out as they are stored. Images are keyed by path, which needs conversion to
// UTF-8, while processes and connections are keyed by id.
json TrustJson(const TrustStates& trust)
{
    json states = {{"processes", json::array()}, {"images", json::array()}, {"connections", json::array()}};
    for (const auto& [id, status] : trust.processes) {
        states["processes"].push_back({{"processId", id}, {"status", status}});
    }
    for (const auto& [path, status] : trust.images) {
        states["images"].push_back({{"path", Utf8(path)}, {"status", status}});
    }
    for (const auto& [id, status] : trust.connections) {
        states["connections"].push_back({{"connectionId", id}, {"status", status}});
    }
    return states;
}

}  // namespace

// Builds the document from top to bottom. Each list is assigned an empty array before its loop,
// because without that an empty input would leave its key out altogether.
std::string StatusJson(const StatusInputs& inputs)
{
    json document;
    document["buildNumber"] = inputs.buildNumber;
    document["framework"] = FrameworkJson(inputs.framework);
    document["portConnections"] = json::array();
    for (const PortConnection& connection : inputs.portConnections) {
        document["portConnections"].push_back({{"processId", connection.key.processId},
                                               {"connectionId", connection.key.connectionId},
                                               {"peerPid", connection.peerPid},
                                               {"peerUid", connection.peerUid}});
    }
    document["scenarioProcesses"] = json::array();
    for (const auto& process : inputs.processes) {
        document["scenarioProcesses"].push_back(ProcessJson(process));
    }
    document["networkConnections"] = json::array();
    for (const auto& connection : inputs.networkConnections) {
        document["networkConnections"].push_back({{"name", connection.name},
                                                  {"connectionId", connection.id},
                                                  {"address", connection.address},
                                                  {"port", connection.port},
                                                  {"addressFamily", connection.addressFamily},
                                                  {"userSid", connection.userSid}});
    }
    document["sessions"] = json::array();
    for (const SessionView& session : inputs.sessions) {
        document["sessions"].push_back(SessionJson(session));
    }
    document["trust"] = TrustJson(inputs.trust);
    document["injectedThreads"] = json::array();
    for (const InjectedThreadRecord& thread : inputs.injectedThreads) {
        json entry = {{"sourceProcessId", thread.sourceProcessId},
                      {"targetProcessId", thread.targetProcessId},
                      {"threadId", thread.threadId},
                      {"flags", thread.flags}};
        // Left out when no operation was recorded; otherwise written as its number, not as a name.
        if (thread.lastOperation) {
            entry["lastOperation"] = static_cast<std::uint32_t>(*thread.lastOperation);
        }
        document["injectedThreads"].push_back(entry);
    }
    // An indent of -1 gives one line, and line breaks inside strings are escaped, so the text
    // stays on that line. Non-ASCII characters are kept as UTF-8. The replace handler puts U+FFFD
    // in place of invalid UTF-8, which a native path or an argument may hold; the default handler
    // would throw and the whole read-out would be lost.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace Morvane::Platform::DriverSim::Status
