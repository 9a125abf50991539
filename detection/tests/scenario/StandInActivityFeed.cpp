#include "detection/tests/scenario/StandInActivityFeed.h"

#include "contracts/vardeno/Notification.h"
#include "platform/process/DriverProcessId.h"
#include "platform/accounts/AccountTable.h"

#include <span>
#include <stdexcept>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

namespace {

namespace Sim = Platform::DriverSim;
namespace Api = Kernel::Vardeno::Driver::Api;
using Data = Protection::FileEventData;
using Kind = Sim::FileActivity::Kind;

// The length comes from the iterators, so zero bytes are kept, and empty data gives an empty
// string.
std::string Bytes(const Data& data)
{
    return {data.begin(), data.end()};
}

// A view, not a copy: the string must live for as long as the span is read. In Write the caller's
// string outlives the call to Play.
std::span<const std::byte> Span(const std::string& bytes)
{
    return std::as_bytes(std::span(bytes.data(), bytes.size()));
}

// Sets what all the operations have in common. The caller adds what its kind needs, such as offset
// and data for a write or otherPath for a rename.
Sim::FileActivity Activity(Kind kind, std::wstring path)
{
    Sim::FileActivity activity;
    activity.kind = kind;
    activity.path = std::move(path);
    return activity;
}

}  // namespace

StandInActivityFeed::StandInActivityFeed(HeuristicsEngineInterface& engine, Sim::DriverStandIn& driver,
                                         Protection::FileMonitorInterface& files,
                                         Protection::ProcessInfoCollectionInterface& processes,
                                         const std::filesystem::path& drive)
    : ActivityFeed(drive), driver_(driver), processes_(processes)
{
    // The handlers are in place before the first operation can be played. They hold this feed and
    // the engine by reference, so both must outlive the last event that the monitor reports.
    ForwardFileEvents(engine, files);
}

// The service's file-event decisions without their trust checks: each event to its engine
// operation.
void StandInActivityFeed::ForwardFileEvents(HeuristicsEngineInterface& engine, Protection::FileMonitorInterface& files)
{
    // The previous bytes and the change each have their own offset, and each pair stays together
    // in the engine call. The mapped flag is dropped, so mapped and ordinary writes reach the
    // engine alike.
    files.fileWriteHandler = [this, &engine](const std::wstring& path, const ProcessInfo& process, const Data& previous,
                                             std::uint64_t previousOffset, const Data& change,
                                             std::uint64_t changeOffset, bool /*mapped*/, const auto& context) {
        engine.OnFileAccess(process, context, path, Bytes(previous), previousOffset, Bytes(change), changeOffset);
        // Comes after the engine call, so that an event Play finds counted has already been
        // handled by the engine. If the engine throws, this line is not reached.
        Reported();
    };
    files.fileOverwriteHandler = [this, &engine](const std::wstring& path, const ProcessInfo& process,
                                                 const Data& previous, std::uint64_t offset, const auto& context) {
        engine.OnFileOverwrite(process, context, path, Bytes(previous), offset);
        Reported();
    };
    files.fileTruncateHandler = [this, &engine](const std::wstring& path, const ProcessInfo& process,
                                                const Data& previous, std::uint64_t offset, std::uint64_t newSize,
                                                std::uint64_t type, const auto& context) {
        // The handler gets offset before newSize, the engine takes newSize, the type and then
        // offset. Both numbers are 64-bit integers, so a swap would compile unnoticed. The type
        // arrives as a plain integer here, but as FileTruncateType in the connection handler.
        engine.OnFileTruncate(process, context, path, Bytes(previous), newSize, static_cast<FileTruncateType>(type),
                              offset);
        Reported();
    };
    files.fileDeleteHandler = [this, &engine](const std::wstring& path, const ProcessInfo& process,
                                              const Data& previous, std::uint64_t offset, bool fullyRead,
                                              const auto& context) {
        engine.OnFileDelete(process, context, path, Bytes(previous), offset, fullyRead);
        Reported();
    };
    files.fileReplaceHandler = [this, &engine](const std::wstring& replaced, const std::wstring& replacing,
                                               const ProcessInfo& process, const Data& previous, std::uint64_t offset,
                                               bool fullyRead, const auto& context) {
        // The handler names the replaced file first, the engine the replacing one. Both are wide
        // strings, so the compiler would not notice a swap.
        engine.OnFileReplace(process, context, replacing, replaced, Bytes(previous), offset, fullyRead);
        Reported();
    };
    files.fileRenameHandler = [this, &engine](const std::wstring& from, const std::wstring& to,
                                              const ProcessInfo& process, const auto& context) {
        engine.OnFileRename(process, context, from, to);
        Reported();
    };
    files.fileCreateHandler = [this, &engine](const std::wstring& path, const ProcessInfo& process,
                                              const auto& context) {
        // This operation takes the path first, unlike the others, which begin with the process or
        // connection and the context.
        engine.OnFileCreate(path, process, context);
        Reported();
    };
    // Activity over a network connection carries a ConnectionInfo in place of a process and goes
    // to the engine's separate connection operations. The argument orders differ in the same way
    // as in the process handlers above.
    files.connectionFileWriteHandler = [this, &engine](const std::wstring& path, const ConnectionInfo& connection,
                                                       const Data& previous, std::uint64_t previousOffset,
                                                       const Data& change, std::uint64_t changeOffset,
                                                       const auto& context) {
        engine.OnConnectionFileAccess(connection, context, path, Bytes(previous), previousOffset, Bytes(change),
                                      changeOffset);
        Reported();
    };
    files.connectionFileOverwriteHandler = [this, &engine](const std::wstring& path, const ConnectionInfo& connection,
                                                           const Data& previous, std::uint64_t offset,
                                                           const auto& context) {
        engine.OnConnectionFileOverwrite(connection, context, path, Bytes(previous), offset);
        Reported();
    };
    files.connectionFileTruncateHandler = [this, &engine](const std::wstring& path, const ConnectionInfo& connection,
                                                          const Data& previous, std::uint64_t offset,
                                                          std::uint64_t newSize, FileTruncateType type,
                                                          const auto& context) {
        engine.OnConnectionFileTruncate(connection, context, path, Bytes(previous), newSize, type, offset);
        Reported();
    };
    files.connectionFileReplaceHandler = [this, &engine](const std::wstring& replaced, const std::wstring& replacing,
                                                         const ConnectionInfo& connection, const Data& previous,
                                                         std::uint64_t offset, bool fullyRead, const auto& context) {
        engine.OnConnectionFileReplace(connection, context, replacing, replaced, Bytes(previous), offset, fullyRead);
        Reported();
    };
    files.connectionFileRenameHandler = [this, &engine](const std::wstring& from, const std::wstring& to,
                                                        const ConnectionInfo& connection, const auto& context) {
        engine.OnConnectionFileRename(connection, context, from, to);
        Reported();
    };
}

// Broadcasts the creation of a running process, then reads back the entry that the monitor made of
// it. The lookup follows at once, so it relies on the notification having been handled when
// Broadcast returns.
ProcessInfo StandInActivityFeed::AnnounceProcess(std::uint64_t pid)
{
    // The stand-in names the process by its own id, as it names every process it reports.
    const auto id = Platform::RunningProcessId(static_cast<std::uint32_t>(pid));
    // A pid without a running process ends here, before anything is broadcast.
    if (!id) {
        throw std::runtime_error("no process has pid " + std::to_string(pid));
    }
    driver_.Filter().Broadcast(Api::ProcessCreateNotification{*id, 1});
    const auto process = processes_.FindProcessInfo(Common::ProcessID<Common::InternalTag>(*id), nullptr);
    if (!process) {
        throw std::runtime_error("the monitor did not add the announced process");
    }
    return *process;
}

ConnectionInfo StandInActivityFeed::AnnounceConnection(std::uint64_t id)
{
    // The user's account is known, so that the monitor names it.
    if (Platform::Accounts::WriteAccount(L"S-1-5-21-7-1001", L"MORVANE-LAB", L"alice") != 0) {
        throw std::runtime_error("cannot write the account");
    }
    // Added after the account is written, so that the name is already there when the monitor
    // learns of the connection.
    driver_.Filter().AddNetworkConnection({id, u"S-1-5-21-7-1001", u"127.0.0.1", 445, 2, 0, 0});
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-7-1001";
    return connection;
}

void StandInActivityFeed::RecordRemoteThread(std::uint64_t source, std::uint64_t target, std::uint32_t thread)
{
    // Does not go through Play, so no file event is expected or checked.
    driver_.Filter().RecordRemoteThread(source, target, thread, 0);
}

void StandInActivityFeed::Play(Sim::FileActivity activity)
{
    // An actor that is not a process must be a connection; std::get throws if CurrentActor() holds
    // neither.
    const Sim::Actor actor = std::holds_alternative<ProcessInfo>(CurrentActor())
                                 ? Sim::Actor::Process(std::get<ProcessInfo>(CurrentActor()).internalId.Value())
                                 : Sim::Actor::Connection(std::get<ConnectionInfo>(CurrentActor()).connectionId);
    const int before = Events();
    const Sim::ActivityResult result = driver_.Filter().PlayFileActivity(actor, activity);
    if (result.status != 0 || Events() != before + 1) {
        throw std::runtime_error("the stand-in did not report the activity (status " + std::to_string(result.status) +
                                 ")");
    }
}

void StandInActivityFeed::Create(const std::wstring& name)
{
    Play(Activity(Kind::Create, PathOf(name)));
}

void StandInActivityFeed::Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes)
{
    Sim::FileActivity activity = Activity(Kind::Write, PathOf(name));
    activity.offset = offset;
    activity.data = Span(bytes);
    Play(activity);
}

void StandInActivityFeed::Overwrite(const std::wstring& name)
{
    Play(Activity(Kind::Overwrite, PathOf(name)));
}

void StandInActivityFeed::Truncate(const std::wstring& name, std::uint64_t newSize)
{
    Sim::FileActivity activity = Activity(Kind::Truncate, PathOf(name));
    activity.newSize = newSize;
    Play(activity);
}

void StandInActivityFeed::Delete(const std::wstring& name, bool fullyRead)
{
    Sim::FileActivity activity = Activity(Kind::Delete, PathOf(name));
    activity.fullRead = fullyRead;
    Play(activity);
}

void StandInActivityFeed::Rename(const std::wstring& oldName, const std::wstring& newName)
{
    // The old name goes into path and the new one into otherPath.
    Sim::FileActivity activity = Activity(Kind::Rename, PathOf(oldName));
    activity.otherPath = PathOf(newName);
    Play(activity);
}

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
