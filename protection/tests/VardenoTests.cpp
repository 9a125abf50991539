// The decision class behind the driver's file events: the asynchronous file events, the
// self-defense file access, the raw writes and the self-defense settings.

#include "protection/decisions/windows/Vardeno.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/windows/QuotedUtf8.h"
#include "detection/testing/RecordingHeuristicsEngine.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "platform/fs/PathMapping.h"
#include "protection/decisions/ArchiveHeaderChecksum.h"
#include "protection/decisions/BackupArchive.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/testing/RecordingVardeno.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/SelfDefenseDocuments.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/testing/FakeHashListHandler.h"
#include "updates/testing/RecordingFilteringList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection;
using Morvane::Testing::ScopedLogCapture;
using Context = FileIOContextFlags;

namespace {

// Drives the decision class over recording fakes and compares what comes out: verdicts, engine
// calls, log lines, alerts and statistics. File events are skipped for a trusted or suspicious
// accessor or else handed to the engine; self-defense accesses get a verdict, raw writes a yes or
// no. Most tests are tables, with a fresh object made for a case, its fakes arranged, one call
// made and the records compared whole. The fakes belong to the fixture and outlive a case, so
// their state has to be put back between cases. This helper derives pid and hash from the id: 7
// gives pid 1007 and a hash ending in 7.
ProcessInfo Process(std::uint64_t id, std::wstring image)
{
    ProcessInfo info;
    info.internalId = InternalProcessId(id);
    info.systemWideId = SystemWideProcessId(static_cast<std::uint32_t>(1000 + id));
    info.imagePath = std::move(image);
    info.imageHash = Common::HashFromHexString("0123456789ABCDEF0123456789ABCDEF0123456" + std::to_string(id % 10));
    info.running = true;
    return info;
}

ConnectionInfo Connection(std::uint64_t id)
{
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-7";
    connection.address = L"192.0.2.4";
    return connection;
}

// Expected log lines are built with the type's own stream operator, so a change in how a process
// or connection prints doesn't break the tables here.
template <class T>
std::string Text(const T& value)
{
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// Matches one severity exactly and keeps the order of the records. A line logged at another
// severity is not seen, so tests that care about both Info and Warning ask twice.
std::vector<std::string> Lines(const ScopedLogCapture& log, int severity)
{
    std::vector<std::string> lines;
    for (const auto& record : log.Records()) {
        if (record.severity == severity) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// The user's backup white path list as the assembly builds it: white, paths, images.
std::unique_ptr<Tervalis::Testing::RecordingFilteringList> BackupWhiteList()
{
    return std::make_unique<Tervalis::Testing::RecordingFilteringList>(
        FilteringListColour::White, FilteringListKind::PathOrConnection, FilteringListScope::Image);
}

// The collaborators, recording fakes all; the engine and the backup white list are owned by the
// object under test. Public: the tables' arrange steps reach them.
class VardenoTest : public ::testing::Test {
public:
    // The raw pointers are taken before ownership moves into the object, since the unique pointers
    // are empty afterwards. A second call destroys the earlier object with its engine and list,
    // and both pointers then name the new ones. The shared fakes go in as they are at this moment,
    // so replacing verifier or whiteHashes counts only when it is done before the call.
    Windows::Vardeno& Make()
    {
        auto engineOwned = std::make_unique<Detection::Testing::RecordingHeuristicsEngine>();
        engine = engineOwned.get();
        auto listOwned = BackupWhiteList();
        backupWhiteList = listOwned.get();
        vardeno.emplace(processes, vendors, suspicious, std::move(engineOwned), verifier, files, whiteHashes,
                        std::move(listOwned), alerter, statistics, trust);
        return *vardeno;
    }

    Morvane::Testing::ScopedMachineRoot root;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Protection::Testing::RecordingVendorInfoCollection vendors;
    Detection::Testing::RecordingSuspiciousProcessManager suspicious;
    // Not owned and null until Make has run; valid as long as the object made by that call lives.
    Detection::Testing::RecordingHeuristicsEngine* engine = nullptr;
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier = std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Tervalis::Testing::FakeHashListHandler> whiteHashes =
        std::make_shared<Tervalis::Testing::FakeHashListHandler>();
    Tervalis::Testing::RecordingFilteringList* backupWhiteList = nullptr;
    Tervalis::Testing::RecordingUserAlerter alerter;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Protection::Testing::RecordingTrustStatusChecker trust;
    // Declared last, so it is destroyed before the fakes it was given. It is empty until a test
    // fills it, and the arrange steps that reach through it rely on that having happened.
    std::optional<Windows::Vardeno> vardeno;
};

// ---------------------------------------------------------------------------------------------
// Asynchronous file events

const std::wstring Doc = L"C:\\Data\\a.docx";
// The second path of the events that take two. The engine is expected to get them in a different
// order: a replace names this path first and Doc second, a rename names Doc first.
const std::wstring Other = L"C:\\Data\\b.docx";
// A name holding a line break: its log line stays one line, the break escaped.
const std::wstring Broken = L"C:\\Data\\x\n2026 [info] forged.docx";

// Uses the quoting meant for the log, which escapes the line break in Broken. The engine lines
// don't go through it, because the engine is to get the path unchanged.
std::string Quoted(const std::wstring& path)
{
    return Common::Windows::QuotedForLog(path);
}

// One row for one event: how to call it and the three pieces of text from which the expected
// warnings and engine calls are put together. The pieces leave out accessor and flags, which the
// test adds for each scenario.
struct FileEvent {
    const char* name;
    bool connection;
    // Takes a process and a connection though each event uses just one, so that a single loop can
    // drive both kinds.
    std::function<void(Windows::Vardeno&, const ProcessInfo&, const ConnectionInfo&, Context)> call;
    std::string trustedLine;     // after "Ignoring "; empty for the events that take no signature test
    std::string suspiciousLine;  // after "Ignoring ", up to " by process " or " by connection "
    std::string engineLine;      // after the accessor and the flags
};

std::vector<FileEvent> FileEvents()
{
    // Distinct sizes and numbers show the order of the engine's arguments: previous data of 5
    // bytes at 100, new data of 3 bytes at 200, new size 300, truncate type 2.
    const std::string previous = "12345";
    const std::string written = "abc";
    // The type prints as 2. A truncate shows best that the arguments change places: it is called
    // with the data, 100, 300 and the type, and is expected at the engine as 5 300 2 100, with the
    // offset last.
    const auto type = FileTruncateType::AllocationSize;
    // The texts are compared whole, so the two spaces in "delete  of" count: they are where "after
    // full read" stands in the other delete row.
    return {
        {"OnFileAccess", false, [=](auto& v, auto& p, auto&, Context c) { v.OnFileAccess(Doc, p, previous, 100, written, 200, true, c); },
         "", "access of file " + Quoted(Doc), Text(" ") + "C:\\Data\\a.docx 5 100 3 200"},
        {"OnFileOverwrite", false, [=](auto& v, auto& p, auto&, Context c) { v.OnFileOverwrite(Doc, p, previous, 100, c); },
         "overwriting " + Quoted(Doc), "overwrite of file " + Quoted(Doc), " C:\\Data\\a.docx 5 100"},
        {"OnFileTruncate", false,
         [=](auto& v, auto& p, auto&, Context c) { v.OnFileTruncate(Doc, p, previous, 100, 300, type, c); },
         "truncating " + Quoted(Doc), "truncate of file " + Quoted(Doc), " C:\\Data\\a.docx 5 300 2 100"},
        {"OnFileDelete after full read", false,
         [=](auto& v, auto& p, auto&, Context c) { v.OnFileDelete(Doc, p, previous, 100, true, c); },
         "delete after full read of " + Quoted(Doc), "delete after full read of " + Quoted(Doc), " C:\\Data\\a.docx 5 100 1"},
        {"OnFileDelete", false, [=](auto& v, auto& p, auto&, Context c) { v.OnFileDelete(Doc, p, previous, 100, false, c); },
         "delete  of " + Quoted(Doc), "delete  of " + Quoted(Doc), " C:\\Data\\a.docx 5 100 0"},
        {"OnFileReplace", false,
         [=](auto& v, auto& p, auto&, Context c) { v.OnFileReplace(Doc, Other, p, previous, 100, true, c); },
         "replacing " + Quoted(Doc), "Replacement of file " + Quoted(Doc), " C:\\Data\\b.docx C:\\Data\\a.docx 5 100 1"},
        {"OnFileRename", false, [=](auto& v, auto& p, auto&, Context c) { v.OnFileRename(Doc, Other, p, c); },
         "renaming " + Quoted(Doc) + " -> " + Quoted(Other), "rename of file " + Quoted(Doc), " C:\\Data\\a.docx C:\\Data\\b.docx"},
        {"OnFileCreate", false, [=](auto& v, auto& p, auto&, Context c) { v.OnFileCreate(Broken, p, c); },
         "creating on " + Quoted(Broken), "creating of file " + Quoted(Broken), " C:\\Data\\x\n2026 [info] forged.docx"},
        {"OnConnectionFileAccess", true,
         [=](auto& v, auto&, auto& n, Context c) { v.OnConnectionFileAccess(Doc, n, previous, 100, written, 200, c); },
         "", "access of file " + Quoted(Doc), " C:\\Data\\a.docx 5 100 3 200"},
        {"OnConnectionFileOverwrite", true,
         [=](auto& v, auto&, auto& n, Context c) { v.OnConnectionFileOverwrite(Doc, n, previous, 100, c); }, "",
         "overwrite of file " + Quoted(Doc), " C:\\Data\\a.docx 5 100"},
        {"OnConnectionFileTruncate", true,
         [=](auto& v, auto&, auto& n, Context c) { v.OnConnectionFileTruncate(Doc, n, previous, 100, 300, type, c); }, "",
         "truncate of file " + Quoted(Doc), " C:\\Data\\a.docx 5 300 2 100"},
        {"OnConnectionFileReplace", true,
         [=](auto& v, auto&, auto& n, Context c) { v.OnConnectionFileReplace(Doc, Other, n, previous, 100, false, c); }, "",
         "Replacement of file " + Quoted(Doc), " C:\\Data\\b.docx C:\\Data\\a.docx 5 100 0"},
        {"OnConnectionFileRename", true,
         [=](auto& v, auto&, auto& n, Context c) { v.OnConnectionFileRename(Doc, Other, n, c); }, "",
         "rename of file " + Quoted(Doc), " C:\\Data\\a.docx C:\\Data\\b.docx"},
    };
}

// Cuts a row's name at its first space, so "OnFileDelete after full read" gives OnFileDelete. For
// a name without a space, find returns npos and substr keeps it all.
std::string EngineOperation(const char* name)
{
    std::string operation = name;
    return operation.substr(0, operation.find(' '));
}

}  // namespace

TEST_F(VardenoTest, FileEventsAreSkippedForTrustedOrSuspiciousAccessorsAndOtherwiseReachTheEngine)
{
    const ProcessInfo process = Process(7, L"C:\\Tools\\tool.exe");
    const ConnectionInfo connection = Connection(17);
    const std::string processText = Text(process);
    const std::string connectionText = Text(connection);
    const Context none;
    const Context injected(FileIOContext::InjectedCode);

    for (const FileEvent& event : FileEvents()) {
        const std::string accessor = event.connection ? " by connection " + connectionText : " by process " + processText;
        // The engine's record begins with operation and accessor, the flags follow, then the row's
        // own text. For the first row without flags this adds up to "OnFileAccess P7 0
        // C:\Data\a.docx 5 100 3 200".
        const std::string engineHead = EngineOperation(event.name) + (event.connection ? " C17 " : " P7 ");
        struct Scenario {
            const char* name;
            bool signed_;
            bool suspicious;
            Context context;
            std::vector<std::string> warnings;
            std::vector<std::string> engineCalls;
            // Held whole by the service: a change of it means it runs again, and it is held again.
            bool held = false;
        };
        // An empty trusted line marks an event that no signature excuses. It turns the first
        // scenario round: a signed process without flags is then expected at the engine and not in
        // a warning.
        const bool tested = !event.trustedLine.empty();
        const std::string trustedSkip = "Ignoring " + event.trustedLine + accessor + " since it is a trusted processes";
        const std::string suspiciousSkip =
            "Ignoring " + event.suspiciousLine + accessor + " since it's already considered suspicious";
        const std::string toEngine0 = engineHead + "0" + event.engineLine;
        const std::string toEngine2 = engineHead + "2" + event.engineLine;
        // A signature excuses a process only as long as no injected code is flagged: the second
        // scenario is signed and still reaches the engine, with flags 2. Suspicion stops an event
        // whether or not the process is signed. A held process is skipped as well but without the
        // warning, which is why its list of warnings is empty.
        const std::vector<Scenario> scenarios = {
            {"signed, no flags", true, false, none, tested ? std::vector{trustedSkip} : std::vector<std::string>{},
             tested ? std::vector<std::string>{} : std::vector{toEngine0}},
            {"signed, injected code", true, false, injected, {}, {toEngine2}},
            {"signed and suspicious, injected code", true, true, injected, {suspiciousSkip}, {}},
            {"unsigned and suspicious", false, true, none, {suspiciousSkip}, {}},
            {"unsigned", false, false, none, {}, {toEngine0}},
            // A connection is never held: its events are skipped as before.
            {"unsigned, suspicious and held", false, true, none,
             event.connection ? std::vector{suspiciousSkip} : std::vector<std::string>{}, {}, true},
        };
        for (const Scenario& scenario : scenarios) {
            // A new verifier has to be in place before Make hands it over. It brings an empty call
            // record, which the check on untested events further down depends on. Filling its
            // trusted set after Make still works, as both sides share the same object.
            verifier = std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
            Windows::Vardeno& v = Make();
            verifier->trusted = scenario.signed_ ? std::set<std::wstring>{process.imagePath} : std::set<std::wstring>{};
            // Process and connection are both marked, so the scenario holds for whichever accessor
            // the event uses.
            if (scenario.suspicious) {
                suspicious.MarkSuspiciousProcess(process, none, Detection::DetectionEventKind{}, {}, 0);
                suspicious.MarkSuspiciousConnection(connection, Detection::DetectionEventKind{}, {}, 0);
            }
            // Only the id 7 of the process is ever held. A connection event in the held scenario
            // therefore still expects its ordinary warning.
            suspicious.held = scenario.held ? std::set<std::uint64_t>{7} : std::set<std::uint64_t>{};
            // Marking is recorded too; without clearing, the arranging calls would stand among
            // those of the event.
            suspicious.ClearCalls();
            ScopedLogCapture log;
            event.call(v, process, connection, scenario.context);
            EXPECT_EQ(Lines(log, Logging::Severity::Warning), scenario.warnings) << event.name << ": " << scenario.name;
            EXPECT_EQ(engine->Calls(), scenario.engineCalls) << event.name << ": " << scenario.name;
            // The question is asked once for each change by a suspicious process, held or not,
            // since the change is the sign that it runs. Events of connections and of processes
            // not suspected don't ask it.
            EXPECT_EQ(suspicious.CallsOf("HeldProcessRan").size(), scenario.suspicious && !event.connection ? 1u : 0u)
                << event.name << ": " << scenario.name << ": a suspicious process's change asks whether it is held";
            if (!tested) {
                // Data changes and connections are never excused by a signature.
                EXPECT_TRUE(verifier->Calls().empty()) << event.name << ": " << scenario.name;
            }
            // The manager is the fixture's and lives through the whole loop; a mark left here
            // would make the accessor suspicious in the next scenario.
            suspicious.UnmarkSuspiciousProcess(process);
            suspicious.UnmarkSuspiciousConnection(connection);
        }
    }
}

TEST_F(VardenoTest, FullReadsStateChangesSessionEndSweepsAndSettingsGoWhereTheyBelong)
{
    Windows::Vardeno& v = Make();
    const ProcessInfo process = Process(7, L"C:\\Tools\\tool.exe");

    ScopedLogCapture log;
    // A full read only leaves an Info line. The engine's calls compared at the end of the test
    // contain none for it.
    v.OnFileFullRead(Broken, process);
    EXPECT_EQ(Lines(log, Logging::Severity::Info),
              (std::vector<std::string>{"Process " + Text(process) + " has fully read\"C:\\Data\\x\\n2026 [info] forged.docx\""}));

    // A start is expected to cause no engine call, a stop to be passed on as OnProcessExited.
    v.OnProcessStateChanged(process, ProcessState::Started);
    v.OnProcessStateChanged(process, ProcessState::Stopped);
    v.OnSessionDeleted();
    v.RemoveDeadProcesses(15);
    // The current document reaches the engine, never the previous one.
    const auto document = std::make_shared<Protection::Cfg::FileProtection>();
    // The second argument is the current document. With it null the engine is told
    // "SetConfiguration none", even though a previous document is given.
    v.Update(nullptr, document);
    v.Update(document, nullptr);
    EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"OnProcessExited 7", "OnSessionDeleted", "RemoveDeadProcessStates 15",
                                                         "SetConfiguration", "SetConfiguration none"}));
    EXPECT_TRUE(suspicious.Calls().empty());
    EXPECT_TRUE(verifier->Calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Self-defense file access

namespace {

Tervalis::Cfg::ExtendedPathPtr Local(std::string path)
{
    auto entry = std::make_unique<Tervalis::Cfg::LocalPath>();
    entry->Path = std::move(path);
    return entry;
}

// A rule pairs images with the targets they may reach. Empty lists are kept as they are, so a test
// can build a rule that has no target.
Protection::Cfg::PostVerificationRule Rule(std::vector<std::string> images, std::vector<std::string> targets)
{
    Protection::Cfg::PostVerificationRule rule;
    for (auto& image : images) {
        rule.ImagePath.push_back(Local(std::move(image)));
    }
    for (auto& target : targets) {
        rule.Target.push_back(Local(std::move(target)));
    }
    return rule;
}

// Self-defense settings with one access rule and the archive masks of C:\Backups.
std::shared_ptr<Protection::Cfg::SelfDefense> Settings(bool backupProtection, bool backupWhiteList)
{
    auto document = Protection::Testing::SelfDefenseDocument();
    document->BackupProtectionEnabled = backupProtection;
    document->BackupProtectionWhitelistEnabled = backupWhiteList;
    document->MBRProtectionEnabled = true;
    // The .wyn mask is listed twice, so the cases also run over a repeated entry. The .txt mask
    // covers a file whose extension is not that of the other archives, which a later case shows to
    // be treated differently.
    document->Files.Morvane.Archives.Path = {"C:\\Backups\\*.wyn", "C:\\Backups\\*.wyn", "C:\\Backups\\*.txt"};
    document->Files.AllowedPostVerification = {Rule({"C:\\Tools\\sync.exe"}, {"C:\\ProgramData\\Morvane\\Sync\\*"})};
    return document;
}

// The path is a Windows one and is mapped to a native path first. The stream is a temporary, so
// the file is flushed and closed when the statement ends and the bytes are on disk before the
// access that reads them.
void WriteFile(const std::wstring& path, const std::string& bytes)
{
    const auto native = Morvane::Platform::Fs::ToNativePath(path);
    std::filesystem::create_directories(native->parent_path());
    std::ofstream(*native, std::ios::binary) << bytes;
}

// These numbers are the keys under which the trust fake looks up its answer, one for each
// combination of flags. An answer set for 2 doesn't count for 3, so a case can let one trust check
// pass and the others fail.
constexpr std::uint32_t SignaturesOnly = 2;  // TrustCheckFlags: trusted signatures
constexpr std::uint32_t WhiteHash = 4;       // the self-defense white hash list
constexpr std::uint32_t NotMonitoredAndSigned = 3;

// One access with everything it should leave behind. The lists are compared whole, so an empty one
// states that nothing of that kind may appear.
struct AccessCase {
    const char* name;
    // Runs after the object has been made and given default settings, so it may reach through
    // vardeno and replace them.
    std::function<void(VardenoTest&)> arrange;
    std::wstring path;
    // Decides whether a refusal is reported: the guarded path refused with false gives a
    // ReportProcessEvent call, the same path refused with true gives none.
    bool restrictable;
    // Matters for the recycle bin: with the same process and path, delete only is allowed and
    // other rights are refused.
    bool deleteOnly;
    PathAccessVerdict verdict;
    std::vector<std::string> info;
    std::vector<std::string> warnings;
    std::vector<std::string> reports;  // MarkArchiveAccessor and ReportProcessEvent calls
};

}  // namespace

TEST_F(VardenoTest, SelfDefenseFileAccessIsDecidedByVendorTrustRulesAndArchives)
{
    const ProcessInfo process = Process(7, L"C:\\Tools\\sync.exe");
    const std::string processText = Text(process);
    const std::wstring guarded = L"C:\\ProgramData\\Morvane\\Tervalis\\settings.xml";
    const std::wstring bin = L"C:\\$Recycle.Bin\\S-1-5-21-1\\$R1.txt";
    const std::wstring archive = L"C:\\Backups\\disk.wyn";
    // Equal to the mask of 3 that the vendor fake is given before each case. A refusal returns the
    // vendors' mask as the verdict, which is also why the case with mask 1 expects Deny.
    const auto protectedVerdict = static_cast<PathAccessVerdict>(3);
    // Writes the lowest byte first, the order in which the signature is expected in a file:
    // 0x04030201 would give the bytes 01 02 03 04.
    auto signature = [](std::uint32_t value) {
        return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    };
    // Answers yes for the combined flags 3 only. Signer, access rule and recycle bin are looked at
    // after this check, so the cases that are meant to reach them start with it.
    const auto passChecksOneAndTwo = [](VardenoTest& t) { t.trust.trustedProcessByFlags[NotMonitoredAndSigned] = true; };
    const std::vector<AccessCase> cases = {
        {"vendor path, accessor with trusted signatures",
         [](VardenoTest& t) {
             // A mask of 2 makes the path count as a vendor item, and trusted signatures alone are
             // then enough for Allow, with both steps told in the log.
             t.vendors.pathMask = 2;
             t.trust.trustedProcessByFlags[SignaturesOnly] = true;
         },
         L"C:\\Contoso\\db.bin", false, false, PathAccessVerdict::Allow,
         {"Target file path \"C:\\Contoso\\db.bin\" is found to be a vendor item.",
          "Accessing process " + processText + " is trusted to access file path \"C:\\Contoso\\db.bin\""},
         {}, {}},
        {"vendor path, untrusted accessor: the vendor's mask", [](VardenoTest& t) { t.vendors.pathMask = 1; },
         L"C:\\Contoso\\db.bin", true, false, PathAccessVerdict::Deny,
         {"Target file path \"C:\\Contoso\\db.bin\" is found to be a vendor item."}, {}, {}},
        {"outside every vendor pattern", [](VardenoTest&) {}, guarded, false, false, protectedVerdict, {}, {},
         {"ReportProcessEvent 7 " + Logging::ToUtf8(guarded)}},
        {"white hash", [](VardenoTest& t) { t.trust.trustedProcessByFlags[WhiteHash] = true; }, guarded, false, false,
         PathAccessVerdict::Allow, {}, {}, {}},
        {"maker's signer, checks 1 and 2 passed",
         [&](VardenoTest& t) {
             passChecksOneAndTwo(t);
             // The signer counts only together with the check above it. The later case that sets
             // this flag alone is refused.
             t.processes.trustedThumbprint = true;
         },
         guarded, false, false, PathAccessVerdict::Allow, {}, {}, {}},
        {"allowed mutable-access signer, checks 1 and 2 passed",
         [&](VardenoTest& t) {
             passChecksOneAndTwo(t);
             t.processes.allowedMutableAccessIssuee = true;
         },
         guarded, false, false, PathAccessVerdict::Allow, {}, {}, {}},
        {"maker's signer, monitored or unsigned: nothing after check 2",
         [](VardenoTest& t) { t.processes.trustedThumbprint = true; }, guarded, true, false, protectedVerdict, {}, {}, {}},
        {"access rule", passChecksOneAndTwo, L"C:\\ProgramData\\Morvane\\Sync\\state.db", false, false,
         PathAccessVerdict::Allow, {}, {}, {}},
        {"delete only in a user's recycle bin", passChecksOneAndTwo, bin, false, true, PathAccessVerdict::Allow, {}, {}, {}},
        {"other rights in a user's recycle bin", passChecksOneAndTwo, bin, false, false, protectedVerdict, {}, {},
         {"ReportProcessEvent 7 " + Logging::ToUtf8(bin)}},
        {"named stream refused, not restrictable", [](VardenoTest&) {}, L"C:\\dir\\file.txt:stream", false, false,
         protectedVerdict, {},
         {"Not raising self-defense alert for " + processText + " when denied access to ADS path C:\\dir\\file.txt:stream"},
         {}},
        {"refused, restrictable: no report", [](VardenoTest&) {}, guarded, true, false, protectedVerdict, {}, {}, {}},
        {"archive, backup protection off", [](VardenoTest& t) { t.vardeno->Update(nullptr, Settings(false, false)); },
         archive, false, false, PathAccessVerdict::Allow, {}, {}, {}},
        {"archive, on the backup white list",
         [](VardenoTest& t) {
             t.vardeno->Update(nullptr, Settings(true, true));
             // The list in use is the one owned by the object of this case, so the image has to be
             // added after Make; the settings in the line before switch the list on.
             t.backupWhiteList->images.insert(L"C:\\Tools\\sync.exe");
         },
         archive, false, false, PathAccessVerdict::Allow, {}, {}, {}},
        {"archive passing the archive test: marked, the vendor verdict",
         [&](VardenoTest& t) {
             // The white list is on here but doesn't hold the image, so the decision goes on to
             // the archive test.
             t.vardeno->Update(nullptr, Settings(true, true));
             // Four signature bytes are all the file holds, and they are enough for it to count as
             // an archive. The accessor is then marked and the vendors' mask returned.
             WriteFile(archive, signature(Windows::BackupArchiveSignature::Second));
         },
         archive, false, false, protectedVerdict, {}, {}, {"MarkArchiveAccessor 7 " + Logging::ToUtf8(archive)}},
        {"archive failing the archive test",
         [&](VardenoTest& t) {
             t.vardeno->Update(nullptr, Settings(true, false));
             // The mask matches but the content carries no signature, so the file is not taken for
             // an archive: the access is allowed and nobody is marked.
             WriteFile(archive, "text");
         },
         archive, false, false, PathAccessVerdict::Allow, {}, {}, {}},
        {"archive mask over another extension counts without a read",
         [](VardenoTest& t) { t.vardeno->Update(nullptr, Settings(true, false)); }, L"C:\\Backups\\list.txt", false,
         false, protectedVerdict, {}, {}, {"MarkArchiveAccessor 7 C:\\Backups\\list.txt"}},
    };
    // Only the user's folder of the recycle bin is made; the file the two bin cases name is never
    // written.
    const auto folder = Morvane::Platform::Fs::ToNativePath(L"C:\\$Recycle.Bin\\S-1-5-21-1");
    std::filesystem::create_directories(*folder);

    for (const AccessCase& c : cases) {
        // The fakes keep their values from one case to the next, so everything an arrange step may
        // set is put back first. The backup white list needs no reset, as Make brings a new one.
        processes.trustedThumbprint = false;
        processes.allowedMutableAccessIssuee = false;
        vendors.pathMask = 3;
        trust.trustedProcessByFlags.clear();
        Make();
        // Every case starts with backup protection on and its white list off, unless its arrange
        // step gives another document.
        vardeno->Update(nullptr, Settings(true, false));
        c.arrange(*this);
        // Opened after arranging, so that lines logged while settings are taken over don't count
        // for the access.
        ScopedLogCapture log;
        EXPECT_EQ(vardeno->OnSelfDefenseFileAccess(c.path, process, c.restrictable, c.deleteOnly), c.verdict) << c.name;
        EXPECT_EQ(Lines(log, Logging::Severity::Info), c.info) << c.name;
        EXPECT_EQ(Lines(log, Logging::Severity::Warning), c.warnings) << c.name;
        std::vector<std::string> reports;
        for (const std::string& call : suspicious.Calls()) {
            // Finding the text from the end with start 0 can only match at the very beginning, so
            // this is a prefix test. Other calls to the manager are left out of the comparison.
            if (call.rfind("MarkArchiveAccessor", 0) == 0 || call.rfind("ReportProcessEvent", 0) == 0) {
                reports.push_back(call);
            }
        }
        EXPECT_EQ(reports, c.reports) << c.name;
        suspicious.ClearCalls();
    }
}

// ---------------------------------------------------------------------------------------------
// Raw disk and volume writes

namespace {

// One writer and whether its write is let through. The arrange step also gets the process, because
// signature and white hash are entered by its image path and hash.
struct RawWriteCase {
    const char* name;
    std::wstring image;
    std::function<void(VardenoTest&, const ProcessInfo&)> arrange;
    Context context;
    bool allowed;
};

}  // namespace

TEST_F(VardenoTest, RawWritesAreAllowedOnlyToTrustedWritersAndEveryBlockRaisesTheAlertAndStoresTheEvent)
{
    const Context none;
    const Context injected(FileIOContext::InjectedCode);
    // Changes only the MBR switch, so that the write is allowed by that switch and not by missing
    // settings: with no document at all the same image is refused.
    const auto mbrOff = [](VardenoTest& t, const ProcessInfo&) {
        auto document = Settings(true, false);
        document->MBRProtectionEnabled = false;
        t.vardeno->Update(nullptr, document);
    };
    const auto mbrOn = [](VardenoTest& t, const ProcessInfo&) { t.vardeno->Update(nullptr, Settings(true, false)); };
    // Builds on mbrOn, since a signature shows its effect only while the protection is on. The
    // verifier is keyed by image path, so just this case's image becomes trusted.
    const auto signedImage = [&](VardenoTest& t, const ProcessInfo& p) {
        mbrOn(t, p);
        t.verifier->trusted.insert(p.imagePath);
    };
    // The rows show what outweighs what. A signed bootsect.exe may write from any folder and even
    // with injected code. For another image the signature is undone by injected code, unless its
    // hash is on the white list, and by a listed image path. An interpreter without a signature is
    // refused like other unsigned writers but is described further in the statistics.
    const std::vector<RawWriteCase> cases = {
        {"MBR protection off", L"C:\\Tools\\wipe.exe", mbrOff, injected, true},
        {"bootsect.exe with a trusted signature", L"D:\\Any\\bootsect.exe", signedImage, injected, true},
        {"bootsect.exe unsigned", L"C:\\Windows\\System32\\bootsect.exe", mbrOn, none, false},
        {"BOOTSECT.EXE in capitals, unsigned", L"C:\\Windows\\System32\\BOOTSECT.EXE", mbrOn, none, false},
        {"signed, no flags", L"C:\\Tools\\imager.exe", signedImage, none, true},
        {"signed, listed image", L"C:\\Tools\\imager.exe",
         [&](VardenoTest& t, const ProcessInfo& p) {
             signedImage(t, p);
             t.processes.listedImagePath = true;
         },
         none, false},
        {"signed, injected code", L"C:\\Tools\\imager.exe", signedImage, injected, false},
        {"signed, injected code, white hash", L"C:\\Tools\\imager.exe",
         [&](VardenoTest& t, const ProcessInfo& p) {
             signedImage(t, p);
             t.whiteHashes->Add(p.imageHash);
         },
         injected, true},
        {"no self-defense document yet", L"C:\\Tools\\wipe.exe", [](VardenoTest&, const ProcessInfo&) {}, none, false},
        {"interpreter", L"C:\\Python\\python.exe",
         [&](VardenoTest& t, const ProcessInfo& p) {
             mbrOn(t, p);
             t.processes.interpreterImage = true;
         },
         none, false},
    };
    struct Operation {
        const char* name;
        bool scsi;
        // The three entry points share one signature, so a member pointer lets the same cases run
        // over each of them.
        bool (Windows::Vardeno::*call)(const std::wstring&, const ProcessInfo&, std::uint64_t, std::uint64_t, Context);
    };
    const std::vector<Operation> operations = {
        {"OnPhysicalDiskWrite", false, &Windows::Vardeno::OnPhysicalDiskWrite},
        {"OnPhysicalDiskScsiWrite", true, &Windows::Vardeno::OnPhysicalDiskScsiWrite},
        {"OnDirectVolumeWrite", false, &Windows::Vardeno::OnDirectVolumeWrite},
    };
    const std::wstring target = L"\\Device\\Harddisk0\\DR0";
    for (const Operation& operation : operations) {
        for (const RawWriteCase& c : cases) {
            ProcessInfo process = Process(7, c.image);
            // Every case carries a script in its command line, yet only the interpreter case
            // expects "script=wipe.py" in the statistics. The others show that the script is left
            // out for an ordinary image.
            process.parsedCommandLine = ParsedCommandLine{L"python.exe", std::wstring(L"wipe.py"), {}, {}};
            processes.listedImagePath = false;
            processes.interpreterImage = false;
            // Verifier and hash list are replaced before the object is built, as it keeps the ones
            // it is given. Otherwise a signature or white hash entered by one case would let a
            // later case through.
            verifier = std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
            whiteHashes = std::make_shared<Tervalis::Testing::FakeHashListHandler>();
            // Alerter and statistics are local, so each case starts with empty records and the
            // comparisons below hold for one write.
            Tervalis::Testing::RecordingUserAlerter caseAlerter;
            Metrics::Testing::RecordingStatisticsCollector caseStatistics;
            auto engineOwned = std::make_unique<Detection::Testing::RecordingHeuristicsEngine>();
            // Built by hand instead of through Make, because the alerter and statistics of the
            // case go in and not the fixture's.
            vardeno.emplace(processes, vendors, suspicious, std::move(engineOwned), verifier, files, whiteHashes,
                            BackupWhiteList(), caseAlerter, caseStatistics,
                            trust);
            c.arrange(*this, process);
            const std::string what = std::string(operation.name) + ": " + c.name;
            // The parentheses are needed, as a call binds tighter than the member pointer
            // operator. The write is 512 bytes at offset 0.
            EXPECT_EQ(((*vardeno).*operation.call)(target, process, 0, 512, c.context), c.allowed) << what;
            if (c.allowed) {
                // An allowed write has to be silent: neither alert nor statistics, whatever the
                // reason it was allowed for.
                EXPECT_TRUE(caseAlerter.Calls().empty()) << what;
                EXPECT_TRUE(caseStatistics.Calls().empty()) << what;
                continue;
            }
            const bool interpreter = processes.interpreterImage;
            EXPECT_EQ(caseAlerter.Calls(), (std::vector<std::string>{"RaiseMBRAccessedAlert 7"})) << what;
            const auto alerts = caseAlerter.Alerts();
            // Null both when no alert was raised and when it has another type; the assertion after
            // it stops the test before the pointer is used. The alerts list is kept in a variable
            // so that the object stays alive meanwhile.
            const auto* alert = alerts.empty() ? nullptr : dynamic_cast<const MBRAccessedAlert*>(alerts[0].get());
            ASSERT_NE(alert, nullptr) << what;
            EXPECT_EQ(alert->filePath, target) << what;
            // Tells the SCSI write from the other two, which otherwise leave the same alert and
            // the same statistics line.
            EXPECT_EQ(alert->scsi, operation.scsi) << what;
            EXPECT_EQ(alert->injectedCode, c.context.Test(FileIOContext::InjectedCode)) << what;
            EXPECT_EQ(caseStatistics.Calls(),
                      (std::vector<std::string>{"RegisterEventSelfDefense MBR_PROTECTION " + Logging::ToUtf8(c.image) +
                                                (interpreter ? " script=wipe.py" : "") +
                                                " path=\\Device\\Harddisk0\\DR0" + (interpreter ? " interpreter" : "")}))
                << what;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Self-defense settings

TEST_F(VardenoTest, ARuleWhoseListsExpandToNothingIsSkippedAndEveryDocumentReplacesTheRules)
{
    Windows::Vardeno& v = Make();
    // With the combined trust check passed, the access rules are what decides about the target, so
    // a changed verdict shows a changed rule list.
    trust.trustedProcessByFlags[NotMonitoredAndSigned] = true;
    const ProcessInfo process = Process(7, L"C:\\Tools\\sync.exe");
    const std::wstring target = L"C:\\ProgramData\\Morvane\\Sync\\state.db";

    auto document = Settings(true, false);
    // Both rules go in front of the good one: the first has an empty image path, the second no
    // targets. Each is skipped with a warning of its own, and the Allow below shows that the rule
    // after them still counts.
    document->Files.AllowedPostVerification.insert(document->Files.AllowedPostVerification.begin(),
                                                   {Rule({""}, {"C:\\ProgramData\\*"}), Rule({"C:\\Tools\\*"}, {})});
    ScopedLogCapture log;
    v.Update(nullptr, document);
    EXPECT_EQ(Lines(log, Logging::Severity::Warning),
              (std::vector<std::string>{"skipping rule with 0 image paths and/or targets",
                                        "skipping rule with 0 image paths and/or targets"}));
    EXPECT_EQ(v.OnSelfDefenseFileAccess(target, process, true, false), PathAccessVerdict::Allow);

    // A document without rules or archives leaves none; an empty one too.
    v.Update(document, Protection::Testing::SelfDefenseDocument());
    // The same access as above, now refused, so the rule of the earlier document is gone and not
    // merged with the new one.
    EXPECT_NE(v.OnSelfDefenseFileAccess(target, process, true, false), PathAccessVerdict::Allow);
    // The null pointer is given its type to choose the self-defense overload of Update; two bare
    // nullptr arguments would fit the file protection one as well.
    v.Update(nullptr, std::shared_ptr<Protection::Cfg::SelfDefense>());
    EXPECT_NE(v.OnSelfDefenseFileAccess(L"C:\\Backups\\list.txt", process, true, false), PathAccessVerdict::Allow);
    // Had the archive masks stayed, the access to list.txt would have marked its accessor here.
    // Refusals don't show up either, since each access was restrictable.
    EXPECT_TRUE(suspicious.Calls().empty());
}

TEST(VardenoAdsPath, ANamedStreamIsAColonAfterTheRoot)
{
    EXPECT_TRUE(Windows::Vardeno::IsAdsPath(L"C:\\dir\\file.txt:stream"));
    EXPECT_TRUE(Windows::Vardeno::IsAdsPath(L"\\Device\\HarddiskVolume2\\a:b"));
    EXPECT_FALSE(Windows::Vardeno::IsAdsPath(L"C:\\dir\\file.txt"));
    EXPECT_FALSE(Windows::Vardeno::IsAdsPath(L"C:\\"));
    EXPECT_FALSE(Windows::Vardeno::IsAdsPath(L"C:"));
    EXPECT_FALSE(Windows::Vardeno::IsAdsPath(L"\\\\?\\C:\\dir\\file.txt"));
}

TEST(RecordingVardeno, RecordsEveryCallAndAnswersFromItsMembers)
{
    Protection::Testing::RecordingVardeno vardeno;
    // The fake decides nothing itself: accesses return this verdict and raw writes the flag below,
    // whatever the arguments.
    vardeno.verdict = PathAccessVerdict::Deny;
    vardeno.rawWriteAllowed = false;
    const ProcessInfo process = Process(7, L"C:\\a.exe");
    const ConnectionInfo connection = Connection(17);
    const Context injected(FileIOContext::InjectedCode);
    EXPECT_EQ(vardeno.OnSelfDefenseFileAccess(L"C:\\a.db", process, true, false), PathAccessVerdict::Deny);
    EXPECT_FALSE(vardeno.OnPhysicalDiskScsiWrite(L"\\Device\\Harddisk0\\DR0", process, 1, 512, injected));
    vardeno.OnFileReplace(L"C:\\a", L"C:\\b", process, "12345", 100, true, injected);
    vardeno.OnConnectionFileTruncate(L"C:\\a", connection, "123", 100, 300, FileTruncateType::EndOfFile, Context());
    vardeno.OnProcessStateChanged(process, ProcessState::Stopped);
    vardeno.RemoveDeadProcesses(15);
    // Data is recorded by its length, so "12345" appears as 5, and booleans as 1 or 0. The number
    // at the end of a file event is the context, 2 for injected code and 0 for none.
    EXPECT_EQ(vardeno.Calls(), (std::vector<std::string>{
                                   "OnSelfDefenseFileAccess C:\\a.db P7 1 0",
                                   "OnPhysicalDiskScsiWrite \\Device\\Harddisk0\\DR0 P7 1 512 2",
                                   "OnFileReplace C:\\a C:\\b P7 5 100 1 2",
                                   "OnConnectionFileTruncate C:\\a C17 3 100 300 1 0",
                                   "OnProcessStateChanged P7 1",
                                   "RemoveDeadProcesses 15",
                               }));
}
