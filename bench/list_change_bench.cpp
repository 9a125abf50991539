// A user list changed through the management interface: PUT /lists/excludes (and
// /lists/processImages/white) with N additions, answered, then a PUT with the same N as removals,
// against the management test host in-process (protocol/tools/ManagementTestHost.h: the real
// runtime lists, their updaters saving the list documents in its data folder, the request handler
// and the management server over loopback; the driver's side is a recording fake, so the figure
// is what the change costs the service up to its answer; bench/list_push_bench gives the rate at
// which the driver then takes the items). The counter "items/s" counts both ways.
//
// Meanwhile a second client asks GET /statistics, a request of the service executor (the one that
// judges file changes in the service), one after another; "statistics wait ms" is the longest it
// waited for one answer during the change: a change that held up the service executor shows
// here as long as it took.

#include "ListChangeRequests.h"
#include "protocol/tools/ManagementTestHost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

namespace http = boost::beast::http;
using Morvane::Bench::ChangeBody;
using Morvane::Bench::Send;
using namespace Morvane::Dravik;
using Clock = std::chrono::steady_clock;

// GET /statistics one after another until stopped; the longest wait for one answer.
class StatisticsPoller {
public:
    explicit StatisticsPoller(std::uint16_t port)
        : thread_([this, port] {
              while (!stop_.load()) {
                  const auto start = Clock::now();
                  if (Send(port, http::verb::get, "/statistics") != 200) {
                      failed_ = true;
                  }
                  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                  longest_ = std::max(longest_.load(), waited);
              }
          })
    {
    }
    double Stop()
    {
        stop_ = true;
        thread_.join();
        return failed_ ? -1 : longest_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

void Change(benchmark::State& state, const std::string& target, const std::string& prefix, const std::string& suffix)
{
    Tervalis::Tools::ManagementTestHost host({});
    host.Run();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string add = ChangeBody(count, prefix, suffix, false);
    const std::string remove = ChangeBody(count, prefix, suffix, true);
    double longestWait = 0;
    for (auto _ : state) {
        StatisticsPoller poller(host.Port());
        const bool added = Send(host.Port(), http::verb::put, target, add) == 200;
        const bool removed = Send(host.Port(), http::verb::put, target, remove) == 200;
        longestWait = poller.Stop();
        if (!added || !removed || longestWait < 0) {
            state.SkipWithError("a request was not answered 200");
            return;
        }
    }
    state.counters["items/s"] =
        benchmark::Counter(static_cast<double>(2 * count * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["statistics wait ms"] = longestWait;
}

void Exclusions(benchmark::State& state)
{
    Change(state, "/lists/excludes", "C:\\\\Data\\\\Folder", "\\\\*");
}

void WhiteImages(benchmark::State& state)
{
    Change(state, "/lists/processImages/white", "C:\\\\Tools\\\\tool", ".exe");
}

BENCHMARK(Exclusions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(WhiteImages)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
