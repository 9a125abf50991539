/*
 * Sums the outputs of decision trees for one row of features and turns the sum into a prediction.
 * PredictRow checks the row's length, has each tree's Output walk from the root to a leaf, then
 * applies averaging and the objective. At each node Output picks CategoricalChild or
 * NumericalChild, which return the next node or, as a negative number, a leaf.
 */
#include "detection/lightgbm/LightGbmModel.h"

#include <cmath>
#include <utility>

namespace Morvane::Dravik::Tervalis::ML {

namespace {

constexpr std::uint8_t CategoricalMask = 1;
constexpr std::uint8_t DefaultLeftMask = 2;
enum MissingType : std::uint8_t { MissingNone = 0, MissingZero = 1, MissingNaN = 2 };

// The library's bound for "zero", a float constant compared in double.
constexpr double ZeroThreshold = 1e-35f;

bool IsZero(double value)
{
    // NaN fails both comparisons, so it does not count as zero.
    return value >= -ZeroThreshold && value <= ZeroThreshold;
}

}  // namespace

int LightGbmTree::NumericalChild(double value, int node) const
{
    const std::uint8_t type = decisionType[node];
    // Bits 2 and 3 hold the missing type. A type of 10 is binary 1010: numerical split, default
    // left, missing type 2 (MissingNaN).
    const auto missing = static_cast<std::uint8_t>((type >> 2) & 3);
    if (std::isnan(value) && missing != MissingNaN) {
        // As 0, a NaN takes the default side under MissingZero and is compared with the threshold
        // under MissingNone.
        value = 0.0;
    }
    if ((missing == MissingZero && IsZero(value)) || (missing == MissingNaN && std::isnan(value))) {
        return (type & DefaultLeftMask) != 0 ? leftChild[node] : rightChild[node];
    }
    return value <= threshold[node] ? leftChild[node] : rightChild[node];
}

int LightGbmTree::CategoricalChild(double value, int node) const
{
    // Values whose integer part does not fit an int lie beyond every bitset; they go right
    // without the conversion, which would be undefined for them.
    if (std::isnan(value) || value <= -1.0 || value >= 2147483648.0) {
        return rightChild[node];
    }
    // The cast cuts off the fraction, so 37.9 becomes category 37 and -0.5 becomes category 0.
    const auto category = static_cast<std::uint32_t>(static_cast<int>(value));
    // In a categorical split the threshold is not a bound but the index of a bitset, whose words
    // run from catBoundaries[set] up to, not including, catBoundaries[set + 1].
    const auto set = static_cast<std::size_t>(threshold[node]);
    const auto first = static_cast<std::size_t>(catBoundaries[set]);
    const auto words = static_cast<std::size_t>(catBoundaries[set + 1]) - first;
    const std::size_t word = category / 32;
    // Category 37 is bit 5 of word 1. A category beyond the last word is not in the set and goes
    // right.
    if (word < words && ((catThreshold[first + word] >> (category % 32)) & 1U) != 0) {
        return leftChild[node];
    }
    return rightChild[node];
}

double LightGbmTree::Output(std::span<const float> row) const
{
    // A tree with a single leaf has no split, so the walk below would have no node to read.
    if (leafValue.size() == 1) {
        return leafValue[0];
    }
    int node = 0;
    while (node >= 0) {
        const double value = row[static_cast<std::size_t>(splitFeature[node])];
        node = (decisionType[node] & CategoricalMask) != 0 ? CategoricalChild(value, node)
                                                           : NumericalChild(value, node);
    }
    // A leaf is stored as the complement of its index: -1 is leaf 0 and -3 is leaf 2.
    return leafValue[static_cast<std::size_t>(~node)];
}

LightGbmModel::LightGbmModel(LightGbmModelData data) : data_(std::move(data)) {}

std::optional<double> LightGbmModel::PredictRow(std::span<const float> row) const
{
    // Output indexes the row by feature number without a check of its own, so a row of the wrong
    // length has to stop here.
    if (row.size() != static_cast<std::size_t>(data_.maxFeatureIndex) + 1) {
        return std::nullopt;
    }
    double raw = 0.0;
    for (const LightGbmTree& tree : data_.trees) {
        raw += tree.Output(row);
    }
    if (data_.averageOutput && !data_.trees.empty()) {
        raw /= static_cast<double>(data_.trees.size());
    }
    if (data_.objective == LightGbmObjective::Binary) {
        // The logistic function maps the sum to a probability: a raw sum of 0, as from a model
        // without trees, gives 0.5.
        return 1.0 / (1.0 + std::exp(-data_.sigmoid * raw));
    }
    return raw;
}

}  // namespace Morvane::Dravik::Tervalis::ML
