/*
 * Routes the process logger's records to sinks and runs one background thread that compresses
 * rotated files. AddConsoleSink and AddFileSink only build a sink; AddSink then puts it in both
 * the manager's list and the logging core, and records start to reach it. Flush and
 * SetSeverityFilter walk that list under a shared lock, while calls that change it lock
 * exclusively. The thread starts with the first file sink and ends in the destructor.
 */
#include "common/logging/LoggingManager.h"

#include "common/logging/LogCollector.h"
#include "common/logging/LogFileAccess.h"
#include "common/logging/LogFileBackend.h"
#include "common/logging/LoggerBackend.h"
#include "platform/errors/DebugLine.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <iostream>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Logging {

namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

}  // namespace

struct LoggingManager::Impl {
    // Members are destroyed in reverse order: the compression context last.
    std::unique_ptr<boost::asio::io_context> compressionContext;
    // Keeps run() from returning while nothing is queued; resetting it lets the thread end once
    // the queue is empty.
    std::unique_ptr<WorkGuard> compressionGuard;
    std::thread compressionThread;
    // Expires once the compression thread has left run(), so a holder can tell that work posted to
    // the context would no longer run.
    std::weak_ptr<const void> compressionLiveness;
    std::vector<LogSinkPtr> sinks;
    mutable std::shared_mutex lock;

    void StartCompressionThread()
    {
        compressionContext = std::make_unique<boost::asio::io_context>();
        compressionGuard = std::make_unique<WorkGuard>(compressionContext->get_executor());
        auto liveness = std::make_shared<const char>('\0');
        compressionLiveness = liveness;
        // The thread ends up with the only strong reference to the token, so its reset() is what
        // makes compressionLiveness expire. The raw context pointer stays valid because the
        // destructor joins before Impl is destroyed.
        compressionThread = std::thread([context = compressionContext.get(), liveness = std::move(liveness)]() mutable {
            context->run();
            liveness.reset();
        });
    }
};

LoggingManager::LoggingManager() : impl_(std::make_unique<Impl>())
{
    boost::filesystem::path::imbue(GetUtf8Locale());
    RegisterCommonAttributes();
    // The platform layer's debug lines (approximations it makes) join this process's log.
    Platform::SetDebugSink([](std::string_view line) { LOG_DEBUG << std::string(line); });
}

LoggingManager::~LoggingManager()
{
    Platform::SetDebugSink(nullptr);
    std::unique_lock lock(impl_->lock);
    logging::core::get()->remove_all_sinks();
    // A file sink whose last owner is the list rotates its file here, queueing its compression.
    impl_->sinks.clear();
    // Released only after the sinks are cleared: without the guard, run() could return before a
    // last rotation had queued its compression. The thread is not joinable when no file sink was
    // ever built.
    impl_->compressionGuard.reset();
    if (impl_->compressionThread.joinable()) {
        impl_->compressionThread.join();
    }
}

LogSinkPtr LoggingManager::AddConsoleSink()
{
    auto backend = boost::make_shared<sinks::wtext_ostream_backend>();
    // std::wcout is not owned here, so the null deleter keeps the shared pointer from deleting it.
    backend->add_stream(boost::shared_ptr<std::wostream>(&std::wcout, boost::null_deleter()));
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::wtext_ostream_backend>>(backend);
    sink->set_formatter(MakeWideLogLineFormatter());
    return sink;
}

LogSinkPtr LoggingManager::AddFileSink(const std::filesystem::path& folder, const std::filesystem::path& fileNamePattern,
    std::uint64_t rotationSize, bool compress, std::optional<std::uint64_t> maxFiles)
{
    std::unique_lock lock(impl_->lock);
    if (!impl_->compressionContext) {
        impl_->StartCompressionThread();
    }
    const boost::filesystem::path pattern((folder / fileNamePattern).string());
    // Taken from the joined path, so a subfolder in the pattern counts: folder /logs with
    // a/x_%N.log gives /logs/a.
    const auto target = pattern.parent_path();
    // Made here for the owner only: the standard collector would otherwise create it.
    CreateFoldersForOwner(target.string());

    auto backend = boost::make_shared<LogFileBackend>(pattern, rotationSize);
    auto inner = sinks::file::make_collector(logging::keywords::target = target,
        logging::keywords::max_size = std::numeric_limits<std::uintmax_t>::max(),
        logging::keywords::min_free_space = 0,
        logging::keywords::max_files = maxFiles.value_or(std::numeric_limits<std::uintmax_t>::max()));
    backend->SetFileCollector(boost::make_shared<LogCollector>(
        impl_->compressionLiveness, *impl_->compressionContext, compress, std::move(inner)));
    backend->ScanForFiles();

    auto sink = boost::make_shared<sinks::synchronous_sink<LogFileBackend>>(backend);
    sink->set_formatter(MakeLogLineFormatter());
    return sink;
}

void LoggingManager::AddSink(LogSinkPtr sink)
{
    std::unique_lock lock(impl_->lock);
    impl_->sinks.push_back(sink);
    logging::core::get()->add_sink(sink);
}

void LoggingManager::RemoveSink(LogSinkPtr sink)
{
    std::unique_lock lock(impl_->lock);
    auto& sinks = impl_->sinks;
    if (auto found = std::find(sinks.begin(), sinks.end(), sink); found != sinks.end()) {
        sinks.erase(found);
    }
    // Done even when the sink was not in the list. Flushing comes last, to write out what the sink
    // received before its removal.
    logging::core::get()->remove_sink(sink);
    sink->flush();
}

void LoggingManager::Flush()
{
    std::shared_lock lock(impl_->lock);
    for (const auto& sink : impl_->sinks) {
        sink->flush();
    }
}

// Reaches only the sinks listed at the time of the call; one added later keeps its own filter.
// Level 2 becomes severity 3, which stops info (2) and passes warning (3) and above. A record
// without a severity is stopped too.
void LoggingManager::SetSeverityFilter(int level)
{
    std::shared_lock lock(impl_->lock);
    if (!impl_->sinks.empty()) {
        const auto lowest = static_cast<logging::trivial::severity_level>(ToSeverityLevel(level));
        const auto filter = [lowest](const logging::attribute_value_set& values) {
            const auto severity = logging::extract<logging::trivial::severity_level>("Severity", values);
            return severity && severity.get() >= lowest;
        };
        for (const auto& sink : impl_->sinks) {
            if (auto* frontend = dynamic_cast<sinks::basic_sink_frontend*>(sink.get())) {
                frontend->set_filter(filter);
            }
        }
    }
    ReportComponentLogLevel(level);
}

void LoggingManager::ReportComponentLogLevel(int level) const
{
    static constexpr const char* words[] = {"debug", "info", "warn", "error", "critical"};
    if (level < 0 || level > 4) {
        LOG_DEBUG << "Setting unknown component log level";
        return;
    }
    // This severity is the lowest that SetSeverityFilter has just let through, so the message
    // passes the new filter: level 3 is logged at severity 4 with the word "error".
    DRAVIK_LOG_SEV(ToSeverityLevel(level)) << "Setting component log level to " << words[level];
}

}  // namespace Morvane::Dravik::Logging
