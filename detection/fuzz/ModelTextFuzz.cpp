// Fuzz entry point of model loading: the input is read as a LightGBM model text by the
// predictor, and as the Model of a machine-learning settings document through base64, zlib
// and the dictionary line into the predictor; every model that loads predicts a few rows.
// Built as a libFuzzer program with -DMORVANE_FUZZ=ON and clang; the normal test program runs
// it, with the address and undefined-behaviour sanitizers, over fixed seeds and fixed random
// and mutated inputs.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "common/zlib/ZLibWrapper.h"
#include "detection/lightgbm/LightGbmModel.h"
#include "detection/lightgbm/LightGbmModelReader.h"
#include "detection/ml/ModelPackage.h"

namespace {

using namespace Morvane::Dravik::Tervalis;

void PredictSomeRows(const std::optional<ML::LoadedBooster>& loaded)
{
    if (!loaded) {
        return;
    }
    const auto& model = dynamic_cast<const ML::LightGbmModel&>(*loaded->booster);
    if (loaded->iterations != static_cast<int>(model.Data().trees.size())) {
        std::abort();
    }
    const auto features = static_cast<std::size_t>(model.Data().maxFeatureIndex) + 1;
    if (features > 4096) {
        return;
    }
    for (const float value : {0.0f, -1.0f, 1.5f, 33.0f, 1e30f, std::numeric_limits<float>::quiet_NaN()}) {
        const std::vector<float> row(features, value);
        if (!loaded->booster->PredictRow(row)) {
            std::abort();
        }
    }
    std::vector<float> counting(features);
    for (std::size_t i = 0; i < features; ++i) {
        counting[i] = static_cast<float>(i) - 3.0f;
    }
    static_cast<void>(loaded->booster->PredictRow(counting));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const ZLibWrapper inflater;
    const ML::LightGbmModelReader reader;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PredictSomeRows(reader.LoadModelFromString(text));
    if (const auto package = Protection::ExpandModelPackage(text, inflater)) {
        PredictSomeRows(reader.LoadModelFromString(package->modelText));
    }
    return 0;
}
