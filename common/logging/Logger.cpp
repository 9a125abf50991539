/*
 * Holds the process-wide logger and turns log calls into formatted lines. A LogRecord opens a
 * record on that logger, collects text in its own stream and hands the record over in Push; the
 * formatters later rebuild the line from the record's attributes. The time stamp and thread id
 * come from the global attributes, so RegisterCommonAttributes has to run before records are
 * opened, or lines lack the time and show thread 0. Narrow text is handled as UTF-8 and converted
 * for wide sinks.
 */
#include "common/logging/LoggerBackend.h"

#include "platform/text/TextConversion.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/localization_backend.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/function.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

namespace Morvane::Dravik::Logging {

namespace {

namespace logging = boost::log;
using boost::log::trivial::severity_level;

// Raw aligned bytes in which InitLogger builds the logger by placement new. Nothing destroys such
// an object automatically, so the destructor calls ~ProcessLogger itself.
struct LoggerStorage {
    alignas(ProcessLogger) unsigned char bytes[sizeof(ProcessLogger)];

    LoggerStorage() { InitLogger(bytes); }
    ~LoggerStorage() { std::launder(reinterpret_cast<ProcessLogger*>(bytes))->~ProcessLogger(); }
    ProcessLogger& Get() { return *std::launder(reinterpret_cast<ProcessLogger*>(bytes)); }
};

// "YYYY-MM-DD HH:MM:SS.ffffff <tid> [<severity>]: " into buffer; returns the length.
std::string LinePrefix(const logging::record_view& record)
{
    std::string prefix;
    prefix.reserve(64);
    char buffer[64];
    if (auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) {
        const auto& time = stamp.get();
        // Special values such as not_a_date_time have no calendar fields, so the line then starts
        // with the space before the thread id.
        if (!time.is_special()) {
            const auto date = time.date();
            const auto day = time.time_of_day();
            // Scales the fraction to microseconds whatever the tick resolution of the library:
            // with nanosecond ticks, 125000000 * 1000000 / 1000000000 gives 125000.
            const auto micros = day.fractional_seconds() * 1000000 / boost::posix_time::time_duration::ticks_per_second();
            const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06lld",
                static_cast<int>(date.year()), static_cast<int>(date.month()), static_cast<int>(date.day()),
                static_cast<int>(day.hours()), static_cast<int>(day.minutes()), static_cast<int>(day.seconds()),
                static_cast<long long>(micros));
            prefix.append(buffer, static_cast<std::size_t>(length));
        }
    }
    prefix.push_back(' ');
    prefix.append(std::to_string(NativeThreadId(record)));
    prefix.append(" [");
    if (auto severity = logging::extract<severity_level>("Severity", record)) {
        const int value = static_cast<int>(severity.get());
        // A severity outside the six named levels is printed as its number.
        if (const char* word = logging::trivial::to_string(severity.get()); word != nullptr && value >= 0 && value <= 5) {
            prefix.append(word);
        } else {
            prefix.append(std::to_string(value));
        }
    }
    prefix.append("]: ");
    return prefix;
}

std::string MessageOf(const logging::record_view& record)
{
    if (auto message = logging::extract<std::string>("Message", record)) {
        return message.get();
    }
    return {};
}

}  // namespace

// Values outside 0 to 3, negative ones included, count as Fatal.
int ToSeverityLevel(int level) noexcept
{
    switch (level) {
    case 0: return Severity::Debug;
    case 1: return Severity::Info;
    case 2: return Severity::Warning;
    case 3: return Severity::Error;
    default: return Severity::Fatal;
    }
}

// The storage must be large enough and aligned for a ProcessLogger, and the caller destroys the
// object. If adding the attribute throws, the logger is destroyed here, because the caller then
// has no finished object to clean up.
void InitLogger(void* storage)
{
    auto* logger = new (storage) ProcessLogger();
    try {
        logger->add_attribute("WexoComponent", logging::attributes::constant<std::string>("Tvls"));
    } catch (...) {
        logger->~ProcessLogger();
        throw;
    }
}

ProcessLogger& GetLogger()
{
    // Built by the first call, with concurrent first calls waiting for it. If construction throws,
    // the next call tries again.
    static LoggerStorage storage;
    return storage.Get();
}

std::locale GetUtf8Locale()
{
    // Generated once and then copied out. Building it also makes ICU the selected backend of the
    // global Boost.Locale manager, which affects other users of that manager in the process.
    static const std::locale locale = [] {
        auto manager = boost::locale::localization_backend_manager::global();
        manager.select("icu");
        boost::locale::localization_backend_manager::global(manager);
        boost::locale::generator generator(manager);
        return generator("en_US.UTF-8");
    }();
    return locale;
}

std::wstring ToWide(const char* text)
{
    if (text == nullptr) {
        return {};
    }
    return Platform::Text::Utf8ToWide(text);
}

std::string ToUtf8(std::wstring_view text)
{
    return Platform::Text::WideToUtf8(text);
}

void RegisterCommonAttributes()
{
    static std::once_flag once;
    // Sinks and callers may ask for this repeatedly; the attributes are added once, so LineID
    // keeps counting from 1 without a restart.
    std::call_once(once, [] {
        auto core = logging::core::get();
        core->add_global_attribute("LineID", logging::attributes::counter<unsigned int>(1, 1));
        core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
        core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
        // Asked of every record: each thread asks the system once.
        core->add_global_attribute("ThreadID", logging::attributes::make_function([] {
            // The type must stay the one NativeThreadId extracts, since extraction by another type
            // finds nothing and gives 0. The function runs when a record is opened, so the id is
            // that of the logging thread even if another thread formats the line.
            thread_local const auto id = static_cast<std::uint32_t>(::gettid());
            return id;
        }));
    });
}

std::uint32_t NativeThreadId(const logging::record_view& record)
{
    if (auto id = logging::extract<std::uint32_t>("ThreadID", record)) {
        return id.get();
    }
    return 0;
}

std::string FormatLogLine(const logging::record_view& record)
{
    std::string line = LinePrefix(record);
    line += MessageOf(record);
    return line;
}

LogLineFormatter MakeLogLineFormatter()
{
    // Gives the same text as FormatLogLine, streamed without joining the parts first.
    return [](const logging::record_view& record, logging::formatting_ostream& stream) {
        stream << LinePrefix(record) << MessageOf(record);
    };
}

WideLogLineFormatter MakeWideLogLineFormatter()
{
    return [](const logging::record_view& record, logging::wformatting_ostream& stream) {
        stream << ToWide(FormatLogLine(record).c_str());
    };
}

// LogStream

LogStream::LogStream()
{
    // A new stream takes the global locale, which could put digit grouping into logged numbers;
    // the classic locale prevents that.
    stream_.imbue(std::locale::classic());
}

LogStream& LogStream::operator<<(std::wstring_view text)
{
    stream_ << ToUtf8(text);
    return *this;
}

LogStream& LogStream::operator<<(const std::filesystem::path& path)
{
    // Streaming the path itself would add quotation marks around it.
    stream_ << path.string();
    return *this;
}

// LogRecord

struct LogRecord::Impl {
    logging::record record;
};

LogRecord::LogRecord(int severity)
{
    auto& logger = GetLogger();
    if (!logging::core::get()->get_logging_enabled()) {
        return;
    }
    // Filters may reject the record. Then impl_ stays null, no stream is made and Push does
    // nothing.
    logging::record record = logger.open_record(logging::keywords::severity = static_cast<severity_level>(severity));
    if (record) {
        impl_ = std::make_unique<Impl>(Impl{std::move(record)});
        stream_.emplace();
    }
}

LogRecord::~LogRecord() = default;

void LogRecord::Push()
{
    if (!impl_) {
        return;
    }
    {
        // The text becomes the record's message when this stream is flushed, and the block ends
        // the stream before the record is moved away.
        logging::record_ostream stream(impl_->record);
        stream << stream_->Text();
        stream.flush();
    }
    GetLogger().push_record(std::move(impl_->record));
    // Makes a second Push on the same object do nothing.
    impl_.reset();
}

}  // namespace Morvane::Dravik::Logging
