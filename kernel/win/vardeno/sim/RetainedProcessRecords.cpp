#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"

#include "contracts/vardeno/DriverRecords.h"
#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "kernel/win/vardeno/sim/SessionTable.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <limits>

namespace Morvane::Platform::DriverSim {

namespace Record = Kernel::Vardeno::Dll::Record;

namespace {

// Bit 0 of value 5: the process has ended.
constexpr std::uint32_t kProcessEnded = 0x1;

}  // namespace

void RetainedProcessRecords::Retain(std::uint64_t processId, std::uint32_t trustStatus)
{
    if (processId == 0 || processId > std::numeric_limits<std::uint32_t>::max()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto found = records_.find(processId); found != records_.end() && found->second.process.IsRunning()) {
            return;
        }
    }
    auto process = ProcessHandle::Open(static_cast<std::uint32_t>(processId));
    std::vector<std::byte> record;
    if (!process || BuildProcessInformation(processId, trustStatus, record) != Error::Success) {
        return;
    }
    // Mostly an empty text area: kept without its trailing zeros.
    const auto last = std::find_if(record.rbegin(), record.rend(), [](std::byte value) { return value != std::byte{0}; });
    record.resize(static_cast<std::size_t>(record.rend() - last));
    std::lock_guard lock(mutex_);
    if (records_.erase(processId) == 0) {
        order_.push_back(processId);
    }
    records_.emplace(processId, Retained{std::move(*process), std::move(record)});
    while (records_.size() > kMaxRetainedProcesses && !order_.empty()) {
        records_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<std::uint64_t> RetainedProcessRecords::SetAsideIfReused(std::uint64_t processId)
{
    if (processId == 0 || processId > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(processId);
        if (found == records_.end() || found->second.process.IsRunning()) {
            return std::nullopt;
        }
    }
    // Opened outside the lock. What holds the pid may still be the ended process itself: a child
    // whose parent has not collected it yet keeps its pid, and is no other process.
    const auto holder = ProcessHandle::Open(static_cast<std::uint32_t>(processId));
    if (!holder) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    const auto found = records_.find(processId);
    if (found == records_.end() || found->second.process.IsRunning() ||
        holder->StartTicks() == found->second.process.StartTicks()) {
        return std::nullopt;
    }
    const std::uint64_t aside = (++setAside_ << 32) | processId;
    Retained retained = std::move(found->second);
    records_.erase(found);
    auto& record = retained.record;
    constexpr std::size_t idEnd = offsetof(Record::ProcessInformation, ProcessId) + sizeof(std::uint64_t);
    if (record.size() < idEnd) {
        record.resize(idEnd);
    }
    std::memcpy(record.data() + offsetof(Record::ProcessInformation, ProcessId), &aside, sizeof aside);
    records_.emplace(aside, std::move(retained));
    std::replace(order_.begin(), order_.end(), processId, aside);
    return aside;
}

void SetAsideReusedProcess(RetainedProcessRecords& retained, SessionTable& sessions, std::uint64_t processId)
{
    const auto aside = retained.SetAsideIfReused(processId);
    if (!aside) {
        return;
    }
    sessions.WithAll([&](SessionTable::Sessions& all) {
        for (auto& [id, session] : all) {
            // Every record of the pid so far is the ended process's: it goes with it, so that
            // what the pid's new holder changes from now on is recorded apart.
            bool moved = false;
            const Actor from = Actor::Process(processId);
            const Actor to = Actor::Process(*aside);
            if (auto files = session->modifiedFiles.extract(from)) {
                files.key() = to;
                session->modifiedFiles.insert(std::move(files));
                moved = true;
            }
            if (auto paths = session->modifiedPaths.extract(from)) {
                paths.key() = to;
                session->modifiedPaths.insert(std::move(paths));
            }
            if (auto written = session->writtenBack.extract(processId)) {
                written.key() = *aside;
                session->writtenBack.insert(std::move(written));
                moved = true;
            }
            if (session->kept) {
                session->notices.RenameProcess(processId, *aside);
                continue;
            }
            // Its client knows the ended process by the pid. A rename owed to notices the
            // session no longer holds (its history is forgotten after a while) is owed no more.
            auto& owed = session->renamesOwed;
            const auto begin = session->notices.BeginPosition();
            std::erase_if(owed, [begin](const DriverSession::RenameOwed& rename) { return rename.before <= begin; });
            owed.push_back({processId, *aside, session->notices.EndPosition()});
            if (moved) {
                session->endedByPid[processId] = *aside;
            }
        }
        return 0;
    });
}

bool RetainedProcessRecords::Knows(std::uint64_t processId) const
{
    std::lock_guard lock(mutex_);
    return records_.contains(processId);
}

std::uint64_t RetainedProcessRecords::ParentOf(std::uint64_t processId) const
{
    std::lock_guard lock(mutex_);
    const auto found = records_.find(processId);
    if (found == records_.end() || found->second.record.size() < offsetof(Record::ProcessInformation, Value1) + 8) {
        return 0;
    }
    std::uint64_t parent = 0;
    std::memcpy(&parent, found->second.record.data() + offsetof(Record::ProcessInformation, Value1), sizeof parent);
    return parent;
}

std::uint32_t RetainedProcessRecords::EndedRecord(std::uint64_t processId, std::uint32_t trustStatus,
                                                  std::vector<std::byte>& record) const
{
    // A process that holds the pid now is described by its own record, unless it is the ended
    // process itself, not yet collected by its parent.
    const auto holder = processId <= std::numeric_limits<std::uint32_t>::max()
                            ? ProcessHandle::Open(static_cast<std::uint32_t>(processId))
                            : std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = records_.find(processId);
    if (found == records_.end() || found->second.process.IsRunning() ||
        (holder && holder->StartTicks() != found->second.process.StartTicks())) {
        return Error::InvalidParameter;
    }
    auto information = std::make_unique<Record::ProcessInformation>();
    std::memcpy(information.get(), found->second.record.data(), found->second.record.size());
    information->Value4.Set(trustStatus);
    information->Value5.Set(information->Value5.Get() | kProcessEnded);
    record.resize(sizeof(Record::ProcessInformation));
    std::memcpy(record.data(), information.get(), sizeof(Record::ProcessInformation));
    return Error::Success;
}

}  // namespace Morvane::Platform::DriverSim
