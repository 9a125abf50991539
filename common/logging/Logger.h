#pragma once

// The process logger: one logger per process, written to through LOG_* statements.
//
//   LOG_INFO << "Executor '" << name << "' has started";
//
// The message is only evaluated when some sink accepts the record's severity.
// Wide strings and paths are written as UTF-8. This header stays free of boost.log;
// common/logging/LoggerBackend.h has the logging library's types.

#include <cstdint>
#include <filesystem>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Logging {

// The program's log level, as settings speak of it.
enum class Level : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4 };

// Severities of the logging library's trivial scale.
namespace Severity {
inline constexpr int Trace = 0;
inline constexpr int Debug = 1;
inline constexpr int Info = 2;
inline constexpr int Warning = 3;
inline constexpr int Error = 4;
inline constexpr int Fatal = 5;
}  // namespace Severity

// Maps a Level to a library severity: 0..3 to 1..4, everything else to 5 (fatal).
int ToSeverityLevel(int level) noexcept;

// The process logger (a boost.log multi-threaded severity logger); see LoggerBackend.h.
class ProcessLogger;
ProcessLogger& GetLogger();

// The process UTF-8 locale, "en_US.UTF-8", generated once by boost.locale.
std::locale GetUtf8Locale();

// Narrow (UTF-8) text to a wide string; an empty text gives an empty string.
std::wstring ToWide(const char* text);

// Wide text to UTF-8; invalid code points become U+FFFD.
std::string ToUtf8(std::wstring_view text);

// The message stream of one record. Wide text and paths are written as UTF-8;
// everything else goes to the underlying narrow stream.
class LogStream {
public:
    LogStream();

    template <class T>
    LogStream& operator<<(const T& value)
    {
        stream_ << value;
        return *this;
    }
    LogStream& operator<<(const std::wstring& text) { return *this << std::wstring_view(text); }
    LogStream& operator<<(const wchar_t* text) { return *this << std::wstring_view(text ? text : L""); }
    LogStream& operator<<(std::wstring_view text);
    LogStream& operator<<(wchar_t character) { return *this << std::wstring_view(&character, 1); }
    LogStream& operator<<(const std::filesystem::path& path);
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        stream_ << manipulator;
        return *this;
    }
    LogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        stream_ << manipulator;
        return *this;
    }

    // The narrow stream itself, for stream operators that need a std::ostream.
    std::ostream& Raw() { return stream_; }
    std::string Text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

// One log record: opened at construction when the core is enabled and some sink accepts
// the severity, pushed by Push(), dropped when destroyed unpushed (an exception while the
// message was streamed). Only an opened record has a stream: a record below the filter costs no
// stream (Stream() may be called only while the record is open).
class LogRecord {
public:
    explicit LogRecord(int severity);
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    LogStream& Stream() noexcept { return *stream_; }
    void Push();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<LogStream> stream_;
};

}  // namespace Morvane::Dravik::Logging

#define DRAVIK_LOG_SEV(severity)                                                              \
    for (::Morvane::Dravik::Logging::LogRecord dravik_log_record_{(severity)}; dravik_log_record_; \
         dravik_log_record_.Push())                                                           \
    dravik_log_record_.Stream()

#define LOG_DEBUG DRAVIK_LOG_SEV(::Morvane::Dravik::Logging::Severity::Debug)
#define LOG_INFO DRAVIK_LOG_SEV(::Morvane::Dravik::Logging::Severity::Info)
#define LOG_WARNING DRAVIK_LOG_SEV(::Morvane::Dravik::Logging::Severity::Warning)
#define LOG_ERROR DRAVIK_LOG_SEV(::Morvane::Dravik::Logging::Severity::Error)
#define LOG_FATAL DRAVIK_LOG_SEV(::Morvane::Dravik::Logging::Severity::Fatal)
