#pragma once

// The record of the processes the service holds stopped, kept in one JSON file of the data
// folder ("SuspendedProcesses.json"), so that the run after a crash or a kill of the service
// decides again on the processes the dead run left stopped.
//
//   SuspensionRecordFile record(dataFolder / "SuspendedProcesses.json");   // reads what is left
//   record.Add(process, SuspensionCause::SuspiciousProcess, {});   // written before the stop
//   record.OweRestore(process);                                    // before the attacker is ended
//   record.Remove(process.internalId);                             // resumed or ended
//   record.RestoreDone(process.internalId);                        // its files were restored
//   auto left = record.TakeLeftSuspensions();                      // what the last run left
//
// Reading (at construction) tells for each of the file's processes what became of it: a process
// is the one recorded when its pid runs with the recorded start time (field 22 of
// /proc/<pid>/stat) in the recorded boot (/proc/sys/kernel/random/boot_id); it is stopped when
// its state there is "T", else running; a pid that is gone or runs another start time has ended.
// It keeps the processes still stopped, every suspicious process and every process whose restore
// is owed; the others (a held process of another cause that ended or was continued, anything of
// another boot, whose snapshots the driver no longer holds) are dropped with an info line each,
// and the file is written without them. A warning says how many processes wait for the next
// decision. A file that cannot be read as a record is set aside ("<name>.unreadable-<time>") with
// an error line, and the record starts empty. A missing file is an empty record.
//
// Every change is written at once, by a temporary file that is synced and renamed over the
// record (0600). A write that fails (a full disk, a missing folder) leaves the last good file,
// is logged as a warning, and answers false; the record in memory holds the change all the same.
//
// Stand-in: Windows tells a process apart by its creation time and has no boot id; a pid's start
// ticks count from the boot, so both are kept.
//
// Any thread: one mutex guards the entries and is held while the file is written.

#include "contracts/protection/suspension/SuspensionRecordInterface.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

class SuspensionRecordFile final : public SuspensionRecordInterface {
public:
    static constexpr const wchar_t* FileName = L"SuspendedProcesses.json";

    explicit SuspensionRecordFile(std::filesystem::path file);

    bool Add(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) override;
    bool Remove(Common::ProcessID<Common::InternalTag> id) override;
    bool OweRestore(const ProcessInfo& process) override;
    bool RestoreDone(Common::ProcessID<Common::InternalTag> id) override;
    std::vector<LeftSuspension> TakeLeftSuspensions() override;

private:
    struct Entry {
        ProcessInfo process;
        std::uint64_t startTicks = 0;
        std::string bootId;
        SuspensionCause cause = SuspensionCause::Unknown;
        std::wstring detail;
        bool restoreOwed = false;
    };

    void Load();
    // Mutex held. A new entry for the process as it runs now (start ticks 0 when it has ended).
    Entry NewEntry(const ProcessInfo& process, SuspensionCause cause, const std::wstring& detail) const;
    // Mutex held.
    bool Write();

    std::filesystem::path file_;
    std::mutex lock_;
    std::map<std::uint64_t, Entry> entries_;  // by internal id
    std::vector<LeftSuspension> left_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
