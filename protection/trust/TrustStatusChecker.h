#pragma once

// The trust status checker of the service (TrustStatusCheckerInterface.h): the status the driver
// is told for a process, from the maker's signer, the console host, the filtering lists and the
// parent process, and the trusted-accessor and installer tests of the protectors.
//
//   TrustStatusChecker checker(lists, processes, verifier, selfDefenseWhiteHashes, files);
//   checker.GetTrustStatus(process, &reason, true, true);   // WhiteListed, BlackListed, ...
//
// Decisions of GetTrustStatus, the first that applies:
//   the signer is the maker's by thumbprint or name (verified facts only)   WhiteListedIgnoreInjections
//   the image is the system's console host, verified and the maker's or
//   a critical signer's                                                     WhiteListed
//   the lists say black                                                     BlackListed
//   the lists say nothing                                                   NotTrusted
//   white, and on a white path list when the trusted path is checked       WhiteListedIgnoreInjections
//   white, the parent checked, known and not white                          NotTrusted, the reason in its parent form
//   white otherwise                                                         WhiteListed
//
// The parent is always the record of the process's parent internal id: a Windows process id can
// name another process once the parent has gone. The checker keeps no state; any thread may
// call, and the answers rest on the locks of the collaborators. The console host path (the
// system directory with "conhost.exe") is read at construction, which throws
// "Failed to get system directory" when it cannot be found.

#include "contracts/protection/trust/TrustStatusCheckerInterface.h"

#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/updates/HashListHandlerInterface.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class TrustStatusChecker final : public TrustStatusCheckerInterface {
public:
    // The list manager and the collection outlive the checker.
    TrustStatusChecker(FilteringListManagerInterface& lists, ProcessInfoCollectionInterface& processes,
                       std::shared_ptr<SignatureVerifierInterface> verifier,
                       std::shared_ptr<HashListHandlerInterface> selfDefenseWhiteHashes,
                       std::shared_ptr<FileInfoProviderInterface> files);

    TrustStatus GetTrustStatus(const ProcessInfo& process, bool checkTrustedPath, bool checkParent) override;
    TrustStatus GetTrustStatus(const ProcessInfo& process, boost::optional<MonitoredReason>* reason,
                               bool checkTrustedPath, bool checkParent) override;
    bool IsTrustedProcess(const ProcessInfo& process, TrustCheckFlags flags, bool lookUpParent) override;
    bool IsTrustedOrInstaller(const ProcessInfo& process) override;

private:
    bool IsTrustedConsoleHost(const ProcessInfo& process, const FileInfo& info);
    bool HasTrustedThumbprint(const ProcessInfo& process);
    boost::optional<ProcessInfo> FindParent(const ProcessInfo& process);
    bool IsOnWhiteHashList(const ProcessInfo& process, const boost::optional<ProcessInfo>& parent);

    const std::wstring consoleHostPath_;
    FilteringListManagerInterface& lists_;
    ProcessInfoCollectionInterface& processes_;
    std::shared_ptr<SignatureVerifierInterface> verifier_;
    std::shared_ptr<HashListHandlerInterface> selfDefenseWhiteHashes_;
    std::shared_ptr<FileInfoProviderInterface> files_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
