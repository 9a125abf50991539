/*
 * Opens the driver library and takes one driver session through create, start, stop and delete,
 * keeping its own picture in step with the driver's answers. The session parameters must be set
 * first; CreateSession sends them, StartSession sends the feature switches as one mask, and a
 * switch changed while a session exists goes to the driver at once. Beside the real state, wanted_
 * records how far the callers asked to go. KeepSession uses it when the driver has lost the
 * session: it forgets the old one, reopens the library and goes as far as wanted again. lock_
 * guards the parameters, the identifiers and created_; the switches and started_ are read without
 * it.
 */
#include "protection/session/Session.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "protection/session/SessionId.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

// Counted in UTF-16 units with the terminating zero included, so the longest path that fits is one
// unit shorter.
constexpr std::size_t RecoveredFilesFolderUnits = sizeof(VardenoSessionParameters::recoveredFilesFolder) / sizeof(char16_t);

const char* EnabledText(bool on)
{
    return on ? "enabled" : "disabled";
}

// The text of a zero-terminated field, up to its first zero.
std::wstring FieldText(const char16_t* field, std::size_t units)
{
    // Without a zero in the field, find returns its end and the whole field is taken; nothing past
    // it is read.
    return Platform::Text::Utf16ToWide(std::u16string_view(field, std::find(field, field + units, u'\0') - field));
}

// The statuses that say the driver no longer holds the session: no such session (the driver
// was restarted, or dropped it), and the library's handle to the device broken or gone.
bool MeansSessionLost(std::uint32_t status)
{
    namespace Error = Morvane::Platform::Error;
    // A status not listed here, 0 included, counts as the session still being held, so an
    // unrelated error does not make KeepSession tear it down.
    return status == Error::FileNotFound || status == Error::InvalidHandle || status == Error::NotReady ||
           status == Error::GenFailure;
}

// Counters lie four bytes apart, so index 2 starts at offset 8. memcpy reads them without asking
// for alignment. The index is not checked against the size of the block.
std::uint32_t ReadCounter(const VardenoBasicSessionInformation& information, std::size_t index)
{
    std::uint32_t value = 0;
    std::memcpy(&value, information.data() + index * sizeof(value), sizeof(value));
    return value;
}

// The warning line of what the driver dropped, when it dropped anything: it counts what it
// dropped while the session had no client and while it handed the kept notices over to the next.
void LogDropped(const std::string& sessionId, const Platform::DriverSim::DroppedNotices& dropped)
{
    if (dropped.total == 0) {
        return;
    }
    std::ostringstream line;
    line << "The driver dropped " << dropped.total << " of the notices it kept for driver session (" << sessionId
         << "), while no client was connected or while they were handed over:";
    // The first entry follows the colon after a space, later ones after a comma. With 3 notices of
    // process 412 and 2 unattributed, the line reads "handed over: 3 of process 412, 2 about no
    // process".
    const char* separator = " ";
    for (const auto& process : dropped.processes) {
        line << separator << process.dropped << " of process " << process.pid;
        if (!process.image.empty()) {
            line << " (";
            Common::Windows::WriteQuotedUtf8(line, Platform::Text::Utf8ToWide(process.image));
            line << ")";
        }
        separator = ", ";
    }
    for (const auto& connection : dropped.connections) {
        line << separator << connection.dropped << " of connection " << connection.id;
        separator = ", ";
    }
    if (dropped.unattributed > 0) {
        line << separator << dropped.unattributed << " about no process";
    }
    line << "; their changed files are still restored from the session's record when they are judged";
    LOG_WARNING << line.str();
}

}  // namespace

// A refused initialisation throws, so no object exists and the destructor's VardenoDone does not
// run for a library that did not open. droppedNotices may be null; the dropped notices are then
// not asked for.
Session::Session(std::shared_ptr<VardenoAPIInterface> api,
                 std::shared_ptr<Platform::DriverSim::DroppedNoticesReaderInterface> droppedNotices)
    : api_(std::move(api)), droppedNotices_(std::move(droppedNotices))
{
    const std::uint32_t status = api_->VardenoInit(ApiVersion);
    if (status != 0) {
        LOG_ERROR << "Failed to initialize driver: Error code " << status;
        throw std::runtime_error("Failed to initialize Session");
    }
    LOG_INFO << "Driver initialized successfully";
}

// Closes the library only. It neither stops nor deletes the session and does not call
// onSessionDeleted; an owner that wants those steps must call DeleteSession first.
Session::~Session()
{
    const std::uint32_t status = api_->VardenoDone();
    if (status != 0) {
        LOG_ERROR << "Failed to uninitialize driver: Error code " << status;
    } else {
        LOG_INFO << "Driver uninitialized successfully";
    }
}

// Records the intent apart from what the driver accepted. KeepSession reads it to decide whether a
// lost session is made again and whether it is also started.
void Session::Want(Wanted wanted)
{
    wanted_.store(wanted);
}

bool Session::CreateSession()
{
    // Raised from None only: when StartSession calls in here, it has already recorded Started, and
    // that must not drop back to Created.
    if (wanted_.load() == Wanted::None) {
        Want(Wanted::Created);
    }
    // Asked before lock_ is taken, because IsSessionCreated locks it itself.
    if (IsSessionCreated()) {
        LOG_WARNING << "Failed to create driver session: Session already created";
        return true;
    }
    std::unique_lock lock(lock_);
    // A creation that ran while this one waited for the lock: a second driver session would
    // replace the first one's identifier and leave that session behind in the driver.
    if (created_) {
        LOG_WARNING << "Failed to create driver session: Session already created";
        return true;
    }
    // SetSessionParameters must have run before the first creation. The parameters stay stored
    // afterwards, so BringSessionBack can create again with the same ones.
    if (!parameters_) {
        LOG_WARNING << "Failed to create driver session: Session parameters not found";
        return false;
    }
    LOG_INFO << "Creating driver session...";
    VardenoBasicSessionInformation answer{};
    // Has to be asked before the creation, since the creation is what may take the earlier session
    // over. The comparison after it needs this earlier answer to tell "taken over" from "was
    // already gone".
    const bool earlierHeld =
        earlierSession_ && api_->VardenoGetBasicSessionInformation(*earlierSession_, answer) == 0;
    VardenoGuid sessionId{};
    const std::uint32_t status = api_->VardenoCreateSession(sessionId, *parameters_);
    if (status != 0) {
        LOG_ERROR << "Failed to create driver session: Error code " << status;
        return false;
    }
    sessionId_ = sessionId;
    created_ = true;
    LOG_INFO << "Driver session (" << SessionIdText(sessionId) << ") created successfully";
    // Taken over: the driver held the earlier session and holds it no longer under its old id.
    tookOverEarlier_ = earlierHeld && api_->VardenoGetBasicSessionInformation(*earlierSession_, answer) != 0;
    // With an earlier session named there are three outcomes: not held before the creation gives
    // the warning, held before and gone after is a takeover, and held both times is logged as not
    // taken over.
    if (earlierSession_ && !earlierHeld && !tookOverEarlier_) {
        // The earlier run died (a clean stop leaves no session named) and its session went with
        // the driver that kept it.
        LOG_WARNING << "Driver session (" << SessionIdText(sessionId) << ") did not take over the earlier driver "
                    << "session (" << SessionIdText(*earlierSession_) << "): the driver no longer holds it, so what "
                    << "happened while the service was down can no longer be judged or restored";
    } else if (earlierSession_) {
        LOG_INFO << "Driver session (" << SessionIdText(sessionId) << ") "
                 << (tookOverEarlier_ ? "took over" : "did not take over") << " the earlier driver session ("
                 << SessionIdText(*earlierSession_) << ")";
    }
    // Asked once: a session made again after the driver went away takes nothing over.
    earlierSession_.reset();
    if (onSessionCreated) {
        onSessionCreated();
    }
    return true;
}

bool Session::StartSession()
{
    // Recorded before the first check, so the wish to have the session started stands even when
    // this attempt fails.
    Want(Wanted::Started);
    if (IsSessionStarted()) {
        LOG_WARNING << "Failed to start driver session: Session already started";
        return true;
    }
    if (!IsSessionCreated()) {
        LOG_WARNING << "Session start called before session is created: Creating session now";
        if (!CreateSession()) {
            return false;
        }
    }
    // Read only after the possible creation above, which sets a new identifier.
    const VardenoGuid sessionId = GetSessionId();
    const std::string id = SessionIdText(sessionId);
    LOG_INFO << "Starting driver session (" << id << ") ...";
    const std::uint32_t status = api_->VardenoStartSession(sessionId, StartMask());
    if (status != 0) {
        LOG_INFO << "Failed to start driver session (" << id << "): Error code " << status;
        return false;
    }
    LOG_INFO << "Driver session (" << id << ") started successfully";
    LOG_INFO << "File protection is " << EnabledText(fileProtectionEnabled_);
    LOG_INFO << "Self defense is " << EnabledText(selfDefenseEnabled_);
    LOG_INFO << "Network file protection is " << EnabledText(networkFileProtectionEnabled_);
    LOG_INFO << "File server protection is " << EnabledText(fileServerProtectionEnabled_);
    // Set once the driver has accepted the start and before onSessionStarted runs, so the callback
    // already sees a started session.
    started_.exchange(true);
    LogDroppedNotices(id);
    if (onSessionStarted) {
        onSessionStarted();
    }
    return true;
}

// Logs at once when the driver has finished handing over the kept notices. Otherwise a background
// thread keeps asking and logs one line with the last counts, so StartSession does not wait for
// the handover.
void Session::LogDroppedNotices(const std::string& sessionId)
{
    if (!droppedNotices_) {
        return;
    }
    std::lock_guard lock(droppedNoticesWatchMutex_);
    // Assigning an empty jthread asks the old thread to stop and joins it. Its wait wakes on the
    // stop token, so the join does not sit out the full interval, though it does wait for a Read
    // under way.
    droppedNoticesWatch_ = std::jthread();  // what an earlier start still asks is of no interest now
    const auto dropped = droppedNotices_->Read(sessionId);
    if (!dropped) {
        return;
    }
    if (!dropped->handingOver) {
        LogDropped(sessionId, *dropped);
        return;
    }
    // The driver still tells the session what it kept: what it drops meanwhile counts too.
    droppedNoticesWatch_ = std::jthread([sessionId, reader = droppedNotices_, last = *dropped](std::stop_token stop) mutable {
        // The watch is bounded: if the handover is still going on at this time, the loop ends and
        // the last counts read are logged as they are.
        const auto until = std::chrono::steady_clock::now() + DroppedNoticesAskedFor;
        std::mutex mutex;
        std::condition_variable_any stopped;
        while (last.handingOver && std::chrono::steady_clock::now() < until) {
            std::unique_lock wait(mutex);
            // The predicate stays false and nothing notifies, so the wait ends on the interval or
            // on the stop token. The mutex is local and only serves the wait call.
            stopped.wait_for(wait, stop, DroppedNoticesAskedEvery, [] { return false; });
            // A stopped watch logs nothing; after a new start, that start does its own asking.
            if (stop.stop_requested()) {
                return;
            }
            const auto next = reader->Read(sessionId);
            if (!next) {
                break;  // the driver went: what it said last
            }
            last = *next;
        }
        LogDropped(sessionId, last);
    });
}

bool Session::StopSession()
{
    // Lowered before the driver is asked, so a session lost from here on is brought back created
    // but not started. None is left as it is, which matters when DeleteSession calls in here.
    if (wanted_.load() == Wanted::Started) {
        Want(Wanted::Created);
    }
    if (!IsSessionCreated()) {
        LOG_WARNING << "Failed to stop driver session: Session not created";
        return false;
    }
    if (!IsSessionStarted()) {
        LOG_WARNING << "Failed to stop driver session: Session already stopped";
        return true;
    }
    const VardenoGuid sessionId = GetSessionId();
    const std::string id = SessionIdText(sessionId);
    LOG_INFO << "Stopping driver session (" << id << ") ...";
    const std::uint32_t status = api_->VardenoStopSession(sessionId);
    if (status != 0) {
        LOG_INFO << "Failed to stop driver session (" << id << "): Error code " << status;
        return false;
    }
    LOG_INFO << "Driver session (" << id << ") stopped successfully";
    started_.exchange(false);
    return true;
}

// A missing session counts as success here, while StopSession returns false for it. Wanted drops
// to None first, so KeepSession does not bring back a session that is being deleted.
bool Session::DeleteSession()
{
    Want(Wanted::None);
    if (!IsSessionCreated()) {
        LOG_WARNING << "Failed to delete driver session: Session not created";
        return true;
    }
    if (IsSessionStarted()) {
        LOG_WARNING << "Session delete called before session is stopped: Stopping session now";
        // A refused stop leaves the session created and started, and the deletion is not tried; a
        // later call can try both again.
        if (!StopSession()) {
            return false;
        }
    }
    const VardenoGuid sessionId = GetSessionId();
    const std::string id = SessionIdText(sessionId);
    LOG_INFO << "Deleting driver session (" << id << ") ...";
    const std::uint32_t status = api_->VardenoDeleteSession(sessionId);
    if (status != 0) {
        LOG_ERROR << "Failed to delete driver session (" << id << "): Error code " << status;
        return false;
    }
    LOG_INFO << "Driver session (" << id << ") deleted successfully";
    {
        // The lock ends with this block, so onSessionDeleted can call the getters that take lock_.
        std::unique_lock lock(lock_);
        created_ = false;
    }
    if (onSessionDeleted) {
        onSessionDeleted();
    }
    return true;
}

void Session::SetFileProtectionEnabled(bool on)
{
    SetFeatureEnabled(SessionFeature::FileProtection, on);
}

void Session::SetSelfDefenseEnabled(bool on)
{
    SetFeatureEnabled(SessionFeature::SelfDefense, on);
}

void Session::SetNetworkFileProtectionEnabled(bool on)
{
    SetFeatureEnabled(SessionFeature::NetworkFileProtection, on);
}

void Session::SetFileServerProtectionEnabled(bool on)
{
    SetFeatureEnabled(SessionFeature::FileServerProtection, on);
}

// Stores the switch first, then tells the driver if a session exists, started or not. The stored
// value stays even when the driver refuses, and the next StartSession sends it in the start mask.
void Session::SetFeatureEnabled(SessionFeature feature, bool on)
{
    FeatureFlag(feature).exchange(on);
    const std::string verb = on ? "start " : "stop ";
    const std::string name = SessionFeatureName(feature);
    if (!IsSessionCreated()) {
        if (wanted_.load() == Wanted::None) {
            // No session asked for yet: the switch goes with the start mask of the session to come.
            LOG_INFO << "The " << name << " switch (" << (on ? "on" : "off") << ") goes with the driver session's start";
            return;
        }
        LOG_WARNING << "Failed to " << verb << name << ": Session not created";
        return;
    }
    const std::uint32_t status =
        api_->VardenoSetFeaturesEnabled(GetSessionId(), static_cast<std::uint32_t>(feature), on ? 1 : 0);
    if (status != 0) {
        LOG_ERROR << "Failed to " << verb << name << ": " << status;
        return;
    }
    LOG_INFO << (on ? "Started " : "Stopped ") << name << " successfully";
}

// FileServerProtection leaves the switch by break and shares the final return, so each path
// returns a flag; a value outside the enumeration would also end there.
std::atomic<bool>& Session::FeatureFlag(SessionFeature feature)
{
    switch (feature) {
    case SessionFeature::FileProtection:
        return fileProtectionEnabled_;
    case SessionFeature::SelfDefense:
        return selfDefenseEnabled_;
    case SessionFeature::NetworkFileProtection:
        return networkFileProtectionEnabled_;
    case SessionFeature::FileServerProtection:
        break;
    }
    return fileServerProtectionEnabled_;
}

// Joins the enabled features by OR, so each SessionFeature value must be a bit of its own. The
// same values name a single feature in VardenoSetFeaturesEnabled.
std::uint8_t Session::StartMask() const
{
    std::uint32_t mask = 0;
    if (fileServerProtectionEnabled_) {
        mask |= static_cast<std::uint32_t>(SessionFeature::FileServerProtection);
    }
    if (networkFileProtectionEnabled_) {
        mask |= static_cast<std::uint32_t>(SessionFeature::NetworkFileProtection);
    }
    if (selfDefenseEnabled_) {
        mask |= static_cast<std::uint32_t>(SessionFeature::SelfDefense);
    }
    if (fileProtectionEnabled_) {
        mask |= static_cast<std::uint32_t>(SessionFeature::FileProtection);
    }
    // The start call takes one byte, so a feature bit above 0x80 would be cut off here: 0x100
    // would become 0.
    return static_cast<std::uint8_t>(mask);
}

bool Session::SetStorageSize(std::uint64_t sizeMegabytes)
{
    std::unique_lock lock(lock_);
    if (!parameters_) {
        return false;
    }
    // Changes the stored parameters only. They are sent by VardenoCreateSession, so a session that
    // already exists keeps the size it was created with.
    parameters_->storageSize = sizeMegabytes;
    return true;
}

bool Session::MarkFlag()
{
    // Returns the earlier value: false for the first call, true for later ones, until
    // ForgetSession clears the flag.
    return filesMonitored_.exchange(true);
}

bool Session::IsSessionCreated() const
{
    std::shared_lock lock(lock_);
    return created_;
}

bool Session::IsSessionStarted() const
{
    return started_;
}

bool Session::IsFileProtectionEnabled() const
{
    return fileProtectionEnabled_;
}

bool Session::IsSelfDefenseEnabled() const
{
    return selfDefenseEnabled_;
}

bool Session::IsNetworkFileProtectionEnabled() const
{
    return networkFileProtectionEnabled_;
}

bool Session::IsFileServerProtectionEnabled() const
{
    return fileServerProtectionEnabled_;
}

bool Session::IsFlagMarked() const
{
    return filesMonitored_;
}

// Gives nullopt when the driver refuses. The counters come from the driver, but the folder comes
// from the stored parameters and keeps its default when none are set.
std::optional<BasicSessionInformation> Session::GetBasicSessionInformation() const
{
    VardenoBasicSessionInformation answer{};
    const std::uint32_t status = api_->VardenoGetBasicSessionInformation(GetSessionId(), answer);
    if (status != 0) {
        LOG_ERROR << "Failed to retrieve basic session info from driver (" << status << ")";
        return std::nullopt;
    }
    BasicSessionInformation information;
    // Widened before the addition: 0xFFFFFFFF and 1 add up to 0x100000000, where 32-bit arithmetic
    // would wrap to 0.
    information.countersSum = std::uint64_t{ReadCounter(answer, 0)} + ReadCounter(answer, 1);
    information.secondCounter = ReadCounter(answer, 1);
    information.thirdCounter = ReadCounter(answer, 2);
    std::shared_lock lock(lock_);
    if (parameters_) {
        information.recoveredFilesFolder = FieldText(parameters_->recoveredFilesFolder, RecoveredFilesFolderUnits);
    }
    return information;
}

// Deleting or losing a session does not clear the identifier, so after either this still returns
// the old one; IsSessionCreated tells whether it is current.
VardenoGuid Session::GetSessionId() const
{
    std::shared_lock lock(lock_);
    return sessionId_;
}

void Session::SetSessionParameters(const VardenoSessionParameters& parameters)
{
    std::unique_lock lock(lock_);
    // Replaces the whole set, including a storage size or recovered files folder set earlier.
    // Those two setters also fail while no parameters exist, so they belong after this call.
    parameters_ = std::make_unique<VardenoSessionParameters>(parameters);
}

bool Session::SetRecoveredFilesFolder(const std::wstring& path)
{
    std::unique_lock lock(lock_);
    if (!parameters_) {
        LOG_WARNING << "Failed to set recovered files folder: Session parameters not found";
        return false;
    }
    const std::u16string units = Platform::Text::WideToUtf16(path);
    // A path as long as the field is refused too, because one unit must remain for the terminating
    // zero.
    if (units.size() >= RecoveredFilesFolderUnits) {
        LOG_WARNING << "Failed to set recovered files folder: Path is too long";
        return false;
    }
    // Cleared first, because the copy writes no terminator. Without this, "D:\R" written over
    // "C:\Recovered" would read as "D:\Recovered".
    std::fill(std::begin(parameters_->recoveredFilesFolder), std::end(parameters_->recoveredFilesFolder), u'\0');
    std::copy(units.begin(), units.end(), parameters_->recoveredFilesFolder);
    return true;
}

// One round of the watch over the session, meant to be called again and again. With nothing lost
// it only asks the driver; a loss found is followed by an attempt to recover in the same call, and
// while lost_ stays set later calls go straight to that attempt.
void Session::KeepSession()
{
    const Wanted wanted = wanted_.load();
    if (wanted == Wanted::None) {
        // With no session wanted any more, an unfinished recovery is given up.
        lost_ = false;
        return;
    }
    if (!lost_) {
        // No session and none lost: one that was not yet created, or whose first creation was
        // refused, is left to the callers.
        if (!IsSessionCreated()) {
            return;
        }
        const VardenoGuid sessionId = GetSessionId();
        std::uint32_t status = 0;
        if (DriverHoldsSession(sessionId, status)) {
            return;
        }
        LOG_ERROR << "Lost the driver session (" << SessionIdText(sessionId) << "): Error code " << status
                  << "; protection is off until the driver answers again";
        ForgetSession();
    }
    BringSessionBack(wanted);
}

// Must be set before CreateSession. One successful creation uses it up; a creation the driver
// refuses keeps it for the next attempt.
void Session::SetEarlierSession(const VardenoGuid& id)
{
    std::unique_lock lock(lock_);
    earlierSession_ = id;
}

// Speaks of the latest successful creation. A session made again after a loss has no earlier
// session to compare with, so this turns false then.
bool Session::TookOverEarlierSession() const
{
    std::shared_lock lock(lock_);
    return tookOverEarlier_;
}

bool Session::DriverHoldsSession(const VardenoGuid& sessionId, std::uint32_t& status) const
{
    VardenoBasicSessionInformation answer{};
    status = api_->VardenoGetBasicSessionInformation(sessionId, answer);
    return !MeansSessionLost(status);
}

// Resets the local state without calling the driver. started_ and the files flag must go down with
// created_, or StartSession would take the new session for one already started.
void Session::ForgetSession()
{
    lost_ = true;
    bool wasCreated = false;
    {
        std::unique_lock lock(lock_);
        wasCreated = created_;
        created_ = false;
    }
    started_.exchange(false);
    // The driver has no rules of this service any more; the file monitor marks them again when
    // it has sent them to the next session.
    filesMonitored_.exchange(false);
    // Called outside the lock, and only if a session was recorded: an attempt that failed before
    // creating one reports no deletion, while one that failed at the start does.
    if (wasCreated && onSessionDeleted) {
        onSessionDeleted();
    }
}

void Session::BringSessionBack(Wanted wanted)
{
    // The library's handle to the device died with the driver: the library is opened anew, which
    // also lets go of the lost session in the library. Nothing is logged while the driver does
    // not answer; the loss was logged once.
    api_->VardenoDone();
    // lost_ remains set on this return, so the next KeepSession tries again without asking about
    // the old session.
    if (api_->VardenoInit(ApiVersion) != 0) {
        return;
    }
    // StartSession runs only if the session was wanted started; one wanted merely created is
    // complete after CreateSession.
    const bool back = CreateSession() && (wanted != Wanted::Started || StartSession());
    if (!back) {
        // Half made (the driver went again, or refused): forgotten, and tried again next time.
        ForgetSession();
        return;
    }
    // Cleared only when each wanted step has succeeded; from here KeepSession goes back to asking
    // whether the driver holds the new session.
    lost_ = false;
    LOG_INFO << "Driver session (" << SessionIdText(GetSessionId()) << ") "
             << (wanted == Wanted::Started ? "started" : "created") << " again: protection is back";
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
