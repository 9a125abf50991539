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

#include "protocol/tools/ManagementTestHost.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace Morvane::Dravik;
using Clock = std::chrono::steady_clock;

// The status of one request over a new connection; 0 when the exchange failed.
unsigned Send(std::uint16_t port, http::verb verb, const std::string& target, std::string body = {})
{
    try {
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = std::move(body);
            request.prepare_payload();
        }
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response.result_int();
    } catch (const std::exception&) {
        return 0;
    }
}

// {"additions": [...], "removals": []} or the other way round, of N paths made from the pattern.
std::string ChangeBody(std::size_t count, const std::string& prefix, const std::string& suffix, bool removals)
{
    std::string items;
    items.reserve(count * (prefix.size() + suffix.size() + 24));
    for (std::size_t i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%06zu", i);
        items += (i == 0 ? "" : ",");
        items += "{\"path\": \"" + prefix + number + suffix + "\"}";
    }
    const std::string list = "[" + items + "]";
    return removals ? R"({"additions": [], "removals": )" + list + "}"
                    : R"({"additions": )" + list + R"(, "removals": []})";
}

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
