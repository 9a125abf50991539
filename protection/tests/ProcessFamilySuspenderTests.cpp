// The process-family suspender over the recording suspender, process collection, trust status
// checker and file information provider.

#include "protection/suspension/ProcessFamilySuspender.h"

#include "common/testing/LogCapture.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
namespace Fakes = Morvane::Dravik::Tervalis::Protection::Testing;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Checks how a suspender that acts on a whole process family passes its calls to an inner
// suspender. Process 7 is the child and process 3 its parent; fake collections and trust answers
// decide whether the parent is treated as suspicious. The inner suspender records the calls in
// order and can be told to refuse some of them, so the tests compare that list, the returned
// result and the log line about the parent. A small rig serves the later tests, which cover held
// processes, protected parents and the variant that leaves parents alone.
ProcessInfo Process(std::uint64_t internalId, std::uint64_t parentInternalId, const std::wstring& image)
{
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(internalId);
    // Ten times the internal id, so process 7 has the system-wide id 70. The two differ, and the
    // recorded calls, which say 7, show that the internal one is used.
    process.systemWideId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::SystemWideTag>(
        static_cast<std::uint32_t>(internalId * 10));
    process.parentInternalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(parentInternalId);
    process.imagePath = image;
    process.running = true;
    return process;
}

// Builds the expected line with the same stream output of ProcessInfo that a log line would use,
// so the tests do not depend on how a process is printed.
std::string FamilyLine(const ProcessInfo& parent, const ProcessInfo& process)
{
    std::ostringstream line;
    line << "Found suspicious parent process " << parent << " of process " << process;
    return line.str();
}

using Call = std::function<bool(ProcessSuspenderInterface&, const ProcessInfo&)>;
// The flag chooses between the whole process and its injected threads; the recording suspender
// writes them down as "whole" and "injected".
const Call SuspendWhole = [](ProcessSuspenderInterface& s, const ProcessInfo& p) { return s.Suspend(p, true); };
const Call SuspendInjected = [](ProcessSuspenderInterface& s, const ProcessInfo& p) { return s.Suspend(p, false); };
const Call Resume = [](ProcessSuspenderInterface& s, const ProcessInfo& p) { return s.Resume(p); };
const Call Terminate = [](ProcessSuspenderInterface& s, const ProcessInfo& p) { return s.Terminate(p); };
const Call Quarantine = [](ProcessSuspenderInterface& s, const ProcessInfo& p) { return s.QuarantineProcessImage(p); };

// A table of cases, each with its own suspender, fakes and log capture. A parent with a
// white-listed status is left alone, also when that status ignores injections; one that is not
// trusted or is black-listed is acted on together with the process.
TEST(ProcessFamilySuspender, ActsOnTheParentUnlessItsTrustStatusIsATrustedOne)
{
    // Process 7 (C:\evil.exe) with parent 3 (C:\parent.exe).
    const struct {
        const char* name;
        std::optional<TrustStatus> parent;  // none: the collection does not know the parent
        Call call;
        // Calls that the inner suspender answers with false, in the same text form as the recorded
        // ones. A refused call is still recorded.
        std::set<std::string> refused;
        // Image paths that count as interpreters. Quarantine skips such an image, whether it
        // belongs to the process or to the parent, but goes on with the other one. The result is
        // false when it is the process's own image that was skipped.
        std::set<std::wstring> interpreters;
        // Tells the outcome for the process itself. When suspending 3 is refused after 7 was
        // suspended, the result is still true.
        bool result;
        // The order is part of the check. Suspension, termination and quarantine take the process
        // first and the parent second, while resumption starts with the parent. A failed
        // suspension or termination of the process ends there, but a failed quarantine still goes
        // on to the parent.
        std::vector<std::string> calls;
        // True where the parent was acted on. An interpreter parent that quarantine skips gets no
        // such line, although it is not trusted.
        bool familyLine;
    } cases[] = {
        {"white-listed parent, suspend", TrustStatus::WhiteListed, SuspendWhole, {}, {}, true, {"Suspend 7 whole"}, false},
        {"white-listed parent, resume", TrustStatus::WhiteListed, Resume, {}, {}, true, {"Resume 7"}, false},
        {"white-listed parent, terminate", TrustStatus::WhiteListed, Terminate, {}, {}, true, {"Terminate 7"}, false},
        {"white-listed parent, quarantine", TrustStatus::WhiteListed, Quarantine, {}, {}, true,
         {"QuarantineProcessImage 7"}, false},
        {"untrusted parent is suspended whole after injected threads", TrustStatus::NotTrusted, SuspendInjected, {}, {},
         true, {"Suspend 7 injected", "Suspend 3 whole"}, true},
        {"black-listed parent", TrustStatus::BlackListed, SuspendWhole, {}, {}, true,
         {"Suspend 7 whole", "Suspend 3 whole"}, true},
        {"a parent signed by the maker (white listed ignoring injections) is trusted too",
         TrustStatus::WhiteListedIgnoreInjections, Terminate, {}, {}, true, {"Terminate 7"}, false},
        {"a parent white listed ignoring injections is not suspended", TrustStatus::WhiteListedIgnoreInjections,
         SuspendInjected, {}, {}, true, {"Suspend 7 injected"}, false},
        {"unknown parent", std::nullopt, SuspendWhole, {}, {}, true, {"Suspend 7 whole"}, false},
        {"a failed suspension leaves the parent alone", TrustStatus::NotTrusted, SuspendWhole, {"Suspend 7 whole"}, {},
         false, {"Suspend 7 whole"}, false},
        {"the parent's failed suspension does not count", TrustStatus::NotTrusted, SuspendWhole, {"Suspend 3 whole"}, {},
         true, {"Suspend 7 whole", "Suspend 3 whole"}, true},
        {"a failed termination leaves the parent alone", TrustStatus::NotTrusted, Terminate, {"Terminate 7"}, {}, false,
         {"Terminate 7"}, false},
        {"termination of both", TrustStatus::NotTrusted, Terminate, {}, {}, true, {"Terminate 7", "Terminate 3"}, true},
        {"a failed resumption has already resumed the parent", TrustStatus::NotTrusted, Resume, {"Resume 7"}, {}, false,
         {"Resume 3", "Resume 7"}, true},
        {"quarantine of both", TrustStatus::NotTrusted, Quarantine, {}, {}, true,
         {"QuarantineProcessImage 7", "QuarantineProcessImage 3"}, true},
        {"an interpreter process stays, its parent goes", TrustStatus::NotTrusted, Quarantine, {}, {L"C:\\evil.exe"},
         false, {"QuarantineProcessImage 3"}, true},
        {"an interpreter parent stays", TrustStatus::NotTrusted, Quarantine, {}, {L"C:\\parent.exe"}, true,
         {"QuarantineProcessImage 7"}, false},
        {"the parent goes even when the process's quarantine failed", TrustStatus::NotTrusted, Quarantine,
         {"QuarantineProcessImage 7"}, {}, false, {"QuarantineProcessImage 7", "QuarantineProcessImage 3"}, true},
        {"injected threads are the process's only", TrustStatus::NotTrusted,
         [](ProcessSuspenderInterface& s, const ProcessInfo& p) {
             // The chain stops at the first false, so the three recorded calls also prove that
             // each step succeeded. The parent is untrusted here and still gets no call.
             return s.SuspendInjectedThreads(p) && s.ResumeInjectedThreads(p) && s.TerminateInjectedThreads(p);
         },
         {}, {}, true, {"SuspendInjectedThreads 7", "ResumeInjectedThreads 7", "TerminateInjectedThreads 7"}, false},
        {"state changes and ResumeAll are passed on", TrustStatus::NotTrusted,
         [](ProcessSuspenderInterface& s, const ProcessInfo& p) {
             // Neither call yields a result to compare, so the lambda returns true itself and the
             // recorded calls carry the check.
             s.OnProcessStateChanged(p, ProcessState::Stopped);
             s.ResumeAll();
             return true;
         },
         {}, {}, true, {"OnProcessStateChanged 7 stopped", "ResumeAll"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the line of an earlier case from satisfying the check
        // of a later one.
        ScopedLogCapture log;
        const ProcessInfo process = Process(7, 3, L"C:\\evil.exe");
        const ProcessInfo parent = Process(3, 1, L"C:\\parent.exe");
        Fakes::RecordingProcessInfoCollection processes;
        // Leaving the parent out of the collection is how the case of an unknown parent is set up;
        // the process still names 3 as its parent.
        if (c.parent) {
            processes.AddProcess(parent);
        }
        processes.interpreterImagePaths = c.interpreters;
        Fakes::RecordingTrustStatusChecker trust;
        // An unknown parent gets the untrusted status too, so it is left alone because it cannot
        // be found and not because of its status.
        trust.statusById[3] = c.parent.value_or(TrustStatus::NotTrusted);
        auto owned = std::make_unique<Fakes::RecordingProcessSuspender>();
        // The reference is taken before the pointer is moved into the family suspender. Moving the
        // pointer does not move the object, so the reference stays valid while the family exists.
        auto& inner = *owned;
        inner.refused = c.refused;
        Windows::ProcessFamilySuspender family(std::move(owned), processes, trust,
                                               std::make_shared<Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider>());

        // Has to come first, since the checks below read what this call left in the suspender, the
        // log and the trust checker.
        EXPECT_EQ(c.call(family, process), c.result);
        EXPECT_EQ(inner.Calls(), c.calls);
        // Compared with the expected flag instead of being required, so a line that appears
        // without reason fails the case as well.
        EXPECT_EQ(log.Contains(FamilyLine(parent, process)), c.familyLine) << testing::PrintToString(log.Messages());
        const auto checks = trust.Calls();
        // Looks at what was asked, not how often. An empty list passes too, as trust need not be
        // checked when the process's own suspension has failed.
        for (const auto& check : checks) {
            EXPECT_EQ(check, "GetTrustStatus 3") << "the parent's status alone, without path or parent checks";
        }
    }
}

// A process that ended while held is held no more, but its suspicious parent still is: the
// family counts as held, and its resume lets the parent go and succeeds.
// Process 7 (C:\evil.exe) with its untrusted parent 3 (C:\parent.exe), over the recording suspender.
struct UntrustedFamily {
    // Runs after the family has been constructed, so the parent and its status are added later
    // than that. The family has to look them up at the time of a call and not when it is built.
    UntrustedFamily()
    {
        processes.AddProcess(Process(3, 1, L"C:\\parent.exe"));
        trust.statusById[3] = TrustStatus::NotTrusted;
    }

    const ProcessInfo process = Process(7, 3, L"C:\\evil.exe");
    Fakes::RecordingProcessInfoCollection processes;
    Fakes::RecordingTrustStatusChecker trust;
    // Holds the suspender just until the family takes it over; from then on this pointer is empty
    // and the tests go through inner.
    std::unique_ptr<Fakes::RecordingProcessSuspender> owned = std::make_unique<Fakes::RecordingProcessSuspender>();
    // Must stand between owned and family. Members are initialised in declaration order, and
    // binding the reference after the move would dereference an empty pointer.
    Fakes::RecordingProcessSuspender& inner = *owned;  // the family's from its construction on
    Windows::ProcessFamilySuspender family{std::move(owned), processes, trust,
                                           std::make_shared<Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider>()};
};

TEST(ProcessFamilySuspender, AProcessWhoseParentAloneIsHeldIsHeldAndItsResumeLetsTheParentGo)
{
    UntrustedFamily rig;
    auto& family = rig.family;
    auto& inner = rig.inner;
    const ProcessInfo& process = rig.process;
    // Marks process 7 as not held, while the parent still counts as held.
    inner.notHeld = {7};
    EXPECT_TRUE(family.IsHeld(process)) << "its parent is";
    EXPECT_TRUE(family.Resume(process));
    // Process 7 gets no call of its own, because nothing of it is held. IsHeld was asked before
    // and leaves no entry in the list.
    EXPECT_EQ(inner.Calls(), (std::vector<std::string>{"Resume 3"}));
    // Resuming the parent ended the one hold that made the family count as held.
    EXPECT_FALSE(family.IsHeld(process)) << "nothing of the family is held any more";
}

// A parent the service never acts on (init, say, the parent of every process whose own parent
// ended) is no suspicious parent: it is never suspended, ended or quarantined, the line says it
// was left alone, and a process that ended while held does not count as held for it.
TEST(ProcessFamilySuspender, AProtectedParentIsLeftAloneWithALineSayingWhy)
{
    const struct {
        const char* name;
        Call call;
        std::vector<std::string> calls;
        // False for the resumption alone: it skips the parent like the other actions, but does not
        // log that it did so.
        bool leftAloneLine;
    } cases[] = {
        {"suspension of the whole", SuspendWhole, {"Suspend 7 whole"}, true},
        {"suspension of injected threads", SuspendInjected, {"Suspend 7 injected"}, true},
        {"termination", Terminate, {"Terminate 7"}, true},
        {"quarantine", Quarantine, {"QuarantineProcessImage 7"}, true},
        {"resumption", Resume, {"Resume 7"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        UntrustedFamily rig;
        // Gives the inner suspender a reason for process 3. The family is expected to ask for that
        // reason and to put it into its log line.
        rig.inner.protectedProcesses = {{3, "it is init (pid 1)"}};
        const ProcessInfo parent = Process(3, 1, L"C:\\parent.exe");

        // Leaving the parent alone is no failure, so the result is that of the process and true in
        // all five cases.
        EXPECT_TRUE(c.call(rig.family, rig.process));
        EXPECT_EQ(rig.inner.Calls(), c.calls);
        std::ostringstream line;
        // The reason in the middle is the inner suspender's text, word for word; the words around
        // it are the family's own.
        line << "Parent process " << parent << " of process " << rig.process
             << " is left alone: it is init (pid 1), and the service never stops or ends such a process";
        EXPECT_EQ(log.Contains(line.str()), c.leftAloneLine) << testing::PrintToString(log.Messages());
        // The parent is untrusted in this rig, so the line about a suspicious parent would appear
        // if protection were not considered first.
        EXPECT_FALSE(log.Contains(FamilyLine(parent, rig.process)));
        EXPECT_EQ(rig.family.WhyProtected(parent), "it is init (pid 1)");
        // The setup of the earlier test, where the parent's hold was enough. Here the parent is
        // protected and does not count, so the answer is false.
        rig.inner.notHeld = {7};
        EXPECT_FALSE(rig.family.IsHeld(rig.process));
    }
}

// The parent is untrusted and would be terminated through the family itself. ProcessOnly gives a
// suspender that reaches the same inner object but passes on the call for the process alone.
TEST(ProcessFamilySuspender, ItsProcessOnlySuspenderLeavesTheParentAlone)
{
    UntrustedFamily rig;
    EXPECT_TRUE(rig.family.ProcessOnly().Terminate(rig.process));
    EXPECT_EQ(rig.inner.Calls(), (std::vector<std::string>{"Terminate 7"}));
}

}  // namespace
