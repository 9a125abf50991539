/*
 * Keeps sessions in a map by id and moves them between created, started and stopped. Create
 * settles the snapshot folder and the limits before it adds a session, and Start ties that session
 * to a connected client. Stop and ConnectionEnded drop the tie but leave the session and its
 * snapshots in place, so that Start can take it up again; Delete removes both. StartedConnections
 * and Views copy what they need under mutex_, so their results stay usable after the lock is
 * released.
 */
#include "platform/driver_sim/SessionTable.h"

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

// The session's snapshot folder: "VardenoSnapshots\<session id>" at the root of its storage
// volume ("C:" when the client named none), or below the folder it named.
std::optional<std::pair<std::wstring, std::filesystem::path>> SnapshotFolderOf(const std::u16string& storageVolume,
                                                                               const SessionId& id)
{
    // A bare "C:" becomes "C:\", because in Windows a drive letter and colon without a backslash
    // name a path relative to that drive's current folder.
    std::wstring root = storageVolume.empty() ? L"C:" : Text::Utf16ToWide(storageVolume);
    if (!root.empty() && root.back() == L':') {
        root += L'\\';
    }
    const std::wstring folder = Paths::JoinPath(root, L"VardenoSnapshots\\" + SessionIdText(id));
    auto native = Fs::ToNativePath(folder);
    if (!native) {
        return std::nullopt;
    }
    return std::make_pair(folder, *native);
}

}  // namespace

std::uint32_t DriverSession::ModifiedFileCount() const
{
    // Sums the list sizes over the actors, so a file recorded for two actors counts twice.
    std::uint32_t count = 0;
    for (const auto& [actor, files] : modifiedFiles) {
        count += static_cast<std::uint32_t>(files.size());
    }
    return count;
}

std::uint32_t SessionTable::Create(const SessionId& id, SessionParametersRecord parameters)
{
    // The folder must be worked out while parameters still holds its storage volume, since
    // parameters is moved into the session further down.
    const auto folder = SnapshotFolderOf(parameters.storageVolume, id);
    if (!folder) {
        return Error::PathNotFound;
    }
    // The library applies the defaults; a driver keeps limits that make sense all the same.
    SnapshotLimits limits;
    limits.storageSizeMb = parameters.storageSize != 0 ? parameters.storageSize : kDefaultStorageSizeMb;
    limits.maxFiles = parameters.maxFiles != 0 ? parameters.maxFiles : kDefaultMaxFiles;
    // Zero means no limit was given, and the default is a tenth of the storage: 3072 MB gives 307
    // MB per file. The storage size can be wider than 32 bits, so the tenth is capped before the
    // cast, which would otherwise drop its high bits.
    limits.maxFileSizeMb = parameters.maxFileSize != 0
                               ? parameters.maxFileSize
                               : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     limits.storageSizeMb / 10, std::numeric_limits<std::uint32_t>::max()));

    std::lock_guard lock(mutex_);
    // A duplicate id is refused and the session already there stays as it was.
    if (sessions_.contains(id)) {
        return Error::AlreadyExists;
    }
    sessions_.emplace(id, std::make_shared<DriverSession>(id, std::move(parameters), folder->first, folder->second,
                                                          limits));
    return Error::Success;
}

std::uint32_t SessionTable::Start(const SessionId& id, const ConnectionKey& connection, std::uint32_t features)
{
    if (!notifier_.IsConnected(connection)) {
        return Error::NotFound;
    }
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        return Error::FileNotFound;
    }
    DriverSession& session = *found->second;
    // Just a running session is refused; one that was stopped passes here and gets the new
    // connection.
    if (session.IsStarted()) {
        return Error::AlreadyExists;
    }
    session.state = SessionState::Started;
    session.connection = connection;
    // Features add up over restarts, as nothing here clears them: a start with 0x1 followed by one
    // with 0x4 leaves 0x5.
    session.features |= features;
    return Error::Success;
}

std::uint32_t SessionTable::Stop(const SessionId& id)
{
    const auto stopped = WithSession(id, [](DriverSession& session) {
        session.state = SessionState::Stopped;
        session.connection.reset();
        return Error::Success;
    });
    // An empty result stands for an unknown id, which becomes the same error that Start and Delete
    // give.
    return stopped.value_or(Error::FileNotFound);
}

std::uint32_t SessionTable::Delete(const SessionId& id)
{
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        return Error::FileNotFound;
    }
    // The snapshots go first, while the map entry still leads to the session that owns their
    // store.
    found->second->snapshots.RemoveAll();
    sessions_.erase(found);
    return Error::Success;
}

void SessionTable::ConnectionEnded(const ConnectionKey& connection)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
        // A session without a connection holds an empty optional, which does not equal a key, so
        // it is passed over. Several sessions may share the connection, hence no early exit.
        if (session->connection == connection) {
            session->state = SessionState::Stopped;
            session->connection.reset();
        }
    }
}

std::vector<ConnectionKey> SessionTable::StartedConnections() const
{
    std::lock_guard lock(mutex_);
    std::vector<ConnectionKey> connections;
    for (const auto& [id, session] : sessions_) {
        if (session->IsStarted()) {
            connections.push_back(*session->connection);
        }
    }
    return connections;
}

std::vector<SessionView> SessionTable::Views() const
{
    std::lock_guard lock(mutex_);
    std::vector<SessionView> views;
    for (const auto& [id, session] : sessions_) {
        SessionView view;
        // Copies the setup part that the session and the view have in common; the fields outside
        // it are filled in one by one below.
        static_cast<SessionSetup&>(view) = *session;
        view.id = id;
        for (const ProtectedProcess& item : session->processItems) {
            view.processItems.push_back(item.record);
        }
        view.modifiedFiles.assign(session->modifiedFiles.begin(), session->modifiedFiles.end());
        view.snapshotFolder = session->snapshotFolder;
        view.snapshotCount = session->snapshots.Count();
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace Morvane::Platform::DriverSim
