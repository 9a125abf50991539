#pragma once

// The log of the stand-in program: what it serves, who connects, the scenarios it plays and
// how each step went. Lines go to its own log file, vardeno_driver_sim.log in the folder
// %ALLUSERSPROFILE%\Morvane\DriverSim (appended to, mode 0600, never through a link), and also
// to standard error when the program runs verbose. Control characters in the text are written as
// escapes, so every message is one line.
//
//   SimLog log(SimLog::DefaultFile(), /*verbose=*/true);
//   log.Info("Serving the control devices");

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

// The UTF-8 text with its control characters escaped as the log writes them, so that a scenario's
// names cannot break or forge a line, nor send escape sequences to a terminal.
std::string EscapedLine(std::string_view text);

class SimLog {
public:
    // The default file, as a native path; nothing when %ALLUSERSPROFILE% is not on a drive.
    static std::optional<std::filesystem::path> DefaultFile();

    // Opens (creating its folder) the file; a log that cannot be opened writes to standard
    // error only and says so there.
    SimLog(std::optional<std::filesystem::path> file, bool verbose);
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    void Info(std::string_view text) { Write("info", text); }
    void Warning(std::string_view text) { Write("warning", text); }
    void Error(std::string_view text) { Write("error", text); }

    const std::optional<std::filesystem::path>& File() const noexcept { return file_; }

private:
    void Write(std::string_view level, std::string_view text);

    std::optional<std::filesystem::path> file_;
    bool verbose_ = false;
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace Morvane::Platform::DriverSim
