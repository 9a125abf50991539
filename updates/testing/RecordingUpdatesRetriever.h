#pragma once

// Recording fake of Updates::UpdatesRetrieverInterface: keeps every added URL with its
// completion until the test completes it; answers AddUrl and Start as the test sets.
//
//   Testing::RecordingUpdatesRetriever retriever;
//   component.DoSomething();                                // adds URLs, starts
//   retriever.Complete("https://u/index", bytes, true);     // last when nothing else is pending
//   EXPECT_EQ(retriever.Starts(), 1);
//
// Cancel completes everything pending with false (last on the final one), as the real ones do.
// One thread.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updates/retrieval/UpdatesRetrieverInterface.h"

namespace Morvane::Dravik::Tervalis::Updates::Testing {

class RecordingUpdatesRetriever final : public UpdatesRetrieverInterface {
public:
    bool AddUrl(const std::string& url, Completion completion) override
    {
        added_.push_back(url);
        if (!addResult_ || (failAddAt_ && added_.size() == *failAddAt_)) {
            return false;
        }
        pending_.emplace_back(url, std::move(completion));
        return true;
    }
    bool Start() override
    {
        ++starts_;
        return startResult_;
    }
    void Cancel() override
    {
        ++cancels_;
        auto cancelled = std::move(pending_);
        pending_.clear();
        for (std::size_t index = 0; index < cancelled.size(); ++index) {
            cancelled[index].second(std::string(), false, index + 1 == cancelled.size());
        }
    }

    // Completes the first pending retrieval of the URL; last when it was the only one pending
    // (or as given). False when no such URL is pending.
    bool Complete(const std::string& url, std::string content, bool retrieved, std::optional<bool> last = std::nullopt)
    {
        for (auto entry = pending_.begin(); entry != pending_.end(); ++entry) {
            if (entry->first == url) {
                Completion completion = std::move(entry->second);
                pending_.erase(entry);
                completion(std::move(content), retrieved, last.value_or(pending_.empty()));
                return true;
            }
        }
        return false;
    }

    void SetAddResult(bool result) { addResult_ = result; }
    // The AddUrl call with this 1-based number fails.
    void FailAddUrlNumber(std::size_t number) { failAddAt_ = number; }
    void SetStartResult(bool result) { startResult_ = result; }

    const std::vector<std::string>& AddedUrls() const { return added_; }
    std::vector<std::string> PendingUrls() const
    {
        std::vector<std::string> urls;
        for (const auto& entry : pending_) {
            urls.push_back(entry.first);
        }
        return urls;
    }
    int Starts() const { return starts_; }
    int Cancels() const { return cancels_; }

private:
    std::vector<std::string> added_;
    std::vector<std::pair<std::string, Completion>> pending_;
    bool addResult_ = true;
    std::optional<std::size_t> failAddAt_;
    bool startResult_ = true;
    int starts_ = 0;
    int cancels_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Updates::Testing
