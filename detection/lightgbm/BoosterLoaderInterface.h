#pragma once

// Makes a gradient-boosted model from its text form.
//
//   if (auto loaded = loader.LoadModelFromString(text)) {
//       loaded->iterations;                  // 0 for a text that holds no trees
//       loaded->booster->PredictRow(row);
//   }
//
// A text that is not a model the loader accepts gives nothing (the reason is logged at debug
// level). Threads: any thread, several at once.

#include <memory>
#include <optional>
#include <string_view>

#include "detection/lightgbm/BoosterInterface.h"

namespace Morvane::Dravik::Tervalis::ML {

struct LoadedBooster {
    std::unique_ptr<BoosterInterface> booster;  // never null
    int iterations = 0;
};

class BoosterLoaderInterface {
public:
    virtual ~BoosterLoaderInterface() = default;
    virtual std::optional<LoadedBooster> LoadModelFromString(std::string_view text) const = 0;
};

}  // namespace Morvane::Dravik::Tervalis::ML
