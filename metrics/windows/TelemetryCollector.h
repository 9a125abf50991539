#pragma once

// The machine-learning telemetry collector: turns each reviewed stack-trace record into one
// JSON object (with the hashes of the process's and its parent's images), reports an image at
// most once while it stays in a bounded cache, and posts the queue in batches to the receiver
// on its timer and at Stop.
//
//   TelemetryCollector collector(executor, std::move(timer), interval, url, batchSize, processes,
//                                hashes, 3000, {caBundle});
//   collector.Update(nullptr, settings);        // SendTelemetry of the service settings
//   collector.SetCollectTelemetry(true);
//   collector.Start();
//
// An upload verifies the receiver's certificate and host name against the CA bundle and ends at
// its time-outs; it runs with no lock held but its own, so AddMlTelemetry never waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/async/ExecutorInterface.h"
#include "common/async/TimerInterface.h"
#include "common/crypto/HashCalculatorInterface.h"
#include "config/settings/Tervalis.h"
#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/updates/UpdatableInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

// How uploads reach the receiver.
struct TelemetryTransport {
    std::filesystem::path caBundle;  // absolute
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds transferTimeout{60'000};
};

class TelemetryCollector final : public TelemetryCollectorInterface, public UpdatableInterface<Cfg::Tervalis> {
public:
    static constexpr std::size_t DefaultCacheCapacity = 3000;

    TelemetryCollector(Async::ExecutorInterface& executor, std::unique_ptr<Async::TimerInterface> timer,
                       std::chrono::nanoseconds interval, std::string url, std::uint32_t batchSize,
                       std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
                       std::shared_ptr<Common::HashCalculatorInterface> hashes, std::size_t cacheCapacity,
                       TelemetryTransport transport);
    ~TelemetryCollector() override;
    TelemetryCollector(const TelemetryCollector&) = delete;
    TelemetryCollector& operator=(const TelemetryCollector&) = delete;

    void Start() override;
    void Stop() override;
    void AddMlTelemetry(std::span<const std::uint8_t> record, std::uint16_t anomalyBefore,
                        const Values& values) override;
    void SetCollectTelemetry(bool collect) override;

    void Update(std::shared_ptr<Cfg::Tervalis> previous, std::shared_ptr<Cfg::Tervalis> current) override;

private:
    struct Curl;

    // True when the image was reported before (and is still cached).
    bool IsCached(const std::wstring& imagePath);
    // The hashes of the process's running image (ProcessImage.h).
    void AddHashes(const std::string& prefix, const ProcessInfo& process,
                   std::vector<std::pair<std::string, std::string>>& members) const;
    void Flush();
    void SendBatch(const std::string& batch);
    void OnTimer();

    Async::ExecutorInterface& executor_;
    std::unique_ptr<Async::TimerInterface> timer_;
    std::mutex timerMutex_;
    std::chrono::nanoseconds interval_;
    std::uint32_t batchSize_;
    std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes_;
    std::shared_ptr<Common::HashCalculatorInterface> hashes_;
    std::size_t cacheCapacity_;

    // The handle is used by one upload at a time.
    std::mutex uploadMutex_;
    std::unique_ptr<Curl> curl_;

    std::mutex queueMutex_;
    std::vector<std::string> pendingTelemetry_;

    std::mutex cacheMutex_;
    std::unordered_set<std::wstring> cachedPaths_;
    std::deque<std::wstring> cacheOrder_;  // oldest first
    std::minstd_rand random_;

    std::atomic<bool> collectTelemetry_{false};
    std::atomic<bool> sendTelemetry_{false};
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
