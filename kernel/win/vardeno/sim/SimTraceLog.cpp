/*
 * Writes the driver's trace lines to a file that a request switches on and off. Enable checks the
 * requested folder against the one given at construction, creates a new file there and puts it in
 * place of the current one. Write filters by the caller's state and drops lines while no file is
 * open. The mutex guards the descriptor and its path, which change together.
 */
#include "kernel/win/vardeno/sim/SimTraceLog.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace {

constexpr std::wstring_view kNtPrefix = L"\\??\\";
constexpr const char* kLevelTags[] = {"E", "W", "T", "V"};

std::wstring WithoutFinalBackslash(std::wstring_view path)
{
    // Takes off each trailing backslash, so "C:\Logs\" and "C:\Logs" compare equal.
    while (!path.empty() && path.back() == L'\\') {
        path.remove_suffix(1);
    }
    return std::wstring(path);
}

// The format must take seven ints in this order: year, month, day, hour, minute, second,
// milliseconds.
std::string UtcStamp(const char* format)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), format, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                  utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

}  // namespace

SimTraceLog::SimTraceLog(std::wstring folder) : folder_(std::move(folder)) {}

SimTraceLog::~SimTraceLog()
{
    Disable();
}

std::uint32_t SimTraceLog::Enable(std::u16string_view requestedFolder)
{
    const std::wstring requested = Text::Utf16ToWide(requestedFolder);
    if (!requested.starts_with(kNtPrefix)) {
        return Error::InvalidParameter;
    }
    if (!Text::EqualsNoCase(WithoutFinalBackslash(requested.substr(kNtPrefix.size())), WithoutFinalBackslash(folder_))) {
        return Error::AccessDenied;
    }
    // From here on the path comes from folder_, not from the text of the request.
    const auto native = Fs::ToNativePath(folder_);
    if (!native) {
        return Error::PathNotFound;
    }
    std::error_code error;
    std::filesystem::create_directories(*native, error);
    if (error) {
        return Win32ErrorFromErrno(error.value());
    }
    const std::filesystem::path path = *native / ("VardenoDriver-" + UtcStamp("%04d%02d%02d-%02d%02d%02d-%03d") + ".log");
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0644);
    if (file < 0) {
        return Win32ErrorFromErrno(errno);
    }
    // The old file is closed only now that the new one is open, so a request that fails leaves the
    // current trace running.
    std::lock_guard lock(mutex_);
    if (file_ >= 0) {
        ::close(file_);
    }
    file_ = file;
    path_ = path;
    return Error::Success;
}

void SimTraceLog::Disable()
{
    std::lock_guard lock(mutex_);
    if (file_ >= 0) {
        ::close(file_);
    }
    file_ = -1;
    path_.clear();
}

void SimTraceLog::Write(const FrameworkState& state, std::uint32_t level, std::string_view text)
{
    // Each level has its own bit: level 2 passes when traceLevels has 1 << 2 = 4 set. The test for
    // level > 3 comes before the shift and also keeps the index into kLevelTags in range.
    if (!state.traceEnabled || !state.traceFileEnabled || level > 3 || (state.traceLevels & (1u << level)) == 0) {
        return;
    }
    const std::string line = UtcStamp("[%04d%02d%02d-%02d%02d%02d-%03d]") + "[Driver][" + kLevelTags[level] + "] " +
                             std::string(text) + "\n";
    std::lock_guard lock(mutex_);
    if (file_ >= 0) {
        [[maybe_unused]] const auto written = ::write(file_, line.data(), line.size());
    }
}

std::filesystem::path SimTraceLog::CurrentFile() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

}  // namespace Morvane::Platform::DriverSim
