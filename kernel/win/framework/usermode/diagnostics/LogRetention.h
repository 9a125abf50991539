#pragma once

// Removal of old log files of a component: files at least the expiry period old go first, then,
// newest first, the files that push the total size to the budget or beyond. A file that a writer
// still holds (the log being written, by this or another process) is never removed. The walk
// lists the one folder it is given and deletes nothing outside it.

#include "kernel/win/framework/usermode/diagnostics/RegistrySettings.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace Morvane::Kernel::UserMode::Diagnostics {

struct LogFileInfo {
    // The folder followed by the file's name.
    std::wstring path;
    std::uint64_t size = 0;
    // FILETIME of the file's creation. Stand-in: Linux keeps no settable creation time, so this
    // is the time of the last change, which for a log file is when its run last wrote to it.
    std::uint64_t creationTime = 0;
};

inline constexpr std::uint64_t kFileTimePerDay = 864'000'000'000ULL;

class LogRetention {
public:
    // Reads "LogExpiredPeriodInDays" (30) and "LogMaxSizeInMb" (10) from the settings. The folder
    // ends with a backslash; the pattern is the component followed by "*.log".
    LogRetention(const RegistrySettings& settings, std::wstring pattern, std::wstring folder);

    // Deletes what the settings select; failures end the run quietly.
    void Run();

    // The files of the folder that match the pattern, in listing order. A missing folder gives an
    // empty list; other failures raise Common::Error code 1 with the Windows error attached.
    std::list<LogFileInfo> GetFiles() const;

    // The files a run deletes, in deletion order: the expired ones in listing order, then those
    // over the size budget from the newest to the oldest.
    static std::vector<LogFileInfo> SelectForDeletion(const std::list<LogFileInfo>& files, std::uint64_t now,
                                                      std::uint64_t expiryDays, std::uint64_t budgetBytes);

    std::uint64_t ExpiryDays() const { return expiryDays_; }
    std::uint64_t BudgetBytes() const { return budgetBytes_; }

private:
    std::wstring folder_;
    std::wstring pattern_;
    std::uint64_t expiryDays_;
    std::uint64_t budgetBytes_;
    std::uint64_t now_ = 0;
};

// One retention run for the component's files in the folder.
void RunLogRetention(const std::wstring& component, const std::wstring& folder);

// Windows file-name matching: '*' any run, '?' one character, case-insensitive.
bool MatchesFilePattern(const std::wstring& name, const std::wstring& pattern);

}  // namespace Morvane::Kernel::UserMode::Diagnostics
