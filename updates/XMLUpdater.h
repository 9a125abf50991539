#pragma once

// An updater that keeps its document in memory and publishes every replacement through one
// change callback (the backend assembly's list of subscribers).
//
//   updater.SetChangeCallback([&](auto previous, auto current) { for (auto* s : subscribers) s->Update(previous, current); });
//   updater.CommitUpdate();                    // the pending document becomes current and is published
//   updater.SetConfiguration(changed);         // publishes a replacement
//
// Threads: GetConfiguration, SetConfiguration, AcceptUpdate and CommitUpdate may be called from
// any thread. One mutex guards the current and pending documents and is never held while the
// callback runs, so a subscriber may read the updater. Publications are delivered one at a
// time in the order in which the documents became current: a second thread's publication
// waits until the first one's callback has returned. A subscriber that publishes again from
// its Update (on the same thread) makes the new document current at once; its callback runs
// right after the running one has returned, so every subscriber ends with the newest document.

#include <deque>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "updates/UpdaterLog.h"
#include "contracts/updates/XMLUpdaterInterface.h"

namespace Morvane::Dravik::Tervalis {

template <class T>
class XMLUpdater : public XMLUpdaterInterface<T> {
public:
    using ChangeCallback = std::function<void(std::shared_ptr<T> previous, std::shared_ptr<T> current)>;

    using XMLUpdaterInterface<T>::XMLUpdaterInterface;

    // Whole documents of type T.
    bool ValidateUpdate(std::string update) override
    {
        std::istringstream stream(std::move(update));
        return ParseConfiguration(stream) != nullptr;
    }

    bool AcceptUpdate(std::string update) override
    {
        std::istringstream stream(std::move(update));
        return Deserialize(stream);
    }

    void CommitUpdate() override
    {
        std::lock_guard publication(publicationMutex_);
        std::unique_ptr<T> next = TakePending();
        if (!next) {
            UpdaterLog::Warning("Empty update to apply; version remains " + std::to_string(this->GetVersion()));
            return;
        }
        this->SetVersion(next->Version);
        SetConfiguration(std::shared_ptr<T>(std::move(next)));
    }

    std::shared_ptr<T> GetConfiguration() const override
    {
        std::lock_guard lock(stateMutex_);
        return current_;
    }

    bool SetConfiguration(std::shared_ptr<T> configuration) override
    {
        std::lock_guard publication(publicationMutex_);
        std::shared_ptr<T> current = configuration;
        {
            std::lock_guard lock(stateMutex_);
            std::swap(current_, configuration);
        }
        Publish(std::move(configuration), std::move(current));
        return true;
    }

    // Holds nothing but the document: Commit publishes it. The publication lock is held from
    // here to the object's end.
    std::unique_ptr<StagedConfiguration> StageConfiguration(std::shared_ptr<T> configuration) override
    {
        std::unique_lock publication(publicationMutex_);
        return std::make_unique<StagedPublication>(std::move(publication), [this, configuration]() mutable {
            return SetConfiguration(std::move(configuration));
        });
    }

    // Writes the current document as XML; true also when there is none (nothing written).
    bool SerializeConfiguration(std::ostream& output)
    {
        const std::shared_ptr<T> current = GetConfiguration();
        return !current || SerializeDocument(output, *current);
    }
    // Writes the document as XML.
    virtual bool SerializeDocument(std::ostream& output, const T& document) = 0;
    // The document in the stream, parsed and validated; null when it is not one.
    virtual std::unique_ptr<T> ParseConfiguration(std::istream& input) = 0;

    // The parsed stream becomes the pending document.
    bool Deserialize(std::istream& input)
    {
        try {
            std::unique_ptr<T> parsed = ParseConfiguration(input);
            if (!parsed) {
                UpdaterLog::Error("Failed to de-serialize " + this->Name() + " configuration");
                return false;
            }
            SetPending(std::move(parsed));
            return true;
        } catch (const std::exception& error) {
            UpdaterLog::Error("Failed to de-serialize " + this->Name() + " configuration: " + error.what());
        } catch (...) {
            UpdaterLog::Error("Unknown error while de-serializing configuration");
        }
        return false;
    }

    // Set once, before the first commit.
    void SetChangeCallback(ChangeCallback callback)
    {
        std::lock_guard publication(publicationMutex_);
        callback_ = std::move(callback);
    }

protected:
    // A staged document whose Commit runs the given step once, under the publication lock that
    // the object holds until it goes; `file` (may be null) is its saved file, which the step puts
    // in place unless a set of files did (StagedConfiguration.h).
    class StagedPublication final : public StagedConfiguration {
    public:
        StagedPublication(std::unique_lock<std::recursive_mutex> publication, std::function<bool()> commit,
                          StagedFileContents* file = nullptr)
            : publication_(std::move(publication)), commit_(std::move(commit)), file_(file)
        {
        }
        bool Commit() override { return commit_ && std::exchange(commit_, nullptr)(); }
        StagedFileContents* SavedFile() override { return file_; }

    private:
        std::unique_lock<std::recursive_mutex> publication_;
        std::function<bool()> commit_;
        StagedFileContents* file_;
    };

    void SetPending(std::unique_ptr<T> next)
    {
        std::lock_guard lock(stateMutex_);
        pending_ = std::move(next);
    }

    std::unique_ptr<T> TakePending()
    {
        std::lock_guard lock(stateMutex_);
        return std::move(pending_);
    }

    // Changes the pending document in place, when there is one.
    template <class Change>
    void ModifyPending(Change&& change)
    {
        std::lock_guard lock(stateMutex_);
        if (pending_) {
            change(*pending_);
        }
    }

    bool HasPending() const
    {
        std::lock_guard lock(stateMutex_);
        return pending_ != nullptr;
    }

    // Common shape of the payload updaters' AcceptUpdate: no current document gives false; a
    // built document becomes pending; an exception is logged and gives false.
    template <class Build>
    bool AcceptBuiltDocument(Build&& build)
    {
        const std::shared_ptr<T> current = GetConfiguration();
        if (!current) {
            return false;
        }
        try {
            std::unique_ptr<T> next = build(*current);
            if (!next) {
                return false;
            }
            SetPending(std::move(next));
            return true;
        } catch (const std::exception& error) {
            UpdaterLog::Error("Failed to accept " + this->Name() + " update: " + error.what());
        } catch (...) {
            UpdaterLog::Error("Unknown error while accepting " + this->Name() + " update");
        }
        return false;
    }

    // Held across a whole publication (and a file updater's save); recursive so that a
    // subscriber may publish from its Update.
    std::recursive_mutex publicationMutex_;

private:
    void Publish(std::shared_ptr<T> previous, std::shared_ptr<T> current)
    {
        if (!callback_) {
            return;
        }
        if (publishing_) {
            queued_.emplace_back(std::move(previous), std::move(current));
            return;
        }
        publishing_ = true;
        struct Reset {
            XMLUpdater& updater;
            ~Reset()
            {
                updater.publishing_ = false;
                updater.queued_.clear();
            }
        } reset{*this};
        callback_(std::move(previous), std::move(current));
        while (!queued_.empty()) {
            auto [queuedPrevious, queuedCurrent] = std::move(queued_.front());
            queued_.pop_front();
            callback_(std::move(queuedPrevious), std::move(queuedCurrent));
        }
    }

    mutable std::mutex stateMutex_;
    std::shared_ptr<T> current_;
    std::unique_ptr<T> pending_;

    // Guarded by publicationMutex_.
    ChangeCallback callback_;
    bool publishing_ = false;
    std::deque<std::pair<std::shared_ptr<T>, std::shared_ptr<T>>> queued_;
};

}  // namespace Morvane::Dravik::Tervalis
