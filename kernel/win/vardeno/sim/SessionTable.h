#pragma once

// The sessions of the library's clients by id (requests 1 to 4: create, start, stop, delete),
// and the one lock that guards them and everything in them. The other parts of the stand-in
// reach a session only through this table, under its lock.
//
//   SessionTable sessions(notifier);
//   sessions.Create(id, parameters, client);            // snapshots in <machine root>/driver_sim/snapshots/<id>
//   sessions.Start(id, {clientPid, connectionId}, 0);   // 1168 unless the port knows the connection
//   sessions.WithSession(id, [](DriverSession& session) { return session.features; });
//   sessions.ConnectionEnded({clientPid, connectionId});   // its started sessions are kept
//
// A session whose client went away while it was started (the port connection ended without a
// stop or delete request) is kept: it goes on taking snapshots and recording changes, and the
// next session that a client of the same program and user creates takes it over, so a client
// that was killed and started again finds what happened meanwhile and can undo it.
//
// Any thread. Actions given to WithSession and WithAll run under the lock: they must not wait
// for a client (no notification is sent under it) nor call back into the table.

#include "kernel/win/vardeno/sim/DriverSession.h"
#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace Morvane::Platform::DriverSim {

class SessionTable {
public:
    using Sessions = std::map<SessionId, std::shared_ptr<DriverSession>>;

    explicit SessionTable(SessionNotifierInterface& notifier) : notifier_(notifier) {}

    // A new session whose snapshots go to <id> in the stand-in's store (SnapshotStore.h). 0; 183
    // when the id is taken; 3 when the storage volume ("C:" when none is named) is on no drive;
    // 5 when the store's folder is not the stand-in's own. Limits left 0 by the client get the
    // driver's own defaults.
    // When a session is kept for an ended client of the same program and user, with the same
    // storage volume, that session is taken over instead under the new id: its changed files,
    // snapshots (in their folder) and file masks stay; its self-defense items and features go,
    // for the client sends its own; it keeps watching until it is started.
    std::uint32_t Create(const SessionId& id, SessionParametersRecord parameters, SessionClient client = {});
    // Binds the session to a connection of the port and starts it, adding the features. 0; 1168
    // when the port has no such connection; 2 for no session; 183 when it is already started.
    std::uint32_t Start(const SessionId& id, const ConnectionKey& connection, std::uint32_t features);
    // 0, or 2 for no session. A restore of the session in progress writes nothing back after it
    // (as after Delete and EndAbandoned).
    std::uint32_t Stop(const SessionId& id);
    // Removes the session with its snapshots: 0, or 2 for no session.
    std::uint32_t Delete(const SessionId& id);
    // The port connection has ended: the sessions started on it are kept.
    void ConnectionEnded(const ConnectionKey& connection);

    // A session that left the table without a delete request, and why.
    struct EndedSession {
        SessionId id;
        std::string reason;
    };
    // Ends, with their snapshots, the kept sessions that no client took over within keptLifetime
    // of now, and the sessions that are neither started nor kept whose client has ended (a
    // client that ended without deleting its session leaves nothing behind).
    std::vector<EndedSession> EndAbandoned(std::chrono::steady_clock::time_point now,
                                           std::chrono::steady_clock::duration keptLifetime);

    // action(session) under the lock, and its result; nothing when no session has the id.
    template <class Action>
    auto WithSession(const SessionId& id, Action&& action) -> std::optional<std::invoke_result_t<Action, DriverSession&>>
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) {
            return std::nullopt;
        }
        return action(*found->second);
    }

    // action(sessions) under the lock, and its result.
    template <class Action>
    decltype(auto) WithAll(Action&& action)
    {
        std::lock_guard lock(mutex_);
        return action(sessions_);
    }

    // The connections of the started sessions.
    std::vector<ConnectionKey> StartedConnections() const;
    // The connections a notice for every session goes to now (each keeps it as history); it joins
    // the queue of each session that queues notices instead (DriverSession::Keep). queued: those
    // sessions.
    std::vector<ConnectionKey> RouteToAll(const QueuedNotice& notice, std::vector<QueuedFor>& queued);
    // The sessions that have a connection, by id: what names a session in a report line, without
    // copying its records as Views does.
    std::map<ConnectionKey, SessionId> SessionsByConnection() const;
    // Copies of every session, for tests and the state read-out.
    std::vector<SessionView> Views() const;

private:
    // A kept session that the client may take over; end() when none. Under the lock.
    Sessions::iterator FindKeptFor(const SessionClient& client, const SessionParametersRecord& parameters);

    SessionNotifierInterface& notifier_;
    mutable std::mutex mutex_;
    Sessions sessions_;
};

}  // namespace Morvane::Platform::DriverSim
