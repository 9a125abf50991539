/*
 * Extends suspending, resuming, ending and quarantining from a process to its direct parent, when
 * that parent is neither trusted nor protected. The pair is not remembered: each such call looks
 * the parent up again through FindSuspiciousParent. Suspend, Terminate and QuarantineProcessImage
 * return the outcome for the process itself and drop the parent's. The injected-thread calls,
 * ResumeAll and Adopt go straight to the wrapped suspender.
 */
#include "protection/suspension/ProcessFamilySuspender.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

void LogFamily(const ProcessInfo& parent, const ProcessInfo& process)
{
    LOG_INFO << "Found suspicious parent process " << parent << " of process " << process;
}

}  // namespace

ProcessFamilySuspender::ProcessFamilySuspender(std::unique_ptr<ProcessSuspenderInterface> suspender,
                                               ProcessInfoCollectionInterface& processes,
                                               TrustStatusCheckerInterface& trustStatusChecker,
                                               std::shared_ptr<FileInfoProviderInterface> fileInfo)
    : suspender_(std::move(suspender)),
      processes_(processes),
      trustStatusChecker_(trustStatusChecker),
      fileInfo_(std::move(fileInfo))
{
}

// Suspend, Terminate and QuarantineProcessImage pass true for acting, so sparing a protected
// parent is logged when something would have been done to it. Only one generation is examined; a
// grandparent is never looked up.
boost::optional<ProcessInfo> ProcessFamilySuspender::FindSuspiciousParent(const ProcessInfo& process, bool acting)
{
    const auto parent = processes_.FindProcessInfo(process.parentInternalId, nullptr);
    // Trust is asked before protection, so a trusted parent that is also protected leaves no
    // message about being left alone.
    if (!parent || IsTrustedStatus(trustStatusChecker_.GetTrustStatus(*parent, false, false))) {
        return boost::none;
    }
    if (const auto why = suspender_->WhyProtected(*parent)) {
        if (acting) {
            LOG_INFO << "Parent process " << *parent << " of process " << process << " is left alone: " << *why
                     << ", and the service never stops or ends such a process";
        }
        return boost::none;
    }
    return parent;
}

bool ProcessFamilySuspender::IsInterpreter(const ProcessInfo& process)
{
    return processes_.IsInterpreterImage(fileInfo_->ReadVersionInfo(process.imagePath, nullptr));
}

// Parents were suspended through this same suspender, so no family lookup is needed.
void ProcessFamilySuspender::ResumeAll()
{
    suspender_->ResumeAll();
}

bool ProcessFamilySuspender::ResumeInjectedThreads(const ProcessInfo& process)
{
    return suspender_->ResumeInjectedThreads(process);
}

bool ProcessFamilySuspender::SuspendInjectedThreads(const ProcessInfo& process)
{
    return suspender_->SuspendInjectedThreads(process);
}

bool ProcessFamilySuspender::TerminateInjectedThreads(const ProcessInfo& process)
{
    return suspender_->TerminateInjectedThreads(process);
}

bool ProcessFamilySuspender::Suspend(const ProcessInfo& process, bool wholeProcess)
{
    // The process goes first, and if it cannot be suspended the parent is not touched.
    if (!suspender_->Suspend(process, wholeProcess)) {
        return false;
    }
    if (const auto parent = FindSuspiciousParent(process, true)) {
        LogFamily(*parent, process);
        // The parent is suspended whole even when wholeProcess is false for the process itself.
        suspender_->Suspend(*parent, true);
    }
    return true;
}

bool ProcessFamilySuspender::Resume(const ProcessInfo& process)
{
    bool parentResumed = false;
    // The parent goes first here, and its failure does not keep the process from being resumed. If
    // the parent resumes while the process is still held, the process's own result is returned.
    if (const auto parent = FindSuspiciousParent(process)) {
        LogFamily(*parent, process);
        parentResumed = suspender_->Resume(*parent);
    }
    // Asks the wrapped suspender, not this class's IsHeld, which would also count a hold on the
    // parent.
    if (parentResumed && !suspender_->IsHeld(process)) {
        return true;  // the process ended while held: its parent was all there was to resume
    }
    return suspender_->Resume(process);
}

bool ProcessFamilySuspender::Terminate(const ProcessInfo& process)
{
    if (!suspender_->Terminate(process)) {
        return false;
    }
    // The lookup uses the parent id in the record passed in, so it does not depend on the process
    // still running.
    if (const auto parent = FindSuspiciousParent(process, true)) {
        LogFamily(*parent, process);
        suspender_->Terminate(*parent);
    }
    return true;
}

// A hold on the parent alone also counts, which lets a caller find something to resume after the
// process itself has ended. The process's own hold is tested first and saves the parent lookup and
// its trust check.
bool ProcessFamilySuspender::IsHeld(const ProcessInfo& process)
{
    if (suspender_->IsHeld(process)) {
        return true;
    }
    const auto parent = FindSuspiciousParent(process);
    return parent && suspender_->IsHeld(*parent);
}

bool ProcessFamilySuspender::HoldAgain(const ProcessInfo& process)
{
    return suspender_->HoldAgain(process);
}

bool ProcessFamilySuspender::HoldsInjectedCodeToEnd(const ProcessInfo& process)
{
    return suspender_->HoldsInjectedCodeToEnd(process);
}

bool ProcessFamilySuspender::QuarantineProcessImage(const ProcessInfo& process)
{
    // An interpreter's image is shared by every script it runs, so it is not quarantined. Unlike
    // in Suspend and Terminate, a false result does not stop the work on the parent: for an
    // interpreter started by a suspicious program, the program's image is still sent to
    // quarantine, yet the method returns false.
    const bool quarantined = !IsInterpreter(process) && suspender_->QuarantineProcessImage(process);
    if (const auto parent = FindSuspiciousParent(process, true)) {
        if (!IsInterpreter(*parent)) {
            LogFamily(*parent, process);
            suspender_->QuarantineProcessImage(*parent);
        }
    }
    return quarantined;
}

void ProcessFamilySuspender::OnProcessStateChanged(const ProcessInfo& process, ProcessState state)
{
    suspender_->OnProcessStateChanged(process, state);
}

// Answers for this process alone; a protected parent is filtered out in FindSuspiciousParent and
// does not shield its child.
std::optional<std::string> ProcessFamilySuspender::WhyProtected(const ProcessInfo& process)
{
    return suspender_->WhyProtected(process);
}

void ProcessFamilySuspender::Adopt(const ProcessInfo& process)
{
    // A parent held for the process has an entry of its own in the record.
    suspender_->Adopt(process);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
