/*
 * Keeps the sessions by id and moves each through created, started and stopped until it is deleted
 * or swept. When a connection ends, its started session is kept with its snapshots, changed-file
 * records and queued notices; a later create by the same program moves that session to the new id
 * instead of building one, and starting it clears the kept mark. The sweep removes sessions left
 * unclaimed too long and unstarted ones whose client has ended. Routing and the read-outs gather
 * their results under the table's lock and hand back copies, so callers can go on without holding
 * it.
 */
#include "kernel/win/vardeno/sim/SessionTable.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <limits>

namespace Morvane::Platform::DriverSim {

namespace {

constexpr std::uint64_t kDefaultStorageSizeMb = 3072;
constexpr std::uint32_t kDefaultMaxFiles = 1000;

// The session's snapshot folder, under the stand-in's store (SnapshotStore.h), in Windows form
// and native; nothing when the storage volume the client named is on no drive.
std::optional<std::pair<std::wstring, std::filesystem::path>> SnapshotFolderOf(const std::u16string& storageVolume,
                                                                               const SessionId& id)
{
    // No name stands for drive C. A bare "D:" becomes "D:\" because on Windows the bare form means
    // the drive's current folder, not its root.
    std::wstring volume = storageVolume.empty() ? L"C:" : Text::Utf16ToWide(storageVolume);
    if (!volume.empty() && volume.back() == L':') {
        volume += L'\\';
    }
    // The volume is only checked for being on a drive; the folder itself lies under the store's
    // root whichever volume was named.
    if (!Fs::ToNativePath(volume)) {
        return std::nullopt;
    }
    const std::filesystem::path native = SnapshotStoreRoot() / Text::WideToUtf8(SessionIdText(id));
    return std::make_pair(Fs::ToWindowsPath(native).value_or(native.wstring()), native);
}

}  // namespace

// A process that cannot be opened leaves only the uid filled in. When it is unknown whether the
// image was deleted, it counts as deleted, so the program stays unset.
SessionClient SessionClient::Of(std::uint32_t pid, std::uint32_t uid)
{
    SessionClient client;
    client.uid = uid;
    client.process = ProcessHandle::Open(pid);
    // Its program by path only while the file at the path is its running image: a client run over
    // another program's path takes over none of that program's sessions.
    if (client.process && !client.process->ImageDeleted().value_or(true)) {
        client.program = client.process->NativeImagePath();
    }
    return client;
}

// Adds up the lists per actor, so a file changed by two actors counts twice: lists of 2 and 1 give
// 3.
std::uint32_t DriverSession::ModifiedFileCount() const
{
    std::uint32_t count = 0;
    for (const auto& [actor, files] : modifiedFiles) {
        count += static_cast<std::uint32_t>(files.size());
    }
    return count;
}

// The volume check and the preparation of the store come before the lock, so a failure there
// leaves the table unchanged and other callers do not wait on that file work.
std::uint32_t SessionTable::Create(const SessionId& id, SessionParametersRecord parameters, SessionClient client)
{
    const auto folder = SnapshotFolderOf(parameters.storageVolume, id);
    if (!folder) {
        return Error::PathNotFound;
    }
    if (const std::uint32_t prepared = PrepareSnapshotStoreRoot(); prepared != Error::Success) {
        return prepared;
    }
    // The library applies the defaults; a driver keeps limits that make sense all the same.
    SnapshotLimits limits;
    limits.storageSizeMb = parameters.storageSize != 0 ? parameters.storageSize : kDefaultStorageSizeMb;
    limits.maxFiles = parameters.maxFiles != 0 ? parameters.maxFiles : kDefaultMaxFiles;
    // With neither size given, the limit for one file is a tenth of the default store: 3072 / 10 =
    // 307 MB. The tenth is capped because the storage size has 64 bits and this limit 32; a plain
    // cast could wrap a huge size to a small limit.
    limits.maxFileSizeMb = parameters.maxFileSize != 0
                               ? parameters.maxFileSize
                               : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     limits.storageSizeMb / 10, std::numeric_limits<std::uint32_t>::max()));

    std::lock_guard lock(mutex_);
    if (sessions_.contains(id)) {
        return Error::AlreadyExists;
    }
    if (const auto kept = FindKeptFor(client, parameters); kept != sessions_.end()) {
        // A key in the map cannot be changed in place, so the node is taken out, renamed and put
        // back; the session object itself stays the same. Its modified files, snapshots and
        // notices are left alone, and the snapshots stay in the folder made for the former id,
        // under the limits set then. The kept mark also stays until Start, so the lifetime still
        // counts from keptSince. The insert cannot collide, as the new id was found free under
        // this same lock.
        auto node = sessions_.extract(kept);
        DriverSession& session = *node.mapped();
        node.key() = id;
        session.id = id;
        session.parameters = std::move(parameters);
        session.client = std::move(client);
        session.state = SessionState::Created;
        session.features = 0;
        session.stackTraceMode = 0;
        session.fileItems.clear();
        session.registryItems.clear();
        session.processItems.clear();
        sessions_.insert(std::move(node));
        return Error::Success;
    }
    auto session = std::make_shared<DriverSession>(id, std::move(parameters), folder->first, folder->second, limits);
    session->client = std::move(client);
    sessions_.emplace(id, std::move(session));
    return Error::Success;
}

// The caller must hold the mutex, since the iterator points into the table. A session whose former
// client still runs is passed over even when kept, and the volume must be named exactly as before.
// If several match, the first in the table's order is taken.
SessionTable::Sessions::iterator SessionTable::FindKeptFor(const SessionClient& client,
                                                           const SessionParametersRecord& parameters)
{
    return std::find_if(sessions_.begin(), sessions_.end(), [&](const Sessions::value_type& entry) {
        const DriverSession& session = *entry.second;
        return session.kept && session.client.HasEnded() && session.client.SameProgram(client) &&
               session.parameters.storageVolume == parameters.storageVolume;
    });
}

std::uint32_t SessionTable::Start(const SessionId& id, const ConnectionKey& connection, std::uint32_t features)
{
    // Asked before the lock is taken, so the table is not held during the call to the notifier.
    if (!notifier_.IsConnected(connection)) {
        return Error::NotFound;
    }
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        return Error::FileNotFound;
    }
    DriverSession& session = *found->second;
    if (session.IsStarted()) {
        return Error::AlreadyExists;
    }
    session.state = SessionState::Started;
    session.connection = connection;
    session.kept = false;
    // Features add up over restarts: started with 1, stopped and started with 2, a session has 3.
    // Only a takeover in Create sets them back to 0.
    session.features |= features;
    return Error::Success;
}

std::uint32_t SessionTable::Stop(const SessionId& id)
{
    // Clearing the kept mark means a session stopped on request is not held for a next client: it
    // goes at the first sweep after its client ends. Its snapshots and records stay until then or
    // until Delete.
    const auto stopped = WithSession(id, [](DriverSession& session) {
        session.state = SessionState::Stopped;
        session.connection.reset();
        session.kept = false;
        ++session.stops;
        return Error::Success;
    });
    return stopped.value_or(Error::FileNotFound);
}

std::uint32_t SessionTable::Delete(const SessionId& id)
{
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        return Error::FileNotFound;
    }
    // Raised before the erase because sessions are shared pointers: code still holding this one
    // can see that it was stopped after it has left the table.
    ++found->second->stops;
    found->second->snapshots.RemoveAll();
    sessions_.erase(found);
    return Error::Success;
}

void SessionTable::ConnectionEnded(const ConnectionKey& connection)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
        if (session->connection == connection) {
            // Must be read before the state is set to Stopped below, or no session would ever be
            // kept. The loop does not end at the first match, as several sessions may be bound to
            // one connection.
            session->kept = session->state == SessionState::Started;
            session->keptSince = std::chrono::steady_clock::now();
            if (session->kept) {
                // A new time without a client: what it was told shortly before is told again to
                // the next, whether or not its hand-over had ended.
                session->droppedBeforeTakeover = {};
                session->notices.KeepForNextClient(session->keptSince);
            }
            session->state = SessionState::Stopped;
            session->connection.reset();
        }
    }
}

// A kept session goes once its lifetime is reached, even if its client has ended earlier: with 60
// s, one kept since second 10 goes at second 70. An unkept one goes as soon as its client has
// ended, unless it is started; then ConnectionEnded or Stop has to come first. An empty reason
// means the session stays.
std::vector<SessionTable::EndedSession> SessionTable::EndAbandoned(std::chrono::steady_clock::time_point now,
                                                                  std::chrono::steady_clock::duration keptLifetime)
{
    std::lock_guard lock(mutex_);
    std::vector<EndedSession> ended;
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
        DriverSession& session = *entry->second;
        std::string reason;
        if (session.kept && now - session.keptSince >= keptLifetime) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(keptLifetime).count();
            reason = "it was kept for its client, and no client took it over within " + std::to_string(seconds) + " s";
            if (!session.notices.Empty()) {
                reason += "; " + std::to_string(session.notices.Size()) + " queued notices were never delivered";
            }
        } else if (!session.kept && !session.IsStarted() && session.client.HasEnded()) {
            reason = "its client has ended";
        }
        if (reason.empty()) {
            ++entry;
            continue;
        }
        ++session.stops;
        session.snapshots.RemoveAll();
        // The id is copied out before the erase destroys the entry, and erase returns the next
        // one, so the loop must not advance again.
        ended.push_back(EndedSession{entry->first, std::move(reason)});
        entry = sessions_.erase(entry);
    }
    return ended;
}

std::vector<ConnectionKey> SessionTable::StartedConnections() const
{
    std::lock_guard lock(mutex_);
    std::vector<ConnectionKey> connections;
    for (const auto& [id, session] : sessions_) {
        if (session->IsStarted()) {
            // The connection can be read unchecked because Start sets it together with the state,
            // and Stop and ConnectionEnded clear both. A connection serving two sessions is listed
            // twice.
            connections.push_back(*session->connection);
        }
    }
    return connections;
}

// Puts each watching session in exactly one list: the returned connections to tell now, or queued,
// which also names those whose full queue dropped the notice. Deciding and reading the connection
// under one lock keeps ConnectionEnded from clearing it in between. What queued held before the
// call is discarded.
std::vector<ConnectionKey> SessionTable::RouteToAll(const QueuedNotice& notice, std::vector<QueuedFor>& queued)
{
    std::lock_guard lock(mutex_);
    queued.clear();
    std::vector<ConnectionKey> connections;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, session] : sessions_) {
        if (!session->IsWatching()) {
            continue;
        }
        const DriverSession::KeptNotice kept = session->Keep(notice, now);
        if (kept.tellNow) {
            connections.push_back(*session->connection);
        } else {
            queued.push_back(QueuedFor{id, kept.kept});
        }
    }
    return connections;
}

std::map<ConnectionKey, SessionId> SessionTable::SessionsByConnection() const
{
    std::lock_guard lock(mutex_);
    std::map<ConnectionKey, SessionId> byConnection;
    for (const auto& [id, session] : sessions_) {
        if (session->connection) {
            // If two sessions share a connection, emplace keeps the first one met and ignores the
            // later.
            byConnection.emplace(*session->connection, id);
        }
    }
    return byConnection;
}

std::vector<SessionView> SessionTable::Views() const
{
    std::lock_guard lock(mutex_);
    std::vector<SessionView> views;
    for (const auto& [id, session] : sessions_) {
        SessionView view;
        // Copies only the setup part shared by both types; the fields after it differ in form or
        // are worked out from the session, so they are filled in one by one.
        static_cast<SessionSetup&>(view) = *session;
        view.id = id;
        for (const ProtectedProcess& item : session->processItems) {
            view.processItems.push_back(item.record);
        }
        view.modifiedFiles.assign(session->modifiedFiles.begin(), session->modifiedFiles.end());
        view.snapshotFolder = session->snapshotFolder;
        view.snapshotCount = session->snapshots.Count();
        view.kept = session->kept;
        view.queuedNotices = session->notices.Untold();
        view.droppedNotices = session->DroppedWhileKept().total;
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace Morvane::Platform::DriverSim
