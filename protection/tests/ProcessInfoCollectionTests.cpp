// The process information collection: records and marks, thread injections, the dead sweep,
// the signer and image tests, and its settings update.

#include "protection/processes/windows/ProcessInfoCollection.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"
#include "protection/processes/BuiltInMakerThumbprints.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/tests/SelfDefenseDocuments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::ProcessInfoCollectionTests {

using namespace Morvane::Dravik::Tervalis::Protection::Testing;
using Morvane::Testing::ScopedLogCapture;
using namespace std::chrono_literals;

namespace {

// Forty hexadecimal digits. Names() lists it as the maker's thumbprint, and the bad-length case
// cuts off its first digit to get a value the hash parser refuses.
const char* const MakerThumbprint = "A9993E364706816ABA3E25717850C26C9CD0D89D";

InternalProcessId Id(std::uint64_t value)
{
    return InternalProcessId(value);
}

// The internal id and the pid are set independently, so a case can put several entries on one pid
// or move an id to a new pid. Image path and hash stay the same unless a case passes a path.
ProcessInfo Process(std::uint64_t internal, std::uint32_t pid, std::wstring image = L"C:\\Windows\\notepad.exe")
{
    ProcessInfo info;
    info.internalId = Id(internal);
    info.systemWideId = SystemWideProcessId(pid);
    info.imagePath = std::move(image);
    info.imageHash = Common::HashFromHexString("0123456789ABCDEF0123456789ABCDEF01234567");
    info.running = true;
    return info;
}

// Builds the signature facts a signer test reads. With verified set to false the issuee and
// thumbprint are still filled in, so a test can show that the flag alone changes the answer.
FileInfo Signed(std::wstring path, const char* issuee, const char* thumbprint = nullptr, bool verified = true)
{
    FileInfo info;
    info.Path = std::move(path);
    // A null issuee leaves the field at its default, which is how the cases describe an unsigned
    // file; the check also keeps a null pointer away from the conversion.
    if (issuee != nullptr) {
        info.Issuee = Logging::ToWide(issuee);
    }
    if (thumbprint != nullptr) {
        info.Thumbprint = Common::HashFromHexString(thumbprint);
    }
    info.SignerVerified = verified;
    return info;
}

// Names of every kind: maker thumbprint and issuee, critical and mutable-access issuees, an
// untrusted image, a signed and an unsigned interpreter.
std::shared_ptr<Protection::Cfg::SelfDefense> Names()
{
    auto document = SelfDefenseDocument();
    document->Thumbprints.Morvane = {MakerThumbprint};
    document->Issuees.Morvane.emplace().Name = {"Morvane Software"};
    // Both names are critical, but the cases expect different reach: in the Windows collection
    // "Microsoft Windows" counts only for a file in the Windows folder, while "Contoso Critical"
    // also counts for C:\Tools\tool.exe.
    document->Issuees.Critical.Name = {"Microsoft Windows", "Contoso Critical"};
    document->Issuees.AllowedMutableAccess.Name = {"Fabrikam Backup"};
    auto& untrusted = document->Processes.Untrusted;
    // Both entries make their path a listed one. Only cmd.exe carries a command rule, and the
    // interpreter case expects true for it and false for regedit.exe, so keep one entry of either
    // kind.
    untrusted.Signed = {UntrustedEntry("*\\regedit.exe"), UntrustedEntry("*\\cmd.exe", CommandRule({"/"}, {"c"}))};
    untrusted.Unsigned = {UntrustedEntry("*\\python.exe", CommandRule({"-"}, {"c"}))};
    return document;
}

std::string Text(bool value)
{
    return value ? "true" : "false";
}

// Prints the internal id and not the pid, so an answer shows which entry was picked even when
// several share a pid.
std::string Text(const boost::optional<ProcessInfo>& info)
{
    return info ? std::to_string(info->internalId.Value()) + (info->running ? " running" : " stopped") : "none";
}

// Keeps two results apart: "none" means the collection returned nothing for the process, "empty"
// means it knows the process but holds no injected threads for it. The caller picks the arrow:
// "<-" before a source, "->" before a target.
std::string Text(const boost::optional<InjectedThreads>& threads, const char* arrow)
{
    if (!threads) {
        return "none";
    }
    // Sorted by thread id so that the text compared with the expected answer does not depend on
    // the iteration order of InjectedThreads.
    std::map<std::uint32_t, std::uint64_t> sorted;
    for (const auto& [thread, process] : *threads) {
        sorted[thread] = process.Value();
    }
    std::string text;
    for (const auto& [thread, process] : sorted) {
        text += (text.empty() ? "" : " ") + std::to_string(thread) + arrow + std::to_string(process);
    }
    return text.empty() ? "empty" : text;
}

// Keeps the order of logging and drops other severities, so an empty expected list in a case says
// that no warning came, not that nothing was logged.
std::vector<std::string> Warnings(const ScopedLogCapture& log)
{
    std::vector<std::string> warnings;
    for (const auto& record : log.Records()) {
        if (record.severity == Logging::Severity::Warning) {
            warnings.push_back(record.message);
        }
    }
    return warnings;
}

class ProcessInfoCollectionTest : public ::testing::Test {
protected:
    Morvane::Testing::ScopedMachineRoot root;
    Common::Testing::ManualClock clock;
};

// One row of the table test. run drives a fresh collection and joins what it saw into one text,
// which must equal answer; the warnings logged meanwhile must equal warnings in number, order and
// wording.
struct CollectionCase {
    const char* name;
    std::function<std::string(Common::Testing::ManualClock&, Windows::ProcessInfoCollection&)> run;
    std::string answer;
    std::vector<std::string> warnings;
};

TEST_F(ProcessInfoCollectionTest, KeepsProcessesMarksInjectionsAndSettingsNames)
{
    // Which process holds each pid now, as the platform would answer.
    std::map<std::uint32_t, std::uint64_t> holders{{202, 2}};
    // Pids whose holder cannot be opened, with the open's error.
    std::map<std::uint32_t, std::uint32_t> failures;
    // The rows capture holders and failures by reference, and holderOf below reads the same maps,
    // so a change made inside a row is what the collection's next pid lookup sees. Entries left
    // behind are still there for later rows; pid 202 is set up front for the row that replaces
    // process 2.
    const CollectionCase cases[] = {
        {"a Windows id answers the entry of the process that holds it now, never one whose end is not told yet",
         [&holders](auto&, auto& c) {
             // Three entries end up on pid 100: 1 is stopped, 2 and 3 are both running as far as
             // the collection was told. The entries alone cannot decide between 2 and 3, so the
             // answer has to follow holders.
             c.AddProcess(Process(1, 100));
             c.MarkProcessStopped(Id(1));
             c.AddProcess(Process(2, 100));
             c.AddProcess(Process(3, 100));
             holders[100] = 2;
             std::string answers = Text(c.GetProcessInfo(SystemWideProcessId(100)));
             holders[100] = 3;  // 2 ended, its end not told, and 3 took its pid
             answers += ", " + Text(c.GetProcessInfo(SystemWideProcessId(100)));
             holders[100] = 9;  // a process the driver has not told of
             answers += ", " + Text(c.GetProcessInfo(SystemWideProcessId(100)));
             holders.erase(100);  // the pid is free
             answers += ", " + Text(c.GetProcessInfo(SystemWideProcessId(100)));
             holders[100] = 3;
             // The holder lookup still names 3, yet a stopped entry is not returned by pid. A
             // lookup by internal id does return stopped entries, as the last answer for 1 shows.
             c.MarkProcessStopped(Id(3));
             return answers + ", " + Text(c.GetProcessInfo(SystemWideProcessId(100))) + ", " +
                    Text(c.FindProcessInfo(Id(1), nullptr));
         },
         "2 running, 3 running, none, none, none, 1 stopped", {}},
        {"a pid whose holder cannot be opened answers the last running entry on it, never nothing, which would "
         "let an access check pass as for a free pid, with a warning at most once a minute; a pid that no process "
         "holds answers nothing",
         [&failures](auto& clock, auto& c) {
             // Of the three entries on pid 100, 3 is stopped and 2 was added after 1, so 2 is the
             // fallback expected whenever the holder cannot be read.
             c.AddProcess(Process(1, 100));
             c.AddProcess(Process(2, 100));
             c.AddProcess(Process(3, 100));
             c.MarkProcessStopped(Id(3));
             std::string answers;
             // Sets the error for the pid and asks at once, so one pid can fail with a different
             // error on successive calls.
             const auto ask = [&](std::uint32_t pid, std::uint32_t error) {
                 failures[pid] = error;
                 answers += (answers.empty() ? "" : ", ") + Text(c.GetProcessInfo(SystemWideProcessId(pid)));
             };
             // The first question logs a warning. The next two on pid 100 are held back and
             // counted, which gives the "2 more" in the second warning. Pid 105 has no entry to
             // fall back on, and error 87 is what Windows reports for opening a pid that no
             // process has; both answer none and add nothing to that count.
             for (const auto& [pid, error] : {std::pair{100u, 4u}, {100u, 8u}, {100u, 4u}, {105u, 4u}, {100u, 87u}}) {
                 ask(pid, error);
             }
             // Exactly one minute after the first warning the next one may be logged, so the limit
             // includes its end point.
             clock.Advance(1min);
             ask(100u, 8u);
             // holderOf looks at failures before holders, so an entry left here would override the
             // holder of that pid in later rows.
             failures.clear();
             return answers;
         },
         "2 running, 2 running, 2 running, none, none, 2 running",
         {"Cannot tell which process holds PID 100 (system-wide) now (The system cannot open the file. (Win32 error "
          "code = 4)): taking it for [2 (internal), 100 (system-wide), \"C:\\Windows\\notepad.exe\"], the last "
          "running process known on it",
          "Cannot tell which process holds PID 100 (system-wide) now (Not enough memory resources are available to "
          "process this command. (Win32 error code = 8)): taking it for [2 (internal), 100 (system-wide), "
          "\"C:\\Windows\\notepad.exe\"], the last running process known on it (2 more since the last line)"}},
        {"a later description of a running process replaces its record and keeps its marks; an ended one stays "
         "as it is",
         [](auto&, auto& c) {
             // The first record has an empty image path, so the notepad path in the answer can
             // only have come from DescribeProcess.
             c.AddProcess(Process(1, 100, L""));
             c.MarkInjectedByCrt(Id(1));
             const bool described = c.DescribeProcess(Process(1, 100));
             // Taken before the process is stopped. It is a copy: it still prints "1 running"
             // below, although the collection answers "1 stopped" by then.
             const auto found = c.FindProcessInfo(Id(1), nullptr);
             c.MarkProcessStopped(Id(1));
             const bool again = c.DescribeProcess(Process(1, 100, L"C:\\Other.exe"));
             // The mark is asked for after the stop, so it has to survive both the new description
             // and the end of the process. The last call describes an id that was never added: it
             // returns false, so DescribeProcess does not stand in for AddProcess.
             return Text(described) + " " + Text(found) + " " + Morvane::Platform::Text::WideToUtf8(found->imagePath) + " " +
                    Text(c.IsInjectedByCrt(Id(1))) + ", " + Text(again) + " " + Text(c.FindProcessInfo(Id(1), nullptr)) +
                    " " + Text(c.DescribeProcess(Process(9, 109)));
         },
         "true 1 running C:\\Windows\\notepad.exe true, false 1 stopped false", {}},
        {"the dead sweep",
         [](auto& clock, auto& c) {
             c.AddProcess(Process(1, 101));
             c.AddProcess(Process(2, 102));
             c.AddProcess(Process(3, 103));
             c.MarkProcessStopped(Id(1));
             // Stopping an id that was never added is accepted quietly; this row expects no
             // warning.
             c.MarkProcessStopped(Id(9));
             // The argument is the least age in minutes since the end. Zero removes process 1 in
             // the same instant it was stopped and leaves the running ones.
             c.RemoveDeadProcesses(0);
             const std::string atOnce = Text(c.FindProcessInfo(Id(1), nullptr)) + " " + Text(c.FindProcessInfo(Id(2), nullptr));
             c.MarkProcessStopped(Id(3));
             clock.Advance(9min);
             // Process 3 ended 9 minutes ago, below the limit of 10, and stays. One more minute
             // brings it to exactly 10 and the next sweep takes it, so the limit itself counts as
             // old enough. Process 2 outlives both sweeps because age is counted for ended
             // processes.
             c.RemoveDeadProcesses(10);
             const std::string young = Text(c.FindProcessInfo(Id(3), nullptr));
             clock.Advance(1min);
             c.RemoveDeadProcesses(10);
             return atOnce + ", " + young + ", " + Text(c.FindProcessInfo(Id(3), nullptr)) + " " +
                    Text(c.FindProcessInfo(Id(2), nullptr));
         },
         "none 2 running, 3 stopped, none 2 running", {}},
        {"an injection with an unknown source",
         [](auto&, auto& c) {
             c.AddProcess(Process(2, 102));
             // The answer is false because source 9 is not known, yet the thread is still recorded
             // on target 2, as 77<-9 shows. False therefore does not mean that nothing was stored.
             const std::string unknownSource = Text(c.MarkThreadInjection(Id(9), Id(2), 77));
             const std::string unknownTarget = Text(c.MarkThreadInjection(Id(2), Id(8), 78));
             return unknownSource + ", " + Text(c.GetInjectedThreadsByTarget(Process(2, 102)), "<-") + ", " + unknownTarget;
         },
         "false, 77<-9, false",
         {"Fail to mark thread injection from source process 9 (internal) as the process cannot be found.",
          "Fail to mark thread injection in a target process 8 (internal) as the process cannot be found."}},
        {"a thread reported twice keeps its first process",
         [](auto&, auto& c) {
             c.AddProcess(Process(1, 101));
             c.AddProcess(Process(2, 102));
             c.AddProcess(Process(3, 103));
             std::string marked = Text(c.MarkThreadInjection(Id(1), Id(2), 77));
             // Target and source keep separate lists. Target 2 already has thread 77 from process
             // 1, so it logs a warning and keeps 1, while source 3 has no such thread yet and
             // records 77->2. The call still returns true.
             marked += " " + Text(c.MarkThreadInjection(Id(3), Id(2), 77));
             // An exact repeat finds the thread on both sides, so it logs two warnings, one for
             // target 2 and one for source 1. With the one from the call before, that makes the
             // three expected.
             marked += " " + Text(c.MarkThreadInjection(Id(1), Id(2), 77));
             return marked + ", on 2: " + Text(c.GetInjectedThreadsByTarget(Process(2, 102)), "<-") +
                    ", by 1: " + Text(c.GetInjectedThreadsBySource(Process(1, 101)), "->") +
                    ", by 3: " + Text(c.GetInjectedThreadsBySource(Process(3, 103)), "->");
         },
         "true true true, on 2: 77<-1, by 1: 77->2, by 3: 77->2",
         {"Thread 77 was previously mark as injected on process 2 (internal)",
          "Thread 77 was previously mark as injected on process 2 (internal)",
          "Thread 77 was previously mark as injected by process 1 (internal)"}},
        {"AddProcess of a known id replaces its entry whole: nothing of it is kept, its injections neither",
         [](auto&, auto& c) {
             c.AddProcess(Process(1, 101));
             c.AddProcess(Process(2, 102));
             c.MarkThreadInjection(Id(1), Id(2), 5);
             c.MarkThreadInjection(Id(2), Id(1), 6);
             c.MarkTrustedIgnoreInjection(Id(2));
             c.MarkInjectedByCrt(Id(2));
             c.SetMonitoredReason(Id(2), MonitoredReason::CertificateNotValid);
             c.MarkProcessStopped(Id(2));
             // Read after the stop and before the second AddProcess: marks and reason outlive the
             // end of the process, so their absence later is the work of AddProcess.
             const std::string before = Text(c.IsTrustedIgnoreInjection(Id(2))) + " " + Text(c.IsInjectedByCrt(Id(2))) + " " +
                                        (c.GetMonitoredReason(Id(2)) ? "reason" : "no reason");
             c.AddProcess(Process(2, 202, L"C:\\Tools\\new.exe"));
             boost::optional<MonitoredReason> reason;
             // The reason variable starts empty and would be filled if the old reason had been
             // kept. The pid lookup that follows works because holders maps 202 to process 2.
             const auto revived = c.FindProcessInfo(Id(2), &reason);
             return before + ", " + Text(c.IsTrustedIgnoreInjection(Id(2))) + " " + Text(c.IsInjectedByCrt(Id(2))) + " " +
                    (reason ? "reason" : "no reason") + " " + Text(revived) + " " + Text(c.GetProcessInfo(SystemWideProcessId(202))) +
                    " " + Text(c.GetInjectedThreadsByTarget(*revived), "<-") + " " +
                    Text(c.GetInjectedThreadsBySource(*revived), "->");
         },
         "true true reason, false false no reason 2 running 2 running empty empty", {}},
        {"unknown ids",
         [](auto&, auto& c) {
             c.MarkTrustedIgnoreInjection(Id(42));
             c.MarkInjectedByCrt(Id(42));
             c.SetMonitoredReason(Id(42), MonitoredReason::CertificateInBlackList);
             // Filled beforehand to show that a lookup that finds nothing leaves the caller's
             // variable as it was. A caller must look at the returned record before it reads the
             // reason.
             boost::optional<MonitoredReason> reason = MonitoredReason::ProcessExplicitlyMonitored;
             // The five expected warnings come from the two Mark calls, the two matching Is calls
             // and the injected threads lookup. FindProcessInfo and the setter and getter of the
             // monitored reason are quiet for an unknown id.
             std::string answers = Text(c.IsTrustedIgnoreInjection(Id(42)));
             answers += " " + Text(c.IsInjectedByCrt(Id(42)));
             answers += " " + Text(c.FindProcessInfo(Id(42), &reason)) + (reason ? " reason untouched" : " reason cleared");
             answers += c.GetMonitoredReason(Id(42)) ? " reason" : " no reason";
             return answers + " " + Text(c.GetInjectedThreadsBySource(Process(42, 1)), "->");
         },
         "false false none reason untouched no reason none",
         {"Fail to mark process pid 42 (internal) flag as trusted ignore injection.",
          "Fail to mark process pid 42 (internal) flag as injected by CRT.",
          "Fail to find process pid 42 (internal) to check trusted ignore injection mark flag.",
          "Fail to find process pid 42 (internal) to check if process is mark as injected by CRT.",
          R"(Fail to find process [42 (internal), 1 (system-wide), "C:\Windows\notepad.exe"] to retrieve injected threads.)"}},
        {"the Windows IsMorvaneSigned inside and outside the Windows folder",
         [](auto& clock, auto& c) {
             c.Update(nullptr, Names());
             // The base collection gets the same names as c, so the differing answers for the file
             // outside the Windows folder come from the rule that the Windows class adds.
             ProcessInfoCollection portable(clock);
             portable.Update(nullptr, Names());
             const FileInfo outside = Signed(L"C:\\Tools\\tool.exe", "Microsoft Windows");
             // The path is in lower case on purpose: the Windows folder is matched without regard
             // to letter case. The last call before the comma shows that a listed thumbprint is
             // enough even where the issuee is on no list.
             return Text(c.IsMorvaneSigned(Signed(L"c:\\windows\\system32\\svchost.exe", "Microsoft Windows"))) + " " +
                    Text(c.IsMorvaneSigned(outside)) + " " + Text(portable.IsMorvaneSigned(outside)) + " " +
                    Text(c.IsMorvaneSigned(Signed(L"C:\\Tools\\tool.exe", "Contoso Critical"))) + " " +
                    Text(c.IsMorvaneSigned(Signed(L"C:\\Tools\\tool.exe", "Microsoft Corporation"))) + " " +
                    Text(c.IsMorvaneSigned(Signed(L"C:\\Tools\\tool.exe", "Microsoft Corporation", MakerThumbprint))) + ", " +
                    Text(c.CanBeBlacklisted(outside, boost::none)) + " " + Text(c.CanBeBlacklisted(outside, false)) + " " +
                    Text(c.CanBeBlacklisted(Signed(L"C:\\Tools\\x.exe", "Morvane Software"), boost::none)) + " " +
                    Text(c.CanBeBlacklisted(Signed(L"C:\\Tools\\x.exe", nullptr), true));
         },
         "true false true true false true, true true false false", {}},
        {"a dropped Untrusted item leaves every set",
         [](auto&, auto& c) {
             // Probes one path from the signed list, one in other letter case, one from the
             // unsigned list, and one on no list, so the same text shows both what is matched and
             // what is not.
             const auto listed = [&c] {
                 return Text(c.IsListedImagePath(L"C:\\Windows\\regedit.exe")) + " " +
                        Text(c.IsListedImagePath(L"C:\\Windows\\System32\\CMD.EXE")) + " " +
                        Text(c.IsListedImagePath(L"C:\\Python\\python.exe")) + " " + Text(c.IsListedImagePath(L"C:\\x.exe"));
             };
             UpdatableInterface<Protection::Cfg::SelfDefense>& subscriber = c;  // as the settings updater publishes
             auto names = Names();
             subscriber.Update(nullptr, names);
             const std::string before = listed();
             auto dropped = Names();
             dropped->Processes.Untrusted.Signed.clear();
             dropped->Processes.Untrusted.Unsigned.clear();
             // The second document replaces the sets built from the first instead of being merged
             // into them; a merge would leave the three paths listed.
             subscriber.Update(names, dropped);
             return before + ", " + listed();
         },
         "true true true false, false false false false", {}},
        {"interpreters: a signed one only when Microsoft signed it",
         [](auto&, auto& c) {
             c.Update(nullptr, Names());
             // Four combinations: cmd.exe signed by Microsoft passes, the same file name signed by
             // Contoso does not, python.exe passes without a signature because it is on the
             // unsigned list, and regedit.exe fails for want of a command rule.
             return Text(c.IsInterpreterImage(Signed(L"C:\\Windows\\System32\\cmd.exe", "Microsoft Windows"))) + " " +
                    Text(c.IsInterpreterImage(Signed(L"C:\\Tools\\cmd.exe", "Contoso"))) + " " +
                    Text(c.IsInterpreterImage(Signed(L"C:\\Python\\python.exe", nullptr))) + " " +
                    Text(c.IsInterpreterImage(Signed(L"C:\\Windows\\regedit.exe", "Microsoft Windows")));
         },
         "true false true false", {}},
        {"a 39-digit thumbprint fails the update and leaves the previous sets answering",
         [](auto&, auto& c) {
             c.Update(nullptr, Names());
             auto bad = Names();
             bad->Thumbprints.Morvane = {std::string(MakerThumbprint).substr(1)};
             // A valid entry in the same document as the bad thumbprint. That it is not listed
             // afterwards shows that a failed update takes over nothing, not even the parts that
             // could be read.
             bad->Processes.Untrusted.Signed.push_back(UntrustedEntry("*\\new.exe"));
             std::string error = "no error";
             try {
                 c.Update(nullptr, bad);
             } catch (const std::length_error& failure) {
                 error = failure.what();
             }
             return error + ", " + Text(c.HasTrustedThumbprint(Signed(L"C:\\x.exe", nullptr, MakerThumbprint))) + " " +
                    Text(c.IsListedImagePath(L"C:\\Windows\\regedit.exe")) + " " + Text(c.IsListedImagePath(L"C:\\new.exe"));
         },
         "string representation of hash has incorrect length, true true false", {}},
        {"facts of a signature that did not verify pass no signer test",
         [](auto&, auto& c) {
             c.Update(nullptr, Names());
             // Runs the same seven questions twice with only the verified flag changed. All but
             // the last ask whether a signer is accepted and turn from true to false;
             // CanBeBlacklisted turns the other way, since an accepted signer is what keeps a file
             // off the blacklist.
             const auto tests = [&c](bool verified) {
                 const FileInfo maker = Signed(L"C:\\Windows\\System32\\cmd.exe", "Morvane Software", MakerThumbprint, verified);
                 const FileInfo microsoft = Signed(L"C:\\Windows\\System32\\cmd.exe", "Microsoft Windows", nullptr, verified);
                 return Text(c.HasTrustedThumbprint(maker)) + " " + Text(c.IsMorvaneSigned(maker)) + " " +
                        Text(c.HasAllowedMutableAccessIssuee(Signed(L"C:\\b.exe", "Fabrikam Backup", nullptr, verified))) + " " +
                        Text(c.IsMicrosoftSigned(microsoft)) + " " + Text(c.IsMorvaneSigned(microsoft)) + " " +
                        Text(c.IsInterpreterImage(microsoft)) + " " + Text(c.CanBeBlacklisted(maker, boost::none));
             };
             return tests(true) + ", " + tests(false);
         },
         "true true true true true true false, false false false false false false true", {}},
        {"no document: every set empty",
         [](auto&, auto& c) {
             c.Update(nullptr, Names());
             // A null document is a legal update that clears what the earlier one set, the maker
             // thumbprint included.
             c.Update(nullptr, nullptr);
             return Text(c.HasTrustedThumbprint(Signed(L"C:\\x.exe", "Morvane Software", MakerThumbprint))) + " " +
                    Text(c.IsListedImagePath(L"C:\\Windows\\regedit.exe"));
         },
         "false false", {}},
        {"the session's end forgets every process but no name",
         [](auto&, auto& c) {
             c.Update(nullptr, Names());
             c.AddProcess(Process(1, 101));
             c.OnSessionDeleted();
             return Text(c.FindProcessInfo(Id(1), nullptr)) + " " + Text(c.IsListedImagePath(L"C:\\Windows\\regedit.exe"));
         },
         "none true", {}},
    };
    // Stands in for the platform's pid lookup. A failed open and a free pid both return nullopt,
    // so the last error is what tells them apart; failures are checked first so that they win over
    // an entry in holders.
    const auto holderOf = [&holders, &failures](std::uint32_t pid) -> std::optional<std::uint64_t> {
        if (const auto failed = failures.find(pid); failed != failures.end()) {
            Morvane::Platform::SetLastError(failed->second);
            return std::nullopt;
        }
        const auto found = holders.find(pid);
        return found == holders.end() ? std::nullopt : std::optional(found->second);
    };
    for (const CollectionCase& test : cases) {
        // Each row gets its own collection, but the clock and both maps are shared, so rows may
        // rely on time they advance themselves, not on an absolute time.
        Windows::ProcessInfoCollection collection(clock, holderOf);
        ScopedLogCapture log;
        // The row has to run before Warnings(log) is read. Both checks are EXPECT, so one failing
        // row does not hide the others.
        EXPECT_EQ(test.run(clock, collection), test.answer) << test.name;
        EXPECT_EQ(Warnings(log), test.warnings) << test.name;
    }
}

TEST_F(ProcessInfoCollectionTest, IsImageRunningMatchesWholeImagePathsOfRunningProcesses)
{
    Windows::ProcessInfoCollection collection(clock);
    collection.AddProcess(Process(1, 101, L"C:\\Program Files\\Backup\\agent.exe"));
    collection.AddProcess(Process(2, 102, L"C:\\Tools\\stopped.exe"));
    collection.MarkProcessStopped(Id(2));
    // Every pattern is a regular expression tried against the image path, hence the doubled
    // backslashes even in raw strings. The pattern for stopped.exe would match the path of process
    // 2, so its false comes from the stop alone.
    const std::pair<const char*, bool> cases[] = {
        {R"(.*\\backup\\AGENT\.exe)", true},    // letter case ignored
        {R"(backup\\agent\.exe)", false},       // the whole path, not a part
        {R"(.*\\stopped\.exe)", false},         // stopped processes do not count
        {".*", true},
    };
    for (const auto& [pattern, running] : cases) {
        EXPECT_EQ(collection.IsImageRunning(pattern), running) << pattern;
    }

    ScopedLogCapture log;
    // The group is never closed, so the expression cannot be compiled. The collection answers
    // false and logs one error instead of letting an exception reach the caller.
    EXPECT_FALSE(collection.IsImageRunning("(agent"));
    const auto records = log.Records();
    // ASSERT and not EXPECT, because the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, Logging::Severity::Error);
    // rfind with position 0 tests for a prefix. What follows the dash is left out of the
    // comparison because the wording of a regex error belongs to the library.
    EXPECT_EQ(records[0].message.rfind("Failed to check whether an image is running. Regex: (agent with error - ", 0), 0u)
        << records[0].message;
}

TEST_F(ProcessInfoCollectionTest, EndedProcessesWithLongTextsStayWithinTheBoundInBytesTheEarliestEndedForgottenFirst)
{
    // Image path and command line of the longest the driver reports.
    constexpr std::size_t Longest = 32'767;
    // Enough to pass the bound on image paths alone: 32,767 characters of two bytes are 65,534
    // bytes, so at most 512 such paths fit into 33,554,432 bytes, and 1,000 processes end here.
    constexpr std::uint64_t Ended = 1'000;
    const auto record = [](std::uint64_t id) {
        // The drive prefix has 3 characters and the extension 4, so 3 + 32,760 + 4 gives exactly
        // 32,767.
        ProcessInfo process = Process(id, static_cast<std::uint32_t>(id), L"C:\\" + std::wstring(Longest - 7, L'i') + L".exe");
        process.commandLine = std::wstring(Longest, L'c');
        return process;
    };
    Windows::ProcessInfoCollection collection(clock);
    ProcessInfo interpreter = record(1);  // runs throughout
    interpreter.parsedCommandLine = ParsedCommandLine{L"python", std::wstring(Longest, L's'), {}, {}};
    collection.AddProcess(interpreter);
    std::vector<std::string> warnings;
    // Ids start at 100 to stay clear of process 1, which must keep running through the whole loop.
    for (std::uint64_t id = 100; id < 100 + Ended; ++id) {
        collection.AddProcess(record(id));
        collection.SetMonitoredReason(Id(id), MonitoredReason::CertificateNotValid);
        // Gives every process its own end time, so which one ended first is well defined. A
        // thousand steps add up to one second, well inside the minute in which a single warning is
        // allowed.
        clock.Advance(1ms);
        ScopedLogCapture log;
        collection.MarkProcessStopped(Id(id));
        // Checked after every stop, so the bound has to hold at each moment and not just once the
        // loop is done.
        ASSERT_LE(collection.EndedRecordBytes(), ProcessInfoCollection::MaxEndedRecordBytes) << id;
        for (std::string& warning : Warnings(log)) {
            warnings.push_back(std::move(warning));
        }
    }
    ASSERT_EQ(warnings.size(), 1U) << "once a minute";
    EXPECT_EQ(warnings[0], "The records of ended processes hold at most 33554432 bytes: forgot 1 of those that ended "
                           "longest ago");
    // The text an ended record is expected to keep: the whole image path plus the first part of
    // the command line.
    constexpr std::size_t KeptText = Longest + ProcessInfoCollection::KeptCommandLineCharacters;
    const std::size_t kept = collection.EndedRecordCount();
    EXPECT_LT(kept, Ended) << "the bytes bound them";
    // A lower limit as well, so that a collection that forgets far more than the bound requires
    // also fails.
    EXPECT_GT(kept, Ended / 10);
    // The records are all the same size, so the total must be an exact multiple. Running process 1
    // has long texts too but is not part of the sum.
    EXPECT_EQ(collection.EndedRecordBytes(),
              kept * (ProcessInfoCollection::EntryOverheadBytes + KeptText * sizeof(wchar_t)));
    EXPECT_FALSE(collection.FindProcessInfo(Id(100), nullptr)) << "the earliest ended went first";
    EXPECT_FALSE(collection.GetMonitoredReason(Id(100))) << "with its reason";
    boost::optional<MonitoredReason> reason;
    const auto last = collection.FindProcessInfo(Id(100 + Ended - 1), &reason);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->commandLine, std::wstring(ProcessInfoCollection::KeptCommandLineCharacters, L'c'))
        << "the command line's start";
    EXPECT_EQ(last->imagePath.size(), Longest) << "the image path whole";
    EXPECT_TRUE(reason == MonitoredReason::CertificateNotValid);
    const auto running = collection.FindProcessInfo(Id(1), nullptr);
    ASSERT_TRUE(running) << "a running process is never forgotten for it";
    EXPECT_EQ(running->commandLine.size(), Longest) << "whole while it runs: the cryptomining rules match it";
    EXPECT_TRUE(running->parsedCommandLine == interpreter.parsedCommandLine) << "what the rules read, whole";

    // Told ended again: counted once. The sweep and the session's end let the charges go with the records.
    collection.MarkProcessStopped(Id(100 + Ended - 1));
    EXPECT_EQ(collection.EndedRecordCount(), kept);
    // The clock has not moved since the last stop, so the youngest ended process is now exactly
    // one minute old and the sweep with limit 1 takes them all.
    clock.Advance(1min);
    collection.RemoveDeadProcesses(1);
    EXPECT_EQ(collection.EndedRecordCount(), 0U);
    EXPECT_EQ(collection.EndedRecordBytes(), 0U);
    // A new ended record gives a total above zero first; without it the final zero after
    // OnSessionDeleted would prove nothing.
    collection.AddProcess(record(2));
    collection.MarkProcessStopped(Id(2));
    EXPECT_GT(collection.EndedRecordBytes(), 0U);
    collection.OnSessionDeleted();
    EXPECT_EQ(collection.EndedRecordBytes(), 0U);
}

TEST_F(ProcessInfoCollectionTest, AForEachFunctionMayAskTheCollectionWhileAnotherThreadWritesToIt)
{
    Windows::ProcessInfoCollection collection(clock);
    collection.AddProcess(Process(1, 101));
    collection.AddProcess(Process(2, 102));
    collection.MarkProcessStopped(Id(2));
    std::vector<std::string> seen;
    collection.ForEachProcess([&](const ProcessInfo& info) {
        // The writer is started while the first entry is visited, so the walk still has process 2
        // ahead of it when process 3 is added.
        if (info.internalId == Id(1)) {
            // A writer that would wait for ever if the walk still held the lock.
            auto writer = std::async(std::launch::async, [&collection] { collection.AddProcess(Process(3, 103)); });
            // ASSERT returns from the enclosing function, here the lambda, which works because the
            // lambda returns void. The time limit turns a lock held during the walk into a
            // reported failure.
            ASSERT_EQ(writer.wait_for(60s), std::future_status::ready) << "the writer waits for the walk";
        }
        // Asks the collection from inside the callback, on the walking thread, which needs the
        // lock to be free as well.
        seen.push_back(Text(collection.FindProcessInfo(info.internalId, nullptr)));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"1 running", "2 stopped"})) << "the walk is over the copies taken first";
    // Process 3 was added during the walk: it is missing from seen but is in the collection.
    EXPECT_EQ(Text(collection.FindProcessInfo(Id(3), nullptr)), "3 running");
}

}  // namespace

namespace {

TEST_F(ProcessInfoCollectionTest, EveryUpdateTrustsTheBuiltInMakerThumbprints)
{
    const auto builtIn = BuiltInMakerThumbprints();
    EXPECT_LE(builtIn.size(), 4u);
    Windows::ProcessInfoCollection collection(clock);
    // Uses the plain document without what Names() adds, so the test's own maker thumbprint is not
    // put in.
    collection.Update(nullptr, SelfDefenseDocument());
    for (const std::string_view thumbprint : builtIn) {
        // The built-in values must be written in upper case hexadecimal digits; a lower case
        // letter or a separator fails here.
        EXPECT_EQ(thumbprint.find_first_not_of("0123456789ABCDEF"), std::string_view::npos) << thumbprint;
        // A string_view does not promise a terminating null, so the value is copied into a
        // std::string before c_str(). The temporary lives until the end of the full expression,
        // long enough for Signed to read it.
        EXPECT_TRUE(collection.HasTrustedThumbprint(Signed(L"C:\\x.exe", nullptr, std::string(thumbprint).c_str()))) << thumbprint;
    }
}

}  // namespace

namespace {

TEST(RecordingProcessInfoCollection, KeepsProcessesAndMarksAndRecordsEveryCall)
{
    RecordingProcessInfoCollection fake;
    // The calls go through the interface, as production code would make them, while settings and
    // the call log are reached through the fake itself.
    ProcessInfoCollectionInterface& processes = fake;
    // The fake answers the signer question from this flag, so no settings document is needed and a
    // file without an issuee still counts as signed below.
    fake.morvaneSigned = true;
    processes.AddProcess(Process(7, 70));
    processes.MarkInjectedByCrt(Id(7));
    processes.SetMonitoredReason(Id(7), MonitoredReason::CertificateNotValid);
    boost::optional<MonitoredReason> reason;
    EXPECT_EQ(Text(processes.FindProcessInfo(Id(7), &reason)), "7 running");
    EXPECT_TRUE(reason == MonitoredReason::CertificateNotValid);
    EXPECT_TRUE(processes.IsInjectedByCrt(Id(7)));
    // The same internal id comes back with a new pid. The entry is replaced and its marks go, in
    // line with the real collection.
    processes.AddProcess(Process(7, 71));
    EXPECT_FALSE(processes.IsInjectedByCrt(Id(7))) << "a revived process has no marks";
    EXPECT_EQ(Text(processes.GetProcessInfo(SystemWideProcessId(71))), "7 running");
    EXPECT_TRUE(processes.IsMorvaneSigned(Signed(L"C:\\x.exe", nullptr)));
    EXPECT_FALSE(processes.CanBeBlacklisted(Signed(L"C:\\x.exe", nullptr), true));
    // The log holds the calls in the order made, with the internal id, the pid or the file path as
    // the argument. Questions are logged like changes, and a repeated call appears again.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"AddProcess 7", "MarkInjectedByCrt 7", "SetMonitoredReason 7",
                                                      "FindProcessInfo 7", "IsInjectedByCrt 7", "AddProcess 7",
                                                      "IsInjectedByCrt 7", "GetProcessInfo 71", "IsMorvaneSigned C:\\x.exe",
                                                      "CanBeBlacklisted C:\\x.exe"}));
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Protection::ProcessInfoCollectionTests
