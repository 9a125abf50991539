#pragma once

// The service's one protection session with the minifilter driver, shared by the components
// that act on it (the monitors, file restoration, the process suspender, the management
// interface, the settings subscribers that switch it on and off).
//
//   session.SetSessionParameters(parameters);            // callbacks, storage volume and size
//   session.SetFileProtectionEnabled(true);              // remembered; sent with every start
//   if (session.StartSession()) { ... }                  // creates the driver session first
//   if (session.IsSessionCreated()) api.VardenoAddFileMask(session.GetSessionId(), ...);
//   session.StopSession(); session.DeleteSession();
//
// Every operation may be called from any thread. Nothing throws: a failure is a log line and a
// false or empty result.

#include "contracts/vardeno/VardenoDriverApi.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection {

// What the driver reports of a session, with the recovered-files folder of the stored
// parameters.
struct BasicSessionInformation {
    std::uint64_t countersSum = 0;  // the first and the second counter of the driver, added in 64 bits
    std::uint64_t secondCounter = 0;
    std::uint64_t thirdCounter = 0;
    std::optional<std::wstring> recoveredFilesFolder;  // present when parameters are stored

    friend bool operator==(const BasicSessionInformation&, const BasicSessionInformation&) = default;
};

class SessionInterface {
public:
    virtual ~SessionInterface() = default;

    // True when a driver session exists afterwards (also when it existed before).
    virtual bool CreateSession() = 0;
    // Stops a started session first; true when no session exists afterwards.
    virtual bool DeleteSession() = 0;
    // Creates the session first when needed; true when it is started afterwards.
    virtual bool StartSession() = 0;
    // False without a session or when the driver refuses; true when it was stopped already.
    virtual bool StopSession() = 0;

    // Each stores the wish at once (the next start sends it) and tells an existing session.
    virtual void SetFileProtectionEnabled(bool on) = 0;
    virtual void SetSelfDefenseEnabled(bool on) = 0;
    virtual void SetNetworkFileProtectionEnabled(bool on) = 0;
    virtual void SetFileServerProtectionEnabled(bool on) = 0;

    // The snapshot storage size (MB) of the next creation; false when no parameters are stored.
    virtual bool SetStorageSize(std::uint64_t sizeMegabytes) = 0;
    // Marks that the file monitor has sent its self-defense file rules; the previous mark.
    virtual bool MarkFlag() = 0;

    virtual bool IsSessionCreated() const = 0;
    virtual bool IsSessionStarted() const = 0;
    virtual bool IsFileProtectionEnabled() const = 0;
    virtual bool IsSelfDefenseEnabled() const = 0;
    virtual bool IsNetworkFileProtectionEnabled() const = 0;
    virtual bool IsFileServerProtectionEnabled() const = 0;
    virtual bool IsFlagMarked() const = 0;

    // Nothing when the driver cannot answer (no session among others).
    virtual std::optional<BasicSessionInformation> GetBasicSessionInformation() const = 0;
    // The identifier of the current or last driver session; all zero before the first one.
    virtual VardenoGuid GetSessionId() const = 0;

    // A copy of the record becomes the parameters of every later creation.
    virtual void SetSessionParameters(const VardenoSessionParameters& parameters) = 0;
    // False without stored parameters or for a path of 512 UTF-16 units or more.
    virtual bool SetRecoveredFilesFolder(const std::wstring& path) = 0;

    // The session of an earlier run of the service (from its record), before the first creation:
    // that creation tells whether it took that session over (the driver kept it while no client
    // was connected); a later creation takes nothing over.
    virtual void SetEarlierSession(const VardenoGuid& id) { (void)id; }
    // Whether the last creation took over the earlier session; false without one.
    virtual bool TookOverEarlierSession() const { return false; }

    // Checks that the driver still holds the session that the callers last asked for (created, or
    // started). When the driver or the session has gone, logs it once at error level and forgets
    // the session: it is then neither created nor started, the files count as not monitored, and
    // onSessionDeleted is called. While it is forgotten, each call opens the library again and
    // creates, and starts when it was started, a new session; onSessionCreated and
    // onSessionStarted follow as at a first start, and a line says that protection is back.
    // Meant to be called every few seconds from one thread, never by two threads at once, nor at
    // the same time as the other calls that create, start, stop or delete the session.
    virtual void KeepSession() = 0;

    // Called on the thread of the call that succeeded; an empty member is skipped.
    // onSessionCreated runs while the session's lock is held exclusively: it must not call the
    // session (post a task instead). The other two run without the lock.
    std::function<void()> onSessionCreated;
    std::function<void()> onSessionDeleted;
    std::function<void()> onSessionStarted;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
