#pragma once

// The trace file of the driver stand-in. It lives only in the stand-in's own log folder: a
// request to trace into a file names a folder, and only that one folder is accepted; the file
// in it is named by the stand-in, created new and never through a link.

#include "kernel/win/vardeno/sim/FrameworkState.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

class SimTraceLog {
public:
    // folder: the Windows form of the log folder, with its trailing backslash.
    explicit SimTraceLog(std::wstring folder);
    ~SimTraceLog();
    SimTraceLog(const SimTraceLog&) = delete;
    SimTraceLog& operator=(const SimTraceLog&) = delete;

    const std::wstring& Folder() const noexcept { return folder_; }

    // Accepts the folder named by a request ("\??\" followed by a drive path) when it is the log
    // folder (compared ignoring case and a final backslash) and opens a new log file there:
    // 0, 87 for a text that is not of that form, 5 for any other folder, or the error of
    // creating the file.
    std::uint32_t Enable(std::u16string_view requestedFolder);
    void Disable();

    // Writes one line when the state lets the level through to the file.
    void Write(const FrameworkState& state, std::uint32_t level, std::string_view text);

    // The file being written; empty when none.
    std::filesystem::path CurrentFile() const;

private:
    std::wstring folder_;
    mutable std::mutex mutex_;
    int file_ = -1;
    std::filesystem::path path_;
};

}  // namespace Morvane::Platform::DriverSim
