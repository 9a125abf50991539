#pragma once

// Reads LightGBM's text model format into a LightGbmModel (LightGbmModel.h says how it predicts).
//
//   LightGbmModelReader reader;
//   auto loaded = reader.LoadModelFromString(text);   // model and number of iterations, or nothing
//
// The text: header lines "key=value" (version, num_class, num_tree_per_iteration,
// max_feature_idx, objective, and a bare "average_output" line), then one block per tree
// opened by "Tree=<i>" with the lines num_leaves, num_cat, split_feature, threshold,
// decision_type, left_child, right_child, leaf_value, cat_boundaries and cat_threshold (when
// num_cat > 0), is_linear and shrinkage (already folded into the leaf values, not applied
// again); arrays are separated by spaces. Reading stops at "end of trees" (or the end of the
// text); what follows (importances, parameters) is ignored, as are lines of other keys.
//
// Refused, so that prediction can never leave an array or loop: num_class or
// num_tree_per_iteration other than 1, a missing or negative max_feature_idx, an objective
// other than "binary" (optional "sigmoid:<s>", s > 0, default 1) and "regression" (without
// "sqrt"), linear trees, a number that does not parse, arrays whose lengths do not fit
// num_leaves and num_cat, a child index out of range or reached twice, a split feature above
// max_feature_idx, a categorical node whose bitset index is not below num_cat, and bitset
// boundaries that are not increasing within cat_threshold. A text without trees loads with
// 0 iterations.

#include "detection/lightgbm/BoosterLoaderInterface.h"

namespace Morvane::Dravik::Tervalis::ML {

class LightGbmModelReader final : public BoosterLoaderInterface {
public:
    std::optional<LoadedBooster> LoadModelFromString(std::string_view text) const override;
};

}  // namespace Morvane::Dravik::Tervalis::ML
