#pragma once

// A loaded gradient-boosted model: predicts one row of features at a time. Destroying it
// releases the model.
//
//   std::optional<double> p = booster.PredictRow(features);   // 31 floats for the stack-trace model
//
// A row whose length is not the model's number of features (its max_feature_idx + 1) gives
// nothing. Threads: PredictRow is const and may run on many threads at once.

#include <optional>
#include <span>

namespace Morvane::Dravik::Tervalis::ML {

class BoosterInterface {
public:
    virtual ~BoosterInterface() = default;
    virtual std::optional<double> PredictRow(std::span<const float> row) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis::ML
