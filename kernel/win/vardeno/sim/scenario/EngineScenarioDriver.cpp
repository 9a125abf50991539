/*
 * Plays scenario steps on a Minifilter and reports what came of each, together with the
 * notifications sent meanwhile. Methods that return an outcome do their work inside Collect, which
 * directs a thread-local pointer to a list of its own; Observe appends to that list, and Collect
 * then turns the entries into deliveries. File and folder steps first put their opens to the
 * sessions through MayOpen and make the change only when none is refused. Notify chooses between a
 * question, a record and a broadcast by the notification's type, while restoring and cleaning up
 * share PerSessionRequest.
 */
#include "kernel/win/vardeno/sim/scenario/EngineScenarioDriver.h"

#include "contracts/vardeno/PacketKinds.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "kernel/win/vardeno/sim/DrivePath.h"
#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

namespace Dll = Morvane::Kernel::Vardeno::Dll;

std::string Hex(std::uint64_t value)
{
    // The longest text is "0x", 16 digits and the closing zero, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string DescribeRange(const char* name, const Api::DataRange& range)
{
    // Offset and size, not start and end: offset 16 with size 32 under the name "change" reads ",
    // change 0x10+0x20".
    return std::string(", ") + name + " " + Hex(range.offset) + "+" + Hex(range.size);
}

// ", flags 0x3 (UntrustedProcess InjectedCode)"; nothing for none.
std::string FlagsText(std::uint32_t flags)
{
    if (flags == 0) {
        return "";
    }
    std::string text = ", flags " + Hex(flags) + " (";
    std::string names;
    for (const auto& [flag, name] : {std::pair{OperationFlag::kUntrustedProcess, "UntrustedProcess"},
                                     std::pair{OperationFlag::kInjectedCode, "InjectedCode"}}) {
        if ((flags & flag) != 0) {
            names += (names.empty() ? "" : " ") + std::string(name);
        }
    }
    // "other" appears only when neither named flag is set. An unnamed bit beside a named one shows
    // up in the hexadecimal value alone.
    return text + (names.empty() ? "other" : names) + ")";
}

// "FileWrite change 0x0+0x10, past range 0x0+0x10, flags 0x1 (UntrustedProcess)"
std::string DescribeNotification(const Api::Notification& notification)
{
    const auto kind = Api::FindPacketKind(static_cast<std::uint32_t>(Api::TypeOf(notification)));
    std::string text(kind ? kind->name : "notification");
    // One lambda serves every notification type: each requires test is settled at compile time for
    // the type at hand, so a part is added only where the type has that field. A new type with
    // fields of these names is therefore described without a change here, while fields of other
    // names stay out of the report until a branch is added.
    std::visit(
        [&text](const auto& fields) {
            if constexpr (requires { fields.change; }) {
                text += DescribeRange("change", fields.change);
            }
            if constexpr (requires { fields.pastRange; }) {
                text += DescribeRange("past range", fields.pastRange);
            }
            if constexpr (requires { fields.newSize; }) {
                text += ", new size " + Hex(fields.newSize);
            }
            if constexpr (requires { fields.fullRead; }) {
                text += fields.fullRead ? ", read whole" : "";
            }
            if constexpr (requires { fields.parentProcessId; }) {
                text += " pid " + std::to_string(fields.processId) + ", parent " + std::to_string(fields.parentProcessId);
            }
            // Flags are printed only for types that also name a file by one of these three path
            // fields.
            if constexpr (requires { fields.operationFlags; } &&
                          (requires { fields.path; } || requires { fields.oldPath; } ||
                           requires { fields.destinationPath; })) {
                text += FlagsText(fields.operationFlags);
            }
            if constexpr (requires { fields.restoredPath; }) {
                text += " " + Text::Utf16ToUtf8(fields.path) + ", result " + std::to_string(fields.result);
            }
        },
        notification);
    return text;
}

// One notification as seen by Observe, already turned into text, so nothing here refers to the
// notification after the call. Only the connection is kept at this point; Collect looks up the
// session's name later.
struct Observed {
    ConnectionKey connection;
    Api::PacketType type;
    std::string description;
    std::string outcome;
    std::optional<DriverReply> reply;
};

// Points at the list of the innermost Collect running on this thread, and is null when there is
// none. Being thread-local, it keeps steps played on different threads from mixing their
// notifications, but it also means that a notification observed on another thread does not join
// this step's report.
thread_local std::vector<Observed>* observedOnThisThread = nullptr;

std::string AnswerSummary(const AccessAnswer& answer)
{
    // With nobody asked there is no decision or granted access to show, so this case is answered
    // before those fields are read.
    if (answer.asked == 0) {
        return "no session's self-defense items cover it: allowed";
    }
    return "asked " + std::to_string(answer.asked) + (answer.asked == 1 ? " session: " : " sessions: ") +
           (answer.allowed ? "allowed" : "denied") + ", decision " + std::to_string(answer.decision) +
           ", granted " + Hex(answer.grantedAccess);
}

// The session that denied, as the report names it.
std::string DenierOf(const AccessAnswer& answer)
{
    return answer.deniedBy ? Text::WideToUtf8(SessionIdText(*answer.deniedBy)) : "unknown";
}

// The answer's summary; a denial is noted in the outcome, whose step then fails.
std::string Decide(DriverOutcome& outcome, const AccessAnswer& answer)
{
    // Only deniedBy is set; the outcome's status stays as it was, unlike in MayOpen, which sets
    // both.
    if (!answer.allowed) {
        outcome.deniedBy = DenierOf(answer);
    }
    return AnswerSummary(answer);
}

}  // namespace

void EngineScenarioDriver::Observe(const ConnectionKey& connection, const Api::Notification& notification,
                                   std::string outcome, std::optional<DriverReply> reply)
{
    // Outside a step the notification is dropped, and its description is not even built.
    if (observedOnThisThread != nullptr) {
        observedOnThisThread->push_back(Observed{connection, Api::TypeOf(notification),
                                                 DescribeNotification(notification), std::move(outcome), reply});
    }
}

template <class Work>
DriverOutcome EngineScenarioDriver::Collect(Work&& work)
{
    std::vector<Observed> observed;
    // The previous pointer is saved so that a Collect inside another one gives the outer list back
    // when it ends.
    std::vector<Observed>* const outer = observedOnThisThread;
    observedOnThisThread = &observed;
    DriverOutcome outcome;
    try {
        outcome = work();
    } catch (...) {
        // The pointer must be put back before the exception leaves, or it would go on pointing at
        // the local list after that is destroyed, and the next Observe on this thread would write
        // to it.
        observedOnThisThread = outer;
        throw;
    }
    observedOnThisThread = outer;

    // Session names are looked up once, after the work, and not for each notification. A
    // connection that has no session in the filter's list by then is reported by its process and
    // connection numbers instead.
    std::map<ConnectionKey, std::string> sessions;
    for (const auto& [connection, id] : filter_.SessionsByConnection()) {
        sessions[connection] = Text::WideToUtf8(SessionIdText(id));
    }
    for (Observed& entry : observed) {
        const auto found = sessions.find(entry.connection);
        Delivery delivery;
        delivery.session = found != sessions.end() ? found->second
                                                   : "of process " + std::to_string(entry.connection.processId) +
                                                         ", connection " + std::to_string(entry.connection.connectionId);
        delivery.type = entry.type;
        delivery.notification = std::move(entry.description);
        delivery.outcome = std::move(entry.outcome);
        delivery.reply = entry.reply;
        // Deliveries keep the order in which the notifications were observed.
        outcome.deliveries.push_back(std::move(delivery));
    }
    return outcome;
}

namespace {

// The first two are access bits and the last three are dispositions; OpensFor pairs one of each
// for every question.
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kFileOpen = 1;
inline constexpr std::uint32_t kFileOverwrite = 4;
inline constexpr std::uint32_t kFileOverwriteIf = 5;

}  // namespace

// The open a change of a file needs first: the file, its access and disposition.
struct FileOpenQuestion {
    // Points at a string owned elsewhere, which must outlive the question and must not move while
    // it is in use. The struct stands outside the unnamed namespace because the header declares it
    // for MayOpen's signature.
    const std::wstring* path;
    std::uint32_t access;
    std::uint32_t disposition;
};

namespace {

std::vector<FileOpenQuestion> OpensFor(const FileActivity& activity)
{
    using Kind = FileActivity::Kind;
    // A change to content asks for write access, while one that removes or moves a name asks for
    // delete access. Replace touches two files and so gives two questions, the one for path before
    // the one for otherPath. Read gives none, which MayOpen takes as permission. The paths point
    // into the activity, so it must outlive the result.
    switch (activity.kind) {
    case Kind::Write:
    case Kind::MappedWrite:
    case Kind::Truncate:
        return {{&activity.path, kFileWriteData, kFileOpen}};
    case Kind::Overwrite:
        return {{&activity.path, kFileWriteData, kFileOverwrite}};
    case Kind::Create:
        return {{&activity.path, kFileWriteData, kFileOverwriteIf}};
    case Kind::Delete:
    case Kind::Rename:
        return {{&activity.path, kDelete, kFileOpen}};
    case Kind::Replace:
        return {{&activity.path, kDelete, kFileOpen}, {&activity.otherPath, kDelete, kFileOpen}};
    case Kind::Read:
        break;
    }
    return {};
}

// At most this many items beneath a folder are asked about when it is renamed or removed.
constexpr std::size_t kMaxItemsAskedAbout = 10000;

// The files and folders beneath a folder, by their Windows paths: renaming or removing the folder
// renames or removes each of them, so each is asked about as if it were renamed itself. Links
// are listed, not followed.
std::vector<std::wstring> ItemsBeneath(const std::wstring& folderPath)
{
    std::vector<std::wstring> items;
    const auto folder = ResolveDrivePath(folderPath);
    if (!folder) {
        return items;
    }
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(
        folder->native, std::filesystem::directory_options::skip_permission_denied, error);
    // An error ends the walk without an exception, and the items found so far are still returned.
    // The walk also ends at the limit, so items beyond the first 10000 are not asked about.
    for (; !error && walk != std::filesystem::recursive_directory_iterator() && items.size() < kMaxItemsAskedAbout;
         walk.increment(error)) {
        const std::filesystem::path relative = walk->path().lexically_relative(folder->native);
        items.push_back(folder->dosPath + L"\\" + Paths::MakePreferred(Text::Utf8ToWide(relative.string())));
    }
    return items;
}

}  // namespace

bool EngineScenarioDriver::MayOpen(const ActorIdentity& actor, const std::vector<FileOpenQuestion>& opens,
                                   DriverOutcome& outcome)
{
    if (actor.modifier != 0) {
        return true;  // a remote client's change is made by the server, which asks nobody
    }
    for (const FileOpenQuestion& open : opens) {
        const AccessAnswer answer = filter_.AskFileAccess(actor.id, *open.path, open.access, open.disposition);
        // An open that no session's items cover leaves no trace in the summary, which stays empty
        // if none is covered.
        if (answer.asked == 0) {
            continue;
        }
        // Added before the check, so a refusal is in the summary too. When both files of a Replace
        // are covered, the two answers stand side by side, parted by "; ".
        outcome.summary += (outcome.summary.empty() ? "" : "; ") + AnswerSummary(answer);
        // Tests the access this open needs. The first refusal ends the loop, so later opens are
        // not put to anyone.
        if (!answer.Permits(open.access)) {
            outcome.status = Error::AccessDenied;
            outcome.deniedBy = DenierOf(answer);
            return false;
        }
    }
    return true;
}

std::optional<ActsInFlight::Act> EngineScenarioDriver::StepAct(const ActorIdentity& actor)
{
    if (actor.modifier == 1) {
        return std::nullopt;  // a connection: no end of it is told
    }
    return filter_.BeginAct(actor.id);
}

DriverOutcome EngineScenarioDriver::PlayFile(const ActorIdentity& actor, const FileActivity& activity)
{
    return Collect([&] {
        // Nothing reads this value, but it has to be a named local: it then lives until the lambda
        // returns and spans both the questions and the change. An unnamed result would be
        // destroyed at the end of this line.
        const auto act = StepAct(actor);
        DriverOutcome outcome;
        std::vector<FileOpenQuestion> opens = OpensFor(activity);
        if (activity.kind == FileActivity::Kind::Create) {
            // Only a create over an existing file changes something there is to protect.
            const auto file = ResolveDrivePath(activity.path);
            struct stat status {};
            // lstat looks at the name itself, so a link counts as an existing file even when its
            // target is gone. With the questions cleared, MayOpen allows the create without asking
            // anyone.
            if (!file || ::lstat(file->native.c_str(), &status) != 0) {
                opens.clear();
            }
        }
        // On a refusal the change is not made, and the outcome keeps the status and denier that
        // MayOpen wrote. Otherwise the status comes from the filter's result.
        if (MayOpen(actor, opens, outcome)) {
            ActivityResult result = filter_.PlayFileActivity(actor.AsActor(), activity);
            outcome.status = result.status;
            outcome.queued = std::move(result.queued);
        }
        return outcome;
    });
}

DriverOutcome EngineScenarioDriver::PlayFolder(const ActorIdentity& actor, const FolderActivity& activity)
{
    return Collect([&] {
        const auto act = StepAct(actor);
        DriverOutcome outcome;
        std::vector<FileOpenQuestion> opens;
        std::vector<std::wstring> items;  // what the questions about the items beneath point at
        if (activity.kind != FolderActivity::Kind::Create) {
            opens.push_back(FileOpenQuestion{&activity.path, kDelete, kFileOpen});
            // The list is filled completely before any address in it is taken; adding to it later
            // could move the strings and leave the questions pointing at freed memory.
            items = ItemsBeneath(activity.path);
            // The loop variable has to be a reference, since its address is stored. The folder's
            // own question already stands first, and a refusal for any single item stops the
            // change of the whole folder.
            for (const std::wstring& item : items) {
                opens.push_back(FileOpenQuestion{&item, kDelete, kFileOpen});
            }
        }
        if (MayOpen(actor, opens, outcome)) {
            ActivityResult result = filter_.PlayFolderActivity(actor.AsActor(), activity);
            outcome.status = result.status;
            outcome.queued = std::move(result.queued);
        }
        return outcome;
    });
}

DriverOutcome EngineScenarioDriver::Notify(const Api::Notification& notification)
{
    return Collect([&] {
        DriverOutcome outcome;
        std::visit(
            [&](const auto& fields) {
                using Fields = std::decay_t<decltype(fields)>;
                if constexpr (std::is_same_v<Fields, Api::FileAccessNotification>) {
                    // The notification names the file by volume and path, but the question takes a
                    // drive path, so it is translated first. If that fails, the step ends with
                    // PathNotFound and no session is asked.
                    const auto file = ResolveDevicePath(fields.volumeName, fields.path);
                    if (!file) {
                        outcome.status = Error::PathNotFound;
                        return;
                    }
                    outcome.summary = AnswerSummary(filter_.AskFileAccess(fields.processId, file->dosPath,
                                                                           fields.desiredAccess, fields.disposition));
                } else if constexpr (std::is_same_v<Fields, Api::ProcessAccessNotification>) {
                    outcome.summary = AnswerSummary(
                        filter_.AskProcessAccess(fields.processId, fields.targetProcessId, fields.desiredAccess));
                } else if constexpr (std::is_same_v<Fields, Api::ThreadAccessNotification>) {
                    outcome.summary = AnswerSummary(
                        filter_.AskThreadAccess(fields.processId, fields.targetThreadId, fields.desiredAccess));
                } else if constexpr (std::is_same_v<Fields, Api::RegistryKeyCreateNotification> ||
                                     std::is_same_v<Fields, Api::RegistryKeyOpenNotification>) {
                    // Both registry types share this branch, and the last argument tells the
                    // filter whether the key is being created or opened. Registry answers go
                    // through Decide, so a denial also fills deniedBy.
                    outcome.summary = Decide(outcome, filter_.AskRegistryKeyOpen(
                        fields.processId, fields.keyPath, fields.desiredAccess,
                        std::is_same_v<Fields, Api::RegistryKeyCreateNotification>));
                } else if constexpr (std::is_same_v<Fields, Api::RegistryKeySetValueNotification>) {
                    outcome.summary = Decide(outcome, filter_.AskRegistrySetValue(
                        fields.processId, fields.keyPath, fields.valueName, fields.valueType, fields.dataSize));
                } else if constexpr (std::is_same_v<Fields, Api::RemoteThreadCreateNotification>) {
                    filter_.RecordRemoteThread(fields.sourceProcessId, fields.targetProcessId, fields.threadId,
                                                fields.flags);
                } else if constexpr (requires { fields.operationFlags; fields.processId; }) {
                    // A raw disk or volume write: the driver's flags with the step's own.
                    Fields flagged = fields;
                    // The notification is const, so the flags are added to a copy. They are joined
                    // bit by bit: 0x1 from the step and 0x2 from the filter go out as 0x3.
                    flagged.operationFlags |= filter_.OperationFlagsOf(DriverSim::Actor::Process(fields.processId));
                    filter_.Broadcast(flagged, &outcome.queued);
                } else {
                    filter_.Broadcast(notification, &outcome.queued);
                }
            },
            notification);
        return outcome;
    });
}

void EngineScenarioDriver::DeclareConnection(const ConnectionRecord& connection)
{
    // Text arrives in UTF-8 and the record holds UTF-16; the numbers are passed on as they are.
    NetworkConnectionRecord record;
    record.connectionId = connection.id;
    record.userSid = Text::Utf8ToUtf16(connection.userSid);
    record.address = Text::Utf8ToUtf16(connection.address);
    record.port = connection.port;
    record.addressFamily = connection.addressFamily;
    filter_.AddNetworkConnection(record);
}

DriverOutcome EngineScenarioDriver::PerSessionRequest(std::uint32_t requestCode, std::uint64_t processId,
                                                      const char* done)
{
    return Collect([&] {
        DriverOutcome outcome;
        std::size_t files = 0;
        // The requests are made in the name of the running process, with its own process id and
        // its effective user and group.
        const Device::PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
        for (const SessionView& session : filter_.Sessions()) {
            for (const auto& [actor, modified] : session.modifiedFiles) {
                // Only files recorded under the process itself match; those recorded under another
                // kind of actor are passed over.
                if (actor != DriverSim::Actor::Process(processId)) {
                    continue;
                }
                Dll::Request::SessionAndId block;
                block.SessionId = session.id;
                block.Id.Set(processId);
                const auto answer = filter_.HandleProductRequest(requestCode, std::as_bytes(std::span(&block, 1)), 0, self);
                // The first failure is the one reported, and the loop goes on, so the remaining
                // sessions still get their request.
                if (answer.status != Error::Success && outcome.status == Error::Success) {
                    outcome.status = answer.status;
                }
                // Adds up the records of each session: a file that two sessions have recorded
                // counts twice. If no session has any, no request is sent and the summary begins
                // with "0 files".
                files += modified.size();
            }
        }
        outcome.summary = std::to_string(files) + (files == 1 ? " file " : " files ") + done;
        return outcome;
    });
}

DriverOutcome EngineScenarioDriver::RestoreFiles(std::uint64_t processId)
{
    // The last argument completes the summary's sentence, as in "1 file restored" or "3 files
    // restored".
    return PerSessionRequest(static_cast<std::uint32_t>(Dll::RequestCode::RestoreFilesModifiedByProcess), processId,
                             "restored");
}

DriverOutcome EngineScenarioDriver::CleanupSnapshots(std::uint64_t processId)
{
    return PerSessionRequest(static_cast<std::uint32_t>(Dll::RequestCode::CleanupSnapshotsByProcess), processId,
                             "no longer kept");
}

}  // namespace Morvane::Platform::DriverSim::Scenario
