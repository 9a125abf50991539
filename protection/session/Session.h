#pragma once

// The protection session over the driver API wrapper: initialises the library when made
// (VardenoInit(18)) and releases it when destroyed (VardenoDone), keeps the parameters from
// which the driver session is created, its identifier while it exists, whether it is started,
// and the four features that every start sends as its mask.
//
//   auto session = std::make_shared<Session>(api);          // throws "Failed to initialize Session"
//   session->SetSessionParameters(parameters);
//   session->SetFileProtectionEnabled(true);
//   session->StartSession();                                // creates, then starts with mask 1
//
// Any thread may call any operation. One reader/writer lock guards the identifier and the
// stored parameters; it is held exclusively through the whole of CreateSession (the library
// call and onSessionCreated included), and never across the start, stop, delete or feature
// calls of the library. The flags are atomic and read without the lock. Start, stop and delete
// are not serialised against each other: two overlapping starts both reach the library.
// Destruction neither stops nor deletes a driver session.
//
// A session the driver kept while no client was connected (the service was away) is taken over
// by the next creation (TookOverEarlierSession says whether the creation took over the session
// named by SetEarlierSession, asking the driver for it before and after); after each start the session asks the reader of dropped notices, when
// given one, what the driver dropped of the notices it kept meanwhile, and logs it as a warning
// with the processes they were about: those are restored from the session's record of changed
// files when they are judged, as every other process. While the driver is still handing the kept
// notices over, the count may grow: a thread of the session's own asks again every
// DroppedNoticesAskedEvery until the hand-over has ended (at most DroppedNoticesAskedFor), and
// logs the count then; a later start or the destruction ends that thread first.
//
// A driver that goes away takes its sessions and the library's handle to its device with it:
// KeepSession notices it, forgets the session, and once the driver answers again opens the
// library anew (VardenoDone, VardenoInit) and creates and starts the session as it was.

#include "contracts/protection/driver/VardenoAPIInterface.h"
#include "protection/session/SessionFeature.h"
#include "contracts/protection/session/SessionInterface.h"
#include "platform/driver_sim/DroppedNoticesReaderInterface.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class Session final : public SessionInterface {
public:
    // The API version that the session asks of the library.
    static constexpr std::uint32_t ApiVersion = 18;
    static constexpr std::chrono::milliseconds DroppedNoticesAskedEvery{200};
    static constexpr std::chrono::minutes DroppedNoticesAskedFor{2};

    explicit Session(std::shared_ptr<VardenoAPIInterface> api,
                     std::shared_ptr<Platform::DriverSim::DroppedNoticesReaderInterface> droppedNotices = nullptr);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool CreateSession() override;
    bool DeleteSession() override;
    bool StartSession() override;
    bool StopSession() override;
    void SetFileProtectionEnabled(bool on) override;
    void SetSelfDefenseEnabled(bool on) override;
    void SetNetworkFileProtectionEnabled(bool on) override;
    void SetFileServerProtectionEnabled(bool on) override;
    bool SetStorageSize(std::uint64_t sizeMegabytes) override;
    bool MarkFlag() override;
    bool IsSessionCreated() const override;
    bool IsSessionStarted() const override;
    bool IsFileProtectionEnabled() const override;
    bool IsSelfDefenseEnabled() const override;
    bool IsNetworkFileProtectionEnabled() const override;
    bool IsFileServerProtectionEnabled() const override;
    bool IsFlagMarked() const override;
    std::optional<BasicSessionInformation> GetBasicSessionInformation() const override;
    VardenoGuid GetSessionId() const override;
    void SetSessionParameters(const VardenoSessionParameters& parameters) override;
    bool SetRecoveredFilesFolder(const std::wstring& path) override;
    void KeepSession() override;
    void SetEarlierSession(const VardenoGuid& id) override;
    bool TookOverEarlierSession() const override;

private:
    // What the callers last asked of the session: what KeepSession brings back.
    enum class Wanted { None, Created, Started };

    // Whether the driver answers the session's information request.
    bool DriverHoldsSession(const VardenoGuid& sessionId, std::uint32_t& status) const;
    // The driver lost the session: no session, not started, files not monitored.
    void ForgetSession();
    // One attempt to open the library again and create (and start) the session.
    void BringSessionBack(Wanted wanted);
    void Want(Wanted wanted);
    // Logs what the driver dropped of the notices it kept for the session, if anything, once
    // it has handed every other over (asked again on droppedNoticesWatch_ while it has not).
    void LogDroppedNotices(const std::string& sessionId);

    void SetFeatureEnabled(SessionFeature feature, bool on);
    std::atomic<bool>& FeatureFlag(SessionFeature feature);
    std::uint8_t StartMask() const;

    std::atomic<bool> started_{false};
    std::atomic<bool> fileProtectionEnabled_{false};
    std::atomic<bool> selfDefenseEnabled_{false};
    std::atomic<bool> networkFileProtectionEnabled_{false};
    std::atomic<bool> filesMonitored_{false};
    std::atomic<bool> fileServerProtectionEnabled_{false};
    std::atomic<Wanted> wanted_{Wanted::None};
    // The driver lost the session and it is not back yet.
    std::atomic<bool> lost_{false};
    // Guarded by lock_: the identifier is present exactly while a driver session exists, and the
    // last identifier stays readable after a deletion.
    bool created_ = false;
    VardenoGuid sessionId_{};
    // The session the first creation may take over (an earlier run's), and whether the last
    // creation did: the driver held it before and no longer under that id after.
    std::optional<VardenoGuid> earlierSession_;
    bool tookOverEarlier_ = false;
    mutable std::shared_mutex lock_;
    std::unique_ptr<VardenoSessionParameters> parameters_;
    std::shared_ptr<VardenoAPIInterface> api_;
    std::shared_ptr<Platform::DriverSim::DroppedNoticesReaderInterface> droppedNotices_;
    std::mutex droppedNoticesWatchMutex_;
    // Last: it ends (asked to stop, joined) before the rest of the session goes.
    std::jthread droppedNoticesWatch_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
