#pragma once

// The cloud white list: answers from a cache of recent verdicts, or posts the image hash as
// ["<64 hex digits>"] to the configured address and reads the service's verdict.
//
//   CloudWhiteList list(clock, std::make_unique<Async::Timer>(cloudExecutor),
//                       std::make_unique<CurlClient>(cloudExecutor, caBundle));
//   settings.Subscribe(list);                       // Update: address, time-out, switch, lifetime
//   cloudExecutor.Post([&] { list.Start(); });       // first prune, then one per cache lifetime
//   list.CheckProcess(hash, [](bool found) { ... });
//
// Only replies with status 200 and a body that parses are cached, as found or not found, for
// one cache lifetime. A disabled list (also before the first Update) answers false at once.
// Callbacks of a cache hit or of a disabled list run on the caller's thread after every lock
// of the list is released; the others run on the client's thread.

#include "common/async/TimerInterface.h"
#include "common/time/ClockInterface.h"
#include "config/settings/FileProtection.h"
#include "detection/CloudWhiteListInterface.h"
#include "http/ClientInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Http {

class CloudWhiteList final : public Protocol::CloudWhiteListInterface,
                             public UpdatableInterface<Protection::Cfg::FileProtection> {
public:
    static constexpr std::uint64_t DefaultRequestTimeoutMs = 3000;
    static constexpr std::uint64_t DefaultCacheTimeoutMs = 300000;
    // The prune timer is never armed for less, so a lifetime of 0 does not spin the executor.
    static constexpr std::uint64_t MinimumPruneIntervalMs = 1000;

    CloudWhiteList(const Common::ClockInterface& clock, std::unique_ptr<Async::TimerInterface> pruneTimer,
                   std::unique_ptr<Dravik::Http::ClientInterface> client);
    ~CloudWhiteList() override;
    CloudWhiteList(const CloudWhiteList&) = delete;
    CloudWhiteList& operator=(const CloudWhiteList&) = delete;

    void Start() override;
    void Stop() override;
    void CheckProcess(const Common::Sha256Hash& hash, std::function<void(bool)> callback) override;
    void Update(std::shared_ptr<Protection::Cfg::FileProtection> previous,
                std::shared_ptr<Protection::Cfg::FileProtection> current) override;

private:
    // The settings and the cache; shared with the reply handlers still queued in the client.
    struct State;

    void SchedulePrune();

    std::shared_ptr<State> state_;
    std::mutex timerLock_;
    std::unique_ptr<Async::TimerInterface> pruneTimer_;
    std::unique_ptr<Dravik::Http::ClientInterface> client_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
