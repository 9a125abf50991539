// The global updater with fakes: the retriever, both executors and the timer are driven by the
// test, the components are recording updaters.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/testing/ManualExecutor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/testing/LogCapture.h"
#include "common/zlib/ZLibWrapper.h"
#include "updates/CDNUpdater.h"
#include "updates/GlobalUpdater.h"
#include "updates/UpdatePayloadVersion.h"
#include "updates/testing/FakeXMLUpdater.h"
#include "updates/testing/RecordingUpdatesRetriever.h"
#include "updates/tests/UpdateSigning.h"

namespace Morvane::Dravik::Tervalis {
namespace {

using namespace std::chrono_literals;
using Morvane::Testing::Deflate;
using Morvane::Testing::ScopedLogCapture;
using Outcome = GlobalUpdater::UpdateOutcome;

// One component of the index. The name is matched with an updater's name; the other two fields
// yield the files to fetch, so fp with 6 means fp.6 is the last one.
struct IndexEntry {
    std::string name;
    std::string fileNameBase;
    std::uint32_t mostRecent;
};

// Unlike a real index, this one can list any number of components, also unknown ones or none.
// Product version 1 is the one the updater looks for.
std::string IndexXml(const std::vector<IndexEntry>& entries, std::uint32_t productVersion = 1)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<cfg:Index xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\">\n"
                      "  <ProductUpdate>\n    <ProductVersion>" +
                      std::to_string(productVersion) + "</ProductVersion>\n";
    // The values are inserted as they are, without XML escaping, so names must not contain markup
    // characters.
    for (const auto& entry : entries) {
        xml += "    <ComponentUpdate><Name>" + entry.name + "</Name><FileNameBase>" + entry.fileNameBase +
               "</FileNameBase><MostRecentUpdate>" + std::to_string(entry.mostRecent) +
               "</MostRecentUpdate></ComponentUpdate>\n";
    }
    return xml + "  </ProductUpdate>\n</cfg:Index>\n";
}

// The smallest payload with a readable version. It is plain text, as the updaters receive it;
// Serve compresses it on the way to the retriever.
std::string Payload(std::uint32_t version)
{
    return "<Update><Version>" + std::to_string(version) + "</Version></Update>";
}

// Everything runs on the test's own thread. A posted task waits until the test runs the executor,
// so a test can stop between fetching, applying and reporting, and change something there.
class GlobalUpdaterTest : public testing::Test {
protected:
    // Can be called more than once in a test, but fakes is appended to: after a second call
    // fakes[0] still belongs to the first updater.
    void Make(std::chrono::nanoseconds interval = 1h, std::vector<std::string> names = {"FileProtection", "SelfDefense"})
    {
        auto recording = std::make_unique<Updates::Testing::RecordingUpdatesRetriever>();
        // Ownership moves into the updater below; this pointer stays usable for as long as that
        // updater lives.
        retriever = recording.get();
        std::vector<std::unique_ptr<UpdaterInterface>> components;
        for (const auto& name : names) {
            fakes.push_back(std::make_unique<Testing::FakeXMLUpdater<int>>(name));
            // The component refers to the fake, which the fixture owns. The fakes are held by
            // pointer, so their addresses stay the same when the vector grows.
            components.push_back(std::make_unique<CDNUpdater>(*fakes.back(), "https://u/" + name + "/"));
        }
        updater = std::make_unique<GlobalUpdater>("https://u/", std::move(components), std::move(recording),
                                                  Async::Testing::ManualTimerFactory(timer), interval, updates, service,
                                                  std::make_unique<ZLibWrapper>(), publication);
        // No lock is needed here, because the callback runs on the thread that drives the
        // executors.
        updater->SetUpdateEndedCallback([this](Outcome outcome) { outcomes.push_back(outcome); });
    }

    // Enables updates; the posted task starts the first update.
    void Enable()
    {
        // This call only posts; without running the executor no update would have begun.
        updater->SetUpdatesEnabled(true);
        updates.RunPending();
    }

    void ServeIndex(const std::vector<IndexEntry>& entries)
    {
        // The index has to be compressed, since the updater inflates whatever it retrieves. A
        // failed assertion leaves just this helper, and the test itself goes on.
        ASSERT_TRUE(retriever->Complete("https://u/index", Deflate(IndexXml(entries)), true));
    }

    void Serve(const std::string& url, const std::string& payload)
    {
        // Takes the full address, so that a test decides in which order the files arrive.
        ASSERT_TRUE(retriever->Complete(url, Deflate(payload), true)) << url;
    }

    ScopedLogCapture log;
    // Two executors, so that the apply step posted to service can be held back while updates goes
    // on.
    Async::Testing::ManualExecutor updates;
    Async::Testing::ManualExecutor service;
    // Recursive, so the thread that already holds it gets it again; checking whether it is held
    // takes another thread.
    std::recursive_mutex publication;
    // Shared by the timers the factory makes. It outlives them, so a test can still ask it whether
    // the last one was destroyed.
    Async::Testing::ManualTimerState timer;
    std::vector<std::unique_ptr<Testing::FakeXMLUpdater<int>>> fakes;
    // Owned by updater and dangling once that is reset.
    Updates::Testing::RecordingUpdatesRetriever* retriever = nullptr;
    std::unique_ptr<GlobalUpdater> updater;
    std::vector<Outcome> outcomes;
};

TEST_F(GlobalUpdaterTest, AnIntervalBelowFiveSecondsBecomesFiveSeconds)
{
    // Zero, minus one minute, and one nanosecond less than five seconds, the last to pin the limit
    // exactly.
    for (const std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-60'000'000'000),
                                                    std::chrono::nanoseconds(4'999'999'999)}) {
        // Clears the duration of the round before, which would otherwise satisfy the check even if
        // no timer were armed.
        timer = {};
        Make(interval);
        Enable();
        EXPECT_EQ(timer.duration, 5s) << interval.count();
        // The updater goes before its timer state is cleared and its retriever pointer replaced.
        updater.reset();
    }
    // A value above the limit is taken unchanged.
    Make(6min);
    Enable();
    EXPECT_EQ(timer.duration, 6min);
}

TEST_F(GlobalUpdaterTest, NothingStartsWhileDisabledOrWithoutATimer)
{
    Make();
    // Called without enabling first. The refusal must come before anything is handed to the
    // retriever.
    updater->UpdateNow();
    EXPECT_TRUE(log.Contains("Updates are disabled, skipping updates"));
    EXPECT_TRUE(retriever->AddedUrls().empty());

    auto noTimer = std::make_unique<Updates::Testing::RecordingUpdatesRetriever>();
    auto* noTimerRetriever = noTimer.get();
    // The factory returns no timer. Even though updates are enabled, the updater then does not
    // fetch an index at all, not even once.
    GlobalUpdater withoutTimer("https://u/", {}, std::move(noTimer), [] { return nullptr; }, 1h, updates, service,
                               std::make_unique<ZLibWrapper>(), publication);
    withoutTimer.SetUpdatesEnabled(true);
    updates.RunPending();
    EXPECT_TRUE(log.Contains("No timer could be created; updates won't be scheduled"));
    EXPECT_TRUE(noTimerRetriever->AddedUrls().empty());
}

TEST_F(GlobalUpdaterTest, AnExpiryDuringAnUpdateOnlyRearmsTheTimer)
{
    Make();
    Enable();
    ASSERT_EQ(retriever->AddedUrls(), std::vector<std::string>{"https://u/index"});
    // Remembered because enabling has armed the timer already; what counts is one more arming on
    // expiry.
    const int armed = timer.armed;
    ASSERT_TRUE(timer.Fire());
    EXPECT_EQ(timer.armed, armed + 1);
    EXPECT_TRUE(timer.Pending());
    // Still the one index request: the expiry neither queued a second update nor restarted the
    // first.
    EXPECT_EQ(retriever->AddedUrls().size(), 1u);
    EXPECT_EQ(retriever->Starts(), 1);

    // An explicit request meets the same running update and is refused with a message, without
    // disturbing it.
    updater->UpdateNow();
    EXPECT_TRUE(log.Contains("Can't update while another update is on-going"));
    EXPECT_EQ(retriever->Starts(), 1);
}

TEST_F(GlobalUpdaterTest, AnExpiryWhileIdleStartsTheNextUpdate)
{
    Make();
    Enable();
    // A component without an updater leaves nothing to fetch. The update ends at once, without an
    // apply step, and the timer stays armed for the next one.
    ServeIndex({{"Unknown", "x", 1}});
    EXPECT_TRUE(log.Contains("No component updates to retrieve; update finished"));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::NothingToRetrieve});
    EXPECT_TRUE(timer.Pending());
    ASSERT_TRUE(timer.Fire());
    // The list keeps completed requests too, so the second index shows up as a second entry.
    EXPECT_EQ(retriever->AddedUrls(), (std::vector<std::string>{"https://u/index", "https://u/index"}));
}

TEST_F(GlobalUpdaterTest, CancelAbortsAndReleasesTheTimerUntilTheNextUpdateNow)
{
    Make();
    Enable();
    // Updates stay enabled; Cancel ends the running one and gives up the timer, so nothing starts
    // by itself afterwards.
    updater->Cancel();
    EXPECT_TRUE(timer.destroyed);
    EXPECT_EQ(retriever->Cancels(), 1);
    EXPECT_TRUE(log.Contains("Cancelling on-going update"));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});

    updater->UpdateNow();
    // UpdateNow needs no new enabling, and it also makes a second timer, which resumes the
    // schedule.
    EXPECT_EQ(timer.made, 2);
    EXPECT_EQ(retriever->Starts(), 2);
}

TEST_F(GlobalUpdaterTest, DisablingDuringAnUpdateCancelsItFromTheNextCompletion)
{
    Make();
    Enable();
    // The executor is deliberately not run here. The Cancel is still queued, so the update has to
    // notice the disabling by itself when the index arrives.
    updater->SetUpdatesEnabled(false);
    ServeIndex({{"FileProtection", "fp", 1}});
    EXPECT_TRUE(log.Contains("Updates are disabled while there is an ongoing update"));
    EXPECT_TRUE(timer.destroyed);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
    updates.RunPending();  // the Cancel posted by the disabling finds nothing more to do
    // The queued Cancel must not report the same update a second time.
    EXPECT_EQ(outcomes.size(), 1u);

    // Disabling leaves nothing behind that would keep a later enabling from starting an update.
    Enable();
    EXPECT_EQ(retriever->Starts(), 2);
}

TEST_F(GlobalUpdaterTest, DisablingBeforeTheApplyStepCommitsNothing)
{
    Make();
    Enable();
    ServeIndex({{"FileProtection", "fp", 1}});
    Serve("https://u/FileProtection/fp.1", Payload(1));
    // Nothing is queued on updates now: the last file has arrived and the apply step waits on
    // service. This is the gap in which the disabling has to take effect.
    ASSERT_EQ(updates.RunPending(), 0);
    updater->SetUpdatesEnabled(false);
    // The apply step runs but finds updates disabled before it validates anything; its end is then
    // reported through updates.
    service.RunPending();
    updates.RunPending();
    EXPECT_TRUE(log.Contains("Updates are disabled while there is an ongoing update"));
    EXPECT_TRUE(fakes[0]->ValidatedUpdates().empty());
    EXPECT_EQ(fakes[0]->Commits(), 0u);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
}

TEST_F(GlobalUpdaterTest, UpdatesAreFetchedFromTheNextVersionOnAndAppliedInOrder)
{
    Make();
    // At 4 with 6 in the index, updates 5 and 6 are due. The second component is at 9, ahead of
    // the index's 8, and must neither fetch anything nor count as an error.
    fakes[0]->SetFakeVersion(4);
    fakes[1]->SetFakeVersion(9);
    Enable();
    ServeIndex({{"FileProtection", "fp", 6}, {"SelfDefense", "sd", 8}, {"Unknown", "x", 3}});
    EXPECT_TRUE(log.Contains("Current version of 'FileProtection' = 4 (most recent version = 6)"));
    EXPECT_TRUE(log.Contains("Current version of 'SelfDefense' = 9 (most recent version = 8)"));
    EXPECT_EQ(retriever->PendingUrls(),
              (std::vector<std::string>{"https://u/FileProtection/fp.5", "https://u/FileProtection/fp.6"}));
    // Delivered in reverse on purpose. The order of application must follow the numbers, not the
    // arrival.
    Serve("https://u/FileProtection/fp.6", Payload(6));
    Serve("https://u/FileProtection/fp.5", Payload(5));
    // Both updates are applied by one task, posted once the last file is in.
    EXPECT_EQ(service.RunPending(), 1);
    EXPECT_EQ(fakes[0]->ValidatedUpdates(), (std::vector<std::string>{Payload(5), Payload(6)}));
    EXPECT_EQ(fakes[0]->AcceptedUpdates(), (std::vector<std::string>{Payload(5), Payload(6)}));
    // Each update is committed on its own, before the next one is accepted.
    EXPECT_EQ(fakes[0]->Commits(), 2u);
    EXPECT_EQ(fakes[1]->Commits(), 0u);
    updates.RunPending();
    EXPECT_TRUE(log.Contains("All updates are retrieved and applied successfully!"));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Applied});
}

TEST_F(GlobalUpdaterTest, AComponentMissingFromTheIndexIsSkipped)
{
    Make();
    Enable();
    // Having no entry is no failure: the other component is still updated and the outcome is
    // Applied.
    ServeIndex({{"SelfDefense", "sd", 1}});
    EXPECT_TRUE(log.Contains("No update found for 'FileProtection'"));
    Serve("https://u/SelfDefense/sd.1", Payload(1));
    service.RunPending();
    updates.RunPending();
    EXPECT_EQ(fakes[1]->Commits(), 1u);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Applied});
}

TEST_F(GlobalUpdaterTest, AnIndexWithoutProductVersionOneIsUsedOnlyFromItsMatchingEntry)
{
    Make();
    Enable();
    // The entry for product version 2 comes first and names the same component. Taking the first
    // entry found would ask for two.1 instead of one.1.
    const std::string twoProducts =
        "<?xml version=\"1.0\"?>\n<cfg:Index xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\">"
        "<ProductUpdate><ProductVersion>2</ProductVersion><ComponentUpdate><Name>FileProtection</Name>"
        "<FileNameBase>two</FileNameBase><MostRecentUpdate>1</MostRecentUpdate></ComponentUpdate></ProductUpdate>"
        "<ProductUpdate><ProductVersion>1</ProductVersion><ComponentUpdate><Name>FileProtection</Name>"
        "<FileNameBase>one</FileNameBase><MostRecentUpdate>1</MostRecentUpdate></ComponentUpdate></ProductUpdate>"
        "</cfg:Index>";
    ASSERT_TRUE(retriever->Complete("https://u/index", Deflate(twoProducts), true));
    EXPECT_EQ(retriever->PendingUrls(), std::vector<std::string>{"https://u/FileProtection/one.1"});
}

TEST_F(GlobalUpdaterTest, AComponentWhoseVersionMovedDuringTheFetchFailsTheNumberCheck)
{
    Make();
    fakes[0]->SetFakeVersion(4);
    Enable();
    ServeIndex({{"FileProtection", "fp", 6}});
    // The files were chosen when the version was 4, so they start at 5. Now that the component is
    // at 5 itself, the next number must be 6, and the set no longer fits.
    fakes[0]->SetFakeVersion(5);
    Serve("https://u/FileProtection/fp.5", Payload(5));
    Serve("https://u/FileProtection/fp.6", Payload(6));
    EXPECT_TRUE(log.Contains("Can't update 'FileProtection' due to incorrect update version number(s)"));
    // The check happens before the apply step is posted, so no task reaches service.
    EXPECT_EQ(service.RunPending(), 0);
    EXPECT_TRUE(fakes[0]->ValidatedUpdates().empty());
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
}

TEST_F(GlobalUpdaterTest, AnUpdateThatDoesNotInflateIsNotApplied)
{
    Make();
    Enable();
    ServeIndex({{"FileProtection", "fp", 1}});
    // Completed directly, since Serve would compress the text. The retrieval counts as successful,
    // and it is the inflating that fails.
    ASSERT_TRUE(retriever->Complete("https://u/FileProtection/fp.1", "not a zlib stream", true));
    EXPECT_TRUE(log.Contains("Can't update 'FileProtection' since update with version = 1 couldn't be verified/decoded"));
    EXPECT_EQ(service.RunPending(), 0);
}

TEST_F(GlobalUpdaterTest, AnUpdateServedUnderAnotherNumberThanItsVersionFailsValidation)
{
    Make();
    fakes[0]->SetFakeVersion(4);
    Enable();
    ServeIndex({{"FileProtection", "fp", 6}, {"SelfDefense", "sd", 1}});
    Serve("https://u/FileProtection/fp.5", Payload(5));
    // The payload says 5 but is served as number 6.
    Serve("https://u/FileProtection/fp.6", Payload(5));
    Serve("https://u/SelfDefense/sd.1", Payload(1));
    service.RunPending();
    updates.RunPending();
    EXPECT_TRUE(log.Contains("Failed to validate update to 'FileProtection' with version = 6"));
    // Update 5 was valid, yet it is not committed, and the other component accepts nothing either:
    // all updates of all components are validated before the first one is accepted.
    EXPECT_EQ(fakes[0]->Commits(), 0u);
    EXPECT_TRUE(fakes[1]->AcceptedUpdates().empty());
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
}

TEST_F(GlobalUpdaterTest, ARefusedAcceptKeepsWhatWasCommittedBeforeIt)
{
    Make();
    // This refusal comes after validation, when components are already being changed one after the
    // other.
    fakes[1]->SetAcceptResult(false);
    Enable();
    ServeIndex({{"FileProtection", "fp", 1}, {"SelfDefense", "sd", 1}});
    Serve("https://u/FileProtection/fp.1", Payload(1));
    Serve("https://u/SelfDefense/sd.1", Payload(1));
    service.RunPending();
    updates.RunPending();
    EXPECT_TRUE(log.Contains("Failed to validate and apply update to 'SelfDefense' with version = 1"));
    // There is no rollback. The first component was accepted and committed before the second
    // refused, so an Aborted outcome does not mean that nothing changed.
    EXPECT_EQ(fakes[0]->Commits(), 1u);
    EXPECT_EQ(fakes[1]->Commits(), 0u);
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
}

TEST_F(GlobalUpdaterTest, AFailedRetrievalOrStartAbortsAndTheNextUpdateWorks)
{
    Make();
    Enable();
    // The retrieval itself fails here. It ends the update, so the next UpdateNow is not turned
    // away.
    ASSERT_TRUE(retriever->Complete("https://u/index", "", false));
    EXPECT_TRUE(log.Contains("Failed to retrieve index"));
    // Now the retriever does not even start. That also has to count as an ended update, the second
    // Aborted below, or the third attempt would find one still on-going.
    retriever->SetStartResult(false);
    updater->UpdateNow();
    EXPECT_TRUE(log.Contains("Starting to retrieve index: failure"));
    retriever->SetStartResult(true);
    updater->UpdateNow();
    ServeIndex({{"FileProtection", "fp", 1}});
    Serve("https://u/FileProtection/fp.1", Payload(1));
    service.RunPending();
    updates.RunPending();
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Aborted, Outcome::Aborted, Outcome::Applied}));
}

TEST_F(GlobalUpdaterTest, TheEndOfAnApplyStepWhoseUpdateWasAbortedIsIgnored)
{
    Make();
    Enable();
    ServeIndex({{"FileProtection", "fp", 1}});
    Serve("https://u/FileProtection/fp.1", Payload(1));
    // A management request: Cancel and a new update, before the apply step ran.
    updater->Cancel();
    updater->UpdateNow();
    // Runs the apply step of the cancelled update while the new one waits for its index. Its end
    // must be recognised as belonging to the old update.
    service.RunPending();
    updates.RunPending();
    // The one outcome comes from Cancel. A second entry would mean that the old step had ended the
    // new update.
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Aborted});
    EXPECT_FALSE(log.Contains("All updates are retrieved and applied successfully!"));
    EXPECT_EQ(retriever->PendingUrls(), std::vector<std::string>{"https://u/index"});
}

TEST_F(GlobalUpdaterTest, AnIndexNamingAPathAsFileNameBaseIsSkipped)
{
    Make();
    Enable();
    // One base would lead out of the component's folder, the other starts with a dot. Both entries
    // are passed over like missing ones, so the update ends normally and does not abort.
    ServeIndex({{"FileProtection", "../x", 1}, {"SelfDefense", ".hidden", 1}});
    EXPECT_TRUE(retriever->PendingUrls().empty());
    EXPECT_TRUE(log.Contains("No component updates to retrieve; update finished"));
}

TEST(UpdatePayloadVersion, IsTheRootsVersionChild)
{
    // The largest 32-bit value, 4294967295, is read, also with blanks around it and a namespace
    // prefix on the root. One more, 4294967296, must give nothing and not wrap to 0. A Version
    // deeper in the tree does not count either.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"<Update><Version>6</Version><Date>2024-01-01</Date></Update>", 6u},
        {"<a:Update xmlns:a=\"urn:x\"><Version> 4294967295 </Version></a:Update>", 4294967295u},
        {"<Update><Date>2024-01-01</Date></Update>", std::nullopt},
        {"<Update><Version>-1</Version></Update>", std::nullopt},
        {"<Update><Version>4294967296</Version></Update>", std::nullopt},
        {"<Update><Items><Version>3</Version></Items></Update>", std::nullopt},
        {"not xml", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(ReadUpdatePayloadVersion(text), version) << text;
    }
}

// A document of the names of the changes made to it, changed by copy as the settings documents
// are: an update's accept builds the next document on the current one, its commit publishes it.
class ChangeNames final : public UpdaterInterface {
public:
    using Document = std::vector<std::string>;

    const std::string& GetUpdateLocation() const override { return location_; }
    // Stays 0, also after a commit, so that update 1 is the one due.
    std::uint32_t GetVersion() const override { return 0; }
    std::string GetName() const override { return "FileProtection"; }
    bool ValidateUpdate(std::string) override { return true; }
    bool AcceptUpdate(std::string) override
    {
        {
            // The lock covers just the copying. It ends before the hook below, because the hook
            // waits for a thread that may take mutex_ itself; holding it there would block both
            // for good.
            std::lock_guard lock(mutex_);
            pending_ = current_;
            pending_.push_back("update");
        }
        if (betweenAcceptAndCommit) {
            betweenAcceptAndCommit();
        }
        return true;
    }
    void CommitUpdate() override
    {
        std::lock_guard lock(mutex_);
        // Replaces the whole document by the one built during the accept. If a handler published
        // {handler} in between, the result is {update} and the handler's change is lost; mutex_
        // cannot prevent that, since it is free between the two calls.
        current_ = pending_;
    }

    // A change as the request handler makes one: a copy of the current document, changed, published.
    void ChangeAsTheHandlerDoes()
    {
        // Callers are expected to hold the publication lock around this; mutex_ just keeps the two
        // documents consistent.
        std::lock_guard lock(mutex_);
        Document copy = current_;
        copy.push_back("handler");
        current_ = copy;
    }
    Document Current() const
    {
        std::lock_guard lock(mutex_);
        return current_;
    }

    // Runs on the thread that applies the update, after the next document is built. Left empty, it
    // is skipped.
    std::function<void()> betweenAcceptAndCommit;

private:
    const std::string location_ = "https://u/FileProtection/";
    // Guards current_ and pending_; mutable so that the const Current can lock it.
    mutable std::mutex mutex_;
    Document current_;
    Document pending_;
};

// A handler change that arrives on another thread between an update's accept and its commit
// waits for the publication lock, so it is published after the update and both changes stay.
// The other thread only tries the lock: when it is free (as it was while the apply step held
// none) the change is made at once, in the middle of the update, and the commit drops it.
TEST_F(GlobalUpdaterTest, AHandlerChangeDuringAnUpdateWaitsForItsCommitAndBothStay)
{
    auto owned = std::make_unique<ChangeNames>();
    // Kept because ownership moves to the updater, which must therefore outlive the last use of
    // this reference.
    ChangeNames& document = *owned;
    auto recording = std::make_unique<Updates::Testing::RecordingUpdatesRetriever>();
    retriever = recording.get();
    std::vector<std::unique_ptr<UpdaterInterface>> components;
    components.push_back(std::move(owned));
    // Built by hand because Make would wrap recording fakes, which have no hook between accept and
    // commit.
    updater = std::make_unique<GlobalUpdater>("https://u/", std::move(components), std::move(recording),
                                              Async::Testing::ManualTimerFactory(timer), 1h, updates, service,
                                              std::make_unique<ZLibWrapper>(), publication);
    updater->SetUpdateEndedCallback([this](Outcome outcome) { outcomes.push_back(outcome); });
    bool waited = false;
    document.betweenAcceptAndCommit = [&] {
        // A separate thread is essential: the apply step runs on this thread, and the recursive
        // lock would let its own holder in again.
        std::thread handler([&] {
            // Trying instead of waiting avoids a deadlock, as the commit cannot happen before this
            // thread has been joined.
            std::unique_lock publishing(publication, std::try_to_lock);
            if (!publishing.owns_lock()) {
                waited = true;  // a real handler blocks here until the commit is done
                return;
            }
            document.ChangeAsTheHandlerDoes();
        });
        // Joining also makes waited readable on the test thread without further locking.
        handler.join();
    };
    Enable();
    ServeIndex({{"FileProtection", "fp", 1}});
    Serve("https://u/FileProtection/fp.1", Payload(1));
    EXPECT_EQ(service.RunPending(), 1);
    // Plays the rest of the blocked handler: the apply step has ended and released the lock, so
    // the change now builds on the updated document.
    if (waited) {
        std::lock_guard publishing(publication);
        document.ChangeAsTheHandlerDoes();
    }
    updates.RunPending();
    EXPECT_TRUE(waited) << "the change was made between the accept and the commit of the update";
    // The order matters as well: the update first, then the handler's change on top of it.
    EXPECT_EQ(document.Current(), (ChangeNames::Document{"update", "handler"}));
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::Applied});
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
