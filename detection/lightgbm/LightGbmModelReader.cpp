/*
 * Parses model text into a LightGbmModelData in one forward pass and refuses the whole text at the
 * first thing it cannot accept. LineReader hands out lines as views, SplitKeyValue cuts them, and
 * ReadModel gathers each block into a KeyValues map, so the order of keys within a block does not
 * matter. The header has to come first, because ReadTree checks split features against its
 * maxFeatureIndex. Helpers refuse by throwing ModelTextError, which LoadModelFromString turns into
 * nullopt, so no partly read model gets out.
 */
#include "detection/lightgbm/LightGbmModelReader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/logging/Logger.h"
#include "detection/lightgbm/LightGbmModel.h"

namespace Morvane::Dravik::Tervalis::ML {

namespace {

// Marks a refusal of the text itself, so that LoadModelFromString can catch it apart from other
// runtime errors.
class ModelTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::string_view TreeOpening = "Tree=";
constexpr std::string_view EndOfTrees = "end of trees";

// The lines of the text, without their line ends ("\n" or "\r\n").
class LineReader {
public:
    // Only the view is kept and the returned lines point into it, so the caller's text has to
    // outlive both.
    explicit LineReader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return position_ >= text_.size(); }

    std::string_view Peek() const
    {
        // On a last line without a line end, find gives npos and the min caps it at the size of
        // the text.
        const std::size_t end = std::min(text_.find('\n', position_), text_.size());
        std::string_view line = text_.substr(position_, end - position_);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }

    std::string_view Next()
    {
        const std::string_view line = Peek();
        const std::size_t end = text_.find('\n', position_);
        // Steps past the '\n' rather than by the length of the line, which may have lost its '\r':
        // in "a\r\nb" the line is "a" and the position goes from 0 to 3.
        position_ = end == std::string_view::npos ? text_.size() : end + 1;
        return line;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// "key=value" split at the first "="; a line without one is a bare key.
std::pair<std::string_view, std::string_view> SplitKeyValue(std::string_view line)
{
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return {line, {}};
    }
    return {line.substr(0, equals), line.substr(equals + 1)};
}

using KeyValues = std::map<std::string, std::string, std::less<>>;

template <class T>
T ParseNumber(std::string_view token, std::string_view key)
{
    T value{};
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "12x". A number too large for T comes back as an error and is refused too.
    if (error != std::errc() || end != token.data() + token.size() || token.empty()) {
        throw ModelTextError("'" + std::string(key) + "' holds a value that is not a number");
    }
    return value;
}

// A missing key and an empty value both give an empty array. RequireLength decides afterwards
// whether that is allowed, as it is for the node arrays of a tree with one leaf.
template <class T>
std::vector<T> ParseArray(const KeyValues& values, std::string_view key)
{
    std::vector<T> result;
    const auto found = values.find(key);
    if (found == values.end()) {
        return result;
    }
    std::string_view rest = found->second;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        if (!token.empty()) {
            result.push_back(ParseNumber<T>(token, key));
        }
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return result;
}

// Gives nullopt only when the key is absent. A key with an empty or malformed value throws, so a
// caller's default cannot hide a broken line.
std::optional<int> OptionalInt(const KeyValues& values, std::string_view key)
{
    const auto found = values.find(key);
    if (found == values.end()) {
        return std::nullopt;
    }
    return ParseNumber<int>(found->second, key);
}

int RequiredInt(const KeyValues& values, std::string_view key)
{
    const auto value = OptionalInt(values, key);
    if (!value) {
        throw ModelTextError("'" + std::string(key) + "' is missing");
    }
    return *value;
}

void RequireLength(std::size_t actual, std::size_t expected, std::string_view key)
{
    if (actual != expected) {
        throw ModelTextError("'" + std::string(key) + "' has " + std::to_string(actual) + " values, not " +
                             std::to_string(expected));
    }
}

void ReadObjective(std::string_view text, LightGbmModelData& model)
{
    std::vector<std::string_view> tokens;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        // A space at position 0 means an empty token, which is skipped. For the last token space
        // is npos, which passes the test and makes substr take all that is left.
        if (space != 0) {
            tokens.push_back(text.substr(0, space));
        }
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    if (tokens.empty()) {
        throw ModelTextError("the objective is empty");
    }
    if (tokens[0] == "regression") {
        model.objective = LightGbmObjective::Regression;
        // With "sqrt" the library squares the raw sum and keeps its sign, while Regression here
        // returns the raw sum, so such a model would load and predict wrong values.
        for (const auto token : tokens) {
            if (token == "sqrt") {
                throw ModelTextError("the regression with square root is not supported");
            }
        }
        return;
    }
    if (tokens[0] != "binary") {
        throw ModelTextError("the objective '" + std::string(tokens[0]) + "' is not supported");
    }
    model.objective = LightGbmObjective::Binary;
    constexpr std::string_view SigmoidPrefix = "sigmoid:";
    for (const auto token : tokens) {
        if (token.starts_with(SigmoidPrefix)) {
            model.sigmoid = ParseNumber<double>(token.substr(SigmoidPrefix.size()), "sigmoid");
            // The negated comparison refuses NaN as well as zero and negatives. Infinity would
            // pass it, and from_chars accepts "inf", hence the second test.
            if (!(model.sigmoid > 0.0) || !std::isfinite(model.sigmoid)) {
                throw ModelTextError("the sigmoid is not a positive number");
            }
        }
    }
}

void ReadHeader(const KeyValues& header, LightGbmModelData& model)
{
    if (RequiredInt(header, "num_class") != 1) {
        throw ModelTextError("only models of one class are supported");
    }
    if (OptionalInt(header, "num_tree_per_iteration").value_or(1) != 1) {
        throw ModelTextError("only models of one tree per iteration are supported");
    }
    model.maxFeatureIndex = RequiredInt(header, "max_feature_idx");
    // The largest int is refused so that max_feature_idx + 1, the number of features, still fits
    // an int.
    if (model.maxFeatureIndex < 0 || model.maxFeatureIndex == std::numeric_limits<int>::max()) {
        throw ModelTextError("'max_feature_idx' is out of range");
    }
    const auto objective = header.find("objective");
    if (objective == header.end()) {
        throw ModelTextError("the objective is missing");
    }
    ReadObjective(objective->second, model);
    // Presence alone counts, since SplitKeyValue stores a bare line as a key with an empty value.
    model.averageOutput = header.contains("average_output");
}

// Each child index in range, and every node reached from the root at most once, so that
// every walk from the root ends at a leaf.
void CheckChildren(const LightGbmTree& tree)
{
    // ReadTree has matched both child arrays to num_leaves - 1 by now, so the size fits an int and
    // one index serves both.
    const int internalNodes = static_cast<int>(tree.leftChild.size());
    const int leaves = internalNodes + 1;
    std::vector<bool> nodeReached(static_cast<std::size_t>(internalNodes), false);
    std::vector<bool> leafReached(static_cast<std::size_t>(leaves), false);
    if (internalNodes > 0) {
        // The root counts as reached from the start, so a child that points back to node 0 is
        // refused like any other repeat.
        nodeReached[0] = true;
    }
    for (int node = 0; node < internalNodes; ++node) {
        for (const int child : {tree.leftChild[node], tree.rightChild[node]}) {
            // The ~ undoes the leaf encoding: with 3 leaves, child -1 is leaf 0 and -3 is leaf 2,
            // while -4 gives 3 and is out of range.
            const bool inRange = child >= 0 ? child < internalNodes : ~child < leaves;
            if (!inRange) {
                throw ModelTextError("a child index is out of range");
            }
            // Here auto is the proxy object of vector<bool>, so the assignment below sets the bit
            // in the vector. A plain bool would mark a copy and repeated children would go
            // unnoticed.
            auto reached = child >= 0 ? nodeReached[static_cast<std::size_t>(child)]
                                      : leafReached[static_cast<std::size_t>(~child)];
            if (reached) {
                throw ModelTextError("a node is the child of two nodes");
            }
            reached = true;
        }
    }
}

void CheckCategories(const LightGbmTree& tree, int categories)
{
    if (categories > 0) {
        // The order of these checks matters: the length guarantees that front() and back() exist,
        // and a start at 0 without decreases makes the last boundary the largest. With boundaries
        // 0 2 3, bitset 0 has words 0 and 1, bitset 1 has word 2, and cat_threshold must hold 3
        // words.
        RequireLength(tree.catBoundaries.size(), static_cast<std::size_t>(categories) + 1, "cat_boundaries");
        if (tree.catBoundaries.front() != 0) {
            throw ModelTextError("'cat_boundaries' does not start at 0");
        }
        for (std::size_t i = 1; i < tree.catBoundaries.size(); ++i) {
            if (tree.catBoundaries[i] < tree.catBoundaries[i - 1]) {
                throw ModelTextError("'cat_boundaries' decreases");
            }
        }
        RequireLength(tree.catThreshold.size(), static_cast<std::size_t>(tree.catBoundaries.back()), "cat_threshold");
    }
    for (std::size_t node = 0; node < tree.decisionType.size(); ++node) {
        if ((tree.decisionType[node] & 1U) == 0) {
            continue;
        }
        const double set = tree.threshold[node];
        // Negated so that NaN is refused too. With num_cat 0 nothing passes, so a categorical node
        // cannot exist without bitsets.
        if (!(set >= 0.0 && set < static_cast<double>(categories))) {
            throw ModelTextError("a categorical split names a bitset that does not exist");
        }
    }
}

LightGbmTree ReadTree(const KeyValues& values, int maxFeatureIndex)
{
    const int leaves = RequiredInt(values, "num_leaves");
    if (leaves < 1) {
        throw ModelTextError("'num_leaves' is below 1");
    }
    const int categories = OptionalInt(values, "num_cat").value_or(0);
    if (categories < 0) {
        throw ModelTextError("'num_cat' is negative");
    }
    if (OptionalInt(values, "is_linear").value_or(0) != 0) {
        throw ModelTextError("linear trees are not supported");
    }
    LightGbmTree tree;
    tree.leafValue = ParseArray<double>(values, "leaf_value");
    RequireLength(tree.leafValue.size(), static_cast<std::size_t>(leaves), "leaf_value");
    // leaves is at least 1 here, so the subtraction cannot wrap. One leaf gives 0, and then every
    // node array has to be empty.
    const auto internalNodes = static_cast<std::size_t>(leaves) - 1;
    tree.splitFeature = ParseArray<int>(values, "split_feature");
    tree.threshold = ParseArray<double>(values, "threshold");
    tree.leftChild = ParseArray<int>(values, "left_child");
    tree.rightChild = ParseArray<int>(values, "right_child");
    const auto decisionTypes = ParseArray<int>(values, "decision_type");
    RequireLength(tree.splitFeature.size(), internalNodes, "split_feature");
    RequireLength(tree.threshold.size(), internalNodes, "threshold");
    RequireLength(tree.leftChild.size(), internalNodes, "left_child");
    RequireLength(tree.rightChild.size(), internalNodes, "right_child");
    RequireLength(decisionTypes.size(), internalNodes, "decision_type");
    for (const int type : decisionTypes) {
        if (type < std::numeric_limits<std::int8_t>::min() || type > std::numeric_limits<std::int8_t>::max()) {
            throw ModelTextError("'decision_type' holds a value out of range");
        }
        // The cast keeps the bit pattern of a negative value, so -128 becomes 128. A value of 10
        // is binary 1010: bit 0 clear makes the node numerical, bit 1 sets default left, and (10
        // >> 2) & 3 = 2 is the NaN missing type.
        tree.decisionType.push_back(static_cast<std::uint8_t>(type));
    }
    for (const int feature : tree.splitFeature) {
        if (feature < 0 || feature > maxFeatureIndex) {
            throw ModelTextError("a split feature is above max_feature_idx");
        }
    }
    if (categories > 0) {
        tree.catBoundaries = ParseArray<int>(values, "cat_boundaries");
        tree.catThreshold = ParseArray<std::uint32_t>(values, "cat_threshold");
    }
    // Both checks index several arrays by the same node number, so they have to follow the length
    // checks above.
    CheckChildren(tree);
    CheckCategories(tree, categories);
    return tree;
}

// Asked of a peeked line, so an opening line or "end of trees" that directly follows a block is
// still there for the outer loop of ReadModel.
bool EndsTreeBlock(std::string_view line)
{
    return line.empty() || line.starts_with(TreeOpening) || line == EndOfTrees;
}

LightGbmModelData ReadModel(std::string_view text)
{
    LineReader lines(text);
    KeyValues header;
    // A blank line does not end the header; it is stored under an empty key that nothing looks up.
    // A repeated key keeps its last value.
    while (!lines.AtEnd() && !lines.Peek().starts_with(TreeOpening) && lines.Peek() != EndOfTrees) {
        const auto [key, value] = SplitKeyValue(lines.Next());
        header.insert_or_assign(std::string(key), std::string(value));
    }
    LightGbmModelData model;
    ReadHeader(header, model);
    while (!lines.AtEnd()) {
        const std::string_view line = lines.Next();
        if (line == EndOfTrees) {
            break;
        }
        // Skips the blank lines between blocks, and also whatever follows a blank line inside a
        // block, up to the next opening line.
        if (!line.starts_with(TreeOpening)) {
            continue;
        }
        KeyValues values;
        while (!lines.AtEnd() && !EndsTreeBlock(lines.Peek())) {
            const auto [key, value] = SplitKeyValue(lines.Next());
            values.insert_or_assign(std::string(key), std::string(value));
        }
        model.trees.push_back(ReadTree(values, model.maxFeatureIndex));
    }
    return model;
}

}  // namespace

std::optional<LoadedBooster> LightGbmModelReader::LoadModelFromString(std::string_view text) const
{
    try {
        LightGbmModelData data = ReadModel(text);
        // Counted before data is moved from. ReadHeader allows one tree per iteration, so the
        // number of trees is the number of iterations.
        const int iterations = static_cast<int>(data.trees.size());
        return LoadedBooster{std::make_unique<LightGbmModel>(std::move(data)), iterations};
    } catch (const ModelTextError& error) {
        LOG_DEBUG << "LightGBM model text refused: " << error.what();
    } catch (const std::length_error& error) {
        // std::length_error is a logic_error, so the handler above does not take it. Others, such
        // as std::bad_alloc, pass on to the caller.
        LOG_DEBUG << "LightGBM model text refused: " << error.what();
    }
    return std::nullopt;
}

}  // namespace Morvane::Dravik::Tervalis::ML
