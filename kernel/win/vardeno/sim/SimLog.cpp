/*
 * Turns each message into one time-stamped line and writes it to a log file, to standard error, or
 * to both. The constructor opens the file once, and the descriptor stays open until the
 * destructor. A negative descriptor means there is no file; verbose_ is then forced on, so that
 * messages still come out somewhere. Write builds the whole line before it takes the mutex, which
 * therefore covers only the output.
 */
#include "kernel/win/vardeno/sim/SimLog.h"

#include "platform/environment/Environment.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/ControlEscaping.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace {

std::string LocalStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds: 5123 ms since the epoch leaves 123.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}


}  // namespace

std::string EscapedLine(std::string_view text)
{
    return Text::EscapeControlCharacters(Text::Utf8ToWide(text));
}

std::optional<std::filesystem::path> SimLog::DefaultFile()
{
    const std::wstring folder = Environment::GetVariable(L"ALLUSERSPROFILE").value_or(L"C:\\ProgramData");
    return Fs::ToNativePath(folder + L"\\Morvane\\DriverSim\\vardeno_driver_sim.log");
}

SimLog::SimLog(std::optional<std::filesystem::path> file, bool verbose) : file_(std::move(file)), verbose_(verbose)
{
    if (!file_) {
        std::fprintf(stderr, "vardeno_driver_sim: no log file: the program data folder is not on a drive\n");
        verbose_ = true;
        return;
    }
    // Not checked: when the folder is missing, the open below fails and reports why.
    std::error_code error;
    std::filesystem::create_directories(file_->parent_path(), error);
    fd_ = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        std::fprintf(stderr, "vardeno_driver_sim: cannot open the log file %s: %s\n", file_->c_str(),
                     std::strerror(errno));
        verbose_ = true;
    }
}

SimLog::~SimLog()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SimLog::Write(std::string_view level, std::string_view text)
{
    // The newline is added after the escaping, which would otherwise escape it too.
    std::string line = LocalStamp() + " [" + std::string(level) + "] " + EscapedLine(text) + "\n";
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        std::string_view rest(line);
        // A write may take only part of the line: when 50 of 80 bytes go out, the next round sends
        // the other 30. An interrupted call is tried again; another failure ends the loop.
        while (!rest.empty()) {
            const ssize_t written = ::write(fd_, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    if (verbose_) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace Morvane::Platform::DriverSim
