// The service's resident memory around large user-list changes through the management
// interface: against the management test host in-process (protocol/tools/ManagementTestHost.h:
// the real runtime lists, their updaters saving the list documents, the request handler and the
// management server over loopback; the driver's side is a recording fake), each cycle adds N
// exclusions and N white-listed images with one PUT each and removes them again. The counters are
// the resident memory (VmRSS) before the first change ("rss before MB"), after the first
// additions ("rss added MB"), after the first cycle and after all of them; a list change that
// keeps what it no longer needs, or memory the allocator never gives back, shows as "rss after
// MB" well above "rss before MB", or growing with the cycles. "heap before MB" and "heap after
// MB" are what is allocated and not freed: the difference is mostly the calls that the host's
// recording fakes keep (each driver request of every list), which grow with the cycles, and the
// rest of "rss after MB" above it is freed memory that the allocator keeps.
//
//   build/bench/list_memory_bench --benchmark_filter='Cycles/100000/3'

#include "ListChangeRequests.h"
#include "common/process/FreedMemory.h"
#include "protocol/tools/ManagementTestHost.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

namespace {

namespace http = boost::beast::http;
using Morvane::Bench::ChangeBody;
using Morvane::Bench::Send;
using Morvane::Dravik::Common::ResidentMegabytes;

// The heap memory in use (allocated and not freed) in MiB, over all of the allocator's arenas.
double HeapInUseMegabytes()
{
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
}

void Cycles(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto cycles = static_cast<int>(state.range(1));
    struct List {
        const char* target;
        std::string add;
        std::string remove;
    };
    const List lists[] = {
        {"/lists/excludes", ChangeBody(count, "C:\\\\Data\\\\Folder", "\\\\*", false),
         ChangeBody(count, "C:\\\\Data\\\\Folder", "\\\\*", true)},
        {"/lists/processImages/white", ChangeBody(count, "C:\\\\Tools\\\\tool", ".exe", false),
         ChangeBody(count, "C:\\\\Tools\\\\tool", ".exe", true)},
    };
    Morvane::Dravik::Tervalis::Tools::ManagementTestHost host({});
    host.Run();
    const double before = ResidentMegabytes();
    const double inUseBefore = HeapInUseMegabytes();
    double added = 0;
    double firstCycle = 0;
    // Sends one change of each list; false when one was not answered 200.
    const auto change = [&](std::string List::*body) {
        for (const List& list : lists) {
            if (Send(host.Port(), http::verb::put, list.target, list.*body) != 200) {
                state.SkipWithError("a change was not answered 200");
                return false;
            }
        }
        return true;
    };
    for (auto _ : state) {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (!change(&List::add)) {
                return;
            }
            if (cycle == 0) {
                added = ResidentMegabytes();
            }
            if (!change(&List::remove)) {
                return;
            }
            if (cycle == 0) {
                firstCycle = ResidentMegabytes();
            }
        }
    }
    state.counters["rss before MB"] = before;
    state.counters["rss added MB"] = added;
    state.counters["rss after 1 MB"] = firstCycle;
    state.counters["rss after MB"] = ResidentMegabytes();
    state.counters["heap before MB"] = inUseBefore;
    state.counters["heap after MB"] = HeapInUseMegabytes();

}

BENCHMARK(Cycles)->Args({100000, 3})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
