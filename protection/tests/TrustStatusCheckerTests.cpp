// The trust status checker over the real process information collection, with the verifier, the
// file information, the lists and the self-defense white hashes answering as each case says.

#include "protection/trust/TrustStatusChecker.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/testing/FakeHashListHandler.h"
#include "updates/testing/RecordingFilteringListManager.h"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <functional>
#include <sstream>

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

using Common::HashFromHexString;
using Tervalis::Testing::FakeHashListHandler;
using Tervalis::Testing::RecordingFileInfoProvider;
using Tervalis::Testing::RecordingFilteringListManager;
using Verdict = FilteringListVerdict;

// The same text goes into the configuration as a string and, through HashFromHexString, into the
// file information as a hash, so both sides of the signer comparison come from one constant.
const std::string makerThumbprint = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const std::wstring consoleHost = L"C:\\Windows\\System32\\conhost.exe";
const std::wstring otherCaseConsoleHost = L"c:\\windows\\system32\\CONHOST.EXE";
const std::wstring app = L"C:\\Tools\\app.exe";
const std::wstring parentImage = L"C:\\Tools\\parent.exe";
const std::wstring strangerImage = L"C:\\Tools\\stranger.exe";

// The digit is repeated to the 40 hex digits of a 20-byte hash, so '1' gives twenty bytes of 0x11.
// Different digits for child, parent and stranger keep their hashes apart, and white-listing one
// never covers another.
ProcessInfo Process(std::uint64_t internal, std::uint32_t pid, std::uint64_t parentInternal, std::uint32_t parentPid,
                    std::wstring image, char hashDigit)
{
    ProcessInfo process;
    process.internalId = InternalProcessId(internal);
    process.systemWideId = SystemWideProcessId(pid);
    process.parentInternalId = InternalProcessId(parentInternal);
    process.parentSystemWideId = SystemWideProcessId(parentPid);
    process.imagePath = std::move(image);
    process.imageHash = HashFromHexString(std::string(40, hashDigit));
    process.running = true;
    return process;
}

// The process asked about (id 10, pid 1000) and its parent (id 20, pid 2000); a stranger (id 30)
// that holds the parent's Windows id after the parent has gone.
const ProcessInfo child = Process(10, 1000, 20, 2000, app, '1');
// Both ids match what the child records of its parent, internal 20 and Windows id 2000. A case
// must add this process to the collection itself; otherwise the child's parent is unknown.
const ProcessInfo parent = Process(20, 2000, 1, 1, parentImage, '2');
const ProcessInfo stranger = Process(30, 2000, 1, 1, strangerImage, '3');

// One machine root with the checker and what it asks, each case its own.
struct CheckerWorld {
    // The body runs after all members are built, the checker included, so the thumbprint and the
    // critical name reach the checker only through the process collection it already holds.
    CheckerWorld()
    {
        auto selfDefense = std::make_shared<Cfg::SelfDefense>();
        selfDefense->Thumbprints.Morvane = {makerThumbprint};
        selfDefense->Issuees.Critical.Name = {"Microsoft Windows"};
        processes.Update(nullptr, selfDefense);
    }

    // The image's signer facts: the maker's thumbprint, or Microsoft's name, verified or not.
    void SignedByMaker(const std::wstring& image, bool verified)
    {
        files->byPath[image].Thumbprint = HashFromHexString(makerThumbprint);
        // The flag is set apart from the thumbprint because a matching thumbprint alone must not
        // count; one case passes false to show that.
        files->byPath[image].SignerVerified = verified;
    }
    // The name matches the critical issuee configured in the constructor. This does not make the
    // verifier trust the image: a case that needs both must also put the path into
    // verifier->trusted.
    void SignedByMicrosoft(const std::wstring& image)
    {
        files->byPath[image].Issuee = L"Microsoft Windows";
        files->byPath[image].SignerVerified = true;
    }

    // Members are built in the order of declaration and destroyed in reverse. The root therefore
    // comes first and outlives the rest, and the clock precedes the collection that takes it.
    Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
    Windows::ProcessInfoCollection processes{clock};
    RecordingFilteringListManager lists;
    // The verifier, the white hashes and the file information are shared with the checker, so a
    // case can change their answers after the checker is built.
    std::shared_ptr<Testing::RecordingSignatureVerifier> verifier = std::make_shared<Testing::RecordingSignatureVerifier>();
    std::shared_ptr<FakeHashListHandler> whiteHashes = std::make_shared<FakeHashListHandler>();
    std::shared_ptr<RecordingFileInfoProvider> files = std::make_shared<RecordingFileInfoProvider>();
    // Must stay the last member, since its initializer uses the lists, processes, verifier, white
    // hashes and files declared above it.
    Windows::TrustStatusChecker checker{lists, processes, verifier, whiteHashes, files};
};

// The table follows the order of the decision: the maker's signer first, then the console host,
// then the verdict of the lists, and for a white-listed image the trusted path and the parent. The
// exact list calls of each case show where the decision stopped.
TEST(TrustStatusChecker, DecidesTheStatusFromSignerConsoleHostListsAndParent)
{
    struct Case {
        std::string name;
        std::function<void(CheckerWorld&)> arrange;
        ProcessInfo process;
        bool checkTrustedPath, checkParent;
        TrustStatus status;
        boost::optional<MonitoredReason> reason;
        // The expected questions to the lists, in order. An empty vector also means that the
        // caller's reason must stay untouched.
        std::vector<std::string> listCalls;
    };
    // Expected in the log just for the case that names a reason; it gives both ids and the path of
    // the child, then of the parent.
    const std::string parentLine = "[10 (internal), 1000 (system-wide), \"C:\\Tools\\app.exe\"] will be untrusted due to "
                                   "suspicious parent process: [20 (internal), 2000 (system-wide), \"C:\\Tools\\parent.exe\"]";
    const std::vector<Case> cases{
        {"a maker thumbprint on a black list",
         [](auto& t) {
             t.SignedByMaker(app, true);
             // The black-list verdict is a trap: if the lists were asked before the signer, the
             // status would be BlackListed and a call would be recorded.
             t.lists.imageVerdicts[app] = Verdict::BlackListed;
         },
         child, true, true, TrustStatus::WhiteListedIgnoreInjections, boost::none, {}},
        {"a maker thumbprint that did not verify counts for nothing",
         [](auto& t) {
             // With the signer unverified, the same verdict now decides. The trusted path is not
             // asked although its check is on, because the image is not white-listed.
             t.SignedByMaker(app, false);
             t.lists.imageVerdicts[app] = Verdict::BlackListed;
         },
         child, true, true, TrustStatus::BlackListed, boost::none, {"GetImageVerdict C:\\Tools\\app.exe"}},
        {"the console host in any letter case, verified and critically signed, asks no list",
         [](auto& t) {
             // All three answers are keyed by the differently cased path, as that is the path the
             // process carries. Only the comparison with the system's console host has to ignore
             // case.
             t.SignedByMicrosoft(otherCaseConsoleHost);
             t.verifier->trusted.insert(otherCaseConsoleHost);
             t.lists.imageVerdicts[otherCaseConsoleHost] = Verdict::BlackListed;
         },
         Process(10, 1000, 20, 2000, otherCaseConsoleHost, '1'), true, true, TrustStatus::WhiteListed,
         boost::none, {}},
        {"the console host whose signature is not trusted goes to the lists",
         [](auto& t) { t.SignedByMicrosoft(consoleHost); },
         Process(10, 1000, 20, 2000, consoleHost, '1'), true, true, TrustStatus::NotTrusted, boost::none,
         {"GetImageVerdict C:\\Windows\\System32\\conhost.exe"}},
        {"a white-listed process with a known parent that is not white",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
             // The lists give the plain reason, and the checker must turn it into the parent form:
             // CertificateNotValid becomes ParentCertificateNotValid, so the caller can tell whose
             // certificate failed.
             t.lists.reason = MonitoredReason::CertificateNotValid;
         },
         child, true, true, TrustStatus::NotTrusted, MonitoredReason::ParentCertificateNotValid,
         {"GetImageVerdict C:\\Tools\\app.exe", "IsTrustedPath C:\\Tools\\app.exe", "GetImageVerdict C:\\Tools\\parent.exe"}},
        {"the same with the parent check off",
         [](auto& t) {
             // The parent is known and not white, as before, yet its verdict is never requested,
             // so turning the check off skips the question and not just its result.
             t.processes.AddProcess(parent);
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
         },
         child, true, false, TrustStatus::WhiteListed, boost::none,
         {"GetImageVerdict C:\\Tools\\app.exe", "IsTrustedPath C:\\Tools\\app.exe"}},
        {"a white-listed process with a white parent",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
             t.lists.imageVerdicts[parentImage] = Verdict::WhiteListed;
         },
         child, false, true, TrustStatus::WhiteListed, boost::none,
         {"GetImageVerdict C:\\Tools\\app.exe", "GetImageVerdict C:\\Tools\\parent.exe"}},
        {"on a white path with the trusted path checked",
         [](auto& t) {
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
             // The white path raises WhiteListed to WhiteListedIgnoreInjections. No parent is
             // added here, so the case does not show whether the path would outweigh a bad parent.
             t.lists.trustedPaths.insert(app);
         },
         child, true, true, TrustStatus::WhiteListedIgnoreInjections, boost::none,
         {"GetImageVerdict C:\\Tools\\app.exe", "IsTrustedPath C:\\Tools\\app.exe"}},
        {"on a white path without the trusted path checked",
         [](auto& t) {
             // The parent check is on but the collection knows no parent, and the status stays
             // WhiteListed: an unknown parent does not lower it.
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
             t.lists.trustedPaths.insert(app);
         },
         child, false, true, TrustStatus::WhiteListed, boost::none, {"GetImageVerdict C:\\Tools\\app.exe"}},
        {"not listed, whatever its signature",
         [](auto& t) { t.verifier->trusted.insert(app); },
         child, true, true, TrustStatus::NotTrusted, boost::none, {"GetImageVerdict C:\\Tools\\app.exe"}},
        {"a reused Windows id of an unrelated process is not the parent",
         [](auto& t) {
             // A look-up by Windows id 2000 alone would find this process, but its internal id is
             // 30 and the child expects 20. The missing second GetImageVerdict shows that it was
             // not taken for the parent.
             t.processes.AddProcess(stranger);
             t.lists.imageVerdicts[app] = Verdict::WhiteListed;
         },
         child, false, true, TrustStatus::WhiteListed, boost::none, {"GetImageVerdict C:\\Tools\\app.exe"}},
    };
    for (const Case& c : cases) {
        // A new world for each case keeps verdicts, known processes and recorded calls from
        // leaking into the next.
        CheckerWorld t;
        c.arrange(t);
        // Capture starts after the arranging, so the log check below sees what the status question
        // itself writes.
        Morvane::Testing::ScopedLogCapture log;
        // Starts from a value that no case expects from the lists, so a reason reset to none, a
        // reason newly set and one left alone can all be told apart.
        boost::optional<MonitoredReason> reason = MonitoredReason::CertificateInBlackList;
        const bool listsAsked = !c.listCalls.empty();
        EXPECT_EQ(t.checker.GetTrustStatus(c.process, &reason, c.checkTrustedPath, c.checkParent), c.status) << c.name;
        EXPECT_EQ(reason, listsAsked ? c.reason : MonitoredReason::CertificateInBlackList)
            << c.name << ": the reason is reset only when the lists are asked";
        EXPECT_EQ(t.lists.Calls(), c.listCalls) << c.name;
        // Checks both ways: the line must appear when a parent reason is expected and must be
        // absent in the other cases.
        EXPECT_EQ(log.Contains(parentLine), c.reason.has_value()) << c.name;
    }
}

TEST(TrustStatusChecker, AnswersTheTrustedProcessAndInstallerQuestions)
{
    struct Case {
        std::string name;
        std::function<void(CheckerWorld&)> arrange;
        // The question is part of the case, so IsTrustedProcess and IsTrustedOrInstaller, with
        // their different arguments, share one table and one loop.
        std::function<bool(CheckerWorld&)> ask;
        bool answer;
    };
    const ProcessInfo msiexec = Process(10, 1000, 20, 2000, L"C:\\Windows\\System32\\msiexec.exe", '1');
    // Differs from the path above in letter case alone. Unlike the console host, the installer is
    // recognised only in its exact spelling, so this one is refused despite the same signature.
    const ProcessInfo upperMsiexec = Process(10, 1000, 20, 2000, L"C:\\Windows\\System32\\MSIEXEC.EXE", '1');
    const auto trusted = [](TrustCheckFlags flags, bool lookUpParent) {
        // Captures by value because the returned function is called later from the loop, when the
        // parameters of the outer lambda are gone.
        return [=](CheckerWorld& t) { return t.checker.IsTrustedProcess(child, flags, lookUpParent); };
    };
    // Joins two of the checks; the white hash check is not included and has its own cases below.
    const auto all = TrustCheckFlags::NotExplicitlyMonitored | TrustCheckFlags::TrustedSignatures;
    const std::vector<Case> cases{
        {"flags 0 with a trusted signature", [](auto& t) { t.verifier->trusted.insert(app); },
         trusted(TrustCheckFlags::None, true), false},
        {"flags 0 with the maker's thumbprint", [](auto& t) { t.SignedByMaker(app, true); },
         trusted(TrustCheckFlags::None, true), true},
        {"signatures of process and parent trusted",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.verifier->trusted = {app, parentImage};
         },
         trusted(all, true), true},
        {"the parent's signature not trusted",
         [](auto& t) {
             t.processes.AddProcess(parent);
             // Only the child's image is trusted. With the look-up on, the known parent must pass
             // too, so the answer is false; the next case differs only in the look-up and gets
             // true.
             t.verifier->trusted = {app};
         },
         trusted(TrustCheckFlags::TrustedSignatures, true), false},
        {"the parent's signature not asked without the look-up",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.verifier->trusted = {app};
         },
         trusted(TrustCheckFlags::TrustedSignatures, false), true},
        {"a reused Windows id is not the parent",
         [](auto& t) {
             t.processes.AddProcess(stranger);
             t.verifier->trusted = {app};
         },
         trusted(TrustCheckFlags::TrustedSignatures, true), true},
        {"explicitly monitored image",
         [](auto& t) {
             // The signature is trusted here, so the untrusted entry alone turns the answer to
             // false. The mask matches app.exe in any directory, and C:\Tools\app.exe is one such
             // path.
             auto document = std::make_shared<Cfg::SelfDefense>();
             Cfg::UntrustedProcess entry;
             entry.Name = "*\\app.exe";
             document->Processes.Untrusted.Signed.push_back(entry);
             t.processes.Update(nullptr, document);
             t.verifier->trusted = {app};
         },
         trusted(all, true), false},
        {"white hashes of process and parent",
         [](auto& t) {
             t.processes.AddProcess(parent);
             // No signature is trusted in this case, so the answer rests on the hashes, and the
             // parent needs its own entry beside the child's.
             t.whiteHashes->Add(child.imageHash);
             t.whiteHashes->Add(parent.imageHash);
         },
         trusted(TrustCheckFlags::SelfDefenseWhiteHash, true), true},
        {"a white hash with a parent signed by the maker",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.whiteHashes->Add(child.imageHash);
             // The parent's hash is not listed; the maker's verified thumbprint takes its place.
             // The next case leaves out both and is refused.
             t.SignedByMaker(parentImage, true);
         },
         trusted(TrustCheckFlags::SelfDefenseWhiteHash, true), true},
        {"a white hash with a parent neither listed nor the maker's",
         [](auto& t) {
             t.processes.AddProcess(parent);
             t.whiteHashes->Add(child.imageHash);
         },
         trusted(TrustCheckFlags::SelfDefenseWhiteHash, true), false},
        {"the installer, Microsoft signed and verified",
         [&](auto& t) {
             t.SignedByMicrosoft(msiexec.imagePath);
             // The installer needs the critical signer name and a trusted signature together.
             // Capturing the processes by reference is sound because they live in the test body
             // beyond the loop.
             t.verifier->trusted = {msiexec.imagePath};
         },
         [&](auto& t) { return t.checker.IsTrustedOrInstaller(msiexec); }, true},
        {"MSIEXEC.EXE is not the installer",
         [&](auto& t) {
             t.SignedByMicrosoft(upperMsiexec.imagePath);
             t.verifier->trusted = {upperMsiexec.imagePath};
         },
         [&](auto& t) { return t.checker.IsTrustedOrInstaller(upperMsiexec); }, false},
        {"the installer with a parent whose signature is not trusted",
         [&](auto& t) {
             // Same as the accepted installer but with a known parent whose image the verifier
             // does not trust, so the installer question looks at the parent as well.
             t.processes.AddProcess(parent);
             t.SignedByMicrosoft(msiexec.imagePath);
             t.verifier->trusted = {msiexec.imagePath};
         },
         [&](auto& t) { return t.checker.IsTrustedOrInstaller(msiexec); }, false},
        {"the maker's thumbprint is trusted as installer", [](auto& t) { t.SignedByMaker(app, true); },
         [](auto& t) { return t.checker.IsTrustedOrInstaller(child); }, true},
    };
    for (const Case& c : cases) {
        CheckerWorld t;
        c.arrange(t);
        EXPECT_EQ(c.ask(t), c.answer) << c.name;
    }
}

TEST(TrustStatusChecker, ThrowsWhenTheSystemDirectoryCannotBeFound)
{
    // Must be built before the environment is changed, because its own checker member also needs
    // the system directory.
    CheckerWorld t;
    ::setenv("SystemRoot", "", 1);
    try {
        // Takes the working collaborators of the world, so the system directory is the one thing
        // that differs from a checker that builds.
        Windows::TrustStatusChecker broken(t.lists, t.processes, t.verifier, t.whiteHashes, t.files);
        // Reached only if the constructor returns; without it a checker that builds quietly would
        // pass the test.
        ADD_FAILURE() << "built without a system directory";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to get system directory");
    }
    ::unsetenv("SystemRoot");
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
