#pragma once

// Recording fake of XMLUpdaterInterface<T>: holds a document, records every call and answers
// what the test sets. SetConfiguration publishes to the optional subscriber. A failing save
// (SetSetConfigurationResult(false)) makes SetConfiguration publish and answer false, and
// StageConfiguration answer null with nothing published; a staged document is published (as by
// SetConfiguration) when it is committed.
//
//   FakeXMLUpdater<Cfg::SelfDefense> updater("SelfDefense");
//   updater.SetConfiguration(std::make_shared<Cfg::SelfDefense>());
//   EXPECT_EQ(updater.SetCalls(), 1u);
//
// Given a file (KeepInFile), a staged document is also written beside it ("<name> #<n>", n counting
// the stages) and put in place by its commit, or by a set of files before it (SavedFile):
//
//   updater.KeepInFile(folder / "tervalis.xml");   // holds "<name> initial" until a commit
//
// With a shared log set before the code under test runs, each commit is also recorded there as
// "CommitUpdate <name>", to order commits among other components' calls.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files/ReplaceFileContents.h"
#include "common/testing/SharedCallLog.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/XMLUpdaterInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

template <class T>
class FakeXMLUpdater : public XMLUpdaterInterface<T> {
public:
    explicit FakeXMLUpdater(std::string name = "Fake") : XMLUpdaterInterface<T>(std::move(name)) {}

    bool ValidateUpdate(std::string update) override
    {
        std::lock_guard lock(mutex_);
        validated_.push_back(std::move(update));
        return validateResult_;
    }
    bool AcceptUpdate(std::string update) override
    {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::move(update));
        return acceptResult_;
    }
    void CommitUpdate() override
    {
        std::shared_ptr<Morvane::Testing::SharedCallLog> log;
        {
            std::lock_guard lock(mutex_);
            ++commits_;
            log = sharedLog;
        }
        Morvane::Testing::RecordCall(log, "CommitUpdate " + this->GetName());
    }
    std::shared_ptr<T> GetConfiguration() const override
    {
        std::lock_guard lock(mutex_);
        return current_;
    }
    bool SetConfiguration(std::shared_ptr<T> configuration) override
    {
        std::shared_ptr<T> previous;
        UpdatableInterface<T>* subscriber = nullptr;
        bool result = false;
        {
            std::lock_guard lock(mutex_);
            previous = current_;
            current_ = configuration;
            ++sets_;
            subscriber = subscriber_;
            result = setResult_;
        }
        if (subscriber) {
            subscriber->Update(std::move(previous), std::move(configuration));
        }
        return result;
    }

    std::unique_ptr<StagedConfiguration> StageConfiguration(std::shared_ptr<T> configuration) override
    {
        std::optional<StagedFileContents> file;
        {
            std::lock_guard lock(mutex_);
            ++stages_;
            if (!setResult_) {
                return nullptr;
            }
            if (!file_.empty()) {
                file = StageFileContents(file_, this->GetName() + " #" + std::to_string(stages_));
                if (!file) {
                    return nullptr;
                }
            }
        }
        struct Staged final : StagedConfiguration {
            FakeXMLUpdater& updater;
            std::shared_ptr<T> document;
            std::optional<StagedFileContents> file;
            Staged(FakeXMLUpdater& owner, std::shared_ptr<T> staged, std::optional<StagedFileContents> saved)
                : updater(owner), document(std::move(staged)), file(std::move(saved))
            {
            }
            bool Commit() override
            {
                if (file && !file->InPlace() && !file->Commit()) {
                    return false;
                }
                return updater.SetConfiguration(std::move(document));
            }
            StagedFileContents* SavedFile() override { return file ? &*file : nullptr; }
        };
        return std::make_unique<Staged>(*this, std::move(configuration), std::move(file));
    }

    // Test controls.
    void KeepInFile(std::filesystem::path file)
    {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
        ReplaceFileContents(file_, this->GetName() + " initial");
    }
    void Subscribe(UpdatableInterface<T>* subscriber) { std::lock_guard lock(mutex_); subscriber_ = subscriber; }
    void SetValidateResult(bool result) { std::lock_guard lock(mutex_); validateResult_ = result; }
    void SetAcceptResult(bool result) { std::lock_guard lock(mutex_); acceptResult_ = result; }
    void SetSetConfigurationResult(bool result) { std::lock_guard lock(mutex_); setResult_ = result; }
    void SetFakeVersion(std::uint32_t version) { this->SetVersion(version); }

    std::vector<std::string> ValidatedUpdates() const { std::lock_guard lock(mutex_); return validated_; }
    std::vector<std::string> AcceptedUpdates() const { std::lock_guard lock(mutex_); return accepted_; }
    std::size_t Commits() const { std::lock_guard lock(mutex_); return commits_; }
    std::size_t SetCalls() const { std::lock_guard lock(mutex_); return sets_; }
    std::size_t StageCalls() const { std::lock_guard lock(mutex_); return stages_; }

    std::shared_ptr<Morvane::Testing::SharedCallLog> sharedLog;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> current_;
    UpdatableInterface<T>* subscriber_ = nullptr;
    bool validateResult_ = true;
    bool acceptResult_ = true;
    bool setResult_ = true;
    std::vector<std::string> validated_;
    std::vector<std::string> accepted_;
    std::size_t commits_ = 0;
    std::size_t sets_ = 0;
    std::size_t stages_ = 0;
    std::filesystem::path file_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
