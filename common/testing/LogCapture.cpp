#include "common/testing/LogCapture.h"

#include "common/logging/LoggerBackend.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <mutex>

namespace Morvane::Testing {

namespace {

namespace logging = boost::log;

class CaptureBackend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& record)
    {
        CapturedRecord captured;
        if (auto severity = logging::extract<logging::trivial::severity_level>("Severity", record)) {
            captured.severity = static_cast<int>(severity.get());
        }
        if (auto message = logging::extract<std::string>("Message", record)) {
            captured.message = message.get();
        }
        std::lock_guard lock(mutex);
        records.push_back(std::move(captured));
    }

    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

}  // namespace

struct ScopedLogCapture::Impl {
    boost::shared_ptr<CaptureBackend> backend = boost::make_shared<CaptureBackend>();
    boost::shared_ptr<logging::sinks::synchronous_sink<CaptureBackend>> sink =
        boost::make_shared<logging::sinks::synchronous_sink<CaptureBackend>>(backend);
};

ScopedLogCapture::ScopedLogCapture() : impl_(std::make_unique<Impl>())
{
    Dravik::Logging::RegisterCommonAttributes();
    logging::core::get()->add_sink(impl_->sink);
}

ScopedLogCapture::~ScopedLogCapture()
{
    logging::core::get()->remove_sink(impl_->sink);
}

std::vector<CapturedRecord> ScopedLogCapture::Records() const
{
    std::lock_guard lock(impl_->backend->mutex);
    return impl_->backend->records;
}

std::vector<std::string> ScopedLogCapture::Messages() const
{
    std::vector<std::string> messages;
    for (auto& record : Records()) {
        messages.push_back(record.message);
    }
    return messages;
}

bool ScopedLogCapture::Contains(std::string_view message) const
{
    return std::ranges::any_of(Records(), [&](auto& r) { return r.message == message; });
}

bool ScopedLogCapture::ContainsSubstring(std::string_view text) const
{
    return std::ranges::any_of(Records(), [&](auto& r) { return r.message.find(text) != std::string::npos; });
}

int ScopedLogCapture::SeverityOf(std::string_view message) const
{
    for (auto& record : Records()) {
        if (record.message == message) {
            return record.severity;
        }
    }
    return -1;
}

void ScopedLogCapture::Clear()
{
    std::lock_guard lock(impl_->backend->mutex);
    impl_->backend->records.clear();
}

}  // namespace Morvane::Testing
