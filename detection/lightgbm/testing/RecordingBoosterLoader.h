#pragma once

// Test double of BoosterLoaderInterface and of the boosters it makes: records every call as one
// line of text and answers as the test set it.
//
//   auto loader = std::make_unique<ML::Testing::RecordingBoosterLoader>();
//   auto& calls = *loader;                 // keep a reference before handing the loader over
//   calls.SetIterations(3);                // LoadModelFromString succeeds with 3 iterations
//   calls.SetPrediction(0.25);             // every PredictRow gives 0.25 (nullopt: fails)
//   ... the code under test ...
//   calls.Calls()                          // {"Load <text>", "Predict 31", "Release"}
//
// SetIterations(std::nullopt) makes loading fail. Any thread may call it; the boosters it made
// record into it, so it must outlive them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detection/lightgbm/BoosterLoaderInterface.h"

namespace Morvane::Dravik::Tervalis::ML::Testing {

class RecordingBoosterLoader final : public BoosterLoaderInterface {
public:
    std::optional<LoadedBooster> LoadModelFromString(std::string_view text) const override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("Load " + std::string(text));
        if (!iterations_) {
            return std::nullopt;
        }
        return LoadedBooster{std::make_unique<Booster>(*this), *iterations_};
    }

    void SetIterations(std::optional<int> iterations)
    {
        std::lock_guard lock(mutex_);
        iterations_ = iterations;
    }
    void SetPrediction(std::optional<double> prediction)
    {
        std::lock_guard lock(mutex_);
        prediction_ = prediction;
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int Predictions() const { return predictions_.load(); }

private:
    class Booster final : public BoosterInterface {
    public:
        explicit Booster(const RecordingBoosterLoader& loader) : loader_(loader) {}
        ~Booster() override { loader_.Record("Release"); }
        std::optional<double> PredictRow(std::span<const float> row) const override
        {
            ++loader_.predictions_;
            loader_.Record("Predict " + std::to_string(row.size()));
            std::lock_guard lock(loader_.mutex_);
            return loader_.prediction_;
        }

    private:
        const RecordingBoosterLoader& loader_;
    };

    void Record(std::string call) const
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::atomic<int> predictions_{0};
    std::optional<int> iterations_ = 1;
    std::optional<double> prediction_ = 0.0;
};

}  // namespace Morvane::Dravik::Tervalis::ML::Testing
