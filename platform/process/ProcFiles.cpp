/*
 * Reads /proc files whole and picks numbers out of their text. Both Read overloads end in ReadAll,
 * which takes over the opened descriptor; ParseStat and StatusField work on text already read,
 * while ProcessOfThread and BootFileTime do both steps. Failures come back as nothing, and after a
 * failed Read errno still tells why, which ProcessGone can judge. TicksPerSecond and BootFileTime
 * work out their value once and keep it for the life of the program.
 */
#include "platform/process/ProcFiles.h"

#include "platform/clock/FileTime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace Morvane::Platform::ProcFiles {

namespace {

// Owns the descriptor from here on: it is closed on success and on failure alike. Reads until a
// count of 0, since the content may be longer than one buffer.
std::optional<std::string> ReadAll(int fd)
{
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            content.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // close may change errno, so the error of the read is kept across it for the caller.
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

// Succeeds only when the whole text is one number that fits the type: "12x", " 12" and an empty
// text fail.
template <class Number>
bool ParseNumber(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> Read(int folderFd, const char* name)
{
    const int fd = ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    return ReadAll(fd);
}

std::optional<std::string> Read(const char* path)
{
    return Read(AT_FDCWD, path);
}

bool ProcessGone(int error) noexcept
{
    return error == ENOENT || error == ESRCH;
}

std::optional<Stat> ParseStat(std::string_view text)
{
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses, so split after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::size_t position = close + 1;
    while (position < text.size()) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\n')) ++position;
        const std::size_t start = position;
        while (position < text.size() && text[position] != ' ' && text[position] != '\n') ++position;
        if (position > start) fields.push_back(text.substr(start, position - start));
    }
    // fields[0] is field 3 of proc(5): state; ppid 4, flags 9, utime 14, stime 15, starttime 22,
    // exit_code 52.
    Stat stat;
    // An index is the field number less 3, so starttime, field 22, is fields[19] and at least 20
    // fields are needed.
    if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[1], stat.parentPid) ||
        !ParseNumber(fields[6], stat.flags) || !ParseNumber(fields[11], stat.userTicks) ||
        !ParseNumber(fields[12], stat.kernelTicks) || !ParseNumber(fields[19], stat.startTicks)) {
        return std::nullopt;
    }
    stat.state = fields[0][0];
    // A line too short to have this field leaves exitCode unset without failing the parse.
    if (std::uint32_t exitCode = 0; fields.size() > 49 && ParseNumber(fields[49], exitCode)) {
        stat.exitCode = static_cast<int>(exitCode);
    }
    return stat;
}

std::optional<std::string_view> StatusField(std::string_view text, std::string_view name)
{
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        // The colon must follow the name directly, so a longer name with the same beginning does
        // not match.
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // This is a view into the caller's text and must not outlive it.
            return value;
        }
        lineStart = lineEnd + 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ProcessOfThread(std::uint32_t threadId)
{
    const std::string path = "/proc/" + std::to_string(threadId) + "/status";
    const auto text = Read(path.c_str());
    const auto field = text ? StatusField(*text, "Tgid") : std::nullopt;
    std::uint32_t processId = 0;
    if (!field || std::from_chars(field->data(), field->data() + field->size(), processId).ec != std::errc{}) {
        return std::nullopt;
    }
    return processId;
}

std::uint64_t TicksPerSecond()
{
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : 100u;
    }();
    return ticks;
}

std::uint64_t TicksTo100ns(std::uint64_t ticks)
{
    const std::uint64_t perSecond = TicksPerSecond();
    // Whole seconds and the remaining ticks are converted apart, so the full count is never
    // multiplied and overflow comes far later. At 100 ticks per second, 250 ticks give 2 *
    // 10000000 + 50 * 10000000 / 100 = 25000000.
    return ticks / perSecond * kFileTimeIntervalsPerSecond + ticks % perSecond * kFileTimeIntervalsPerSecond / perSecond;
}

std::optional<std::uint64_t> BootFileTime()
{
    // A failed first try is kept too: later calls return nothing without reading again.
    static const std::optional<std::uint64_t> bootTime = []() -> std::optional<std::uint64_t> {
        const auto stat = Read("/proc/stat");
        if (!stat) {
            return std::nullopt;
        }
        // The leading newline ties the match to the start of a line; the 7 characters matched are
        // skipped below.
        const auto line = stat->find("\nbtime ");
        if (line == std::string::npos) {
            return std::nullopt;
        }
        const auto start = line + 7;
        const std::string_view number = std::string_view(*stat).substr(start, stat->find('\n', start) - start);
        std::uint64_t seconds = 0;
        if (!ParseNumber(number, seconds)) {
            return std::nullopt;
        }
        return kUnixEpochAsFileTime + seconds * kFileTimeIntervalsPerSecond;
    }();
    return bootTime;
}

}  // namespace Morvane::Platform::ProcFiles
