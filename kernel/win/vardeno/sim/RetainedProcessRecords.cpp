/*
 * Keeps a trimmed copy of each process's information record and hands it out, marked as ended,
 * once the process is gone. Retain builds the record without the lock, then enters it in records_
 * and its id in order_, which gives the order of eviction; Ended, EndedRecord and the sweep drop
 * the process handle once it reports that the process no longer runs. The public methods lock
 * mutex_ themselves, so none of them may be called with it held.
 */
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"

#include "contracts/vardeno/DriverRecords.h"
#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "platform/process/DriverProcessId.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace Morvane::Platform::DriverSim {

namespace Record = Kernel::Vardeno::Dll::Record;

namespace {

// Bit 0 of value 5: the process has ended.
constexpr std::uint32_t kProcessEnded = 0x1;

}  // namespace

void RetainedProcessRecords::Retain(std::uint64_t processId, std::uint32_t trustStatus)
{
    if (processId == 0) {
        return;
    }
    // Only an early exit: the lock is free again while the record is built, so two threads can
    // both pass here, and the emplace below decides whose record is kept.
    if (Knows(processId)) {
        return;
    }
    auto process = OpenProcessById(processId);
    std::vector<std::byte> record;
    if (!process || BuildProcessInformation(processId, trustStatus, record) != Error::Success) {
        return;
    }
    // Mostly an empty text area: kept without its trailing zeros.
    const auto last = std::find_if(record.rbegin(), record.rend(), [](std::byte value) { return value != std::byte{0}; });
    // The length up to and including the last byte that is not zero: when that byte is at index
    // 299, 300 bytes stay.
    record.resize(static_cast<std::size_t>(record.rend() - last));
    record.shrink_to_fit();  // a few hundred bytes kept, not the 192 KB the record was built in
    if (!process->IsRunning()) {
        process.reset();  // ended as it was described: nothing to watch
    }
    std::lock_guard lock(mutex_);
    // An entry already there is left as it is, and the id goes into order_ only on a real
    // insertion, so it stands there once.
    if (records_.emplace(processId, Retained{std::move(process), std::move(record)}).second) {
        order_.push_back(processId);
        if (++retainedSinceSweep_ >= kSweepAfter) {
            Sweep();
        }
    }
    // New ids go to the back, so the front is the oldest: at 1025 records one goes and 1024 stay.
    while (records_.size() > kMaxRetainedProcesses && !order_.empty()) {
        records_.erase(order_.front());
        order_.pop_front();
    }
}

void RetainedProcessRecords::Sweep()
{
    retainedSinceSweep_ = 0;
    for (auto& [id, retained] : records_) {
        if (retained.process && !retained.process->IsRunning()) {
            retained.process.reset();
        }
    }
}

void RetainedProcessRecords::Ended(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    const auto found = records_.find(processId);
    if (found != records_.end() && found->second.process && !found->second.process->IsRunning()) {
        found->second.process.reset();
    }
}

std::size_t RetainedProcessRecords::Pinned() const
{
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                  [](const auto& entry) { return entry.second.process.has_value(); }));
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
                                                  std::vector<std::byte>& record)
{
    std::lock_guard lock(mutex_);
    const auto found = records_.find(processId);
    if (found == records_.end()) {
        return Error::InvalidParameter;
    }
    if (auto& process = found->second.process) {
        if (process->IsRunning()) {
            return Error::InvalidParameter;
        }
        process.reset();
    }
    // Value-initialised, so the zeros that Retain cut off are back before the shorter record is
    // copied over the front.
    auto information = std::make_unique<Record::ProcessInformation>();
    std::memcpy(information.get(), found->second.record.data(), found->second.record.size());
    // Both values are set on the copy: the retained record stays as taken, and a later call may
    // give another trust status.
    information->Value4.Set(trustStatus);
    information->Value5.Set(information->Value5.Get() | kProcessEnded);
    record.resize(sizeof(Record::ProcessInformation));
    std::memcpy(record.data(), information.get(), sizeof(Record::ProcessInformation));
    return Error::Success;
}

std::size_t RetainedProcessRecords::BytesHeld() const
{
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& [id, retained] : records_) {
        bytes += retained.record.capacity();
    }
    return bytes;
}

}  // namespace Morvane::Platform::DriverSim
