/*
 * Builds tiny LightGBM text models and packs them the way a settings document carries them. A test
 * takes a text from one of the two regression builders, which share one header, and gives it to
 * PackModel, which puts the dictionary line on top and leaves compression and encoding to
 * PackBytes.
 */
#include "detection/tests/MlModelDocuments.h"

#include <cstdio>
#include <stdexcept>

#include <zlib.h>

#include "common/encoding/Base64.h"

namespace Morvane::Dravik::Tervalis::Protection::Testing {

namespace {

constexpr const char* RegressionHeader =
    "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=30\n"
    "objective=regression\n\n";

std::string Number(double value)
{
    char text[64];
    // Seventeen significant digits bring a finite double back exactly.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string PackBytes(const std::string& bytes)
{
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string compressed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    // compress2 has put the real length in size; without the cut, leftover zero bytes would be
    // encoded too.
    compressed.resize(size);
    return Common::Base64Encode(compressed);
}

std::string PackModel(const std::string& dictionaryLine, const std::string& modelText)
{
    return PackBytes(dictionaryLine + "\n" + modelText);
}

std::string OneLeafRegression(double leaf)
{
    return std::string(RegressionHeader) + "Tree=0\nnum_leaves=1\nnum_cat=0\nleaf_value=" + Number(leaf) +
           "\nis_linear=0\nshrinkage=1\n\n\nend of trees\n";
}

std::string FirstNameRegression(double known, double unknown)
{
    // Children -1 and -2 stand for leaves 0 and 1, so known must be written first.
    return std::string(RegressionHeader) +
           "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nthreshold=0.5\ndecision_type=8\nleft_child=-1\n"
           "right_child=-2\nleaf_value=" +
           Number(known) + " " + Number(unknown) + "\nis_linear=0\nshrinkage=1\n\n\nend of trees\n";
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
