#pragma once

// The machine-learning review of stack-trace alarms: turns the module names of a stack into 31
// features (StackFeatures.h), asks the model of the current machine-learning settings
// document for the probability p that the alarm is real, and clears the record's anomaly type
// when the score (1 - p) * 100, truncated, is above 50.
//
//   MlService ml(mlExecutor, telemetry, std::make_unique<ZLibWrapper>());
//   mlAnalysisUpdater.SetChangeCallback(... ml.Update(previous, current) ...);  // loads on mlExecutor
//   ml.AnalyzeStackTrace(processId, record);   // 0, or -1 when the alarm could not be scored
//
// Loading expands the document's Model (ModelPackage.h) and reads the model text with the
// booster loader (LightGbmModelReader by default); the module list and the model are installed
// together, and only when both load. A failed load leaves no model (every reload unloads
// first); with no model every alarm is left alone and gives 0. The scores of the last 1000
// stacks are kept by stack key and emptied at every unload and load, so that one model's scores
// never serve another. With the document's CollectTelemetry, every scored alarm goes to the
// telemetry collector with "model_version", "model_confidence", "ml_duration" (microseconds)
// and "source_name" = "telemetry".
//
// Threads: AnalyzeStackTrace runs on the driver library's callback threads, several at once,
// sharing the model lock; LoadModel and UnloadModel take it exclusively on the caller's thread,
// reloads (ScheduleReload, Update) on the executor. Update itself only forwards the telemetry
// switch and posts. The tasks hold a weak reference to the service's state: a task that runs
// after the service was destroyed does nothing. The executor and the telemetry collector are
// borrowed and must outlive the service.

#include <cstdint>
#include <memory>

#include "common/async/ExecutorInterface.h"
#include "common/zlib/ZLibWrapperInterface.h"
#include "detection/lightgbm/BoosterLoaderInterface.h"
#include "contracts/detection/ml/windows/MlServiceInterface.h"
#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "contracts/updates/UpdatableInterface.h"

namespace Morvane::Dravik::Tervalis::ML::Cfg {
class MLAnalysis;  // config/settings/MLAnalysis.h; kept out of this header with the XML library
}  // namespace Morvane::Dravik::Tervalis::ML::Cfg

namespace Morvane::Dravik::Tervalis::Protection {

class MlService final : public Windows::MlServiceInterface, public UpdatableInterface<ML::Cfg::MLAnalysis> {
public:
    static constexpr std::size_t ScoreCacheCapacity = 1000;
    // The score above which an alarm is judged harmless and its anomaly type cleared.
    static constexpr std::int32_t ResetScore = 50;

    MlService(Async::ExecutorInterface& executor, Metrics::Windows::TelemetryCollectorInterface& telemetry,
              std::unique_ptr<ZLibWrapperInterface> inflater);
    MlService(Async::ExecutorInterface& executor, Metrics::Windows::TelemetryCollectorInterface& telemetry,
              std::unique_ptr<ZLibWrapperInterface> inflater, std::unique_ptr<ML::BoosterLoaderInterface> loader);
    ~MlService() override;
    MlService(const MlService&) = delete;
    MlService& operator=(const MlService&) = delete;

    bool LoadModel() override;
    void ScheduleReload() override;
    bool UnloadModel() override;
    std::int32_t AnalyzeStackTrace(std::uint32_t processId, Kernel::Vardeno::Dll::Api::StackTraceInfo& record) override;

    // previous is not used; an empty current unloads and leaves no model.
    void Update(std::shared_ptr<ML::Cfg::MLAnalysis> previous, std::shared_ptr<ML::Cfg::MLAnalysis> current) override;

private:
    class State;

    void Post(std::shared_ptr<ML::Cfg::MLAnalysis> document, bool replaceDocument);

    Async::ExecutorInterface& executor_;
    Metrics::Windows::TelemetryCollectorInterface& telemetry_;
    const std::shared_ptr<State> state_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
