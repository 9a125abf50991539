#pragma once

// Test double of CloudWhiteListInterface: records each call and keeps the callbacks until the
// test answers them, or answers at once with a fixed verdict.
//
//   Detection::Testing::RecordingCloudWhiteList cloud;
//   cloud.AnswerAtOnce(false);              // or leave the questions pending:
//   manager.MarkSuspiciousProcess(...);     // asks CheckProcess
//   cloud.Hashes()[0]; cloud.Answer(true);   // calls the oldest pending callback
//
// Any thread may call it; callbacks run on the thread that answers, without the fake's lock.

#include "detection/CloudWhiteListInterface.h"
#include "detection/HashHexText.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

class RecordingCloudWhiteList : public Protocol::CloudWhiteListInterface {
public:
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
    void CheckProcess(const Common::Sha256Hash& hash, std::function<void(bool)> callback) override
    {
        std::optional<bool> atOnce;
        {
            std::lock_guard guard(lock_);
            calls_.push_back("CheckProcess " + HashHexText(hash));
            hashes_.push_back(HashHexText(hash));
            atOnce = atOnce_;
            if (!atOnce) {
                pending_.push_back(std::move(callback));
            }
        }
        if (atOnce) {
            callback(*atOnce);
        }
    }

    // Later questions are answered with the verdict before CheckProcess returns; empty: kept.
    void AnswerAtOnce(std::optional<bool> verdict)
    {
        std::lock_guard guard(lock_);
        atOnce_ = verdict;
    }
    // Answers the oldest pending question; false when none is pending.
    bool Answer(bool found)
    {
        std::function<void(bool)> callback;
        {
            std::lock_guard guard(lock_);
            if (pending_.empty()) {
                return false;
            }
            callback = std::move(pending_.front());
            pending_.pop_front();
        }
        callback(found);
        return true;
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The hashes asked about, as upper-case hexadecimal text.
    std::vector<std::string> Hashes() const
    {
        std::lock_guard guard(lock_);
        return hashes_;
    }

private:
    void Record(std::string line)
    {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(line));
    }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<std::string> hashes_;
    std::deque<std::function<void(bool)>> pending_;
    std::optional<bool> atOnce_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
