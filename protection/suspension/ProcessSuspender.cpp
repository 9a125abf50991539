#include "protection/suspension/ProcessSuspender.h"

#include "protection/suspension/ProcessControl.h"
#include "contracts/protection/files/ProcessImage.h"
#include "contracts/restoration/paths/RecordWriters.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/errors/Win32ErrorCategory.h"
#include "platform/fs/MoveFile.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/process/DriverProcessId.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

namespace Paths = Platform::Paths;
using Common::Windows::GetWin32ErrorText;
using Common::Windows::QuotedForLog;

std::string ErrorText(std::uint32_t code)
{
    return Logging::ToUtf8(GetWin32ErrorText(code));
}

// Why a hold of injected threads did not take.
std::string HoldFailureText(std::uint32_t status)
{
    if (status == Platform::Error::Busy) {
        return "another process (a debugger, or the code's injector) traces one of them, so none of them is held (" +
               ErrorText(status) + ")";
    }
    return ErrorText(status);
}

constexpr const wchar_t* StorageFolderName = L"Morvane Tervalis Storage";
constexpr const wchar_t* QuarantineFolderName = L"Quarantine";

// Makes the folder for its owner only when it is missing; its parent must exist.
std::error_code MakeOwnerOnlyFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    if (std::filesystem::create_directory(folder, error)) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    return error;
}

// The quarantine folder of the image's volume, made when missing.
std::error_code PrepareQuarantineFolder(const std::wstring& folder)
{
    const auto native = Platform::Fs::ToNativePath(folder);
    if (!native) {
        return {static_cast<int>(Platform::Error::PathNotFound), Platform::Win32ErrorCategory()};
    }
    if (const auto error = MakeOwnerOnlyFolder(native->parent_path())) {
        return error;
    }
    return MakeOwnerOnlyFolder(*native);
}

// "a.exe" while free, then "a.<UTC time>.exe", "a.<UTC time>-2.exe", ...
std::wstring QuarantineName(const std::wstring& fileName, int attempt)
{
    if (attempt == 0) {
        return fileName;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    wchar_t stamp[32] = {};
    std::wcsftime(stamp, 32, L"%Y%m%dT%H%M%SZ", &utc);
    std::wstring suffix = std::wstring(L".") + stamp;
    if (attempt > 1) {
        suffix += L"-" + std::to_wstring(attempt);
    }
    return Paths::Stem(fileName) + suffix + Paths::Extension(fileName);
}

}  // namespace

ProcessSuspender::ProcessSuspender(std::shared_ptr<SessionInterface> session, std::shared_ptr<VardenoAPIInterface> api,
                                   std::uint64_t terminationTimeoutMilliseconds,
                                   ProcessInfoCollectionInterface& processes,
                                   std::shared_ptr<ProcessControlInterface> control,
                                   std::shared_ptr<SuspensionRecordInterface> record)
    : terminationTimeout_(terminationTimeoutMilliseconds),
      session_(std::move(session)),
      api_(std::move(api)),
      processes_(processes),
      control_(control ? std::move(control) : std::make_shared<ProcessControl>()),
      record_(std::move(record))
{
    const auto self = Platform::RunningProcessId(static_cast<std::uint32_t>(::getpid()));
    if (!self || !control_->Open(*self)) {
        throw std::runtime_error("Failed to initialize ProcessSuspender");
    }
}

ProcessSuspender::~ProcessSuspender()
{
    ResumeAll();
}

ProcessSuspender::Opened ProcessSuspender::OpenExisting(const ProcessInfo& process)
{
    Opened opened;
    const auto found = processes_.FindProcessInfo(process.internalId, nullptr);
    if (!found || !found->running) {
        opened.missing = true;
        return opened;
    }
    opened.process = control_->Open(process.internalId.Value());
    if (!opened.process) {
        opened.error = Platform::GetLastError();
        // 87: the process the id names has ended, whoever holds its pid now.
        opened.missing = opened.error == Platform::Error::InvalidParameter;
        if (opened.error == 0) {
            opened.error = Platform::Error::GenFailure;
        }
    }
    return opened;
}

bool ProcessSuspender::Exists(const ProcessInfo& process)
{
    return !OpenExisting(process).missing;
}

std::uint32_t ProcessSuspender::ControlWhole(const ProcessInfo& process, bool (ControlledProcessInterface::*operation)())
{
    const auto opened = control_->Open(process.internalId.Value());
    if (!opened || !((*opened).*operation)()) {
        const std::uint32_t error = Platform::GetLastError();
        return error != 0 ? error : Platform::Error::GenFailure;
    }
    return 0;
}

std::optional<std::string> ProcessSuspender::WhyProtected(const ProcessInfo& process)
{
    const Opened opened = OpenExisting(process);  // nothing is done to a process that has ended
    const char* why = opened.process ? opened.process->ProtectedBecause() : nullptr;
    return why ? std::optional<std::string>(why) : std::nullopt;
}

bool ProcessSuspender::Refuses(const ProcessInfo& process, const char* action)
{
    const auto why = WhyProtected(process);
    if (why) {
        LogRefusal(process, action, why->c_str());
    }
    return why.has_value();
}

bool ProcessSuspender::Refuses(const ProcessInfo& process, ControlledProcessInterface* opened, const char* action)
{
    const char* why = opened ? opened->ProtectedBecause() : nullptr;
    if (why) {
        LogRefusal(process, action, why);
    }
    return why != nullptr;
}

void ProcessSuspender::LogRefusal(const ProcessInfo& process, const char* action, const char* why)
{
    LOG_WARNING << "Refusing to " << action << process << ": " << why
                << ", and the service never stops, ends or holds init, its own process, a process it descends "
                   "from or a kernel thread, whatever it is asked";
}

void ProcessSuspender::LogInjectedDone(const ProcessInfo& process, const char* action, const char* done,
                                       int severity)
{
    // The driver answers a success also when it lists no thread, and says nothing of how many it
    // acted on: the line claims the step only for threads the service knows were injected.
    const auto injected = processes_.GetInjectedThreadsByTarget(process);
    if (injected && !injected->empty()) {
        DRAVIK_LOG_SEV(severity) << "Injected threads of process " << WithHash(process) << " " << done
                                 << " successfully";
    } else {
        DRAVIK_LOG_SEV(severity) << "Asked the driver to " << action << " the injected threads of process " << WithHash(process)
                 << ": it answered success, and the service knows of no thread injected into it, so there may "
                    "have been none to "
                 << action;
    }
}

std::uint32_t ProcessSuspender::HoldInjected(const ProcessInfo& process)
{
    const std::uint32_t status =
        api_->VardenoSuspendProcessInjectedThreads(session_->GetSessionId(), process.internalId.Value());
    if (status != 0) {
        return status;
    }
    SuspensionRecord& record = suspended_.try_emplace(process.internalId.Value(), SuspensionRecord{process}).first->second;
    if (++record.injectedStops == 1) {
        LogInjectedDone(process, "suspend", "suspended", Logging::Severity::Info);
    } else {
        LOG_INFO << "Injected threads of process " << WithHash(process) << " suspended once more: "
                 << record.injectedStops << " holds keep them held";
    }
    return 0;
}

bool ProcessSuspender::GiveBackInjectedHold(SuspensionRecord& record)
{
    const ProcessInfo& process = record.process;
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to resume injected threads of process " << WithHash(process) << ": Session not created";
        return false;
    }
    const std::uint32_t status =
        api_->VardenoResumeProcessInjectedThreads(session_->GetSessionId(), process.internalId.Value());
    if (status != 0) {
        LOG_WARNING << "Failed to resume injected threads of process " << WithHash(process) << ": "
                    << ErrorText(status);
        return false;
    }
    if (--record.injectedStops > 0) {
        LOG_INFO << "Injected threads of process " << WithHash(process) << ": one hold given back, "
                 << record.injectedStops << " keep them held";
        return true;
    }
    LogInjectedDone(process, "resume", "resumed", Logging::Severity::Warning);
    if (record.endInjected) {
        // Let go by an answer: no longer ended when the service stops.
        record.endInjected = false;
        if (record_) {
            record_->InjectedCodeHeld(process, false);
        }
    }
    if (!record.wholeProcess) {
        // Nothing of it is held any more.
        Forget(process);
    }
    return true;
}

bool ProcessSuspender::TerminateInjectedLocked(const ProcessInfo& process)
{
    const auto recorded = suspended_.find(process.internalId.Value());
    std::uint32_t status = 0;
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to terminate injected threads of process " << WithHash(process)
                    << ": Session not created";
        status = Platform::Error::GenFailure;
    } else {
        status = api_->VardenoTerminateProcessInjectedThreads(session_->GetSessionId(), process.internalId.Value());
        if (status != 0) {
            LOG_WARNING << "Failed to terminate injected threads of process " << WithHash(process) << ": "
                        << ErrorText(status);
        }
    }
    if (status == 0) {
        // Linux ends no thread of another process alone (the driver library answers 50 for one
        // that runs), so a success means that the driver listed none, or none that still ran.
        LOG_INFO << "No injected thread of process " << WithHash(process)
                 << " runs: the driver listed none that still ran, so none was terminated";
        if (recorded != suspended_.end()) {
            // Nothing is left of them to hold or to give back.
            recorded->second.injectedStops = 0;
            recorded->second.endInjected = false;
            if (!recorded->second.wholeProcess) {
                suspended_.erase(recorded);
                Forget(process);
            }
        }
        return true;
    }
    if (recorded == suspended_.end() || recorded->second.injectedStops == 0 || recorded->second.endInjected) {
        return false;
    }
    // Linux ends no thread of another process alone: the hold stays, and the process goes with
    // the service rather than let that code run again unattended.
    recorded->second.endInjected = true;
    if (record_) {
        record_->InjectedCodeHeld(process, true);
    }
    LOG_WARNING << "Injected threads of process " << WithHash(process)
                << " stay held while the service runs: they cannot be ended alone, so the process is ended when "
                   "the service stops";
    return false;
}

bool ProcessSuspender::SuspendInjectedThreads(const ProcessInfo& process)
{
    if (!Exists(process)) {
        // Its threads ended with it: nothing is held or ended, and nothing is said to be.
        LOG_WARNING << "Not suspending injected threads of process " << process << " because it has ended.";
        return true;
    }
    if (Refuses(process, "suspend injected threads of process ")) {
        return false;
    }
    if (!session_->IsSessionCreated()) {
        LOG_WARNING << "Failed to suspend injected threads of process " << WithHash(process) << ": Session not created";
        return false;
    }
    std::lock_guard lock(lock_);
    if (const std::uint32_t status = HoldInjected(process); status != 0) {
        LOG_WARNING << "Failed to suspend injected threads of process " << process << ": " << HoldFailureText(status);
        return false;
    }
    return true;
}

bool ProcessSuspender::ResumeInjectedThreads(const ProcessInfo& process)
{
    if (!Exists(process)) {
        LOG_WARNING << "Not resuming injected threads of process " << process << " because it has ended.";
        return true;
    }
    std::lock_guard lock(lock_);
    const auto recorded = suspended_.find(process.internalId.Value());
    if (recorded == suspended_.end() || recorded->second.injectedStops == 0) {
        LOG_INFO << "Injected threads of process " << WithHash(process) << " are not held: nothing to resume";
        return true;
    }
    if (!GiveBackInjectedHold(recorded->second)) {
        return false;
    }
    if (recorded->second.injectedStops == 0 && !recorded->second.wholeProcess) {
        suspended_.erase(recorded);
    }
    return true;
}

bool ProcessSuspender::TerminateInjectedThreads(const ProcessInfo& process)
{
    if (!Exists(process)) {
        LOG_WARNING << "Not terminating injected threads of process " << process << " because it has ended.";
        return true;
    }
    if (Refuses(process, "terminate injected threads of process ")) {
        return false;
    }
    std::lock_guard lock(lock_);
    return TerminateInjectedLocked(process);
}

bool ProcessSuspender::Suspend(const ProcessInfo& process, bool wholeProcess)
{
    const char* what = wholeProcess ? "process " : "injected threads of process ";
    // The whole process is asked and stopped on the handle opened here: one open of it.
    const Opened opened = OpenExisting(process);
    if (opened.missing) {
        LOG_WARNING << "Not suspending " << what << process << " because it does not exist.";
        return true;
    }
    if (Refuses(process, opened.process.get(), wholeProcess ? "suspend process " : "suspend injected threads of process ")) {
        return false;
    }
    std::lock_guard lock(lock_);
    if (!wholeProcess) {
        if (!session_->IsSessionCreated()) {
            LOG_WARNING << "Failed to suspend injected threads of process " << process << ": Session not created";
            return false;
        }
        if (const std::uint32_t error = HoldInjected(process); error != 0) {
            LOG_WARNING << "Failed to suspend injected threads of process " << process << ": "
                        << HoldFailureText(error);
            return false;
        }
        return true;
    }
    // Whole-process stops are not counted, so a repeated suspend stops the process again: another
    // process may have continued it since, and one resume still runs it.
    // Noted before the stop: a service that dies after it leaves no process stopped unknown.
    const auto recorded = suspended_.find(process.internalId.Value());
    const bool noted = record_ && (recorded == suspended_.end() || !recorded->second.wholeProcess);
    if (noted) {
        record_->Add(process, SuspensionCause::Unknown, {});
    }
    if (!opened.process || !opened.process->Suspend()) {
        const std::uint32_t error = opened.process ? Platform::GetLastError() : opened.error;
        LOG_WARNING << "Failed to suspend " << what << process << ": "
                    << ErrorText(error != 0 ? error : Platform::Error::GenFailure);
        if (noted) {
            record_->Remove(process.internalId);
        }
        return false;
    }
    LOG_INFO << "Process " << WithHash(process) << " suspended successfully";
    if (noted) {
        // After the stop: a service that died before this line never stopped it.
        record_->Stopped(process.internalId);
    }
    suspended_.try_emplace(process.internalId.Value(), SuspensionRecord{process}).first->second.wholeProcess = true;
    return true;
}

bool ProcessSuspender::ResumeWhole(const ProcessInfo& process)
{
    if (const std::uint32_t error = ControlWhole(process, &ControlledProcessInterface::Resume); error != 0) {
        LOG_WARNING << "Failed to resume process " << WithHash(process) << ": " << ErrorText(error);
        return false;
    }
    LOG_WARNING << "Process " << WithHash(process) << " resumed successfully";
    return true;
}

bool ProcessSuspender::ResumeRecorded(SuspensionRecord& record)
{
    // The driver counts stops per thread: each stop taken here is given back.
    while (record.injectedStops > 0 && GiveBackInjectedHold(record)) {
    }
    if (record.wholeProcess && ResumeWhole(record.process)) {
        record.wholeProcess = false;
        Forget(record.process);
    }
    return record.injectedStops == 0 && !record.wholeProcess;
}

bool ProcessSuspender::IsHeld(const ProcessInfo& process)
{
    std::lock_guard lock(lock_);
    return suspended_.contains(process.internalId.Value());
}

bool ProcessSuspender::HoldAgain(const ProcessInfo& process)
{
    {
        std::lock_guard lock(lock_);
        const auto recorded = suspended_.find(process.internalId.Value());
        if (recorded == suspended_.end() || !recorded->second.wholeProcess) {
            return false;
        }
    }
    // Gone or protected since, it acts no more (or was never stopped): nothing to say here.
    const Opened opened = OpenExisting(process);
    if (opened.process && opened.process->ProtectedBecause() == nullptr) {
        opened.process->Suspend();
    }
    return true;
}

bool ProcessSuspender::HoldsInjectedCodeToEnd(const ProcessInfo& process)
{
    std::lock_guard lock(lock_);
    const auto recorded = suspended_.find(process.internalId.Value());
    return recorded != suspended_.end() && recorded->second.endInjected && recorded->second.injectedStops > 0;
}

bool ProcessSuspender::Resume(const ProcessInfo& process)
{
    std::lock_guard lock(lock_);
    const auto recorded = suspended_.find(process.internalId.Value());
    if (recorded == suspended_.end()) {
        LOG_ERROR << "Can't resume process " << WithHash(process) << " since we didn't suspend it";
        return false;
    }
    if (!ResumeRecorded(recorded->second)) {
        return false;
    }
    suspended_.erase(recorded);
    return true;
}

void ProcessSuspender::ResumeAll()
{
    std::vector<SuspensionRecord> toEnd;
    {
        std::lock_guard lock(lock_);
        for (auto it = suspended_.begin(); it != suspended_.end();) {
            if (it->second.endInjected && it->second.injectedStops > 0) {
                toEnd.push_back(it->second);
                it = suspended_.erase(it);
            } else if (ResumeRecorded(it->second)) {
                it = suspended_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Ended outside the lock: each end is waited for.
    for (const SuspensionRecord& record : toEnd) {
        const ProcessInfo& process = record.process;
        const Opened opened = OpenExisting(process);
        if (opened.missing) {
            Forget(process);
            continue;
        }
        LOG_WARNING << "Ending process " << WithHash(process) << " as the service lets go of what it holds: "
                    << "its injected threads, which a decision asked to end, cannot be ended alone and would run "
                       "again";
        if (TerminateWhole(process, opened)) {
            Forget(process);
            continue;
        }
        LOG_WARNING << "Injected threads of process " << WithHash(process)
                    << " stay held: the process is ended when the service ends";
        std::lock_guard lock(lock_);
        suspended_.try_emplace(process.internalId.Value(), record);
    }
}

bool ProcessSuspender::TerminateWhole(const ProcessInfo& process, const Opened& opened)
{
    if (Refuses(process, opened.process.get(), "terminate process ")) {
        return false;
    }
    if (!opened.process || !opened.process->Terminate()) {
        LOG_WARNING << "Failed to terminate process " << WithHash(process) << ", Error: "
                    << ErrorText(opened.process ? Platform::GetLastError() : opened.error);
        return false;
    }
    const auto timeout = std::chrono::milliseconds(static_cast<std::uint32_t>(terminationTimeout_));
    if (!opened.process->WaitForExit(timeout)) {
        LOG_WARNING << "Failed to terminate process " << WithHash(process) << " within " << terminationTimeout_
                    << " milliseconds: " << Platform::Error::WaitTimeout;
        return false;
    }
    LOG_WARNING << "Process " << WithHash(process) << " terminated successfully";
    return true;
}

bool ProcessSuspender::Terminate(const ProcessInfo& process)
{
    const Opened opened = OpenExisting(process);
    if (opened.missing) {
        LOG_WARNING << "Not terminating process " << process << " because it does not exist.";
        Forget(process);
        return true;
    }
    const std::uint64_t id = process.internalId.Value();
    {
        std::lock_guard lock(lock_);
        const auto recorded = suspended_.find(id);
        if (recorded != suspended_.end() && recorded->second.injectedStops > 0 && !recorded->second.wholeProcess) {
            // Only the injected threads were ours to stop: the process itself runs on. A failed
            // call keeps the hold, and the process is ended when the service lets go of it.
            return TerminateInjectedLocked(process);
        }
    }
    if (!TerminateWhole(process, opened)) {
        return false;
    }
    std::lock_guard lock(lock_);
    suspended_.erase(id);
    Forget(process);
    return true;
}

bool ProcessSuspender::QuarantineProcessImage(const ProcessInfo& process)
{
    if (process.imagePath.empty()) {
        LOG_ERROR << "Can't quarantine " << WithHash(process);
        return false;
    }
    if (Refuses(process, "quarantine the image of process ")) {
        return false;
    }
    // Only the file the process was started from is moved: once that was deleted or replaced, what
    // lies at its path is another file (perhaps another's program), never the sample.
    if (ProcessImage::Open(process).deleted) {
        LOG_ERROR << "Failed to quarantine " << WithHash(process)
                  << ": its image file was deleted or replaced, and what lies at its path is not its image";
        return false;
    }
    const std::wstring folder = Paths::JoinPath(
        Paths::JoinPath(std::wstring(Paths::RootName(process.imagePath)) + L"\\", StorageFolderName),
        QuarantineFolderName);
    if (const std::error_code error = PrepareQuarantineFolder(folder)) {
        LOG_ERROR << "Failed to create " << QuotedForLog(folder) << " (" << error.category().name() << ":"
                  << error.value() << "); quarantining suspicious process will fail";
    }

    const auto image = Platform::Fs::ToNativePath(process.imagePath);
    std::uint32_t status = Platform::Error::PathNotFound;
    std::wstring destination;
    for (int attempt = 0; image && attempt < 100; ++attempt) {
        destination = Paths::JoinPath(folder, QuarantineName(Paths::FileName(process.imagePath), attempt));
        const auto target = Platform::Fs::ToNativePath(destination);
        if (!target) {
            status = Platform::Error::PathNotFound;
            break;
        }
        std::error_code ignored;
        if (std::filesystem::exists(std::filesystem::symlink_status(*target, ignored))) {
            continue;
        }
        status = Platform::Fs::MoveFile(*image, *target);
        if (status == Platform::Error::AlreadyExists) {
            continue;
        }
        if (status == 0) {
            // The sample is kept, not run: no one may execute it from the quarantine.
            std::error_code error;
            std::filesystem::permissions(*target,
                                         std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::remove, error);
            if (error) {
                LOG_WARNING << "Failed to remove the execute permissions of " << QuotedForLog(destination) << " ("
                            << error.message() << ")";
            }
        }
        break;
    }
    if (status != 0) {
        LOG_ERROR << "Failed to quarantine " << WithHash(process) << " (" << ErrorText(status) << ")";
        return false;
    }
    LOG_WARNING << "Successfully quarantined " << WithHash(process) << " -> " << QuotedForLog(destination);
    return true;
}

void ProcessSuspender::OnProcessStateChanged(const ProcessInfo& process, ProcessState state)
{
    if (state != ProcessState::Stopped) {
        return;
    }
    std::lock_guard lock(lock_);
    suspended_.erase(process.internalId.Value());
    if (record_) {
        // Its decision may still be to come: the record keeps what it owes.
        record_->EndedWhileHeld(process.internalId);
    }
}

void ProcessSuspender::Adopt(const ProcessInfo& process)
{
    if (Refuses(process, "take over process ")) {
        return;
    }
    std::lock_guard lock(lock_);
    suspended_.try_emplace(process.internalId.Value(), SuspensionRecord{process}).first->second.wholeProcess = true;
    if (record_) {
        record_->Add(process, SuspensionCause::Unknown, {});
        // Held: an earlier run's stop that this one takes on.
        record_->Stopped(process.internalId);
    }
}

void ProcessSuspender::Forget(const ProcessInfo& process)
{
    if (record_) {
        record_->Remove(process.internalId);
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
