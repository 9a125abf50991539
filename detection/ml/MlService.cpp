#include "detection/ml/MlService.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

#include "common/logging/Logger.h"
#include "config/settings/MLAnalysis.h"
#include "detection/lightgbm/LightGbmModelReader.h"
#include "detection/ml/ModelPackage.h"
#include "detection/ml/ScoreCache.h"
#include "detection/ml/StackFeatures.h"
#include "detection/ml/StackTraceModules.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

using Document = ML::Cfg::MLAnalysis;

// The score of a probability: (1 - p) * 100 in double, truncated toward zero; nothing when
// that is not a 32-bit integer (a regression model may give any value, or NaN).
std::optional<std::int32_t> ScoreOf(double probability)
{
    const double score = (1.0 - probability) * 100.0;
    if (!(score > -2147483649.0 && score < 2147483648.0)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(score);
}

}  // namespace

// The model, its module list, the current document and the score cache, shared with the
// reload tasks. The model lock guards the document, the booster and the dictionary: shared
// while an alarm is scored, exclusive while a model is loaded or unloaded. The cache has its
// own lock.
class MlService::State {
public:
    State(std::unique_ptr<ZLibWrapperInterface> inflater, std::unique_ptr<ML::BoosterLoaderInterface> loader)
        : inflater_(std::move(inflater)), loader_(std::move(loader))
    {
    }

    // The lock prefers writers: a reload waits only for the analyses already running, while new
    // ones queue behind it at the turnstile (the library's reader/writer lock prefers readers,
    // and a steady flow of alarms would hold a reload off for ever).
    std::shared_lock<std::shared_mutex> LockShared()
    {
        { std::lock_guard gate(turnstile_); }
        return std::shared_lock(modelMutex_);
    }
    std::unique_lock<std::shared_mutex> LockExclusive()
    {
        std::lock_guard gate(turnstile_);
        return std::unique_lock(modelMutex_);
    }

    // With the model lock exclusive.
    bool Load()
    {
        if (!document_) {
            return false;
        }
        std::optional<ModelPackage> package = ExpandModelPackage(document_->Model, *inflater_);
        if (!package) {
            LOG_ERROR << "[ML] failed to expand model";
            return false;
        }
        std::optional<ML::LoadedBooster> loaded = loader_->LoadModelFromString(package->modelText);
        if (!loaded) {
            LOG_ERROR << "[ML] LGBM failed to load model";
            return false;
        }
        if (loaded->iterations == 0) {
            LOG_ERROR << "[ML] LGBM loaded empty model";
            return false;
        }
        booster_ = std::move(loaded->booster);
        dictionary_ = std::move(package->dictionary);
        cache_.Clear();
        LOG_INFO << "[ML] Model loaded sucessfully " << "Version: " << document_->Version << "; "
                 << "Iterations: " << loaded->iterations;
        return true;
    }

    // With the model lock exclusive.
    void Unload()
    {
        booster_.reset();
        cache_.Clear();
    }

    // With the model lock exclusive.
    void Replace(std::shared_ptr<Document> document) { document_ = std::move(document); }

    // With the model lock held (shared is enough).
    bool HasModel() const { return booster_ != nullptr; }
    const std::shared_ptr<Document>& CurrentDocument() const { return document_; }

    // With the model lock held, a model loaded: 0 to 100, or -1.
    std::int32_t ScoreStack(std::span<const std::uint8_t> record)
    {
        const auto names = ExtractModuleNames(record);
        if (!names) {
            LOG_WARNING << "[ML] Failed to extract module names from stack";
            return -1;
        }
        const std::uint64_t key = StackKey(*names);
        if (const auto cached = cache_.Find(key)) {
            return *cached;
        }
        const StackFeatureRow row = BuildStackFeatures(*names, dictionary_);
        const std::optional<double> probability = booster_->PredictRow(row);
        if (!probability) {
            LOG_WARNING << "[ML] LGBM failed to predict";
            return -1;
        }
        const std::optional<std::int32_t> score = ScoreOf(*probability);
        if (!score) {
            LOG_WARNING << "[ML] The model's prediction " << *probability << " gives no score";
            return -1;
        }
        cache_.Put(key, *score);
        return *score;
    }

private:
    std::mutex turnstile_;
    std::shared_mutex modelMutex_;
    const std::unique_ptr<ZLibWrapperInterface> inflater_;
    const std::unique_ptr<ML::BoosterLoaderInterface> loader_;
    std::shared_ptr<Document> document_;
    std::unique_ptr<ML::BoosterInterface> booster_;
    ModuleDictionary dictionary_;
    ScoreCache cache_{ScoreCacheCapacity};
};

MlService::MlService(Async::ExecutorInterface& executor, Metrics::Windows::TelemetryCollectorInterface& telemetry,
                     std::unique_ptr<ZLibWrapperInterface> inflater)
    : MlService(executor, telemetry, std::move(inflater), std::make_unique<ML::LightGbmModelReader>())
{
}

MlService::MlService(Async::ExecutorInterface& executor, Metrics::Windows::TelemetryCollectorInterface& telemetry,
                     std::unique_ptr<ZLibWrapperInterface> inflater, std::unique_ptr<ML::BoosterLoaderInterface> loader)
    : executor_(executor),
      telemetry_(telemetry),
      state_(std::make_shared<State>(std::move(inflater), std::move(loader)))
{
}

MlService::~MlService() = default;

bool MlService::LoadModel()
{
    const auto lock = state_->LockExclusive();
    return state_->Load();
}

bool MlService::UnloadModel()
{
    const auto lock = state_->LockExclusive();
    state_->Unload();
    return true;
}

void MlService::ScheduleReload()
{
    Post(nullptr, false);
}

void MlService::Update(std::shared_ptr<Document> /*previous*/, std::shared_ptr<Document> current)
{
    if (current) {
        telemetry_.SetCollectTelemetry(current->CollectTelemetry);
    }
    Post(std::move(current), true);
}

void MlService::Post(std::shared_ptr<Document> document, bool replaceDocument)
{
    const bool posted = executor_.Post([weak = std::weak_ptr(state_), document = std::move(document), replaceDocument] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) {
            return;
        }
        const auto lock = state->LockExclusive();
        state->Unload();
        if (replaceDocument) {
            state->Replace(document);
        }
        state->Load();
    });
    if (!posted) {
        LOG_DEBUG << "[ML] The executor is stopping; the model is not reloaded";
    }
}

std::int32_t MlService::AnalyzeStackTrace(std::uint32_t /*processId*/, Kernel::Vardeno::Dll::Api::StackTraceInfo& record)
{
    const auto start = std::chrono::steady_clock::now();
    const auto lock = state_->LockShared();
    if (!state_->HasModel()) {
        return 0;
    }
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(&record), record.Size.Get());
    const std::int32_t score = state_->ScoreStack(bytes);
    if (score < 0) {
        return -1;
    }
    const std::uint16_t anomalyBefore = record.Anomaly.Get();
    if (score > ResetScore) {
        LOG_INFO << "[ML] engine has reset anomaly type with " << score << " confidence";
        record.Anomaly.Set(0);
    }
    const std::int64_t duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO << "[ML] duration: " << duration;
    const std::shared_ptr<Document>& document = state_->CurrentDocument();
    if (document && document->CollectTelemetry) {
        telemetry_.AddMlTelemetry(bytes, anomalyBefore,
                                  {{L"model_version", std::to_wstring(document->Version)},
                                   {L"model_confidence", std::to_wstring(score)},
                                   {L"ml_duration", std::to_wstring(duration)},
                                   {L"source_name", L"telemetry"}});
    }
    return 0;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
