/*
 * Keeps the driver's guarded processes and its trust statuses for images, processes and
 * connections in step with settings, vendors and process events. A started process goes through
 * GuardIfProtected, which picks the vendor, maker or mask ground and ends in Guard; a stop or a
 * dropped mask goes through UnmonitorProcess to RemoveMonitoredProcess. The guarded processes, the
 * connections, the masks and the stored settings share mutex_, which some helpers expect their
 * caller to hold. When a driver session is created, the running processes are examined again and
 * the stored settings replayed; when it is deleted, both tables are emptied.
 */
#include "protection/processmonitor/windows/ProcessMonitor.h"

#include "contracts/protection/files/ImagePathNamesImage.h"
#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "protection/settingstext/SettingsText.h"
#include "protection/settingstext/SortedDifference.h"
#include "protection/trust/TrustStatusToString.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::EscapedUtf8;
using Common::Windows::GetWin32ErrorText;

// "success", or "failure (" + the status's text + ")".
std::wstring Result(std::uint32_t status)
{
    return status == 0 ? std::wstring(L"success") : L"failure (" + GetWin32ErrorText(status) + L")";
}

// Digits are lower case and not padded: vendor id 26 is logged as 0x1a.
std::string Hex(std::uint64_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// A missing document counts as one without masks, so Update can compare against a null previous
// document and then finds each current mask new.
std::vector<std::string> ImageMasks(const std::shared_ptr<Cfg::SelfDefense>& document)
{
    return document ? document->Processes.Image : std::vector<std::string>();
}

}  // namespace

ProcessMonitor::ProcessMonitor(Async::ExecutorInterface& rulesExecutor, std::shared_ptr<SessionInterface> session,
                               ProcessInfoCollectionInterface& processInfoCollection,
                               VendorInfoCollectionInterface& vendorInfoCollection,
                               Metrics::StatisticsCollectorInterface& statisticsCollector,
                               std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
                               std::shared_ptr<FileInfoProviderInterface> fileInfoProvider,
                               std::shared_ptr<VardenoAPIInterface> vardenoApi)
    : rulesExecutor_(rulesExecutor),
      session_(std::move(session)),
      processInfoCollection_(processInfoCollection),
      vendorInfoCollection_(vendorInfoCollection),
      statisticsCollector_(statisticsCollector),
      signatureVerifier_(std::move(signatureVerifier)),
      fileInfoProvider_(std::move(fileInfoProvider)),
      vardenoApi_(std::move(vardenoApi))
{
}

void ProcessMonitor::OnSessionCreated()
{
    LOG_INFO << "Session created, monitoring items in process monitor";
    // The running processes of vendors and of the maker: the new driver session does not know them.
    std::vector<ProcessInfo> running;
    // The walk only copies the running processes. Opening them and calling the driver wait until
    // it is over, so that work does not happen inside the collection's iteration.
    processInfoCollection_.ForEachProcess([&](const ProcessInfo& process) {
        if (process.running) {
            running.push_back(process);
        }
    });
    for (const ProcessInfo& process : running) {
        // Masks are left out here because the replayed Update below handles them. This pass covers
        // only the vendor and maker grounds, which Update does not look at.
        GuardIfProtected(process, false);
    }
    std::shared_ptr<const Cfg::SelfDefense> stored;
    {
        std::lock_guard lock(mutex_);
        stored = selfDefenseSettings_;
    }
    if (stored) {
        // The lock is released first because Update takes mutex_ itself. With no previous document
        // each stored mask counts as new, so its running processes are guarded in this session. A
        // process already guarded above that also matches a mask stops at Guard's duplicate check
        // and keeps its first entry.
        Update(nullptr, std::const_pointer_cast<Cfg::SelfDefense>(stored));
    }
}

void ProcessMonitor::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing monitored process and connections.";
    // The driver gets no removal requests here; the entries are simply dropped with their session.
    // The stored settings and the image masks stay, for OnSessionCreated to replay and for
    // processes that start later.
    std::unordered_map<std::uint32_t, GuardedProcess> processes;
    {
        std::lock_guard lock(mutex_);
        processes.swap(monitoredProcesses_);
        monitoredConnections_.clear();
    }
    // The handles close here, outside the lock.
}

void ProcessMonitor::MonitorProcess(const ProcessInfo& process)
{
    Guard(process, std::nullopt);
}

void ProcessMonitor::MonitorVendorProcess(const ProcessInfo& process, std::uint64_t vendorId)
{
    Guard(process, vendorId);
}

// Opens the process first, then registers its pid with the driver, and records it only if the
// driver accepted. A vendor id selects the extended driver call and the log wording; without one
// the plain call is used. Each failure is only logged, so callers do not learn whether the guard
// was placed.
void ProcessMonitor::Guard(const ProcessInfo& process, std::optional<std::uint64_t> vendorId)
{
    const SystemWideProcessId processId = process.systemWideId;
    const std::string vendorTag = vendorId ? "[swId=" + Hex(*vendorId) + "]" : std::string();
    const char* monitoring = vendorId ? "Monitoring vendor changes to pid = " : "Monitoring changes to pid = ";
    // Without a session there is no session id to register under. A process skipped here is looked
    // at again when OnSessionCreated walks the running ones.
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << monitoring << processId << ": failure (Session not created)";
        return;
    }
    // By the driver's id: the process it named, while it runs, never a later holder of its pid.
    // Linux has no access rights on opening a process: the second, limited attempt opens it again.
    auto handle = Platform::OpenProcessById(process.internalId.Value());
    if (!handle) {
        LOG_WARNING << "Couldn't open process with process ID = " << processId << ": "
                    << GetWin32ErrorText(Platform::GetLastError());
        handle = Platform::OpenProcessById(process.internalId.Value());
        if (!handle) {
            LOG_WARNING << "Couldn't open process after retry with process ID = " << processId << ": "
                        << GetWin32ErrorText(Platform::GetLastError());
            LogEnded(process);
            return;
        }
    }
    // The driver calls below take only the pid, so the process must still be the one holding it.
    // An open handle alone does not prove that, since it can also refer to a process that has
    // exited.
    if (!handle->IsRunning()) {  // ended, not collected yet
        LOG_INFO << "Process " << process << " is not guarded: it has ended";
        return;
    }
    // The lock is taken after the process has been opened and is held across the look-up, the
    // driver call and the insertion. Two threads therefore cannot both register the same pid, and
    // the table does not drift from what the driver was told.
    std::lock_guard lock(mutex_);
    if (const auto found = monitoredProcesses_.find(processId.Value()); found != monitoredProcesses_.end()) {
        // The table is keyed by pid, but the internal id tells whether the entry is this very
        // process. The same id means a repeated request; a different one means the pid has passed
        // to a new process.
        if (found->second.id == process.internalId) {
            LOG_ERROR << "Process with pid = " << processId << " is already being monitored for changes";
            return;  // the handle just opened closes
        }
        // The earlier process on the pid has ended (this one holds the pid), its end not told yet.
        LOG_INFO << "Process with pid = " << processId << " is guarded for process " << found->second.id
                 << ", which has ended: the pid is process " << process << "'s now";
        RemoveMonitoredProcess(processId);
        // An entry still present means the driver refused the removal or the session has gone. The
        // new process is then not registered, because the old guard may still stand on this pid.
        if (monitoredProcesses_.contains(processId.Value())) {
            return;
        }
    }
    const VardenoGuid sessionId = session_->GetSessionId();
    // Both forms ask for the same process and thread access masks. The vendor form adds the
    // software category and the vendor id, passed as 32 bits.
    const std::uint32_t status =
        vendorId ? vardenoApi_->VardenoSelfDefenseAddProcessItemEx(sessionId, processId.Value(), GuardedProcessAccess,
                                                                   GuardedThreadAccess, VendorSoftwareCategory,
                                                                   static_cast<std::uint32_t>(*vendorId))
                 : vardenoApi_->VardenoSelfDefenseAddProcessItem(sessionId, processId.Value(), GuardedProcessAccess,
                                                                 GuardedThreadAccess);
    // The table takes over the open handle only on success. After a failure the handle closes when
    // this function returns and no entry is left, so a later call can try again.
    if (status == 0) {
        monitoredProcesses_.emplace(processId.Value(), GuardedProcess{process.internalId, std::move(*handle)});
    }
    LOG_INFO << monitoring << processId << vendorTag << ": " << Result(status);
}

// Explains a failed open by asking which process holds the pid now. A different driver id means
// the pid was reused, and no holder with InvalidParameter means the process has ended. In the
// remaining cases nothing is added, since Guard has already logged the open errors.
void ProcessMonitor::LogEnded(const ProcessInfo& process)
{
    const auto holder = Platform::RunningProcessId(process.systemWideId.Value());
    if (holder && *holder != process.internalId.Value()) {
        // The last error is read straight after RunningProcessId, before another call can replace
        // it.
        LOG_INFO << "Process " << process << " is not guarded: it has ended, and its pid is another process's now";
    } else if (!holder && Platform::GetLastError() == Platform::Error::InvalidParameter) {
        LOG_INFO << "Process " << process << " is not guarded: it has ended";
    }
}

// Does not lock mutex_ itself: Guard, UnmonitorProcess and UnmonitorAllProcessesLocked call it
// with the lock held. The entry, and the handle in it, goes only when the driver confirms the
// removal. On failure or without a session it stays, which Guard takes as a guard still in place.
void ProcessMonitor::RemoveMonitoredProcess(SystemWideProcessId processId)
{
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Un-monitoring changes to pid = " << processId << ": failure (Session not created)";
        return;
    }
    const std::uint32_t status =
        vardenoApi_->VardenoSelfDefenseRemoveProcessItem(session_->GetSessionId(), processId.Value());
    if (status == 0) {
        monitoredProcesses_.erase(processId.Value());
    }
    LOG_INFO << "Un-monitoring changes to pid = " << processId << ": " << Result(status);
}

// Compares the internal id as well as the pid, because a stop can be told late. Say process A
// ended on pid 1234 and process B was guarded there since: A's stop then finds B's entry and
// leaves it alone. A process that was not guarded is passed over silently.
void ProcessMonitor::UnmonitorProcess(const ProcessInfo& process)
{
    std::lock_guard lock(mutex_);
    const auto found = monitoredProcesses_.find(process.systemWideId.Value());
    if (found == monitoredProcesses_.end()) {
        return;
    }
    if (found->second.id != process.internalId) {
        LOG_INFO << "The guard of pid = " << process.systemWideId << " stays: it guards process " << found->second.id
                 << ", not process " << process;
        return;
    }
    RemoveMonitoredProcess(process.systemWideId);
}

void ProcessMonitor::UnmonitorAllProcesses()
{
    std::lock_guard lock(mutex_);
    UnmonitorAllProcessesLocked();
}

// Needs mutex_ held, as Update holds it when the settings go away. All guards are lifted, those of
// vendor and maker processes included, not just the ones placed by masks.
void ProcessMonitor::UnmonitorAllProcessesLocked()
{
    LOG_INFO << "Un-monitoring " << monitoredProcesses_.size() << " processes";
    // The pids are copied before the removals because RemoveMonitoredProcess erases from the
    // table, which would invalidate an iterator walking it. Sorting gives the requests and log
    // lines a fixed order: 300, 4, 52 are removed as 4, 52, 300.
    std::vector<std::uint32_t> ids;
    for (const auto& entry : monitoredProcesses_) {
        ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t id : ids) {
        RemoveMonitoredProcess(SystemWideProcessId(id));
    }
    // Entries whose removal failed go too: the table is left empty.
    monitoredProcesses_.clear();
}

// Answers false only when the internal id is known with a different pid. An unknown id counts as
// consistent, since there is nothing to contradict it.
bool ProcessMonitor::IsProcessIdConsistent(InternalProcessId internalId, SystemWideProcessId processId)
{
    const auto known = processInfoCollection_.FindProcessInfo(internalId, nullptr);
    return !known || known->systemWideId == processId;
}

// Sends a single path at once on the calling thread and only logs the driver's answer; lists are
// posted to ruleWork_ instead.
void ProcessMonitor::SetImageFileTrustStatus(const std::wstring& imagePath, TrustStatus status)
{
    const auto [value, text] = TrustStatusToString(status);
    const std::uint32_t result = vardenoApi_->VardenoSetImageFileTrustStatus(imagePath, value);
    LOG_INFO << "Setting the trust status of " << Common::Windows::QuotedForLog(imagePath) << " to '" << text
             << "': " << Result(result);
}

void ProcessMonitor::SetImageFileTrustStatusList(std::vector<std::wstring> imagePaths, TrustStatus status,
                                                 std::function<void()> sent)
{
    // The task owns the paths and the callback and holds a shared pointer to the monitor, which
    // keeps it alive until the work is done. The monitor must therefore itself be owned by a
    // shared_ptr. The callback runs only after SendImageTrustStatusList answers true, so not when
    // there was no session.
    ruleWork_.Post(rulesExecutor_, "Process monitor", "image trust status list",
                   [self = shared_from_this(), imagePaths = std::move(imagePaths), status, sent = std::move(sent)] {
                       if (self->SendImageTrustStatusList(imagePaths, status) && sent) {
                           sent();
                       }
                   });
}

bool ProcessMonitor::SendImageTrustStatusList(const std::vector<std::wstring>& imagePaths, TrustStatus status)
{
    const auto [value, text] = TrustStatusToString(status);
    if (!session_->IsSessionCreated()) {
        // The session's start sends the lists whole: its creation does not wait behind this one.
        LOG_DEBUG << "Setting the trust status of a list of " << imagePaths.size() << " image paths to '" << text
                  << "' is left to the driver session's start: no session exists yet";
        return false;
    }
    // These functions refer to locals of this call, so they must not be kept beyond it. The
    // structured bindings are captured under names of their own because a lambda could not capture
    // them directly before C++20.
    const auto request = [&, value = value](std::size_t item) {
        return vardenoApi_->VardenoSetImageFileTrustStatus(imagePaths[item], value);
    };
    // Only driver status 0 settles an item; SendList gets each other status as not settled.
    const auto settle = [](std::size_t, std::uint32_t result) { return result == 0; };
    const auto describe = [&, text = text](std::size_t item, std::uint32_t result) {
        std::ostringstream line;
        line << "Setting the trust status of " << Common::Windows::QuotedForLog(imagePaths[item]) << " to '" << text
             << "': " << EscapedUtf8(Result(result));
        return line.str();
    };
    return ruleWork_.SendList("Setting the trust status of a list of " + std::to_string(imagePaths.size()) +
                                  " image paths to '" + std::string(text) + "'",
                              imagePaths.size(), request, settle, describe);
}

void ProcessMonitor::StopRuleWork()
{
    if (ruleWork_.Stop()) {
        LOG_INFO << "The process monitor stops sending image trust statuses to the driver";
    }
}

// The driver's answer affects only the log line. The process then joins or leaves the watched ones
// of the statistics, and the matching handler is told afterwards, if one is set. No lock is taken
// here, so the handlers do not run under a mutex_ held by this function.
void ProcessMonitor::SetProcessTrustStatus(const ProcessInfo& process, TrustStatus status)
{
    const auto [value, text] = TrustStatusToString(status);
    const std::uint32_t result = vardenoApi_->VardenoSetProcessTrustStatus(process.internalId.Value(), value);
    LOG_INFO << "Setting the trust status of " << process << " to '" << text << "': " << Result(result);
    // Whatever the driver answered.
    if (IsDriverWhiteListed(value)) {
        // The choice rests on the driver's value, not on the TrustStatus, so statuses that map to
        // the same value are treated alike.
        statisticsCollector_.RemoveWatchedProcess(process.internalId);
        if (processTrustedHandler) {
            processTrustedHandler(process);
        }
    } else {
        statisticsCollector_.AddWatchedProcess(process.internalId);
        if (processUntrustedHandler) {
            processUntrustedHandler(process);
        }
    }
}

void ProcessMonitor::SetConnectionTrustStatusByName(const std::wstring& name, TrustStatus status)
{
    SetConnectionTrustStatusByNameAt(name, status, Logging::Severity::Info);
}

// Single names are logged at debug severity and the list gets one summary at info. A name counts
// as sent once the driver was called, whatever it answered: of three names, one without a
// connection id, the summary says 2 sent and 1 not sent.
void ProcessMonitor::SetConnectionTrustStatusByNameList(const std::vector<std::wstring>& names, TrustStatus status)
{
    std::size_t sent = 0;
    for (const std::wstring& name : names) {
        sent += SetConnectionTrustStatusByNameAt(name, status, Logging::Severity::Debug) ? 1 : 0;
    }
    LOG_INFO << "Setting the trust status of a list of " << names.size() << " connection names to '"
             << TrustStatusToString(status).second << "': " << sent << " sent, " << names.size() - sent << " not sent";
}

bool ProcessMonitor::SetConnectionTrustStatusByNameAt(const std::wstring& name, TrustStatus status, int severity)
{
    std::lock_guard lock(mutex_);
    if (status != TrustStatus::NotTrusted) {
        // A name without an entry gets one here, even before its connection is known. Without a
        // connection id the push is skipped and the result is false, but the status stays recorded
        // in the entry.
        MonitoredConnection& entry = monitoredConnections_[name];
        entry.status = status;
        return PushConnectionTrustStatus(entry.connectionId, name, status, severity);
    }
    // NotTrusted withdraws a name, so it creates no entry and does nothing for a name that has
    // none.
    const auto found = monitoredConnections_.find(name);
    if (found == monitoredConnections_.end()) {
        DRAVIK_LOG_SEV(severity) << "Not setting trust status of connection'" << EscapedUtf8(name)
                                 << "' because connection is not found in monitored connections.";
        return false;
    }
    // The push comes before the erase because it reads the connection id out of the entry. The
    // entry goes even when no id was known and nothing was sent.
    const bool sent = PushConnectionTrustStatus(found->second.connectionId, name, TrustStatus::NotTrusted, severity);
    monitoredConnections_.erase(found);
    return sent;
}

// Supplies the connection id that the by-name calls lack, so later calls for that name can reach
// the driver. Unlike those calls, it keeps the entry even when the status is NotTrusted. A newer
// connection with the same name replaces the id of the earlier one.
void ProcessMonitor::SetConnectionTrustStatus(const ConnectionInfo& connection, TrustStatus status)
{
    if (!connection.hostName || !connection.accountName) {
        std::ostringstream text;
        try {
            text << connection;
        } catch (const std::range_error&) {  // a SID that is not valid Unicode
            // The stream may already hold part of the connection's text when the exception comes,
            // so it is emptied before the id alone is written.
            text.str("");
            text << "[" << connection.connectionId << "]";
        }
        LOG_INFO << "Skipping setting driver trust status of " << text.str() << " because connection name is not known.";
        return;
    }
    const std::wstring name = *connection.hostName + L"\\" + *connection.accountName;
    std::lock_guard lock(mutex_);
    MonitoredConnection& entry = monitoredConnections_[name];
    entry.connectionId = connection.connectionId;
    entry.status = status;
    PushConnectionTrustStatus(entry.connectionId, name, status, Logging::Severity::Info);
}

// True means the driver was called, not that it accepted; its answer is only logged. The callers
// hold mutex_, which also keeps valid the id passed by reference out of a table entry.
bool ProcessMonitor::PushConnectionTrustStatus(const std::optional<std::uint64_t>& connectionId,
                                               const std::wstring& name, TrustStatus status, int severity)
{
    if (!connectionId) {
        DRAVIK_LOG_SEV(severity) << "Skipping setting driver trust status because connection id is not known for "
                                    "connection '"
                                 << EscapedUtf8(name) << "'";
        return false;
    }
    const auto [value, text] = TrustStatusToString(status);
    const std::uint32_t result = vardenoApi_->VardenoSetConnectionTrustStatus(*connectionId, value);
    DRAVIK_LOG_SEV(severity) << "Setting the trust status of Connection[" << *connectionId << ", " << EscapedUtf8(name)
                             << "] to '" << text << "': " << Result(result);
    return true;
}

// Nothing is the answer both for an unknown name and for a known one whose connection id has not
// arrived yet.
std::optional<std::uint64_t> ProcessMonitor::FindConnectionId(const std::wstring& name)
{
    std::lock_guard lock(mutex_);
    const auto found = monitoredConnections_.find(name);
    return found == monitoredConnections_.end() ? std::nullopt : found->second.connectionId;
}

// The monitor's own work comes before the handlers. On a stop the statistics and the guard are
// cleared first; on a start the guard has been attempted before the started handler hears of the
// process. Any state other than Stopped is handled as a start.
void ProcessMonitor::OnProcessStateChanged(const ProcessInfo& process, ProcessState state)
{
    if (state == ProcessState::Stopped) {
        statisticsCollector_.RemoveWatchedProcess(process.internalId);
        UnmonitorProcess(process);
        if (processStoppedHandler) {
            processStoppedHandler(process);
        }
        return;
    }
    GuardIfProtected(process, true);
    if (processStartedHandler) {
        processStartedHandler(process);
    }
}

// The first ground that applies wins, in the order vendor, maker, mask, since the table holds one
// guard per pid. A vendor's process thus gets the vendor form of the driver call even if a mask
// matches it too. True means a ground was found, not that Guard succeeded.
bool ProcessMonitor::GuardIfProtected(const ProcessInfo& process, bool masks)
{
    const FileInfo fileInfo = fileInfoProvider_->GetFileInfo(process);
    // The signer facts count only from a signature that verified over the image.
    const boost::optional<Common::Sha1Hash> thumbprint =
        fileInfo.SignerVerified ? fileInfo.Thumbprint : boost::optional<Common::Sha1Hash>();
    const boost::optional<std::wstring> issuee =
        fileInfo.SignerVerified ? fileInfo.Issuee : boost::optional<std::wstring>();
    // The image hash is passed on whether or not the signer verified, because it describes the
    // image and not its signature. A hash without a value is passed as nothing.
    boost::optional<Common::Sha1Hash> imageHash;
    if (process.imageHash.HasValue()) {
        imageHash = process.imageHash;
    }
    if (const auto vendor = vendorInfoCollection_.FindVendorAccess(thumbprint, issuee, imageHash)) {
        LOG_INFO << "Process " << process << " needs to be monitored since it is listed in [" << EscapedUtf8(*vendor)
                 << "] vendor.";
        MonitorVendorProcess(process, vendorInfoCollection_.GetVendorId(*vendor));
        return true;
    }
    // Both tests must hold: the signature has to be trusted for this process, and its thumbprint
    // has to be among the trusted ones. A trusted signature from some other signer is not enough.
    if (signatureVerifier_->IsSignatureTrusted(process, nullptr) &&
        processInfoCollection_.HasTrustedThumbprint(fileInfo)) {
        LOG_INFO << "Process " << process << " needs to be monitored since it is an Morvane software.";
        MonitorProcess(process);
        return true;
    }
    // A mask names a program by its path: it guards only the program that is the file there.
    if (masks && IsConfiguredToBeProtected(process.imagePath) && ImagePathNamesImage(process)) {
        LOG_INFO << "Process " << process << " needs to be monitored since it's a configured to be protected";
        MonitorProcess(process);
        return true;
    }
    return false;
}

// Takes mutex_ itself, so it must finish before GuardIfProtected goes on to Guard, which takes it
// again. With no masks set the answer is false.
bool ProcessMonitor::IsConfiguredToBeProtected(const std::wstring& imagePath)
{
    std::lock_guard lock(mutex_);
    return std::any_of(protectedImageMasks_.begin(), protectedImageMasks_.end(), [&](const std::wstring& mask) {
        return Common::Windows::PathMatchesMask(mask, imagePath);
    });
}

// The injection mark is set on each target, while the trust status changes only for targets marked
// to have injections ignored. For those, SetProcessTrustStatus also updates the statistics and
// calls the handler that fits the status.
void ProcessMonitor::OnRemoteThreadCreated(const ProcessInfo& /*source*/, const ProcessInfo& target)
{
    processInfoCollection_.MarkInjectedByCrt(target.internalId);
    if (processInfoCollection_.IsTrustedIgnoreInjection(target.internalId)) {
        LOG_INFO << "Create remote thread was performed on trusted ignore injected process " << target;
        SetProcessTrustStatus(target, TrustStatus::WhiteListed);
    }
}

// Returns copies, so Update can guard or release the processes after the walk instead of during
// it.
std::vector<ProcessInfo> ProcessMonitor::RunningProcessesMatching(const std::wstring& mask)
{
    std::vector<ProcessInfo> matching;
    processInfoCollection_.ForEachProcess([&](const ProcessInfo& process) {
        if (process.running && Common::Windows::PathMatchesMask(mask, process.imagePath)) {
            matching.push_back(process);
        }
    });
    return matching;
}

void ProcessMonitor::Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current)
{
    {
        // Stored before the session check, so settings that arrive without a session are kept for
        // OnSessionCreated to apply. A null document is stored too and leaves nothing to replay.
        std::lock_guard lock(mutex_);
        selfDefenseSettings_ = current;
    }
    if (!session_->IsSessionCreated()) {
        LOG_INFO << "Skipping process monitoring: Session not created";
        return;
    }
    LOG_INFO << "Updating self defense configuration (" << (current ? current->Processes.Image.size() : 0)
             << " processes to protect)";
    if (!current) {
        std::lock_guard lock(mutex_);
        UnmonitorAllProcessesLocked();
        protectedImageMasks_.clear();
        return;
    }
    const std::vector<std::string> oldMasks = ImageMasks(previous);
    const std::vector<std::string> newMasks = ImageMasks(current);
    // Only this conversion logs an invalid mask, and only new masks go through it. The later
    // passes convert silently, so an invalid mask that stays in the settings is not reported again
    // at each update.
    const auto wideMask = [](const std::string& mask) {
        auto wide = SettingsTextToWide(mask);
        if (!wide) {
            LOG_ERROR << "Skipping the process image mask '" << SettingsTextForLog(mask)
                      << "': it is not valid UTF-8";
        }
        return wide;
    };
    // Only differences are acted on: with old masks A and B and new masks B and C, processes
    // matching C are guarded here, those matching A are released below, and B causes no work.
    for (const std::string& mask : SortedDifference(newMasks, oldMasks)) {
        if (const auto wide = wideMask(mask)) {
            for (const ProcessInfo& process : RunningProcessesMatching(*wide)) {
                if (ImagePathNamesImage(process)) {
                    MonitorProcess(process);
                }
            }
        }
    }
    // The file at the path is not checked again for a release, as it may have changed since the
    // guard was placed. UnmonitorProcess passes over matching processes that are not guarded.
    for (const std::string& mask : SortedDifference(oldMasks, newMasks)) {
        if (const auto wide = SettingsTextToWide(mask)) {
            for (const ProcessInfo& process : RunningProcessesMatching(*wide)) {
                UnmonitorProcess(process);
            }
        }
    }
    // Built before the lock is taken and then moved in whole, so IsConfiguredToBeProtected sees
    // either the old set or the new one. The 8 is an initial bucket count, not a limit on the
    // masks.
    std::unordered_set<std::wstring> masks(8);
    for (const std::string& mask : newMasks) {
        if (auto wide = SettingsTextToWide(mask)) {
            masks.insert(std::move(*wide));
        }
    }
    std::lock_guard lock(mutex_);
    protectedImageMasks_ = std::move(masks);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
