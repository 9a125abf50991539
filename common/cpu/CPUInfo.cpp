/*
 * Turns cumulative kernel and user times into percentages by comparing two readings: the time used
 * between them, divided by the machine time that passed. The machine figure is measured from the
 * last successful reading, at first the one taken on construction. Per-process figures need
 * AddProcess first, which opens the handle that later queries read times from; each entry keeps
 * its own baseline and last result. The methods that work on processes hold one lock exclusively,
 * queries too, because a query rewrites its entry.
 */
#include "common/cpu/CPUInfo.h"

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/ProcessHandle.h"
#include "platform/process/SystemTimes.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace Morvane::Dravik::Common::Windows {

namespace {

constexpr std::uint64_t SampleIntervalMs = 250;

struct CPUUsageEntry {
    explicit CPUUsageEntry(Platform::ProcessHandle handle) : process(std::move(handle)) {}

    double usage = 0;
    bool sampled = false;
    std::uint64_t sampleTime = 0;
    std::uint64_t systemKernelTime = 0;  // includes idle time
    std::uint64_t systemUserTime = 0;
    std::uint64_t processKernelTime = 0;
    std::uint64_t processUserTime = 0;
    Platform::ProcessHandle process;
};

}  // namespace

struct CPUInfo::State {
    std::function<std::uint64_t()> tickCount;
    std::shared_mutex lock;
    std::unordered_map<ProcessID<SystemWideTag>, CPUUsageEntry> processes;
    boost::optional<Platform::SystemTimes> totalSample;  // the machine's times at the last collection
};

CPUInfo::CPUInfo() : CPUInfo(&Platform::TickCount64) {}

CPUInfo::CPUInfo(std::function<std::uint64_t()> tickCount) : state_(std::make_unique<State>())
{
    state_->tickCount = std::move(tickCount);
    if (auto times = Platform::GetSystemTimes()) {
        state_->totalSample = *times;
    }
}

CPUInfo::~CPUInfo() = default;

double CPUInfo::GetTotalCPUUsage()
{
    const auto now = Platform::GetSystemTimes();
    const auto previous = state_->totalSample;
    if (!now) {
        return 0;
    }
    state_->totalSample = *now;
    // Without an earlier reading there is no interval to measure; the one just stored serves the
    // next call.
    if (!previous) {
        return 0;
    }
    // Kernel time includes idle time, so kernel plus user is the whole interval: with deltas of
    // kernel 800, user 200 and idle 600, usage is (1000 - 600) * 100 / 1000 = 40.
    const std::uint64_t total = (now->kernel - previous->kernel) + (now->user - previous->user);
    const std::uint64_t idle = now->idle - previous->idle;
    if (total == 0 || idle > total) {
        return 0;
    }
    return static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
}

void CPUInfo::AddProcess(ProcessID<SystemWideTag> pid)
{
    std::unique_lock lock(state_->lock);
    const bool tracked = state_->processes.count(pid) != 0;
    if (tracked) {
        LOG_WARNING << "Process " << pid << " already exist in the CPU usage container";
    }
    auto handle = Platform::ProcessHandle::Open(pid.Value());
    if (!handle) {
        // Read before any logging, which could overwrite the last error.
        const std::uint32_t error = Platform::GetLastError();
        if (error == Platform::Error::InvalidParameter) {
            // A start heard late (queued while the service was down, or behind a busy queue)
            // of a process that has ended since: there is nothing to follow, and nothing wrong.
            LOG_INFO << "Not following the CPU usage of process " << pid << ": it has ended";
        } else {
            LOG_ERROR << "Cannot get handle of process for pid: " << pid << " ("
                      << Logging::ToUtf8(GetWin32ErrorText(error)) << ")";
        }
        return;
    }
    // A pid already tracked keeps its entry and baseline; the handle just opened is dropped.
    if (!tracked) {
        state_->processes.emplace(pid, CPUUsageEntry(std::move(*handle)));
    }
}

void CPUInfo::RemoveProcess(ProcessID<SystemWideTag> pid)
{
    std::unique_lock lock(state_->lock);
    state_->processes.erase(pid);
}

boost::optional<double> CPUInfo::GetProcessCPUUsage(ProcessID<SystemWideTag> pid)
{
    std::unique_lock lock(state_->lock);
    const auto found = state_->processes.find(pid);
    if (found == state_->processes.end()) {
        LOG_ERROR << "Cannot get CPU usage of process for pid: " << pid;
        return boost::none;
    }
    CPUUsageEntry& entry = found->second;
    const std::uint64_t now = state_->tickCount();
    // With a sample taken at tick 1000, a query at 1250 still gets the stored value and one at
    // 1251 measures again.
    if (entry.sampled && now - entry.sampleTime <= SampleIntervalMs) {
        return entry.usage;
    }
    const auto system = Platform::GetSystemTimes();
    const auto process = entry.process.Times();
    // The entry stays untouched, so the next query tries again and measures from the older
    // baseline.
    if (!system || !process) {
        return entry.usage;
    }
    // The first query only sets the baseline and returns the initial 0. Later, a process delta of
    // 50 over a system delta of 200 gives 25; a system delta of 0 keeps the previous usage.
    if (entry.sampled) {
        const std::uint64_t systemDelta = (system->kernel - entry.systemKernelTime) + (system->user - entry.systemUserTime);
        if (systemDelta != 0) {
            const std::uint64_t processDelta =
                (process->kernel - entry.processKernelTime) + (process->user - entry.processUserTime);
            entry.usage = static_cast<double>(processDelta) * 100.0 / static_cast<double>(systemDelta);
        }
    }
    entry.systemKernelTime = system->kernel;
    entry.systemUserTime = system->user;
    entry.processKernelTime = process->kernel;
    entry.processUserTime = process->user;
    entry.sampleTime = now;
    entry.sampled = true;
    return entry.usage;
}

}  // namespace Morvane::Dravik::Common::Windows
