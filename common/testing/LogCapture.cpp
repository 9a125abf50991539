#include "common/testing/LogCapture.h"

#include "common/logging/LoggerBackend.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Testing {

struct ScopedLogCapture::Impl {
    std::vector<CapturedRecord> records;  // under the hub's lock
};

namespace {

namespace logging = boost::log;

// The one sink of every capture, made once and never let go. A test's capture is often a local of
// its body while the threads that log into it (a fixture's server, an executor) are stopped only
// later, by the fixture: a thread that logs as the capture goes finds the sink where it was and
// hands its record, under the hub's lock, to the captures attached then (none, or a later one).
// Nothing a logging thread may still touch is freed as a capture goes. The sink is in the logging
// core only while some capture is attached, so that without one the core logs as it would alone.
class CaptureHub : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    using Sink = logging::sinks::synchronous_sink<CaptureHub>;

    static CaptureHub& Get()
    {
        // Leaked: a thread may still log while the program's statics are destroyed.
        static CaptureHub* const hub = new CaptureHub;
        return *hub;
    }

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
        for (std::vector<CapturedRecord>* records : attached_) {
            records->push_back(captured);
        }
    }

    // The sink is added each time: a LoggingManager that ends removes every sink of the core, and
    // adding one that is there already changes nothing.
    void Attach(std::vector<CapturedRecord>& records)
    {
        std::lock_guard lock(mutex);
        attached_.push_back(&records);
        logging::core::get()->add_sink(sink_);
    }

    void Detach(std::vector<CapturedRecord>& records)
    {
        std::lock_guard lock(mutex);
        std::erase(attached_, &records);
        if (attached_.empty()) {
            logging::core::get()->remove_sink(sink_);
        }
    }

    std::mutex mutex;

private:
    // Starts the logging core (RegisterCommonAttributes) before any test thread logs: a capture
    // that started it while a fixture's thread made its first record would race with that thread
    // as ThreadSanitizer sees it, the library's own start of the core not being instrumented.
    CaptureHub() { Dravik::Logging::RegisterCommonAttributes(); }

    std::vector<std::vector<CapturedRecord>*> attached_;  // each capture's records
    const boost::shared_ptr<Sink> sink_ =
        boost::make_shared<Sink>(boost::shared_ptr<CaptureHub>(this, [](CaptureHub*) {}));
};

// Made before main, while the program has one thread.
[[maybe_unused]] const CaptureHub& startedBeforeMain = CaptureHub::Get();

}  // namespace

ScopedLogCapture::ScopedLogCapture() : impl_(std::make_unique<Impl>())
{
    CaptureHub::Get().Attach(impl_->records);
}

ScopedLogCapture::~ScopedLogCapture()
{
    CaptureHub::Get().Detach(impl_->records);
}

std::vector<CapturedRecord> ScopedLogCapture::Records() const
{
    std::lock_guard lock(CaptureHub::Get().mutex);
    return impl_->records;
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
    std::lock_guard lock(CaptureHub::Get().mutex);
    impl_->records.clear();
}

}  // namespace Morvane::Testing
