/*
 * Checks that a LightGBM text model loads and predicts just as its trees do when written out by
 * hand, and that broken or unsupported models are refused. The accepted cases compare PredictRow
 * with Tree0 to Tree3, added up by RawSum and passed through the output function of the objective,
 * over a grid of edge values. The refusal cases make one edit to the same fixture text and expect
 * no model. Edited fails the test when its search text is absent or repeated, so a changed fixture
 * cannot quietly turn a case into a different one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/testing/FileText.h"
#include "detection/lightgbm/LightGbmModelReader.h"

namespace Morvane::Dravik::Tervalis::ML {
namespace {

using Row = std::array<float, 31>;

std::string FixtureText(const char* name)
{
    return Morvane::Testing::ReadFileText(std::filesystem::path(MORVANE_DETECTION_FIXTURES) / name);
}

// The text with the one occurrence of `from` replaced by `to`.
std::string Edited(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // When the first search fails, at is npos and at + 1 wraps to 0, so this search finds nothing
    // either and only the check above reports. These are EXPECT checks because ASSERT needs a
    // function that returns void.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " is not unique";
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The trees of four_trees.txt, written out as conditions.
double Tree0(const Row& x)
{
    const double a = std::isnan(x[0]) ? 0.0 : x[0];  // no missing type
    if (a <= 0.5) {
        const double b = std::isnan(x[1]) ? 0.0 : x[1];  // zero missing type, default left
        // The bounds are float literals widened to double, so the grid's 1e-35f lies exactly on
        // the edge and still counts as zero. Zero goes left here although 0 <= -1.25 is false.
        if (b >= -1e-35f && b <= 1e-35f) {
            return 0.11;
        }
        return b <= -1.25 ? 0.11 : -0.22;
    }
    const double c = x[2];  // NaN missing type, default right
    if (std::isnan(c)) {
        return -0.44;
    }
    return c <= 3.0 ? 0.33 : -0.44;
}

double Tree1(const Row& x)
{
    const double b = std::isnan(x[1]) ? 0.0 : x[1];  // zero missing type, default right
    // Zero takes the default branch before the threshold matters: 0 gives 0.7 although it is not
    // above 2.5.
    if ((b >= -1e-35f && b <= 1e-35f) || b > 2.5) {
        return 0.7;
    }
    const double c = x[2];  // NaN missing type, default left
    if (std::isnan(c) || c <= -0.75) {
        return 0.5;
    }
    return -0.6;
}

// The category of a value, or -1 for NaN, negative integer parts and values past 2^31.
long long Category(double value)
{
    // The range check has to precede the cast, which is undefined for NaN and for values too large
    // for the integer type. The cast drops the fraction, so -0.5 becomes category 0 and 5.7
    // becomes 5, while -1.0 is turned away here.
    if (std::isnan(value) || value <= -1.0 || value >= 2147483648.0) {
        return -1;
    }
    return static_cast<long long>(value);
}

double Tree2(const Row& x)
{
    const long long first = Category(x[3]);  // second bitset: words 34 and 258
    // Bit n of word w stands for category 32 * w + n. Word 34 has bits 1 and 5 set, giving 1 and
    // 5; word 258 has bits 1 and 8 set, giving 33 and 40.
    if (first == 1 || first == 5 || first == 33 || first == 40) {
        return -0.8;
    }
    const long long second = Category(x[0]);  // first bitset: word 7
    if (second == 0 || second == 1 || second == 2) {
        return 0.9;
    }
    return -1.0;
}

double Tree3(const Row&)
{
    return 0.125;
}

// A row of zeros gives 0.11 + 0.7 + 0.9 + 0.125 = 1.835.
double RawSum(const Row& x)
{
    return Tree0(x) + Tree1(x) + Tree2(x) + Tree3(x);
}

std::vector<float> GridValues()
{
    std::vector<float> values = {0.0f,  -0.0f, 1e-36f,  -1e-36f, 1e-35f, -1e30f, 1e30f,
                                 -1.0f, -0.5f, 1.0f,    2.0f,    5.0f,   5.7f,   32.0f,
                                 33.0f, 40.0f, 40.5f,   41.0f,   63.0f,  64.0f,  1e10f,
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
    // These are the numeric thresholds of Tree0 and Tree1. Each goes in with the nearest float on
    // either side, so a split that used < in place of <= would show up at the exact value.
    for (const float threshold : {0.5f, -1.25f, 3.0f, 2.5f, -0.75f}) {
        values.push_back(threshold);
        values.push_back(std::nextafter(threshold, -1e9f));
        values.push_back(std::nextafter(threshold, 1e9f));
    }
    return values;
}

// The line may hold a line break to add a second header entry. The function is a plain pointer, so
// the lambdas given for it cannot capture anything.
struct ObjectiveCase {
    const char* objectiveLine;
    double (*expected)(double raw);
};

// GoogleTest finds this through the namespace of the type and uses it to show the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const ObjectiveCase& test, std::ostream* out)
{
    *out << test.objectiveLine;
}

class FourTreesModel : public ::testing::TestWithParam<ObjectiveCase> {};

TEST_P(FourTreesModel, PredictsAsTheTreesWrittenAsConditionsOverAGridOfRows)
{
    const std::string text =
        Edited(FixtureText("four_trees.txt"), "objective=binary sigmoid:1", GetParam().objectiveLine);
    const auto loaded = LightGbmModelReader().LoadModelFromString(text);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->iterations, 4);

    const std::vector<float> values = GridValues();
    Row row{};
    row.fill(17.0f);  // features the trees do not use
    int mismatches = 0;
    for (const float a : values) {
        for (const float b : values) {
            for (const float c : values) {
                for (const float d : values) {
                    row[0] = a;
                    row[1] = b;
                    row[2] = c;
                    row[3] = d;
                    const auto predicted = loaded->booster->PredictRow(row);
                    ASSERT_TRUE(predicted);
                    const double expected = GetParam().expected(RawSum(row));
                    // The grid has 39 values, so the loops cover 39^4 = 2313441 rows. The counter
                    // rises only for rows beyond the tolerance, and only the first ten print their
                    // details.
                    if (std::abs(*predicted - expected) > 1e-12 && mismatches++ < 10) {
                        ADD_FAILURE() << "row " << a << " " << b << " " << c << " " << d << ": " << *predicted
                                      << " instead of " << expected;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Plain binary expects the same function as sigmoid:1, so a missing coefficient has to count as 1.
// With average_output the sum is divided by the 4 iterations: 1.835 becomes 0.45875.
INSTANTIATE_TEST_SUITE_P(Objectives, FourTreesModel,
                         ::testing::Values(ObjectiveCase{"objective=binary sigmoid:1",
                                                         [](double raw) { return 1.0 / (1.0 + std::exp(-raw)); }},
                                           ObjectiveCase{"objective=binary sigmoid:2.5",
                                                         [](double raw) { return 1.0 / (1.0 + std::exp(-2.5 * raw)); }},
                                           ObjectiveCase{"objective=binary",
                                                         [](double raw) { return 1.0 / (1.0 + std::exp(-raw)); }},
                                           ObjectiveCase{"objective=regression", [](double raw) { return raw; }},
                                           ObjectiveCase{"objective=regression\naverage_output",
                                                         [](double raw) { return raw / 4.0; }}));

// The name becomes part of the test name, so it must be unique and made of letters and digits. The
// from text must occur exactly once in the fixture, which is why some cases carry neighbouring
// lines along.
struct RefusedCase {
    const char* name;
    const char* from;
    const char* to;
};

void PrintTo(const RefusedCase& test, std::ostream* out)
{
    *out << test.name;
}

class RefusedModel : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedModel, IsNotLoaded)
{
    const std::string text = Edited(FixtureText("four_trees.txt"), GetParam().from, GetParam().to);
    EXPECT_FALSE(LightGbmModelReader().LoadModelFromString(text));
}

// A negative child -n means leaf n - 1, so with four leaves -4 is the last valid one and -5 is out
// of range. With three inner nodes the valid indices end at 2, and 0 is the root, which cannot be
// a child. In the categorical tree a threshold is the index of a bitset, so 2 is past the two that
// exist, and the boundaries 0 1 3 cover three words, so 4 runs past them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedModel,
    ::testing::Values(RefusedCase{"ThreeClasses", "num_class=1", "num_class=3"},
                      RefusedCase{"NoClassCount", "num_class=1\n", ""},
                      RefusedCase{"TwoTreesPerIteration", "num_tree_per_iteration=1", "num_tree_per_iteration=2"},
                      RefusedCase{"LinearTree", "is_linear=0\nshrinkage=0.1\n\n\nTree=1", "is_linear=1\nshrinkage=0.1\n\n\nTree=1"},
                      RefusedCase{"ChildOutOfRange", "right_child=2 -2 -4", "right_child=2 -2 -5"},
                      RefusedCase{"InternalChildOutOfRange", "right_child=2 -2 -4", "right_child=3 -2 -4"},
                      RefusedCase{"RootAsChild", "left_child=1 -1 -3", "left_child=1 0 -3"},
                      RefusedCase{"LeafReachedTwice", "right_child=2 -2 -4", "right_child=2 -1 -4"},
                      RefusedCase{"SplitFeatureAboveMaximum", "split_feature=1 2\n", "split_feature=1 31\n"},
                      RefusedCase{"NegativeSplitFeature", "split_feature=1 2\n", "split_feature=1 -1\n"},
                      RefusedCase{"UnknownObjective", "objective=binary sigmoid:1", "objective=lambdarank"},
                      RefusedCase{"SquareRootRegression", "objective=binary sigmoid:1", "objective=regression sqrt"},
                      RefusedCase{"ZeroSigmoid", "objective=binary sigmoid:1", "objective=binary sigmoid:0"},
                      RefusedCase{"NoObjective", "objective=binary sigmoid:1\n", ""},
                      RefusedCase{"TruncatedLeafValues", "leaf_value=0.11 -0.22 0.33 -0.44", "leaf_value=0.11 -0.22 0.33"},
                      RefusedCase{"ShortThresholds", "threshold=0.5 -1.25 3", "threshold=0.5 -1.25"},
                      RefusedCase{"ThresholdNotANumber", "threshold=0.5 -1.25 3", "threshold=0.5 -1.25 x"},
                      RefusedCase{"CategoryBitsetOutOfRange", "threshold=1 0", "threshold=2 0"},
                      RefusedCase{"BitsetPastItsWords", "cat_boundaries=0 1 3", "cat_boundaries=0 1 4"},
                      RefusedCase{"DecreasingBoundaries", "cat_boundaries=0 1 3", "cat_boundaries=0 4 3"},
                      RefusedCase{"NoLeaves", "num_leaves=1", "num_leaves=0"},
                      RefusedCase{"NegativeMaximumFeature", "max_feature_idx=30", "max_feature_idx=-1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LightGbmModelReader, LoadsAModelWithoutTreesWithZeroIterations)
{
    const std::string text = "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nmax_feature_idx=30\n"
                             "objective=regression\n\nend of trees\n";
    const auto loaded = LightGbmModelReader().LoadModelFromString(text);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->iterations, 0);
}

// The row length has to equal max_feature_idx + 1. The model itself stays valid because its trees
// split on features 0 to 3 only.
TEST(LightGbmModelReader, ModelOfTenFeaturesLoadsButRefusesEveryRowOf31)
{
    const std::string text = Edited(FixtureText("four_trees.txt"), "max_feature_idx=30", "max_feature_idx=9");
    const auto loaded = LightGbmModelReader().LoadModelFromString(text);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->booster->PredictRow(Row{}));
    EXPECT_TRUE(loaded->booster->PredictRow(std::array<float, 10>{}));
}

// The extra tree is appended after the whole fixture text; reading it would make the iteration
// count 5.
TEST(LightGbmModelReader, StopsReadingAtEndOfTreesAndAcceptsWindowsLineEnds)
{
    std::string text = FixtureText("four_trees.txt") + "Tree=4\nnum_leaves=1\nleaf_value=100\n";
    std::string crlf;
    for (const char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const auto loaded = LightGbmModelReader().LoadModelFromString(crlf);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->iterations, 4);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::ML
