// 5000 sequential GET requests to the agent-core stand-in's REST side: through the connection
// (a pooled easy handle, reset before each request and given every option again), and through
// libcurl with one easy handle reused as it is, in the same run. Reusing handles keeps libcurl's
// connection cache, so both should travel one kept-alive connection. Both are measured in nine
// rounds, one run of each right after the other (BenchReport.h, Rounds), so that a busy machine
// slows both alike. A round lasts about a fifth of a second on each side: with 1000 requests
// (40 ms) one late wake-up of either thread on a shared processor moved a round's ratio by half,
// and the medians of three runs lay a factor of 2.5 apart.
//
// Last lines: the spread of the rounds' ratios, then "ratio agent_connection: <reference time /
// our time>" of the median round, our rate as a share of the reference's (1 is as fast).

#include "BenchReport.h"

#include "agent_client/ZubConnectionImpl.h"
#include "agent_client/testing/AgentCoreStandIn.h"
#include "common/testing/ScopedMachineRoot.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace {

constexpr int kRequests = 5000;
const Morvane::Testing::AgentCoreStandIn* standIn = nullptr;

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

void Connection(benchmark::State& state)
{
    ZubRequest request;
    request.method = "GET";
    request.path = "/api/agent/v1/status";
    for (auto _ : state) {
        // Finding the agent core is not part of the requests' time.
        state.PauseTiming();
        auto connection = std::make_unique<Zub::ZubConnectionImpl>(32);
        state.ResumeTiming();
        for (int i = 0; i < kRequests; ++i) {
            benchmark::DoNotOptimize(connection->Request(request, ""));
        }
        // Its kept-alive connection closes before the reference's turn (the stand-in serves one
        // connection at a time).
        state.PauseTiming();
        connection.reset();
        state.ResumeTiming();
    }
}

void ReusedCurlHandle(benchmark::State& state)
{
    const std::string url = standIn->Location() + "/api/agent/v1/status";
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        for (int i = 0; i < kRequests; ++i) {
            if (curl_easy_perform(easy) != CURLE_OK) {
                state.SkipWithError("the reference transfer failed");
                break;
            }
        }
        curl_easy_cleanup(easy);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!Morvane::Bench::InitializeBenchmarks(argc, argv)) {
        return 1;
    }
    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::AgentCoreStandIn core;
    standIn = &core;
    const Morvane::Bench::Rounds rounds("agent_connection", 9, {"Connection", &Connection},
                                        {"ReusedCurlHandle", &ReusedCurlHandle}, [](benchmark::internal::Benchmark* run) {
                                            run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
                                        });
    Morvane::Bench::RecordingReporter reporter(Morvane::Bench::RecordingReporter::Keep::Runs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return rounds.PrintRatio(reporter) ? 0 : 1;
}
