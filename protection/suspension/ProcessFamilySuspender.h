#pragma once

// The process suspender for a process and its suspicious parent: suspending, resuming,
// terminating or quarantining a process does the same to its parent unless the trust status
// checker gives the parent a trusted status (white listed, or white listed ignoring injections:
// the maker's and trusted signers' processes). ProcessOnly is the inner suspender, for callers
// that act on one program's processes and not on whoever started them (black-listing). Everything else goes to the inner
// suspender unchanged. One generation only: the parent's own parent is never looked at.
//
//   Windows::ProcessFamilySuspender family(std::move(suspender), processes, trust, fileInfo);
//   family.Suspend(process, false);   // its injected threads, and its suspicious parent whole
//
// Adopt takes over the process alone. A parent the process information collection does not
// know is left alone, and so is a protected parent (init, the service's own process, a process the
// service descends from, a kernel thread: WhyProtected), with a line when it would be acted on. A failed suspension or termination of the process leaves the parent
// alone; a resumption resumes the parent first. A process counts as held while its suspicious
// parent is, so that a process that ended while held still has its parent resumed (and that
// resume succeeds). Images of script interpreters are never
// quarantined. No state and no lock of its own: any thread, with the inner suspender's rules.

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <boost/optional/optional.hpp>

#include <memory>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class ProcessFamilySuspender final : public ProcessSuspenderInterface {
public:
    // The collection and the checker must outlive the family suspender.
    ProcessFamilySuspender(std::unique_ptr<ProcessSuspenderInterface> suspender,
                           ProcessInfoCollectionInterface& processes, TrustStatusCheckerInterface& trustStatusChecker,
                           std::shared_ptr<FileInfoProviderInterface> fileInfo);

    void ResumeAll() override;
    bool ResumeInjectedThreads(const ProcessInfo& process) override;
    bool SuspendInjectedThreads(const ProcessInfo& process) override;
    bool TerminateInjectedThreads(const ProcessInfo& process) override;
    bool Suspend(const ProcessInfo& process, bool wholeProcess) override;
    bool Resume(const ProcessInfo& process) override;
    bool Terminate(const ProcessInfo& process) override;
    bool IsHeld(const ProcessInfo& process) override;
    bool HoldAgain(const ProcessInfo& process) override;
    bool HoldsInjectedCodeToEnd(const ProcessInfo& process) override;
    bool QuarantineProcessImage(const ProcessInfo& process) override;
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override;
    void Adopt(const ProcessInfo& process) override;
    std::optional<std::string> WhyProtected(const ProcessInfo& process) override;

    // The suspender of the process alone; lives as long as the family suspender.
    ProcessSuspenderInterface& ProcessOnly() { return *suspender_; }

private:
    // The parent's record, unless it is unknown, trusted or protected (WhyProtected). Acting (a
    // suspension, termination or quarantine), a protected parent is named in a line as left alone.
    boost::optional<ProcessInfo> FindSuspiciousParent(const ProcessInfo& process, bool acting = false);
    bool IsInterpreter(const ProcessInfo& process);

    std::unique_ptr<ProcessSuspenderInterface> suspender_;
    ProcessInfoCollectionInterface& processes_;
    TrustStatusCheckerInterface& trustStatusChecker_;
    std::shared_ptr<FileInfoProviderInterface> fileInfo_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
