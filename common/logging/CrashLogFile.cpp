#include "common/logging/CrashLogFile.h"

#include "common/logging/Logger.h"
#include "platform/crash/SignalSafeText.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Dravik::Logging {

namespace {

std::atomic<int> publishedFd{-1};
std::atomic<long> utcOffsetSeconds{0};

std::mutex publishMutex;  // never taken in a signal handler
const void* publishedOwner = nullptr;  // guarded by publishMutex
int retiredFd = -1;                    // guarded by publishMutex: the previously published one

// Puts fd (or -1) in place; closes the descriptor published two files ago, so that a handler
// that read the previous one just before still writes to an open file (a withdrawal, -1, is
// not a file and retires nothing).
void Replace(int fd)
{
    const int previous = publishedFd.exchange(fd);
    if (previous < 0) {
        return;
    }
    if (retiredFd >= 0) {
        ::close(retiredFd);
    }
    retiredFd = previous;
}

std::string_view SeverityWord(int severity) noexcept
{
    static constexpr std::string_view words[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    return severity >= 0 && severity <= 5 ? words[severity] : "fatal";
}

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilDate(long long days, long long& year, unsigned& month, unsigned& day) noexcept
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void AppendPadded(Platform::Crash::SignalSafeTextBase& text, std::uint64_t value, int width) noexcept
{
    std::uint64_t limit = 1;
    for (int i = 1; i < width; ++i) {
        limit *= 10;
    }
    for (; limit > 1 && value < limit; limit /= 10) {
        text.Append('0');
    }
    text.AppendDecimal(value);
}

}  // namespace

void PublishCrashLogFile(const void* owner, int fd) noexcept
{
    // Opened anew for appending and reading: a crash line goes after what the sink has written
    // (even while the sink writes on), and can see whether that ends inside a line.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int duplicate = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (duplicate < 0) {
        duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (duplicate < 0) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
        utcOffsetSeconds.store(local.tm_gmtoff);
    }
    std::lock_guard lock(publishMutex);
    publishedOwner = owner;
    Replace(duplicate);
}

void WithdrawCrashLogFile(const void* owner) noexcept
{
    std::lock_guard lock(publishMutex);
    if (publishedOwner == owner) {
        publishedOwner = nullptr;
        Replace(-1);
    }
}

bool WriteCrashLogLine(int severity, std::string_view message) noexcept
{
    const int fd = publishedFd.load();
    if (fd < 0) {
        return false;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + utcOffsetSeconds.load();
    const long long days = (local >= 0 ? local : local - 86399) / 86400;
    const long long secondOfDay = local - days * 86400;
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilDate(days, year, month, day);

    Platform::Crash::SignalSafeText<4400> line;
    // The sink flushes its buffer at any byte: a line it has begun is ended first.
    struct stat status{};
    char last = '\n';
    if (::fstat(fd, &status) == 0 && status.st_size > 0 && ::pread(fd, &last, 1, status.st_size - 1) == 1 &&
        last != '\n') {
        line.Append("\r\n");
    }
    AppendPadded(line, static_cast<std::uint64_t>(year), 4);
    line.Append('-');
    AppendPadded(line, month, 2);
    line.Append('-');
    AppendPadded(line, day, 2);
    line.Append(' ');
    AppendPadded(line, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
    line.Append(':');
    AppendPadded(line, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
    line.Append(':');
    AppendPadded(line, static_cast<std::uint64_t>(secondOfDay % 60), 2);
    line.Append('.');
    AppendPadded(line, static_cast<std::uint64_t>(now.tv_nsec / 1000), 6);
    line.Append(' ').AppendSigned(::syscall(SYS_gettid)).Append(" [").Append(SeverityWord(severity)).Append("]: ");
    line.Append(message);
    // The file sink ends its lines with CR LF.
    line.Append("\r\n");
    return Platform::Crash::WriteAll(fd, line.View());
}

}  // namespace Morvane::Dravik::Logging
