// The file restoration against the recording fakes of the session and the driver API: its
// records, restore states, counts and the listing in pages.

#include "restoration/restore/FileRestoration.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "common/windows/ErrorText.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

using namespace Morvane::Dravik::Tervalis;
using Morvane::Dravik::Async::Testing::ManualExecutor;
using Morvane::Dravik::Common::Testing::ManualClock;
using Morvane::Dravik::Tervalis::Metrics::Testing::RecordingAnalyticsCollector;
using Morvane::Dravik::Tervalis::Metrics::Testing::RecordingStatisticsCollector;
using Morvane::Dravik::Tervalis::Protection::Testing::RecordingSession;
using Morvane::Dravik::Tervalis::Protection::Testing::RecordingVardenoAPI;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Makes a process that is still running. Tests about ended processes clear that flag themselves or
// report the end separately.
ProcessInfo MakeProcess(std::uint64_t internalId, std::uint32_t pid, const std::wstring& image)
{
    ProcessInfo process;
    process.internalId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::InternalTag>(internalId);
    process.systemWideId = Morvane::Dravik::Common::ProcessID<Morvane::Dravik::Common::SystemWideTag>(pid);
    process.imagePath = image;
    process.running = true;
    return process;
}

// Builds the expected error text with the same function for every code, so the checks don't depend
// on the wording the platform gives an error.
std::string ErrorText(std::uint32_t code)
{
    return Morvane::Dravik::Logging::ToUtf8(Morvane::Dravik::Common::Windows::GetWin32ErrorText(code));
}

// The recording driver API, with a hook that runs while a restore call is under way (where the
// driver sends its per-file results).
class DriverWithResults : public RecordingVardenoAPI {
public:
    // The hook runs first and the recording call returns its status afterwards. Results can
    // therefore arrive even for a request that is refused in the end, as when the driver restores
    // some files and then gives up.
    std::uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        // Calling an empty std::function throws, and most tests set no hook.
        if (duringRestore) {
            duringRestore();
        }
        return RecordingVardenoAPI::VardenoRestoreFilesModifiedByProcess(sessionId, processId);
    }
    std::function<void()> duringRestore;
};

// Everything a file restoration needs, with process 7 ("P" in log lines) and its listed files.
struct Rig {
    // Takes the listing the driver will give for process 7; an empty vector stands for a process
    // that changed nothing.
    explicit Rig(std::vector<std::wstring> files = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"})
    {
        api->modifiedFilesByProcess[7] = std::move(files);
    }

    // A driver result for the file as the monitor hands it on.
    void Result(const std::wstring& path, bool success)
    {
        // Cuts off the drive's two characters to build the target: "C:\Data\b.txt" becomes
        // "C:\Restored\Data\b.txt". Paths handed in must therefore begin with a drive letter and
        // colon.
        restoration.OnFileRestored(path, L"C:\\Restored" + path.substr(2), process, success);
    }
    // The driver sends a result for each of the files while it restores.
    void ResultsDuringRestore(std::vector<std::pair<std::wstring, bool>> results)
    {
        // The results are captured by value because the hook runs long after this call has
        // returned. It also keeps the address of the rig, so a rig must not be moved once this is
        // set. The hook stays in place for later restores until it is replaced.
        api->duringRestore = [this, results] {
            for (const auto& [path, success] : results) {
                Result(path, success);
            }
        };
    }
    // Queues the request and then runs the executor until nothing is pending, which includes the
    // results queued while the request ran. Tests that need to look in between call RestoreFiles
    // and run single tasks instead.
    void Restore(bool reuse)
    {
        restoration.RestoreFiles(process, reuse, [this] { ++completions; });
        executor.RunPending();
    }
    // Converts the returned optional to std::optional, so that it can be compared with the
    // expected value; no record gives nullopt.
    std::optional<RestoreState> State()
    {
        const auto state = restoration.GetRestoreState(process);
        return state ? std::optional<RestoreState>(*state) : std::nullopt;
    }
    // Gives the states in listing order. Without a record the callback is not called and the
    // result is empty, the same as for a record without files.
    std::vector<RestoreState> FileStates()
    {
        std::vector<RestoreState> states;
        restoration.GetAffectedFiles(process, [&](std::uint64_t, const std::wstring&, const RestoreInfo& info) {
            states.push_back(info.state);
        });
        return states;
    }
    int Count(const std::vector<std::string>& calls, const std::string& prefix)
    {
        // A match at position 0 is a prefix match; searching from 0 backwards looks nowhere else.
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }));
    }

    using RestoreInfo = FileRestorationInterface::RestoreInfo;

    Morvane::Testing::ScopedMachineRoot root;
    ScopedLogCapture log;
    ProcessInfo process = MakeProcess(7, 70, L"C:\\evil.exe");
    // The log form of the process above, written out by hand. Its numbers and path must change
    // together with those of process, or every expected line with P fails.
    std::string P = "[7 (internal), 70 (system-wide), \"C:\\evil.exe\"]";
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
    std::shared_ptr<DriverWithResults> api = std::make_shared<DriverWithResults>();
    ManualExecutor executor;
    ManualClock clock;
    RecordingAnalyticsCollector analytics;
    RecordingStatisticsCollector statistics;
    // Must stay below the members it is built from: they are then ready when it is constructed and
    // still there when it is destroyed.
    Windows::FileRestoration restoration{executor, session, api, analytics, statistics, clock};
    int completions = 0;
};

using RestoreInfo = FileRestorationInterface::RestoreInfo;
constexpr auto NotStarted = RestoreState::NotStarted;
constexpr auto Restoring = RestoreState::Restoring;
constexpr auto Succeeded = RestoreState::RestoredSuccessfully;
constexpr auto Failed = RestoreState::RestoredUnsuccessfully;

TEST(FileRestoration, EdgeCases)
{
    // Each row sets up a rig, acts on it and states the outcome: log lines that must appear, the
    // process state, the states of its files and the number of completed requests. Other log lines
    // are allowed, and the order of the lines is not checked.
    const struct {
        const char* name;
        // Returns a pointer because hooks set during the act keep the address of the rig.
        std::function<std::unique_ptr<Rig>()> make;
        std::function<void(Rig&)> act;
        std::vector<std::string> lines;  // with "P" for the process
        std::optional<RestoreState> state;
        std::vector<RestoreState> files;
        int completions;
        std::function<void(Rig&)> check;
    } cases[] = {
        {"a driver count of 0 asks for no list (the library would refuse an empty one with 87)",
         [] { return std::make_unique<Rig>(std::vector<std::wstring>{}); },
         [](Rig& rig) {
             // An empty callback is accepted; the listing is still read into the record.
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.Restore(true);
         },
         {"Process P has modified the following files: ", "Successfully populated affected files for process P",
          "Did not perform file restoration for process P because no affected files were found."},
         Succeeded, {}, 1,
         [](Rig& rig) {
             // The count is the one driver call made: neither a list nor a restore is asked for.
             // With no files there is nothing that could fail, so the process counts as restored
             // successfully.
             EXPECT_EQ(rig.api->CallNames(), (std::vector<std::string>{"VardenoGetNumberOfModifiedFilesByProcess"}));
             EXPECT_FALSE(rig.log.ContainsSubstring("Couldn't retrieve files modified by"));
         }},
        {"reuse without a record makes a fresh record that is not listed",
         [] { return std::make_unique<Rig>(); }, [](Rig& rig) { rig.Restore(true); },
         {"Successfully added restoration process P",
          "Did not perform file restoration for process P because no affected files were found."},
         Succeeded, {}, 1,
         [](Rig& rig) {
             // The fresh record is taken as having no files, although the driver would list three.
             // A caller who wants them listed must add the process first or restore without reuse.
             EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoGetNumberOfModifiedFilesByProcess"), 0);
             EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoRestoreFilesModifiedByProcess"), 0);
         }},
        {"a restore without reuse replaces the record, names the previous state and lists again",
         [] { return std::make_unique<Rig>(std::vector<std::wstring>{L"C:\\Data\\a.txt"}); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}});
             // Passing false discards the record made just before, including its listing. The file
             // restored below comes from the second listing.
             rig.Restore(false);
         },
         {"Successfully added restoration process P",
          "Successfully replaced existing restoration process P with previous restore state=not started",
          "Starting restoring files affected by P", "Starting restoration of files affected by process P",
          "Restoring files modified by P: success", "Restoration of files affected by process P has succeeded",
          "Restore state of files affected by process P: restored successfully"},
         Succeeded, {Succeeded}, 1,
         [](Rig& rig) {
             // Listed when added and again at the replacement; no link sweep without a folder.
             EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoGetModifiedFilesByProcess"), 2);
             EXPECT_EQ(rig.statistics.Calls(),
                       (std::vector<std::string>{"RegisterEventRecovery C:\\Data\\a.txt=SUCCEEDED"}));
         }},
        {"two results for three files leave the process restored unsuccessfully",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             // The third file gets no result. The request has ended with 2 of 3 results, so the
             // process is reported as failed, while the file itself keeps the state Restoring.
             rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true}});
             rig.Restore(true);
         },
         {"Found restoration process P to restore affected files",
          "Only 2 driver restoration handler was recieved from 3 affected files.",
          "Restore state of files affected by process P: restoring"},
         Failed, {Succeeded, Succeeded, Restoring}, 1,
         [](Rig& rig) {
             // Statistics are registered when the recorded state of the process becomes final.
             // That never happens here, since one file stays open; analytics on the other hand
             // gets one call for each result.
             EXPECT_TRUE(rig.statistics.Calls().empty()) << "the stored state is still Restoring";
             EXPECT_EQ(rig.analytics.Calls(), (std::vector<std::string>{"RegisterFileRestore 7 1", "RegisterFileRestore 7 1"}));
         }},
        {"a late result for a finished process reports the change, each restored file counted once",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.ResultsDuringRestore(
                 {{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true}, {L"C:\\Data\\c.txt", true}});
             rig.Restore(true);
             // Arrives after the request has ended with all three files restored. It is queued
             // like any other result, so the executor has to run once more.
             rig.Result(L"C:\\Data\\b.txt", false);
             rig.executor.RunPending();
         },
         {"Restore state of files affected by process P: restored successfully",
          "File \"C:\\Data\\b.txt\" affected by process P has been restored unsuccessfully to \"C:\\Restored\\Data\\b.txt\"",
          "Restore state of files affected by process P: restored un-successfully"},
         Failed, {Succeeded, Failed, Succeeded}, 1,
         [](Rig& rig) {
             // The first entry covers all three files when the process finished. The late result
             // adds an entry with the one file that changed, not all three again.
             EXPECT_EQ(rig.statistics.Calls(),
                       (std::vector<std::string>{
                           "RegisterEventRecovery C:\\Data\\a.txt=SUCCEEDED C:\\Data\\b.txt=SUCCEEDED C:\\Data\\c.txt=SUCCEEDED",
                           "RegisterEventRecovery C:\\Data\\b.txt=FAILED"}));
             // Three results during the request and one after it.
             EXPECT_EQ(rig.analytics.Calls().size(), 4u);
         }},
        {"the process restored again (its stop tried again) counts only the files not counted before",
         [] { return std::make_unique<Rig>(std::vector<std::wstring>{L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"}); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true}});
             rig.Restore(true);
             // The driver now lists a third file, as after further changes by the same process.
             rig.api->modifiedFilesByProcess[7] = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
             // Adding the process again replaces its record. What has been counted must outlive
             // that record, or the first two files would be counted twice.
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.ResultsDuringRestore(
                 {{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true}, {L"C:\\Data\\c.txt", true}});
             rig.Restore(true);
         },
         {"Successfully replaced existing restoration process P with previous restore state=restored successfully"},
         Succeeded, {Succeeded, Succeeded, Succeeded}, 2,
         [](Rig& rig) {
             EXPECT_EQ(rig.statistics.Calls(),
                       (std::vector<std::string>{"RegisterEventRecovery C:\\Data\\a.txt=SUCCEEDED C:\\Data\\b.txt=SUCCEEDED",
                                                 "RegisterEventRecovery C:\\Data\\c.txt=SUCCEEDED"}));
         }},
        {"results match the listed paths with letter case folded; unknown paths change nothing",
         [] { return std::make_unique<Rig>(std::vector<std::wstring>{L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"}); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             // Three results arrive for two listed files: the first matches in spite of its letter
             // case, the second matches nothing and the third is a failure. The unknown one must
             // not count as one of the two.
             rig.ResultsDuringRestore(
                 {{L"c:\\DATA\\A.TXT", true}, {L"C:\\Data\\other.txt", true}, {L"C:\\Data\\b.txt", false}});
             rig.Restore(true);
         },
         {"File \"C:\\Data\\other.txt\" isn't marked as affected by process P",
          "Restore state of files affected by process P: restored un-successfully"},
         Failed, {Succeeded, Failed}, 1,
         [](Rig& rig) {
             EXPECT_EQ(rig.analytics.Calls().size(), 3u) << "analytics hears of the unknown file too";
             EXPECT_EQ(rig.log.SeverityOf("File \"C:\\Data\\other.txt\" isn't marked as affected by process " + rig.P),
                       Morvane::Dravik::Logging::Severity::Error);
         }},
        {"without a session the request ends with every file restored unsuccessfully",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             // The session goes after the listing, so the record knows its three files and each
             // can be marked as failed. The next case ends it before the listing.
             rig.session->created = false;
             rig.Restore(true);
         },
         {"Failed to restore files modified by P: Session not created"}, Failed, {Failed, Failed, Failed}, 1,
         [](Rig& rig) { EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoRestoreFilesModifiedByProcess"), 0); }},
        {"without a session nothing is listed, and the restore that follows failed",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             rig.session->created = false;
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.Restore(true);
         },
         {"Couldn't retrieve the number of files modified by P: Session not created",
          "Failed to restore files modified by P: the driver did not list them (Session not created)"},
         Failed, {}, 1,
         [](Rig& rig) {
             // No driver call is made at all without a session, not even for the count.
             EXPECT_TRUE(rig.api->Calls().empty());
             // A listing that could not be read must not pass for an empty one: empty would mean
             // success, while here the outcome is a failure without any files.
             EXPECT_FALSE(rig.log.ContainsSubstring("no affected files were found"));
             EXPECT_EQ(rig.log.SeverityOf("Failed to restore files modified by " + rig.P +
                                          ": the driver did not list them (Session not created)"),
                       Morvane::Dravik::Logging::Severity::Error);
         }},
        {"a listing the driver refuses fails the restore, and the next restore lists again",
         [] {
             auto rig = std::make_unique<Rig>();
             // The count still succeeds and the list call alone is refused, so the driver has
             // announced files that the record does not hold.
             rig->api->SetStatus("VardenoGetModifiedFilesByProcess", 31);
             return rig;
         },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.Restore(true);
             // Checked between the two restores: the first has already failed when the status is
             // cleared. The second asks for reuse and still lists again, because the record
             // remembers that its listing failed.
             EXPECT_EQ(rig.State(), Failed);
             rig.api->SetStatus("VardenoGetModifiedFilesByProcess", 0);
             rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true},
                                       {L"C:\\Data\\c.txt", true}});
             rig.Restore(true);
         },
         {"Failed to restore files modified by P: the driver did not list them (" + ErrorText(31) + ")",
          "Restore state of files affected by process P: restored successfully"},
         Succeeded, {Succeeded, Succeeded, Succeeded}, 2, {}},
        {"a restore request the driver refuses fails each file it sent no result for",
         [] {
             auto rig = std::make_unique<Rig>();
             // The request is refused with 31 although the hook has delivered a result by then.
             rig->api->SetStatus("VardenoRestoreFilesModifiedByProcess", 31);
             return rig;
         },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}});
             rig.Restore(true);
         },
         {"Failed to restore files modified by P: " + ErrorText(31),
          "Restore state of files affected by process P: restored un-successfully"},
         Failed, {Succeeded, Failed, Failed}, 1,
         [](Rig& rig) {
             // The file with a result keeps its success, and the two others fail with the request.
             // All three reach the statistics in a single entry, since the process became final in
             // one step.
             EXPECT_EQ(rig.statistics.Calls(),
                       (std::vector<std::string>{"RegisterEventRecovery C:\\Data\\a.txt=SUCCEEDED "
                                                 "C:\\Data\\b.txt=FAILED C:\\Data\\c.txt=FAILED"}));
         }},
        {"at a stop, a result handed on during the request and one after its end are both recorded",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             rig.restoration.AddRestorationProcess(rig.process, {});
             // Stops the executor in the middle of the request and then delivers a result. No
             // further task will run, so the result can't wait in the queue and is recorded as the
             // request ends.
             rig.api->duringRestore = [&rig] {
                 rig.executor.Stop();
                 rig.Result(L"C:\\Data\\a.txt", true);
             };
             rig.restoration.RestoreFiles(rig.process, true, [&rig] { ++rig.completions; });
             // Runs the request alone. Nothing is run after it, so the result on the next line has
             // to be recorded at once by the call that delivers it.
             rig.executor.try_executing_one();
             rig.Result(L"C:\\Data\\b.txt", true);
         },
         {"The service is stopping during the restoration of files affected by process P: the 1 results of the "
          "driver that came meanwhile are recorded now",
          "The service is stopping, and the restoration of files affected by process P has ended: the result of the "
          "driver that came after it is recorded now",
          "File \"C:\\Data\\b.txt\" affected by process P has been restored successfully to "
          "\"C:\\Restored\\Data\\b.txt\""},
         Failed, {Succeeded, Succeeded, Restoring}, 1, {}},
        {"an empty entry of the listing is no file",
         [] { return std::make_unique<Rig>(std::vector<std::wstring>{L"", L"C:\\Data\\a.txt", L""}); },
         [](Rig& rig) {
             std::vector<std::wstring> seen;
             // The callback is handed each real path while the process is being added; the two
             // empty entries around it are skipped.
             rig.restoration.AddRestorationProcess(rig.process, [&](const std::wstring& path) { seen.push_back(path); });
             EXPECT_EQ(seen, (std::vector<std::wstring>{L"C:\\Data\\a.txt"}));
         },
         {"Process P has modified the following files: \"C:\\Data\\a.txt\""}, NotStarted, {NotStarted}, 0, {}},
        {"the count failing gives no file",
         [] {
             auto rig = std::make_unique<Rig>();
             // Without a count there is no listing. Unlike in the restore cases nothing has been
             // asked for yet, so the state stays NotStarted and no request completes.
             rig->api->SetStatus("VardenoGetNumberOfModifiedFilesByProcess", 2);
             return rig;
         },
         [](Rig& rig) { rig.restoration.AddRestorationProcess(rig.process, {}); },
         {"Couldn't retrieve the number of files modified by P: " + ErrorText(2)}, NotStarted, {}, 0, {}},
        {"a result for a process without a record is dropped",
         [] { return std::make_unique<Rig>(); },
         [](Rig& rig) {
             // There was never a record for this process. The result is dropped before analytics
             // hears of it, whereas an unknown file of a known process is still passed on.
             rig.Result(L"C:\\Data\\a.txt", true);
             rig.executor.RunPending();
         },
         {"Can't increment handle restore count for process internal id 7 (internal)",
          "Can't handle restored file \"C:\\Data\\a.txt\" affected by process P as restoration process cannot be found",
          "Can't retrieved restore state of files affected by process P"},
         std::nullopt, {}, 0, [](Rig& rig) { EXPECT_TRUE(rig.analytics.Calls().empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = c.make();
        c.act(*rig);
        EXPECT_EQ(rig->State(), c.state);
        // Without a record there are no file states to compare.
        if (c.state) {
            EXPECT_EQ(rig->FileStates(), c.files);
        }
        EXPECT_EQ(rig->completions, c.completions);
        // Copied, because the placeholder is replaced in place.
        for (std::string line : c.lines) {
            // Replaces each P that stands alone: at the start or after a space, and followed by a
            // space, a colon or the end. In "Process P has" the first P is followed by "r" and
            // stays, the one at position 8 is replaced. The search resumes behind the inserted
            // text. A P before a comma or bracket would not be replaced.
            for (auto at = line.find('P'); at != std::string::npos; at = line.find('P', at + rig->P.size())) {
                if ((at == 0 || line[at - 1] == ' ') && (at + 1 == line.size() || line[at + 1] == ' ' ||
                                                         line[at + 1] == ':')) {
                    line.replace(at, 1, rig->P);
                } else {
                    // Makes the step of the loop come out as one character: subtracting the size
                    // less one and then adding the size moves on by 1. At position 0 the value
                    // wraps around, which is well defined for an unsigned type, and the addition
                    // brings it back to 1.
                    at -= rig->P.size() - 1;
                }
            }
            EXPECT_TRUE(rig->log.Contains(line)) << line << "\n" << testing::PrintToString(rig->log.Messages());
        }
        // Rows without further checks leave this empty.
        if (c.check) {
            c.check(*rig);
        }
    }
}

// Whether a restore would have anything to restore, asked of the driver before a user's restore:
// a listing refused, or no file listed, says why not; the records are not touched.
TEST(FileRestoration, TheFilesToRestoreAreThoseListedNoneOrAListingRefused)
{
    using Listing = FilesToRestore::Listing;
    const struct {
        const char* name;
        std::vector<std::wstring> files;
        const char* refused;  // the driver call that fails with 31, if any
        // A default value means that files are listed, with no reason given, as the first row
        // expects.
        FilesToRestore found;
    } cases[] = {
        {"files listed", {L"C:\\Data\\a.txt"}, nullptr, {}},
        {"none listed", {}, nullptr, {Listing::None, "the driver lists no file changed by it"}},
        {"the count refused", {L"C:\\Data\\a.txt"}, "VardenoGetNumberOfModifiedFilesByProcess",
         {Listing::NotListed, "the driver did not list them (" + ErrorText(31) + ")"}},
        {"the list refused", {L"C:\\Data\\a.txt"}, "VardenoGetModifiedFilesByProcess",
         {Listing::NotListed, "the driver did not list them (" + ErrorText(31) + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.files);
        if (c.refused != nullptr) {
            rig.api->SetStatus(c.refused, 31);
        }
        // Asked without adding the process first: the question goes to the driver and needs no
        // record.
        const FilesToRestore found = rig.restoration.FindFilesToRestore(rig.process);
        EXPECT_EQ(found.listing, c.found.listing);
        EXPECT_EQ(found.why, c.found.why);
        // Asking must leave no trace, or a later restore with reuse would find a record that
        // nobody added.
        EXPECT_EQ(rig.State(), std::nullopt) << "no record is made";
    }
}

TEST(FileRestoration, SnapshotsAreCleanedUpOnRemovalUnlessEveryFileCameBack)
{
    for (const bool allRestored : {true, false}) {
        SCOPED_TRACE(allRestored ? "all restored" : "one failed");
        Rig rig;
        rig.restoration.AddRestorationProcess(rig.process, {});
        rig.ResultsDuringRestore(
            {{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", allRestored}, {L"C:\\Data\\c.txt", true}});
        rig.Restore(true);
        rig.restoration.RemoveRestorationProcess(rig.process);
        // With everything back the snapshots need no clean-up call. One failed file out of three
        // is enough for the driver to be asked once, for the whole process.
        EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoCleanupSnapshotsByProcess"), allRestored ? 0 : 1);
        EXPECT_FALSE(rig.restoration.GetRestoreState(rig.process));
        // Removing a process twice is harmless: the second call finds no record and only logs
        // that.
        rig.restoration.RemoveRestorationProcess(rig.process);
        EXPECT_TRUE(rig.log.Contains("Not removing restoration process " + rig.P + " as it cannot be found"));
    }
}

// Snapshots let go because no restore is to come go only after a restore asked for before has
// run: the driver is never asked to drop what it is writing back. The record stays.
TEST(FileRestoration, SnapshotsLetGoAfterARestoreGoOnlyOnceItHasRun)
{
    Rig rig;
    rig.restoration.AddRestorationProcess(rig.process, {});
    // The completion callback may be empty. The request is only queued here and has not reached
    // the driver when the snapshots are let go on the next line.
    rig.restoration.RestoreFiles(rig.process, true, {});
    rig.restoration.ReleaseSnapshots(rig.process);
    EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoCleanupSnapshotsByProcess"), 0) << "nothing before it runs";
    rig.executor.RunPending();
    std::vector<std::string> asked;
    // Keeps the restore and clean-up calls in the order they were made and leaves out those of the
    // listing, so the comparison is about that order alone.
    for (const std::string& call : rig.api->CallNames()) {
        if (call.rfind("VardenoRestoreFiles", 0) == 0 || call.rfind("VardenoCleanupSnapshots", 0) == 0) {
            asked.push_back(call);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"VardenoRestoreFilesModifiedByProcess",
                                               "VardenoCleanupSnapshotsByProcess"}));
    EXPECT_TRUE(rig.State()) << "the record stays";
    EXPECT_TRUE(rig.log.Contains("No restore of the files changed by " + rig.P +
                                 " is to come: letting its snapshots go"));
}

TEST(FileRestoration, ResultsArrivingDuringARequestKeepTheStateRestoringUntilTheyAreRecorded)
{
    Rig rig;
    rig.restoration.AddRestorationProcess(rig.process, {});
    std::vector<std::optional<RestoreState>> seenDuringRequest;
    rig.ResultsDuringRestore({{L"C:\\Data\\a.txt", true}, {L"C:\\Data\\b.txt", true}, {L"C:\\Data\\c.txt", true}});
    rig.restoration.RestoreFiles(rig.process, true, [&] { ++rig.completions; });
    // The request and the three results are four separate tasks, run here one at a time.
    rig.executor.try_executing_one();  // the request only: the three results wait behind it
    // Completion tells that the request has ended, not that its results are recorded. A caller who
    // reads the file states in the callback may still find them open.
    EXPECT_EQ(rig.completions, 1);
    // All three results have been handed in by now, so none counts as lacking, and the state is
    // Restoring rather than the failure that two results for three files give.
    EXPECT_EQ(rig.State(), Restoring);
    rig.executor.try_executing_one();
    rig.executor.try_executing_one();
    // Two of the three results are recorded; the last one decides the state.
    EXPECT_EQ(rig.State(), Restoring);
    rig.executor.try_executing_one();
    EXPECT_EQ(rig.State(), Succeeded);
}

TEST(FileRestoration, DeadRecordsGoOnceTheirLifetimeHasPassedSinceTheLastStopReport)
{
    Rig rig;
    const ProcessInfo other = MakeProcess(8, 80, L"C:\\other.exe");
    // The second process needs a listing of its own, as the rig sets one up for process 7 only.
    rig.api->modifiedFilesByProcess[8] = {L"C:\\Data\\x.txt"};
    rig.restoration.AddRestorationProcess(rig.process, {});
    rig.restoration.AddRestorationProcess(other, {});

    rig.restoration.MarkRestorationProcessDead(rig.process);
    rig.clock.Advance(std::chrono::minutes(3));
    rig.restoration.MarkRestorationProcessDead(rig.process);  // the lifetime counts from here
    rig.clock.Advance(std::chrono::minutes(3));
    // Six minutes have passed since the first report but three since the second. With a lifetime
    // of 5 the record stays, which shows that the second report started the count anew.
    rig.restoration.RemoveDeadRestorationProcesses(5);
    EXPECT_TRUE(rig.restoration.GetRestoreState(rig.process));
    rig.clock.Advance(std::chrono::minutes(2));
    // Now exactly five minutes after the second report: reaching the lifetime is enough, it need
    // not be exceeded.
    rig.restoration.RemoveDeadRestorationProcesses(5);
    EXPECT_FALSE(rig.restoration.GetRestoreState(rig.process));

    // Zero and the smallest negative lifetime are the strongest sweeps there are, and still they
    // take no record that was never marked dead.
    rig.restoration.RemoveDeadRestorationProcesses(0);
    rig.restoration.RemoveDeadRestorationProcesses(std::numeric_limits<std::int32_t>::min());
    EXPECT_TRUE(rig.restoration.GetRestoreState(other)) << "a record never marked dead stays";
    rig.restoration.MarkRestorationProcessDead(other);
    // The largest lifetime must keep a record that has just died. A limit that overflowed when
    // minutes are converted could land on the wrong side and drop it.
    rig.restoration.RemoveDeadRestorationProcesses(std::numeric_limits<std::int32_t>::max());
    EXPECT_TRUE(rig.restoration.GetRestoreState(other));
    rig.restoration.RemoveDeadRestorationProcesses(0);
    EXPECT_FALSE(rig.restoration.GetRestoreState(other));
    // The sweep forgets records without asking for a clean-up, though no file of either process
    // was restored. This is where it differs from RemoveRestorationProcess.
    EXPECT_EQ(rig.Count(rig.api->CallNames(), "VardenoCleanupSnapshotsByProcess"), 0);
    EXPECT_TRUE(rig.log.Contains("Removing dead restoration process from restoration process cache..."));
}

// A record made after its process's end was told (a detection from a notice that came after
// the end, or the user's restore of an ended process replacing the record) is a dead one: the
// sweep takes it as it takes any.
TEST(FileRestoration, ARecordMadeAfterItsProcessEndedGoesWithTheSweep)
{
    struct Row {
        const char* name;
        bool recordedBeforeTheEnd;  // the end was told for a record that a later admission replaces
        bool restored;              // admitted by a restore rather than by a decision's listing
    };
    // All four combinations of the two flags, since a record can be made by two calls and with or
    // without an earlier one.
    for (const Row& row : {Row{"listed after the end", false, false}, Row{"restored after the end", false, true},
                           Row{"listed again after the end", true, false},
                           Row{"restored again after the end", true, true}}) {
        SCOPED_TRACE(row.name);
        Rig rig;
        ProcessInfo ended = rig.process;
        if (row.recordedBeforeTheEnd) {
            rig.restoration.AddRestorationProcess(rig.process, {});
            // The end is told to the first record, while the copy in ended still says running. The
            // record that replaces it must take over the mark, as the process itself no longer
            // shows it.
            rig.restoration.MarkRestorationProcessDead(rig.process);
            // The process as a threat kept it, from before its end.
        } else {
            ended.running = false;  // as the process collection gives it once its end is told
        }
        if (row.restored) {
            // Without reuse, so that an existing record is replaced and not carried on.
            rig.restoration.RestoreFiles(ended, false, {});
            rig.executor.RunPending();
        } else {
            rig.restoration.AddRestorationProcess(ended, {});
        }
        // The record must exist first; otherwise its absence after the sweep would prove nothing.
        ASSERT_TRUE(rig.restoration.GetRestoreState(rig.process));
        rig.clock.Advance(std::chrono::minutes(5));
        rig.restoration.RemoveDeadRestorationProcesses(5);
        EXPECT_FALSE(rig.restoration.GetRestoreState(rig.process));
    }
}

TEST(FileRestoration, ADeletedSessionDropsEveryRecordWithoutDriverCalls)
{
    Rig rig;
    rig.restoration.AddRestorationProcess(rig.process, {});
    // Drops the calls made by the listing, so that any call seen below comes from the deletion.
    rig.api->ClearCalls();
    rig.restoration.OnSessionDeleted();
    EXPECT_FALSE(rig.restoration.GetRestoreState(rig.process));
    // Returns false as there is no record, not because the callback is empty: with a record an
    // empty one still gives true.
    EXPECT_FALSE(rig.restoration.GetAffectedFiles(rig.process, {}));
    EXPECT_TRUE(rig.api->Calls().empty());
    EXPECT_TRUE(rig.log.Contains("Session deleted, clearing restoration processes."));
    EXPECT_TRUE(
        rig.log.Contains("Cannot retrieve affected files as the restoration process " + rig.P + " cannot be found"));
}

TEST(FileRestoration, AnEndedSessionNamesEachProcessWhoseFilesItTookWithIt)
{
    Rig rig;
    const ProcessInfo restored = MakeProcess(8, 80, L"C:\\restored.exe");
    const ProcessInfo unlisted = MakeProcess(9, 90, L"C:\\unlisted.exe");
    rig.api->modifiedFilesByProcess[8] = {L"C:\\Data\\d.txt"};
    // Process 7 has three listed files and no restore, so its files are the ones lost with the
    // session.
    rig.restoration.AddRestorationProcess(rig.process, {});  // held: its decision not taken yet
    rig.restoration.AddRestorationProcess(restored, {});
    // Reports the result for process 8 directly, because the rig's own helper always speaks for
    // process 7.
    rig.api->duringRestore = [&] { rig.restoration.OnFileRestored(L"C:\\Data\\d.txt", L"C:\\Data\\d.txt", restored, true); };
    rig.restoration.RestoreFiles(restored, true, {});
    rig.executor.RunPending();
    // Set after the first two processes were added, so that the listing fails for the third alone.
    rig.api->SetStatus("VardenoGetNumberOfModifiedFilesByProcess", 31);
    rig.restoration.AddRestorationProcess(unlisted, {});

    rig.restoration.OnSessionDeleted();

    // The warning gives the number and the names of the files, so that the log still tells what
    // was lost after the records are gone.
    const std::string held = "The files changed by process " + rig.P +
                             " can no longer be restored: the driver session that kept their snapshots has ended "
                             "(3 files: \"C:\\Data\\a.txt\", \"C:\\Data\\b.txt\", \"C:\\Data\\c.txt\")";
    EXPECT_EQ(rig.log.SeverityOf(held), Morvane::Dravik::Logging::Severity::Warning)
        << testing::PrintToString(rig.log.Messages());
    EXPECT_TRUE(rig.log.Contains("The files changed by process [9 (internal), 90 (system-wide), \"C:\\unlisted.exe\"] "
                                 "can no longer be restored: the driver session that kept their snapshots has ended, "
                                 "and it never listed them"));
    // A process whose files all came back has lost nothing and must not be named.
    EXPECT_FALSE(rig.log.ContainsSubstring("The files changed by process [8 (internal)")) << "all came back";
}

TEST(FileRestoration, AffectedFilesComeInListingOrderAndAnEmptyFunctionIsNotCalled)
{
    // The third entry is the first one in capitals. It is folded into that one, whose place and
    // spelling are kept.
    Rig rig({L"C:\\z.txt", L"C:\\a.txt", L"C:\\Z.TXT", L"C:\\m.txt"});
    rig.restoration.AddRestorationProcess(rig.process, {});
    EXPECT_TRUE(rig.restoration.GetAffectedFiles(rig.process, {}));
    std::vector<std::pair<std::uint64_t, std::wstring>> seen;
    rig.restoration.GetAffectedFiles(rig.process, [&](std::uint64_t count, const std::wstring& path, const RestoreInfo& info) {
        seen.emplace_back(count, path);
        EXPECT_EQ(info, RestoreInfo{});
    });
    // The count handed to the callback is that of distinct files, 3 and not the 4 entries listed,
    // and it is the same on each call.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::wstring>>{
                        {3, L"C:\\z.txt"}, {3, L"C:\\a.txt"}, {3, L"C:\\m.txt"}}))
        << "a path listed twice in another case is one file";
}

TEST(FileRestoration, AListingOf70000FilesIsReadPageByPage)
{
    std::vector<std::wstring> files;
    for (int i = 0; i < 70000; ++i) {
        // Every thousandth entry is empty: 999, 1999 and so on up to 69999, which makes 70.
        files.push_back(i % 1000 == 999 ? std::wstring() : L"C:\\Data\\file" + std::to_wstring(i) + L".txt");
    }
    Rig rig(files);
    std::uint64_t reported = 0;
    std::size_t calls = 0;
    std::wstring last;
    rig.restoration.GetFilesModifiedByProcess(rig.process, [&](std::uint64_t count, const std::wstring& path) {
        reported = count;
        ++calls;
        last = path;
    });
    // The count is the driver's own and includes the empty entries, so it can exceed the number of
    // callbacks. Code that waits for that many paths would wait in vain.
    EXPECT_EQ(reported, 70000u);
    EXPECT_EQ(calls, 70000u - 70u) << "the 70 empty entries are no files";
    // Entry 69999 is one of the empty ones, so the last path reported is the one before it.
    EXPECT_EQ(last, L"C:\\Data\\file69998.txt");

    std::uint32_t first = 0;
    std::size_t pages = 0;
    for (const auto& call : rig.api->Calls()) {
        if (call.name != "VardenoGetModifiedFilesByProcess") {
            continue;
        }
        ++pages;
        ASSERT_EQ(call.numbers.size(), 4u);
        // Each page must begin where the one before ended, which rules out gaps and overlaps.
        EXPECT_EQ(call.numbers[1], first);
        // A page holds 1024 entries at most, and the last one asks for no more than what is left.
        EXPECT_EQ(call.numbers[2], std::min<std::uint32_t>(1024, 70000 - first));
        // The limit is a constant, so the memory for a page does not grow with the length of the
        // listing.
        EXPECT_LE(call.numbers[3], 1025u * 65536u + 4u) << "no buffer beyond one page";
        first += static_cast<std::uint32_t>(call.numbers[2]);
    }
    // 68 full pages cover 69632 entries, and page 69 brings the remaining 368.
    EXPECT_EQ(pages, 69u);
    EXPECT_EQ(first, 70000u);
}

TEST(FileRestoration, ConnectionsAreListedWithTheConnectionCalls)
{
    Rig rig;
    rig.api->modifiedFilesByConnection[17] = {L"C:\\Shares\\a.txt"};
    const ConnectionInfo connection{17, L"S-1-5-21-7", L"10.0.0.1", AddressFamily::IPv4, 445, {}, {}};
    std::vector<std::wstring> seen;
    // Works on the connection directly: no record is made or needed for it.
    rig.restoration.GetFilesModifiedByConnection(connection,
                                                 [&](std::uint64_t, const std::wstring& path) { seen.push_back(path); });
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"C:\\Shares\\a.txt"}));
    EXPECT_EQ(rig.api->CallNames(), (std::vector<std::string>{"VardenoGetNumberOfModifiedFilesByConnection",
                                                              "VardenoGetModifiedFilesByConnection"}));
    EXPECT_TRUE(rig.log.Contains("Connection [17, S-1-5-21-7 (SID)] has modified the following files: "
                                 "\"C:\\Shares\\a.txt\""));
    // The count still succeeds, so the failure comes from the list call and is logged with the
    // connection's id and SID. The callback may be empty here too.
    rig.api->SetStatus("VardenoGetModifiedFilesByConnection", 1359);
    rig.restoration.GetFilesModifiedByConnection(connection, {});
    EXPECT_TRUE(rig.log.Contains("Couldn't retrieve files modified by [17, S-1-5-21-7 (SID)]: " + ErrorText(1359)));
}

}  // namespace

namespace {

TEST(FileRestoration, TheLinkSweepBeforeARestoreStaysInsideTheRecoveredFilesFolder)
{
    namespace fs = std::filesystem;
    // One share path that stays inside the folder, one that climbs out of it, one that names a
    // drive where a server belongs, and one local file. The first three decide the checks below.
    Rig rig({L"\\\\server\\share\\dir\\a.txt", L"\\\\server\\..\\..\\..\\escape\\b.txt", L"\\\\C:\\Windows\\c.txt",
             L"C:\\Data\\local.txt"});
    rig.session->basicInformation = Protection::BasicSessionInformation{0, 0, 0, L"C:\\Recovered"};
    const fs::path drive = rig.root.Path() / "drives" / "C";
    const fs::path target = rig.root.Path() / "elsewhere";
    fs::create_directories(drive / "Recovered");
    fs::create_directories(target / "share" / "dir");
    std::ofstream(target / "share" / "dir" / "keep.txt") << "kept";
    // The recovered copy of the first file would lie under Recovered\server. With a link in that
    // place, it would be written into the folder elsewhere instead.
    fs::create_directory_symlink(target, drive / "Recovered" / "server");
    fs::create_directories(drive / "escape");
    // A link at C:\escape\b.txt, which is where the second path leads when its ".." steps end at
    // the root of the drive. It has to survive, as it lies outside the recovered files folder.
    fs::create_directory_symlink(target, drive / "escape" / "b.txt");

    rig.restoration.AddRestorationProcess(rig.process, {});
    rig.Restore(true);
    // Looks at the link itself; a plain exists would follow it and speak about its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive / "Recovered" / "server")));
    // Only the link may go. Removing recursively through it would have taken this file too.
    EXPECT_TRUE(fs::exists(target / "share" / "dir" / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(drive / "escape" / "b.txt"));
    EXPECT_TRUE(rig.log.Contains("\"C:\\Recovered\\server\" is a symlink path and has been removed."));
    EXPECT_TRUE(rig.log.Contains("Skipping the symlink check for \"\\\\server\\..\\..\\..\\escape\\b.txt\" as its path "
                                 "leads out of the recovered files folder \"C:\\Recovered\""));
    EXPECT_TRUE(rig.log.Contains("Skipping the symlink check for \"\\\\C:\\Windows\\c.txt\" as its path leads out of "
                                 "the recovered files folder \"C:\\Recovered\""));

    // A link at the folder itself stays, with a warning.
    fs::rename(drive / "Recovered", drive / "RealRecovered");
    // The real folder now has another name and a link takes its place. The sweep clears links
    // below the folder and must not remove this one, as it may be how the folder was set up; it is
    // reported instead.
    fs::create_directory_symlink(drive / "RealRecovered", drive / "Recovered");
    // Restoring again with the same record runs the sweep again, which a single check at the time
    // of listing would not do.
    rig.Restore(true);
    EXPECT_TRUE(fs::is_symlink(drive / "Recovered"));
    EXPECT_TRUE(rig.log.Contains("\"C:\\Recovered\" is a symlink path at or above the recovered files folder and has "
                                 "been left in place."));
}

}  // namespace
