/*
 * Builds the handler together with everything it is given, and lets a test watch what gets
 * published. A settings document travels from its updater to PublishedDocuments, which records it,
 * calls the test's hook and then passes it to the handler. List documents are counted instead, as
 * the difference between a running total and a remembered baseline. The declaration order of the
 * members matters, because later ones are built from earlier ones.
 */
#pragma once

// Test support: a RequestHandler over recording collaborators, the user lists of
// UserListsFixture, a fake volume machine (D: fixed, E: USB, F: removable, H: share) and fake
// updaters of the four settings documents, each holding a default document and logging every
// document it publishes before the handler gets it. The plan's journal lies in `dataFolder_`,
// where KeepDocumentsInFiles gives the ten documents a plan changes their files; each step of
// putting them in place is told to `onPlanStep_`, and each publication to `onPublished_`.
//
//   RequestHandlerTest test;              // derive from it
//   handler_.Handle(ChangePolicyRequest{L"plan", plan});
//   EXPECT_EQ(service_.Published().size(), 1u);

#include "protocol/handler/RequestHandler.h"

#include "UserListsFixture.h"

#include "common/async/Executor.h"
#include "common/logging/LoggingManager.h"
#include "common/testing/FakeVolumeMachine.h"
#include "common/testing/ScopedMachineRoot.h"
#include "cryptomining/testing/RecordingEngine.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "restoration/testing/RecordingFileRestoration.h"
#include "restoration/testing/RecordingIconExtractor.h"
#include "updates/testing/RecordingGlobalUpdater.h"
#include "updates/testing/RecordingPasswordProtector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol::Testing {

// The updater of one settings document type: keeps every published document in order and hands
// it on to the subscriber.
template <class Document>
class PublishedDocuments final : public UpdatableInterface<Document> {
public:
    // Subscribing in the body means that all members, the mutex included, exist before an Update
    // can arrive. The updater is given this object's address, so the object must not move; its
    // mutex member already rules out copying and moving.
    explicit PublishedDocuments(std::string name) : updater(std::move(name)) { updater.Subscribe(this); }

    // The order is fixed: record, hook, subscriber. Inside the hook, Published() therefore already
    // contains the new document while the subscriber has not yet been told of it.
    void Update(std::shared_ptr<Document> previous, std::shared_ptr<Document> current) override
    {
        {
            // The lock covers just the append. The hook and the subscriber may call Published() or
            // Count(), which take the same non-recursive mutex and would lock up the thread if it
            // were still held.
            std::lock_guard lock(mutex_);
            // Stores a copy of the pointer, because `current` is moved away further down.
            published_.push_back(current);
        }
        if (onPublished) {
            onPublished();
        }
        // Without a subscriber the document is still recorded and goes no further.
        if (subscriber) {
            subscriber->Update(std::move(previous), std::move(current));
        }
    }
    // Returns a copy of the list, so a test can walk it while another thread publishes. The
    // documents themselves are shared with the list, not copied.
    std::vector<std::shared_ptr<Document>> Published() const
    {
        std::lock_guard lock(mutex_);
        return published_;
    }
    std::size_t Count() const { return Published().size(); }
    // Asks the updater rather than the record, so Forget does not affect it.
    std::shared_ptr<Document> Current() const { return updater.GetConfiguration(); }
    void Forget()
    {
        std::lock_guard lock(mutex_);
        published_.clear();
    }

    Tervalis::Testing::FakeXMLUpdater<Document> updater;
    // Not owned. The fixture points it at its handler, which must be alive whenever a document is
    // published.
    UpdatableInterface<Document>* subscriber = nullptr;
    // Runs on the publishing thread, with no lock of this class held.
    std::function<void()> onPublished;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Document>> published_;
};

using CryptominerRules = CryptominingProtection::Rules::Cfg::CryptominerRules;

// Members are constructed from top to bottom and destroyed in reverse, so a new collaborator of
// the handler belongs above `handler_`. It then exists when the handler is built and outlives it.
class RequestHandlerTest : public ::testing::Test {
protected:
    RequestHandlerTest()
    {
        // Subscribers are attached before the first documents are set, so the handler receives the
        // defaults too. This body runs after all members are built, so `handler_` is complete by
        // now.
        service_.subscriber = &handler_;
        fileProtection_.subscriber = &handler_;
        selfDefense_.subscriber = &handler_;
        rules_.subscriber = &handler_;
        service_.updater.SetConfiguration(std::make_shared<Cfg::Tervalis>());
        fileProtection_.updater.SetConfiguration(std::make_shared<Protection::Cfg::FileProtection>());
        selfDefense_.updater.SetConfiguration(std::make_shared<Protection::Cfg::SelfDefense>());
        rules_.updater.SetConfiguration(std::make_shared<CryptominerRules>());
        // Drops the traces of the default documents, so a test starts counting from zero.
        ForgetPublications();
    }

    // The settings records can be emptied, but the list documents offer a running total, which is
    // remembered here instead. If the total is 6 now and 8 later, ListPublications() gives 2.
    void ForgetPublications()
    {
        service_.Forget();
        fileProtection_.Forget();
        selfDefense_.Forget();
        rules_.Forget();
        listPublications_ = AllListPublications();
    }
    // Publications of the six list documents since the last ForgetPublications.
    std::size_t ListPublications() const { return AllListPublications() - listPublications_; }
    // A test has to call this itself. Until it does, `onPublished_` is not told of any
    // publication, because the hooks are attached here as well.
    void KeepDocumentsInFiles()
    {
        std::filesystem::create_directories(dataFolder_);
        service_.updater.KeepInFile(dataFolder_ / "tervalis.xml");
        fileProtection_.updater.KeepInFile(dataFolder_ / "file_protection.xml");
        selfDefense_.updater.KeepInFile(dataFolder_ / "self_defense.xml");
        rules_.updater.KeepInFile(dataFolder_ / "cryptominer_rules.xml");
        lists_.blackPath.document.KeepInFile(dataFolder_ / "user_black_path_list.xml");
        lists_.whitePath.document.KeepInFile(dataFolder_ / "user_white_path_list.xml");
        lists_.exclusions.document.KeepInFile(dataFolder_ / "user_exclusion_list.xml");
        lists_.backupWhitePath.document.KeepInFile(dataFolder_ / "user_backup_white_path_list.xml");
        lists_.blackConnection.document.KeepInFile(dataFolder_ / "user_black_connection_list.xml");
        lists_.whiteConnection.document.KeepInFile(dataFolder_ / "user_white_connection_list.xml");
        // Path lists and connection lists have different document types, and a braced list of
        // pointers needs a single type, hence two loops with two subscribers.
        for (auto* documents : {&lists_.blackPath, &lists_.whitePath, &lists_.exclusions, &lists_.backupWhitePath}) {
            documents->document.Subscribe(&pathListPublished_);
        }
        for (auto* documents : {&lists_.blackConnection, &lists_.whiteConnection}) {
            documents->document.Subscribe(&connectionListPublished_);
        }
        // Looks at `onPublished_` at each publication, so a test may set or replace it after
        // calling KeepDocumentsInFiles.
        const auto published = [this] {
            if (onPublished_) {
                onPublished_();
            }
        };
        service_.onPublished = fileProtection_.onPublished = selfDefense_.onPublished = rules_.onPublished = published;
    }

    std::size_t AllListPublications() const
    {
        return lists_.blackPath.document.SetCalls() + lists_.whitePath.document.SetCalls() +
               lists_.exclusions.document.SetCalls() + lists_.backupWhitePath.document.SetCalls() +
               lists_.blackConnection.document.SetCalls() + lists_.whiteConnection.document.SetCalls();
    }

    // Tells a list document's publication to onPublished_.
    template <class Document>
    struct ListPublished final : UpdatableInterface<Document> {
        explicit ListPublished(RequestHandlerTest& test) : test(test) {}
        // Both documents are ignored; the fact of the publication is all that is passed on.
        void Update(std::shared_ptr<Document>, std::shared_ptr<Document>) override
        {
            if (test.onPublished_) {
                test.onPublished_();
            }
        }
        RequestHandlerTest& test;
    };

    // Comes first because `dataFolder_` and `machine_` are built from its path, and so it is also
    // destroyed last.
    Morvane::Testing::ScopedMachineRoot root_;
    const std::filesystem::path dataFolder_ = root_.Path() / "data";
    std::function<void(std::string_view step)> onPlanStep_;
    std::function<void()> onPublished_;
    // Both subscribers stand above `lists_`, so they outlive the documents that are given their
    // addresses. Passing `*this` this early is fine, since the constructor merely binds a
    // reference.
    ListPublished<Cfg::PathFilteringList> pathListPublished_{*this};
    ListPublished<Cfg::ConnectionFilteringList> connectionListPublished_{*this};
    Morvane::Testing::FakeVolumeMachine machine_{root_.Path()};
    PublishedDocuments<Cfg::Tervalis> service_{"Tervalis"};
    PublishedDocuments<Protection::Cfg::FileProtection> fileProtection_{"FileProtection"};
    PublishedDocuments<Protection::Cfg::SelfDefense> selfDefense_{"SelfDefense"};
    PublishedDocuments<CryptominerRules> rules_{"CryptominerRules"};
    UserListsFixture lists_;
    std::unique_ptr<Protection::Testing::RecordingPasswordProtector> ownedPassword_ =
        std::make_unique<Protection::Testing::RecordingPasswordProtector>();
    // Bound before `handler_` takes the pointer, after which `ownedPassword_` is null. Declared
    // below the handler, this line would dereference that null pointer. The reference is valid for
    // as long as the handler keeps the protector.
    Protection::Testing::RecordingPasswordProtector& password_ = *ownedPassword_;
    // The fixture keeps its own share, so a test can inspect the extractor after handing it to the
    // handler.
    std::shared_ptr<Tervalis::Testing::RecordingIconExtractor> icons_ =
        std::make_shared<Tervalis::Testing::RecordingIconExtractor>();
    CryptominingProtection::Testing::RecordingEngine engine_;
    Metrics::Testing::RecordingStatisticsCollector statistics_;
    Tervalis::Testing::RecordingGlobalUpdater globalUpdater_;
    Async::Executor updates_{"updates"};
    Tervalis::Testing::RecordingUserAlerter alerter_;
    Tervalis::Testing::RecordingEnvironmentInfoProvider environment_;
    RecordingUserActionManager userActions_;
    std::shared_ptr<Tervalis::Testing::RecordingFileRestoration> restoration_ =
        std::make_shared<Tervalis::Testing::RecordingFileRestoration>();
    Logging::LoggingManager loggingManager_;
    std::recursive_mutex publishMutex_;
    RequestHandler handler_{service_.updater,
                            fileProtection_.updater,
                            selfDefense_.updater,
                            rules_.updater,
                            lists_.Lists(),
                            lists_.session,
                            std::move(ownedPassword_),
                            lists_.processes,
                            lists_.files,
                            icons_,
                            engine_,
                            statistics_,
                            globalUpdater_,
                            updates_,
                            alerter_,
                            environment_,
                            userActions_,
                            restoration_,
                            loggingManager_,
                            publishMutex_,
                            RecoveredFolderRules{{}, machine_.Sources()},
                            FileSetReplacement(dataFolder_ / "PlanInPlace.json", [this](std::string_view step) {
                                // Calling an empty std::function throws std::bad_function_call, so
                                // tests that set no step hook depend on this check.
                                if (onPlanStep_) {
                                    onPlanStep_(step);
                                }
                            })};
    // Initialised after `handler_` but before the constructor body, where ForgetPublications
    // replaces the zero with the real total. List publications made during construction are thus
    // not counted.
    std::size_t listPublications_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol::Testing
