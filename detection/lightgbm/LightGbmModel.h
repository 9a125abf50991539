#pragma once

// A model of LightGBM's text format held in memory (LightGbmModelReader.h makes it) and its
// prediction, computed as the library computes it:
//
//   - each tree is walked from node 0; a child c < 0 is the leaf ~c; a tree of one leaf is that
//     leaf's value;
//   - a numerical node (decision_type bit 0 clear): missing type = (decision_type >> 2) & 3
//     (0 none, 1 zero, 2 NaN), default left = bit 1. NaN becomes 0.0 unless the missing type is
//     NaN; (zero type and |x| <= 1e-35f) or (NaN type and x is NaN) takes the default way;
//     otherwise x <= threshold goes left;
//   - a categorical node (bit 0 set): NaN, or a value whose integer part is negative, goes right;
//     otherwise int(x) is looked up in the bitset cat_threshold[cat_boundaries[t] ..
//     cat_boundaries[t + 1]) with t = int(threshold), 32 categories a word; present goes left;
//   - the leaf outputs are summed in double in tree order, divided by the number of trees under
//     average_output; "binary" gives 1 / (1 + exp(-sigmoid * raw)), "regression" the raw sum.
//
// The reader checks every index, so prediction never leaves the arrays. Only models of one
// class and one tree per iteration exist here.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "detection/lightgbm/BoosterInterface.h"

namespace Morvane::Dravik::Tervalis::ML {

struct LightGbmTree {
    // Internal nodes: num_leaves - 1 entries each.
    std::vector<int> splitFeature;
    std::vector<double> threshold;
    std::vector<std::uint8_t> decisionType;
    std::vector<int> leftChild;
    std::vector<int> rightChild;
    // num_leaves entries.
    std::vector<double> leafValue;
    // num_cat + 1 boundaries into the bitset words (empty without categorical nodes).
    std::vector<int> catBoundaries;
    std::vector<std::uint32_t> catThreshold;

    double Output(std::span<const float> row) const;

private:
    int NumericalChild(double value, int node) const;
    int CategoricalChild(double value, int node) const;
};

enum class LightGbmObjective { Binary, Regression };

struct LightGbmModelData {
    int maxFeatureIndex = 0;
    LightGbmObjective objective = LightGbmObjective::Regression;
    double sigmoid = 1.0;
    bool averageOutput = false;
    std::vector<LightGbmTree> trees;
};

class LightGbmModel final : public BoosterInterface {
public:
    explicit LightGbmModel(LightGbmModelData data);

    std::optional<double> PredictRow(std::span<const float> row) const override;

    const LightGbmModelData& Data() const { return data_; }

private:
    const LightGbmModelData data_;
};

}  // namespace Morvane::Dravik::Tervalis::ML
